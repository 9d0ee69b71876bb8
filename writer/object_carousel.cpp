// object_carousel.cpp - a whole object carousel (TR 101 202 clause 4.7) from a
// tree: objects as BIOP messages packed into modules, one or more DIIs, the
// DSI with the service gateway's IOR, and the DDBs of every module.
#include <deque>
#include <optional>
#include <stdexcept>

#include "writer/dsmcc_writer.h"

namespace dsmcc_writer {

// Children are moved in and their order is kept. It becomes the order of the bindings in the
// directory message and, through flatten(), decides objectKeys and module packing, so reordering
// children changes the bytes of the carousel.
Node directory(const std::string& name, std::vector<Node> children) {
    Node n;
    n.type = Node::Type::Directory;
    n.name = name;
    n.children = std::move(children);
    return n;
}

// The content sits in the node itself. A node with loadContent set takes its bytes from that
// callback instead, and its contentSize then has to hold the exact length in advance.
Node file(const std::string& name, Bytes content) {
    Node n;
    n.type = Node::Type::File;
    n.name = name;
    n.content = std::move(content);
    return n;
}

Node file(const std::string& name, const std::string& content) {
    return file(name, toBytes(content));
}

// The program tap, if there is one, goes before the event tap, and message() passes the taps on in
// that order. Without programTag the event tap is the sole tap.
Node streamEvent(const std::string& name, std::vector<Event> events, uint16_t eventAssociationTag,
                 std::optional<uint16_t> programTag) {
    Node n;
    n.type = Node::Type::StreamEvent;
    n.name = name;
    n.events = std::move(events);
    if (programTag) {
        Tap program;
        program.use = kBiopProgramUse;
        program.association_tag = *programTag;
        n.taps.push_back(program);
    }
    Tap event;
    event.use = kStrEventUse;
    event.association_tag = eventAssociationTag;
    n.taps.push_back(event);
    return n;
}

Node stream(const std::string& name, uint16_t programTag) {
    Node n;
    n.type = Node::Type::Stream;
    n.name = name;
    Tap program;
    program.use = kBiopProgramUse;
    program.association_tag = programTag;
    n.taps.push_back(program);
    return n;
}

// An external node has no message, objectKey or module in this carousel. It exists just as a
// binding in its parent directory, whose IOR is built from the given profile and kind.
Node external(const std::string& name, uint32_t kind, const LiteOptionsProfile& where) {
    Node n;
    n.type = Node::Type::External;
    n.name = name;
    n.externalKind = kind;
    n.external = where;
    return n;
}

namespace {

// A directory's kind depends on its position: the root is the service gateway, a directory below
// it is a plain directory. Callers therefore pass root as true just for object index 0.
uint32_t kindOf(const Node& n, bool root) {
    switch (n.type) {
        case Node::Type::Directory:
            return root ? kKindSrg : kKindDir;
        case Node::Type::File:
            return kKindFil;
        case Node::Type::Stream:
            return kKindStr;
        case Node::Type::StreamEvent:
            return kKindSte;
        case Node::Type::External:
            return n.externalKind;
    }
    return 0;
}

// One object of the carousel, in breadth-first order from the root.
struct Obj {
    // Points into the caller's tree, which is not copied. The tree has to stay alive and unmoved
    // as long as the layout is used, since messages, paths and kinds are read through it later.
    const Node* node;
    std::string path;
    // Four bytes once flatten() has run; stays empty for an external.
    Bytes key;
    std::vector<size_t> children;  // indexes of child objects (externals have none)
    size_t module = 0;             // index into the module list
};

// Where an object's message ends up: its module, and the transactionId of the DII that lists that
// module. Externals keep the zero defaults, which childIor() does not read.
struct Placement {
    uint16_t moduleId = 0;
    uint32_t tapTransactionId = 0;
};

// Turns the flattened tree into BIOP messages. An object's index in objs is its identity
// throughout: the placement and size vectors of the layout use the same index, so objs must not be
// reordered or extended after flatten().
struct Builder {
    const CarouselOptions& opt;
    std::vector<Obj> objs;

    explicit Builder(const CarouselOptions& o) : opt(o) {}

    // Breadth-first walk with a queue of indexes. For a root holding file a, external b and
    // directory c with file d, objs becomes root, a, b, c, c/d, and the keys are 1, 2, none, 3 and
    // 4. The root always gets index 0 and is never external, so at least one object has a message.
    void flatten(const Node& root) {
        if (root.type != Node::Type::Directory)
            throw std::invalid_argument("the root of a carousel must be a directory");
        std::deque<size_t> queue;
        objs.push_back(Obj{&root, "", {}, {}, 0});
        queue.push_back(0);
        while (!queue.empty()) {
            size_t i = queue.front();
            queue.pop_front();
            // The node pointer leads into the caller's tree and survives the push_back below. A
            // reference to objs[i] would not, because the vector may reallocate, so objs is
            // indexed afresh each time.
            const Node* n = objs[i].node;
            for (const Node& c : n->children) {
                if (n->type != Node::Type::Directory) break;
                // The root's path is empty, so its children get their bare name, without a leading
                // slash; deeper objects look like "dir/name".
                std::string path = objs[i].path.empty() ? c.name : objs[i].path + "/" + c.name;
                objs.push_back(Obj{&c, path, {}, {}, 0});
                size_t ci = objs.size() - 1;
                objs[i].children.push_back(ci);
                if (c.type != Node::Type::External) queue.push_back(ci);
            }
        }
        // Unique 4-byte objectKeys, in order of placement.
        uint32_t next = 1;
        for (Obj& o : objs) {
            if (o.node->type == Node::Type::External) continue;
            put32(o.key, next++);
        }
    }

    // An external takes the IOR from its own profile; the others get an IOR that names this
    // carousel, the object's module and key, and the DII to fetch first.
    Bytes childIor(const Obj& c, const std::vector<Placement>& where) const {
        const Node& n = *c.node;
        if (n.type == Node::Type::External)
            return ior(n.externalKind, {liteOptionsProfile(n.external)});
        // The index comes from the address of c, so c has to be a reference to an element of objs.
        // A copy of an Obj would give a meaningless index.
        size_t index = static_cast<size_t>(&c - objs.data());
        const Placement& p = where[index];
        return biopIor(kindOf(n, false), opt.carouselId, p.moduleId, c.key, opt.associationTag,
                       p.tapTransactionId, opt.diiTimeout);
    }

    // With a loader the declared size counts, which lets layout and bindings be worked out before
    // the content is loaded.
    static uint64_t contentSize(const Node& n) {
        return n.loadContent ? n.contentSize : n.content.size();
    }

    // The size of object i's message, without building a file's content.
    size_t messageSize(size_t i, const std::vector<Placement>& where) const {
        const Node& n = *objs[i].node;
        if (n.type != Node::Type::File) return message(i, where).size();
        // content_length is 4 bytes whatever the length: the message of an
        // empty file plus the content.
        return fileMessage(objs[i].key, {}).size() + contentSize(n);
    }

    // Builds the message of object i from the placements in where. The length does not depend on
    // the values in where, so pass 1 may call this with placeholders and module() again with the
    // real ones.
    Bytes message(size_t i, const std::vector<Placement>& where) const {
        const Obj& o = objs[i];
        const Node& n = *o.node;
        switch (n.type) {
            case Node::Type::Directory: {
                std::vector<Binding> bindings;
                for (size_t ci : o.children) {
                    const Obj& c = objs[ci];
                    Binding b;
                    b.name = c.node->name;
                    b.kind = kindOf(*c.node, false);
                    b.bindingType = c.node->type == Node::Type::Directory ? 0x02 : 0x01;
                    b.ior = childIor(c, where);
                    // The file size goes into the binding as 8 bytes, high word first: a file of 5
                    // bytes gives seven zero bytes and then 05.
                    if (c.node->type == Node::Type::File && opt.fileSizeInBindings) {
                        uint64_t size = contentSize(*c.node);
                        put32(b.objectInfo, static_cast<uint32_t>(size >> 32));
                        put32(b.objectInfo, static_cast<uint32_t>(size));
                    }
                    bindings.push_back(std::move(b));
                }
                return directoryMessage(o.key, bindings, i == 0);
            }
            case Node::Type::File:
                if (n.loadContent) {
                    // Loaded anew at each call and held just while the message is built. The
                    // length must match contentSize, because packing and the parent's binding have
                    // already used that figure.
                    Bytes content = n.loadContent();
                    if (content.size() != n.contentSize)
                        throw std::runtime_error("the content of " + o.path +
                                                 " changed its size while it was written");
                    return fileMessage(o.key, content);
                }
                return fileMessage(o.key, n.content);
            case Node::Type::Stream:
                return streamMessage(o.key, n.info, n.taps);
            case Node::Type::StreamEvent: {
                StreamEventMessage m;
                m.info = n.info;
                m.taps = n.taps;
                for (const Event& e : n.events) {
                    m.eventNames.push_back(e.name);
                    m.eventIds.push_back(e.eventId);
                }
                return streamEventMessage(o.key, m);
            }
            case Node::Type::External:
                break;
        }
        return {};
    }
};

// An entry for the module wins over the general setting in both directions: it can switch
// compression on for one module or off for one.
bool compressed(const CarouselOptions& opt, uint16_t moduleId) {
    auto it = opt.compressModule.find(moduleId);
    return it != opt.compressModule.end() ? it->second : opt.compress;
}

// Length of a BIOP::ModuleInfo as this builder writes it: 12 bytes of time-outs,
// taps_count and one BIOP_OBJECT_USE tap, userInfoLength and the descriptors.
size_t moduleInfoLength(const CarouselOptions& opt, uint16_t moduleId) {
    return 12 + 1 + 7 + 1 + (compressed(opt, moduleId) ? 7 : 0) + (opt.crc32Descriptors ? 6 : 0);
}

}  // namespace

struct CarouselLayout::Impl {
    CarouselOptions opt;
    // Holds a reference to opt above, so opt must be declared first, and an Impl must not be
    // copied or moved: the new Builder would still refer to the old object's options.
    Builder b;
    std::vector<Placement> where;
    std::vector<size_t> sizes;
    std::vector<std::vector<size_t>> modules;  // object indexes per module
    std::vector<size_t> diiOf;
    size_t diiCount = 0;

    explicit Impl(const CarouselOptions& o) : opt(o), b(opt) {}
    // Bit 0 of a transactionId is the update flag and the identification starts at bit 1, hence
    // the step of 2 per DII. From a base of 0x80000002, DII 1 with version 3 gets 0x80030004.
    uint32_t tapTransactionId(size_t dii, uint16_t version) const {
        return withTransactionVersion(opt.diiTransactionId + 2 * static_cast<uint32_t>(dii),
                                      version);
    }
};

// Works in a fixed order: flatten the tree, measure the messages, pack them into modules, spread
// the modules over DIIs, then record the placements. Each step needs the one before, because an
// IOR names a module and a DII that are known just at the end. No module payload is kept; module()
// builds it on demand.
CarouselLayout::CarouselLayout(const Node& root, const CarouselOptions& opt)
    : impl_(new Impl(opt)) {
    if (opt.blockSize == 0) throw std::invalid_argument("blockSize 0");
    if (opt.moduleSizeLimit == 0) throw std::invalid_argument("moduleSizeLimit 0");
    Impl& l = *impl_;
    Builder& b = l.b;
    b.flatten(root);
    size_t count = b.objs.size();

    // Pass 1: message sizes. An IOR's length does not depend on the module or
    // transactionId it names, so sizes from placeholder placements are final.
    l.where.assign(count, Placement());
    l.sizes.assign(count, 0);
    for (size_t i = 0; i < count; ++i)
        if (b.objs[i].node->type != Node::Type::External) l.sizes[i] = b.messageSize(i, l.where);

    // Packing: objects in order into the current module while they fit; an
    // object marked ownModule, or larger than the limit, goes alone.
    std::optional<size_t> current;
    size_t currentSize = 0;
    for (size_t i = 0; i < count; ++i) {
        if (b.objs[i].node->type == Node::Type::External) continue;
        if (b.objs[i].node->ownModule || l.sizes[i] > opt.moduleSizeLimit) {
            l.modules.push_back({i});
            continue;
        }
        // Sizes are those of uncompressed messages. An object exactly as large as the limit still
        // goes through here and fills a fresh module.
        if (!current || currentSize + l.sizes[i] > opt.moduleSizeLimit) {
            l.modules.push_back({});
            current = l.modules.size() - 1;
            currentSize = 0;
        }
        l.modules[*current].push_back(i);
        currentSize += l.sizes[i];
    }
    // Keeps the highest id, firstModuleId + count - 1, within 16 bits, so the casts below lose
    // nothing. With firstModuleId 1 there may be 65535 modules.
    if (l.modules.size() + opt.firstModuleId > 0x10000)
        throw std::invalid_argument("too many modules");

    // DII assignment: as many module entries as fit in one DII section
    // (body at most 4072 bytes: 4096 - 8 section header - 12 message header
    // - 4 CRC_32), or maxModulesPerDii.
    l.diiOf.assign(l.modules.size(), 0);
    {
        size_t used = 0, inDii = 0;
        for (size_t m = 0; m < l.modules.size(); ++m) {
            uint16_t id = static_cast<uint16_t>(opt.firstModuleId + m);
            // The 8 bytes are what diiBody() writes per module before moduleInfo: id 2, size 4,
            // version 1, info length 1.
            size_t entry = 8 + moduleInfoLength(opt, id);
            // A DII takes at least one entry whatever its size, and maxModulesPerDii 0 means no
            // limit by count. Entries may use 4072 - 24 = 4048 bytes: with both descriptors an
            // entry is 42 bytes, so 96 modules fit.
            bool full = inDii > 0 && ((opt.maxModulesPerDii && inDii >= opt.maxModulesPerDii) ||
                                      used + entry > 4072 - 24);
            if (l.diiCount == 0 || full) {
                ++l.diiCount;
                used = 0;
                inDii = 0;
            }
            l.diiOf[m] = l.diiCount - 1;
            used += entry;
            ++inDii;
        }
    }
    // Replaces the placeholders, which needs the final DII of each module. The IORs take
    // opt.diiVersion, whatever version the DIIs are later sent with, so a new DII version alone
    // leaves the module bytes as they were.
    for (size_t m = 0; m < l.modules.size(); ++m)
        for (size_t i : l.modules[m]) {
            l.where[i].moduleId = static_cast<uint16_t>(opt.firstModuleId + m);
            l.where[i].tapTransactionId = l.tapTransactionId(l.diiOf[m], opt.diiVersion);
            b.objs[i].module = m;
        }
}

CarouselLayout::~CarouselLayout() = default;

size_t CarouselLayout::moduleCount() const { return impl_->modules.size(); }
size_t CarouselLayout::diiCount() const { return impl_->diiCount; }
size_t CarouselLayout::diiOf(size_t m) const { return impl_->diiOf.at(m); }
uint32_t CarouselLayout::downloadId() const {
    return impl_->opt.downloadId.value_or(impl_->opt.carouselId);
}

// Pass 2: the real messages of one module, its moduleInfo.
CarouselModule CarouselLayout::module(size_t m) const {
    const Impl& l = *impl_;
    const CarouselOptions& opt = l.opt;
    CarouselModule cm;
    cm.moduleId = static_cast<uint16_t>(opt.firstModuleId + m);
    cm.diiTransactionId = l.tapTransactionId(l.diiOf.at(m), opt.diiVersion);
    for (size_t i : l.modules.at(m)) {
        Bytes msg = l.b.message(i, l.where);
        // Packing relied on the measured size, so a message of another length means the layout no
        // longer holds.
        if (msg.size() != l.sizes[i]) throw std::logic_error("BIOP message size changed");
        putBytes(cm.payload, msg);
        cm.objects.push_back(l.b.objs[i].path);
    }
    cm.compressed = compressed(opt, cm.moduleId);
    cm.transmitted = cm.compressed ? zlibCompress(cm.payload) : cm.payload;
    BiopModuleInfo info = opt.moduleInfo;
    // Taps and userInfo from the options are replaced, not extended; moduleInfoLength() counts on
    // exactly one tap and the descriptors added below.
    info.taps.clear();
    Tap object;
    object.use = kBiopObjectUse;
    object.association_tag = opt.associationTag;
    info.taps.push_back(object);
    info.userInfo.clear();
    // The descriptor carries the size before compression, while the CRC below covers the bytes as
    // transmitted, that is, after compression.
    if (cm.compressed)
        putBytes(info.userInfo,
                 compressedModuleDescriptor(static_cast<uint32_t>(cm.payload.size())));
    if (opt.crc32Descriptors) putBytes(info.userInfo, crc32Descriptor(crc32(cm.transmitted)));
    cm.moduleInfo = biopModuleInfo(info);
    cm.moduleVersion = opt.moduleVersion;
    return cm;
}

// The empty path finds the root. An external or unknown path gives nullopt, and if siblings share
// a name the first one in breadth-first order is returned.
std::optional<size_t> CarouselLayout::moduleOf(const std::string& path) const {
    for (const Obj& o : impl_->b.objs)
        if (o.path == path && o.node->type != Node::Type::External) return o.module;
    return std::nullopt;
}

uint32_t CarouselLayout::diiTransactionId(size_t d, uint16_t version) const {
    return impl_->tapTransactionId(d, version);
}

Bytes CarouselLayout::diiSection(size_t d, const std::vector<DiiModule>& modules,
                                 uint16_t version) const {
    Dii dii;
    dii.transactionId = diiTransactionId(d, version);
    dii.downloadId = downloadId();
    dii.blockSize = impl_->opt.blockSize;
    dii.modules = modules;
    return dsmcc_writer::diiSection(dii);
}

// Entry 0 exists after construction because the root must be a directory, and the root's message
// is always packed into a module.
Bytes CarouselLayout::serviceGatewayIor() const {
    const Impl& l = *impl_;
    return biopIor(kKindSrg, l.opt.carouselId, l.where[0].moduleId, l.b.objs[0].key,
                   l.opt.associationTag, l.where[0].tapTransactionId, l.opt.diiTimeout);
}

Bytes CarouselLayout::dsiSection() const {
    Dsi dsi;
    dsi.transactionId = impl_->opt.dsiTransactionId;
    dsi.privateData = serviceGatewayInfo(serviceGatewayIor());
    return dsmcc_writer::dsiSection(dsi);
}

// Externals are listed with their kind but keep the default moduleId and objectKey. The root is
// under the empty path; for equal paths the last object wins.
std::map<std::string, ObjectLocation> CarouselLayout::objects() const {
    const Impl& l = *impl_;
    std::map<std::string, ObjectLocation> out;
    for (size_t i = 0; i < l.b.objs.size(); ++i) {
        const Obj& o = l.b.objs[i];
        ObjectLocation loc;
        loc.kind = kindOf(*o.node, i == 0);
        if (o.node->type != Node::Type::External) {
            loc.moduleId = l.where[i].moduleId;
            loc.objectKey = o.key;
        }
        out[o.path] = loc;
    }
    return out;
}

// Modules come first, because their versions decide the DII version, and the DIIs and DDBs carry
// both results. With previous given, modules are matched by moduleId, so firstModuleId and the
// packing should stay stable between builds for unchanged modules to keep their version.
ObjectCarousel buildObjectCarousel(const Node& root, const CarouselOptions& opt,
                                   const ObjectCarousel* previous) {
    const CarouselLayout layout(root, opt);
    ObjectCarousel out;
    bool anyChanged = previous == nullptr;
    for (size_t m = 0; m < layout.moduleCount(); ++m) {
        CarouselModule cm = layout.module(m);
        if (previous) {
            const CarouselModule* old = nullptr;
            for (const CarouselModule& p : previous->modules)
                if (p.moduleId == cm.moduleId) old = &p;
            // Compares the bytes as sent, so switching compression counts as a change too. A
            // module that is new keeps opt.moduleVersion; a changed one gets the old version plus
            // one, and 255 wraps to 0.
            if (old && old->transmitted == cm.transmitted && old->moduleInfo == cm.moduleInfo) {
                cm.moduleVersion = old->moduleVersion;
            } else {
                if (old) cm.moduleVersion = static_cast<uint8_t>(old->moduleVersion + 1);
                anyChanged = true;
            }
        }
        out.modules.push_back(std::move(cm));
    }
    // Catches modules dropped at the end: if there were three and the first two are unchanged, the
    // loop above sees no difference.
    if (previous && previous->modules.size() != out.modules.size()) anyChanged = true;

    uint16_t diiVersion = opt.diiVersion;
    if (previous && !previous->diiTransactionIds.empty()) {
        uint16_t old = transactionVersion(previous->diiTransactionIds[0]);
        // One version for all DIIs, taken from the first of the previous build. After 0x3FFF the
        // sum is 0x4000, which withTransactionVersion() masks back to 0.
        diiVersion = anyChanged ? static_cast<uint16_t>(old + 1) : old;
    }
    for (size_t d = 0; d < layout.diiCount(); ++d) {
        out.diiTransactionIds.push_back(layout.diiTransactionId(d, diiVersion));
        std::vector<DiiModule> entries;
        for (size_t m = 0; m < out.modules.size(); ++m) {
            if (layout.diiOf(m) != d) continue;
            CarouselModule& cm = out.modules[m];
            // module() filled this in with opt.diiVersion; it now gets the version settled above.
            cm.diiTransactionId = out.diiTransactionIds.back();
            entries.push_back(DiiModule{cm.moduleId, static_cast<uint32_t>(cm.transmitted.size()),
                                        cm.moduleVersion, cm.moduleInfo});
        }
        out.sections.dii.push_back(layout.diiSection(d, entries, diiVersion));
    }
    for (const CarouselModule& cm : out.modules) {
        std::vector<Bytes> blocks = moduleDdbSections(
            layout.downloadId(), cm.moduleId, cm.moduleVersion, cm.transmitted, opt.blockSize);
        out.sections.ddb.insert(out.sections.ddb.end(), blocks.begin(), blocks.end());
    }
    out.objects = layout.objects();
    out.serviceGatewayIor = layout.serviceGatewayIor();
    out.sections.dsi.push_back(layout.dsiSection());
    return out;
}

}  // namespace dsmcc_writer
