// std_reader.cpp - strict test-side reader of standard DSM-CC, BIOP and TS layouts.
#include "tests/writer/std_reader.h"

#include <zlib.h>

#include <functional>
#include <set>

#include "tests/writer/std_cursor.h"

namespace std_reader {

namespace {

// Returns an empty vector both for n == 0 and for a read past the end, so the result alone can't
// tell the two apart. Callers rely on the cursor's sticky failure flag and test ok() or atEnd()
// once after a run of reads.
Bytes take(Cursor& r, size_t n) {
    const uint8_t* p = r.bytes(n);
    return p ? Bytes(p, p + n) : Bytes();
}

// Copies what is left without moving r: rest() yields a separate cursor, and only that copy is
// consumed. parseDirectoryBody() needs this to hand parseIor() the tail and then advance by the
// length it reports.
Bytes toVec(const Cursor& r) {
    Cursor copy = r.rest();
    return take(copy, copy.remaining());
}

// Reads a tap with its selector, whose length is a one-byte count. On a short read t is left
// partly filled with zeros and empties. The callers in this file ignore the return value and
// depend on the cursor staying failed, which ends their loops and fails their closing check.
bool readTap(Cursor& r, Tap& t) {
    t.id = r.u16();
    t.use = r.u16();
    t.association_tag = r.u16();
    uint8_t n = r.u8();
    t.selector = take(r, n);
    return r.ok();
}

// Two upper-case digits per byte, high nibble first, with no separator: 0x2F gives "2F". Empty
// input gives an empty string.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace

// Accepts exactly one section: the vector must end where section_length says. A wrong CRC does not
// make it return nothing; it is reported through crcOk, so the caller can tell a bad length from a
// bad checksum.
std::optional<Section> parseSection(const Bytes& bytes) {
    Cursor r(bytes.data(), bytes.size());
    Section s;
    s.table_id = r.u8();
    uint16_t flags = r.u16();
    s.section_syntax_indicator = flags & 0x8000;
    s.private_indicator = flags & 0x4000;
    s.reserved = (flags >> 12) & 3;
    s.section_length = flags & 0x0FFF;
    // section_length counts everything after its own field, hence the 3 added for the bytes before
    // it. The minimum of 9 is five more header bytes plus four of CRC. It also keeps the
    // subtraction of 4 below from wrapping: at 9, exactly 4 bytes remain there and the payload is
    // empty.
    if (!r.ok() || bytes.size() != 3u + s.section_length || s.section_length < 9) return {};
    s.table_id_extension = r.u16();
    uint8_t v = r.u8();
    s.version_number = (v >> 1) & 0x1F;
    s.current_next_indicator = v & 1;
    // The two bits above version_number are reserved and must both be set.
    if ((v & 0xC0) != 0xC0) return {};
    s.section_number = r.u8();
    s.last_section_number = r.u8();
    s.payload = take(r, r.remaining() - 4);
    // Steps over the CRC field so that atEnd() can hold; its value is checked through the
    // whole-section CRC instead.
    r.u32();
    if (!r.ok() || !r.atEnd()) return {};
    // Running this CRC over the data followed by its own big-endian CRC leaves a zero register, so
    // the stored value need not be extracted and compared.
    s.crcOk = crc32ByBits(bytes.data(), bytes.size()) == 0;
    return s;
}

// Splits a section payload into the 12-byte message header, the adaptation bytes and the body.
// Field values such as the discriminator are only stored; readObjectCarousel() judges them.
std::optional<Message> parseMessage(const Bytes& payload) {
    Cursor r(payload.data(), payload.size());
    Message m;
    m.protocolDiscriminator = r.u8();
    m.dsmccType = r.u8();
    m.messageId = r.u16();
    m.transactionId = r.u32();
    m.reserved = r.u8();
    uint8_t adaptationLength = r.u8();
    uint16_t messageLength = r.u16();
    // messageLength covers adaptation and body together and must match what is left exactly. With
    // messageLength 10 and adaptationLength 4, the body is 6 bytes. An adaptation longer than the
    // message is refused before anything is taken.
    if (!r.ok() || messageLength != r.remaining() || adaptationLength > messageLength) return {};
    m.adaptation = take(r, adaptationLength);
    m.body = take(r, r.remaining());
    if (!r.ok()) return {};
    return m;
}

std::optional<Dsi> parseDsi(const Bytes& body) {
    Cursor r(body.data(), body.size());
    Dsi d;
    d.serverId = take(r, 20);
    // The length argument is read before take() runs, so the cursor already stands on the first
    // data byte. The same pattern is used for length-prefixed fields throughout the parsers below.
    d.compatibilityDescriptor = take(r, r.u16());
    d.privateData = take(r, r.u16());
    if (!r.ok() || !r.atEnd()) return {};
    return d;
}

// Every byte of the body must be accounted for: a wrong inner length shifts the later fields and
// normally shows up as a failed read or as leftover bytes at the closing check.
std::optional<Dii> parseDii(const Bytes& body) {
    Cursor r(body.data(), body.size());
    Dii d;
    d.downloadId = r.u32();
    d.blockSize = r.u16();
    d.windowSize = r.u8();
    d.ackPeriod = r.u8();
    d.tCDownloadWindow = r.u32();
    d.tCDownloadScenario = r.u32();
    d.compatibilityDescriptor = take(r, r.u16());
    uint16_t n = r.u16();
    // Testing ok() stops the loop at the first short read, so a large count in a truncated body
    // doesn't add thousands of empty modules.
    for (uint16_t i = 0; i < n && r.ok(); ++i) {
        DiiModule m;
        m.moduleId = r.u16();
        m.moduleSize = r.u32();
        m.moduleVersion = r.u8();
        m.moduleInfo = take(r, r.u8());
        d.modules.push_back(m);
    }
    d.privateData = take(r, r.u16());
    if (!r.ok() || !r.atEnd()) return {};
    return d;
}

// The block data has no length field of its own: it is whatever follows the six header bytes,
// possibly nothing. Only the header can therefore fail here; readObjectCarousel() checks block
// sizes against the DII.
std::optional<Ddb> parseDdb(const Bytes& body) {
    Cursor r(body.data(), body.size());
    Ddb d;
    d.moduleId = r.u16();
    d.moduleVersion = r.u8();
    d.reserved = r.u8();
    d.blockNumber = r.u16();
    if (!r.ok()) return {};
    d.blockData = take(r, r.remaining());
    return d;
}

// Empty input is valid and gives an empty list, while a descriptor whose length runs past the end
// voids the whole result.
std::optional<std::vector<Descriptor>> parseDescriptors(const Bytes& bytes) {
    Cursor r(bytes.data(), bytes.size());
    std::vector<Descriptor> out;
    while (r.ok() && !r.atEnd()) {
        Descriptor d;
        d.tag = r.u8();
        d.data = take(r, r.u8());
        out.push_back(d);
    }
    if (!r.ok()) return {};
    return out;
}

// Reads the group list that may sit in a DSI's privateData. Each group has two length-prefixed
// parts, and the list is followed by one more length-prefixed field that is consumed but not kept.
std::optional<std::vector<Group>> parseGroupInfoIndication(const Bytes& privateData) {
    Cursor r(privateData.data(), privateData.size());
    std::vector<Group> out;
    uint16_t n = r.u16();
    for (uint16_t i = 0; i < n && r.ok(); ++i) {
        Group g;
        g.groupId = r.u32();
        g.groupSize = r.u32();
        g.groupCompatibility = take(r, r.u16());
        g.groupInfo = take(r, r.u16());
        out.push_back(g);
    }
    take(r, r.u16());  // privateDataLength, privateData
    if (!r.ok() || !r.atEnd()) return {};
    return out;
}

// The three timing fields and the tap list come before userInfo, which is left as raw bytes for
// parseDescriptors(). No bytes may follow it.
std::optional<ModuleInfo> parseModuleInfo(const Bytes& bytes) {
    Cursor r(bytes.data(), bytes.size());
    ModuleInfo m;
    m.moduleTimeOut = r.u32();
    m.blockTimeOut = r.u32();
    m.minBlockTime = r.u32();
    uint8_t n = r.u8();
    for (uint8_t i = 0; i < n && r.ok(); ++i) {
        Tap t;
        readTap(r, t);
        m.taps.push_back(t);
    }
    m.userInfo = take(r, r.u8());
    if (!r.ok() || !r.atEnd()) return {};
    return m;
}

// Decodes an IOR at the start of the buffer. Bytes after it are allowed, because callers pass a
// tail that holds more fields; length tells them where those begin. Only the first profile is
// interpreted, and its tag decides which Ior fields get filled.
std::optional<Ior> parseIor(const Bytes& bytes) {
    Cursor r(bytes.data(), bytes.size());
    Ior ior;
    // The type_id must be four bytes long, since it is read as one 32-bit number and later
    // compared with object kinds.
    if (r.u32() != 4) return {};
    ior.typeId = r.u32();
    uint32_t profiles = r.u32();
    for (uint32_t p = 0; p < profiles && r.ok(); ++p) {
        uint32_t tag = r.u32();
        uint32_t length = r.u32();
        // sub() moves r past the whole profile, so later profiles can be skipped unread. If the
        // length is too large, r itself fails and the check after the loop rejects the IOR.
        Cursor data = r.sub(length);
        if (p > 0) continue;
        ior.firstProfileTag = tag;
        if (data.u8() != 0x00) return {};  // profile_data_byte_order
        uint8_t components = data.u8();
        if (tag == dsmcc_writer::kTagBiop) {
            if (components != 2) return {};
            if (data.u32() != dsmcc_writer::kTagObjectLocation) return {};
            // Each component gets its own window, so a wrong length inside it can't make reads run
            // into the next component.
            Cursor loc = data.sub(data.u8());
            ior.carouselId = loc.u32();
            ior.moduleId = loc.u16();
            if (loc.u8() != 1 || loc.u8() != 0) return {};  // version 1.0
            ior.objectKey = take(loc, loc.u8());
            // atEnd() is false after a failed read as well, so this one test rejects both a
            // component that is too short and one with bytes left over.
            if (!loc.atEnd()) return {};
            if (data.u32() != dsmcc_writer::kTagConnBinder) return {};
            Cursor binder = data.sub(data.u8());
            uint8_t taps = binder.u8();
            for (uint8_t i = 0; i < taps && binder.ok(); ++i) {
                Tap t;
                readTap(binder, t);
                ior.taps.push_back(t);
            }
            if (!binder.atEnd() || !data.atEnd()) return {};
        } else if (tag == dsmcc_writer::kTagLiteOptions) {
            if (components != 1 || data.u32() != dsmcc_writer::kTagServiceLocation) return {};
            Cursor loc = data.sub(data.u8());
            if (loc.u8() != 20) return {};  // serviceDomain_length
            // The 20 bytes are used up exactly by the reads that follow: 1 + 1 + 4 + 1 + 3 + 2 + 2
            // + 2 + 4. Changing one width means adjusting the others, or the atEnd() test fails.
            Cursor nsap = loc.sub(20);
            if (nsap.u8() != 0x00 || nsap.u8() != 0x00) return {};  // AFI, type
            ior.carouselId = nsap.u32();
            if (nsap.u8() != 0x01 || nsap.u24() != 0x00015A) return {};
            // The transport stream id comes before the network id here, while externalText() takes
            // them in the opposite order.
            ior.transport_stream_id = nsap.u16();
            ior.original_network_id = nsap.u16();
            ior.service_id = nsap.u16();
            if (nsap.u32() != 0xFFFFFFFF || !nsap.atEnd()) return {};
            uint32_t names = loc.u32();
            // Each name component is an id and a kind, both with 32-bit lengths. They are skipped
            // because the tree text for an external object doesn't include them.
            for (uint32_t i = 0; i < names && loc.ok(); ++i) {
                loc.skip(loc.u32());
                loc.skip(loc.u32());
            }
            loc.skip(loc.u32());  // initialContext
            if (!loc.atEnd() || !data.atEnd()) return {};
        }
    }
    if (!r.ok()) return {};
    // The number of bytes consumed, all profiles included, which is the offset of the next field
    // in the caller's buffer.
    ior.length = r.pos();
    return ior;
}

// Parses one message at the start of the buffer and ignores what follows it, so that parseChain()
// can step from message to message.
std::optional<BiopMessage> parseBiop(const Bytes& bytes) {
    Cursor r(bytes.data(), bytes.size());
    Bytes magic = take(r, 8);
    static const Bytes kHeader = {'B', 'I', 'O', 'P', 1, 0, 0, 0};
    // The eight bytes are compared as a unit, so a different value in any of the four after the
    // letters is refused too.
    if (!r.ok() || magic != kHeader) return {};
    uint32_t size = r.u32();
    Cursor m = r.sub(size);
    if (!m.ok()) return {};
    BiopMessage out;
    // Full length including the 12 bytes before the counted part: 8 of header and 4 of size field.
    // A size field of 40 gives 52, which is how far parseChain() moves on.
    out.size = 12 + size;
    out.objectKey = take(m, m.u8());
    if (m.u32() != 4) return {};
    out.kind = m.u32();
    out.objectInfo = take(m, m.u16());
    out.contextCount = m.u8();
    // Service contexts are only counted and stepped over: a 32-bit id, then data with a 16-bit
    // length.
    for (size_t i = 0; i < out.contextCount && m.ok(); ++i) {
        m.u32();
        m.skip(m.u16());
    }
    out.body = take(m, m.u32());
    if (!m.ok() || !m.atEnd()) return {};
    return out;
}

// The messages must fill the module without gaps or padding, because any remainder is parsed as
// another message and fails. Each step advances by at least 12 bytes, so the loop ends. An empty
// module gives an empty list.
std::optional<std::vector<BiopMessage>> parseChain(const Bytes& module) {
    std::vector<BiopMessage> out;
    size_t pos = 0;
    while (pos < module.size()) {
        auto m = parseBiop(Bytes(module.begin() + pos, module.end()));
        if (!m) return {};
        pos += m->size;
        out.push_back(*m);
    }
    return out;
}

std::optional<std::vector<BindingInfo>> parseDirectoryBody(const Bytes& body) {
    Cursor r(body.data(), body.size());
    std::vector<BindingInfo> out;
    uint16_t n = r.u16();
    for (uint16_t i = 0; i < n && r.ok(); ++i) {
        BindingInfo b;
        if (r.u8() != 1) return {};  // nameComponents_count
        Bytes id = take(r, r.u8());
        // The terminating zero is removed from the name but remembered in hadZero. A missing
        // terminator isn't an error here; the object walk in readObjectCarousel() refuses it.
        if (!id.empty() && id.back() == 0) {
            b.hadZero = true;
            id.pop_back();
        }
        b.name.assign(id.begin(), id.end());
        uint8_t kindLength = r.u8();
        Cursor kind = r.sub(kindLength);
        b.kind = kind.u32();
        b.bindingType = r.u8();
        if (!r.ok()) return {};
        // An IOR has no overall length in front, so it is parsed from a copy of the tail and r is
        // then moved by the length parseIor() found.
        auto ior = parseIor(toVec(r));
        if (!ior) return {};
        b.ior = *ior;
        r.skip(ior->length);
        b.objectInfo = take(r, r.u16());
        out.push_back(b);
    }
    if (!r.ok() || !r.atEnd()) return {};
    return out;
}

namespace {

// The two overloads must yield the same text, since describe() uses this one for the input nodes
// and readObjectCarousel() the other for what it read. Use 24 with tag 5 becomes "24@5;". Tap id
// and selector are left out, so differences there don't show in a Tree.
std::string tapsText(const std::vector<dsmcc_writer::Tap>& taps) {
    std::string s;
    for (const auto& t : taps)
        s += std::to_string(t.use) + "@" + std::to_string(t.association_tag) + ";";
    return s;
}

std::string tapsText(const std::vector<Tap>& taps) {
    std::string s;
    for (const auto& t : taps)
        s += std::to_string(t.use) + "@" + std::to_string(t.association_tag) + ";";
    return s;
}

// The three 16-bit ids are adjacent parameters of the same type, so a swapped call compiles
// silently. Both callers must pass network, transport stream, service in that order.
std::string externalText(uint32_t kind, uint32_t carouselId, uint16_t onid, uint16_t tsid,
                         uint16_t sid) {
    return "ext:" + std::to_string(kind) + "/" + std::to_string(carouselId) + "/" +
           std::to_string(onid) + "." + std::to_string(tsid) + "." + std::to_string(sid);
}

}  // namespace

// Flattens the node tree into path-to-text entries in the format readObjectCarousel() produces, so
// the two results can be compared directly. Any change to a prefix or separator has to be made in
// both functions.
Tree describe(const dsmcc_writer::Node& root) {
    using dsmcc_writer::Node;
    Tree t;
    // A std::function, because the lambda calls itself for children. The root has the empty path,
    // and its children get no leading slash: "a", then "a/b".
    std::function<void(const Node&, const std::string&)> walk = [&](const Node& n,
                                                                    const std::string& path) {
        switch (n.type) {
            case Node::Type::Directory:
                t[path] = "dir";
                for (const Node& c : n.children)
                    walk(c, path.empty() ? c.name : path + "/" + c.name);
                break;
            case Node::Type::File:
                t[path] = "fil:" + std::string(n.content.begin(), n.content.end());
                break;
            case Node::Type::Stream:
                t[path] = "str:" + tapsText(n.taps);
                break;
            case Node::Type::StreamEvent: {
                std::string s = "ste:";
                for (const auto& e : n.events) s += e.name + "=" + std::to_string(e.eventId) + ",";
                t[path] = s + "|" + tapsText(n.taps);
                break;
            }
            case Node::Type::External:
                t[path] = externalText(n.externalKind, n.external.carouselId,
                                       n.external.original_network_id,
                                       n.external.transport_stream_id, n.external.service_id);
                break;
        }
    };
    walk(root, "");
    return t;
}

// Rebuilds the object tree from sections in stages: check and sort the sections, attach blocks to
// modules, assemble and unpack each module, index the BIOP objects, then walk from the service
// gateway. The first violation ends the read with a reason in error, if that pointer is set; on
// success error is not touched.
std::optional<Tree> readObjectCarousel(const std::vector<Bytes>& sections, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Tree> {
        if (error) *error = why;
        return std::nullopt;
    };
    std::optional<Ior> srg;
    struct ModuleState {
        DiiModule entry;
        uint32_t downloadId = 0;
        uint16_t blockSize = 0;
        std::map<uint16_t, Bytes> blocks;
    };
    std::map<uint16_t, ModuleState> modules;
    // Data blocks are held back until all sections have been seen, because one may come before the
    // DII that announces its module.
    std::vector<std::pair<Message, Section>> ddbs;
    for (const Bytes& bytes : sections) {
        auto s = parseSection(bytes);
        if (!s) return fail("section lengths inconsistent");
        if (!s->crcOk) return fail("section CRC_32 wrong");
        if (!s->section_syntax_indicator || s->private_indicator || s->reserved != 3)
            return fail("section flags");
        auto m = parseMessage(s->payload);
        if (!m) return fail("message lengths inconsistent");
        if (m->protocolDiscriminator != 0x11 || m->dsmccType != 0x03 || m->reserved != 0xFF)
            return fail("message header");
        if (s->table_id == 0x3B) {
            // The extension repeats the low 16 bits of the transaction id: 0x80020002 needs
            // 0x0002.
            if (s->table_id_extension != (m->transactionId & 0xFFFF)) return fail("DSI/DII ext");
            if (m->messageId == dsmcc_writer::kMessageIdDSI) {
                auto dsi = parseDsi(m->body);
                if (!dsi) return fail("DSI body");
                // parseIor() tolerates trailing bytes, so the exact size test below is what
                // refuses extra data after the IOR.
                auto ior = parseIor(dsi->privateData);
                if (!ior) return fail("service gateway IOR");
                // ServiceGatewayInfo: downloadTaps_count, serviceContextList_count,
                // userInfoLength after the IOR.
                if (dsi->privateData.size() != ior->length + 4) return fail("ServiceGatewayInfo");
                srg = ior;
            } else if (m->messageId == dsmcc_writer::kMessageIdDII) {
                auto dii = parseDii(m->body);
                if (!dii) return fail("DII body");
                for (const DiiModule& e : dii->modules) {
                    // Creates the module on first sight. A later DII naming the same module
                    // replaces its entry, and all blocks are then checked against the last one.
                    ModuleState& st = modules[e.moduleId];
                    st.entry = e;
                    st.downloadId = dii->downloadId;
                    st.blockSize = dii->blockSize;
                }
            } else {
                return fail("messageId on 0x3B");
            }
        } else if (s->table_id == 0x3C) {
            if (m->messageId != dsmcc_writer::kMessageIdDDB) return fail("messageId on 0x3C");
            ddbs.emplace_back(*m, *s);
        } else {
            return fail("table_id");
        }
    }
    for (const auto& [m, s] : ddbs) {
        auto ddb = parseDdb(m.body);
        if (!ddb || ddb->reserved != 0xFF) return fail("DDB body");
        auto it = modules.find(ddb->moduleId);
        if (it == modules.end()) return fail("DDB of an unannounced module");
        ModuleState& st = it->second;
        // In a data block message this header field carries the downloadId, which must be the one
        // from the DII.
        if (m.transactionId != st.downloadId) return fail("DDB downloadId");
        if (ddb->moduleVersion != st.entry.moduleVersion) return fail("DDB moduleVersion");
        // The section header has room for only part of these values: module version 37 appears as
        // 5, and block 300 as section 44.
        if (s.table_id_extension != ddb->moduleId ||
            s.version_number != (ddb->moduleVersion & 0x1F) ||
            s.section_number != (ddb->blockNumber & 0xFF))
            return fail("DDB section fields");
        // A repeated block number overwrites the earlier data, so a carousel sent more than once
        // still assembles to one copy.
        st.blocks[ddb->blockNumber] = ddb->blockData;
    }
    std::map<uint16_t, Bytes> data;
    for (auto& [id, st] : modules) {
        Bytes assembled;
        uint16_t expect = 0;
        for (const auto& [n, b] : st.blocks) {
            // The map yields block numbers in ascending order, so they must run 0, 1, 2 and so on.
            // A gap is found here; blocks absent from the end are found by the module size check.
            if (n != expect++) return fail("missing block");
            // Only the block that completes the module may differ from blockSize. For a module of
            // 10000 bytes with blocks of 4066, the sizes are 4066, 4066 and 1868, and a 1868-byte
            // block in second place would fail.
            if (assembled.size() < st.entry.moduleSize && b.size() != st.blockSize &&
                assembled.size() + b.size() != st.entry.moduleSize)
                return fail("short block inside a module");
            assembled.insert(assembled.end(), b.begin(), b.end());
        }
        if (assembled.size() != st.entry.moduleSize) return fail("module size");
        auto info = parseModuleInfo(st.entry.moduleInfo);
        if (!info) return fail("moduleInfo");
        auto descriptors = parseDescriptors(info->userInfo);
        if (!descriptors) return fail("userInfo descriptors");
        // Kept until all descriptors are read, so the CRC is taken over the bytes as transmitted,
        // whichever of the two descriptors comes first.
        std::optional<uint32_t> originalSize;
        for (const Descriptor& d : *descriptors) {
            if (d.tag == 0x05) {
                if (d.data.size() != 4) return fail("CRC32 descriptor");
                uint32_t crc = (uint32_t(d.data[0]) << 24) | (uint32_t(d.data[1]) << 16) |
                               (uint32_t(d.data[2]) << 8) | d.data[3];
                if (crc32ByBits(assembled.data(), assembled.size()) != crc)
                    return fail("module CRC");
            } else if (d.tag == 0x09) {
                if (d.data.size() != 5 || !(d.data[0] & 0x08)) return fail("compressed descriptor");
                originalSize = (uint32_t(d.data[1]) << 24) | (uint32_t(d.data[2]) << 16) |
                               (uint32_t(d.data[3]) << 8) | d.data[4];
            }
        }
        if (originalSize) {
            Bytes out(*originalSize);
            // uncompress() takes the buffer capacity in size and writes back the number of bytes
            // produced. Requiring equality catches a descriptor that declares too large a size;
            // too small a one makes the call itself fail.
            uLongf size = *originalSize;
            if (uncompress(out.data(), &size, assembled.data(), assembled.size()) != Z_OK ||
                size != *originalSize)
                return fail("inflate");
            assembled = out;
        }
        data[id] = assembled;
    }
    if (!srg) return fail("no DSI");

    // Objects by (module, key).
    std::map<std::pair<uint16_t, Bytes>, BiopMessage> objects;
    // The same objectKey may occur in different modules, since the module id is part of the index
    // key, but not twice within one.
    for (const auto& [id, bytes] : data) {
        auto chain = parseChain(bytes);
        if (!chain) return fail("BIOP chain of module " + std::to_string(id));
        for (const BiopMessage& m : *chain)
            if (!objects.emplace(std::make_pair(id, m.objectKey), m).second)
                return fail("duplicate objectKey");
    }
    Tree tree;
    // Records each object the walk reaches. It stops endless recursion on a directory cycle, and
    // its final size shows whether any object was left out.
    std::set<std::pair<uint16_t, Bytes>> seen;
    // Resolves one IOR, checks the object it points to and writes its tree entry, calling itself
    // for directory bindings. Returning false at any depth ends the whole walk.
    std::function<bool(const Ior&, const std::string&, bool)> visit =
        [&](const Ior& ior, const std::string& path, bool root) -> bool {
        // An external reference has no object in this carousel, so it becomes a leaf without a
        // lookup and adds nothing to seen.
        if (ior.firstProfileTag == dsmcc_writer::kTagLiteOptions) {
            tree[path] = externalText(ior.typeId, ior.carouselId, ior.original_network_id,
                                      ior.transport_stream_id, ior.service_id);
            return true;
        }
        if (ior.taps.empty() || ior.taps[0].use != dsmcc_writer::kBiopDeliveryParaUse ||
            ior.taps[0].selector.size() != 10)
            return false;
        auto key = std::make_pair(ior.moduleId, ior.objectKey);
        auto it = objects.find(key);
        // The IOR must name an existing object that hasn't been visited, so two bindings to the
        // same object are refused as well as cycles.
        if (it == objects.end() || !seen.insert(key).second) return false;
        const BiopMessage& m = it->second;
        if (m.kind != ior.typeId) return false;
        if (m.kind == dsmcc_writer::kKindSrg || m.kind == dsmcc_writer::kKindDir) {
            // The gateway kind must appear at the root and nowhere else; an ordinary directory at
            // the root is refused too.
            if ((m.kind == dsmcc_writer::kKindSrg) != root) return false;
            auto bindings = parseDirectoryBody(m.body);
            if (!bindings) return false;
            tree[path] = "dir";
            for (const BindingInfo& b : *bindings) {
                // The kind is stated in the binding name and again in the IOR, and the target
                // object is checked against the IOR on the recursive call, so all three have to
                // agree.
                if (!b.hadZero || b.kind != b.ior.typeId) return false;
                if (!visit(b.ior, path.empty() ? b.name : path + "/" + b.name, false)) return false;
            }
        } else if (m.kind == dsmcc_writer::kKindFil) {
            Cursor r(m.body.data(), m.body.size());
            uint32_t n = r.u32();
            Bytes content = take(r, n);
            if (!r.atEnd() || m.objectInfo.size() < 8) return false;
            Cursor info(m.objectInfo.data(), m.objectInfo.size());
            uint64_t size = (uint64_t(info.u32()) << 32) | info.u32();
            if (size != n) return false;
            tree[path] = "fil:" + std::string(content.begin(), content.end());
        } else if (m.kind == dsmcc_writer::kKindStr || m.kind == dsmcc_writer::kKindSte) {
            Cursor info(m.objectInfo.data(), m.objectInfo.size());
            // The first part has a one-byte length and is followed by 11 fixed bytes. Neither is
            // inspected; they are passed over to reach the event names or the end.
            info.skip(info.u8());
            info.skip(11);
            std::vector<std::string> names;
            // Event names are stored in objectInfo and event ids in the body, so the names are
            // collected now and paired with the ids by position further down.
            if (m.kind == dsmcc_writer::kKindSte) {
                uint16_t count = info.u16();
                for (uint16_t i = 0; i < count && info.ok(); ++i) {
                    Bytes name = take(info, info.u8());
                    if (name.empty() || name.back() != 0) return false;
                    names.emplace_back(name.begin(), name.end() - 1);
                }
            }
            if (!info.atEnd()) return false;
            Cursor body(m.body.data(), m.body.size());
            std::vector<Tap> taps;
            uint8_t count = body.u8();
            for (uint8_t i = 0; i < count && body.ok(); ++i) {
                Tap t;
                readTap(body, t);
                taps.push_back(t);
            }
            if (m.kind == dsmcc_writer::kKindStr) {
                if (!body.atEnd()) return false;
                tree[path] = "str:" + tapsText(taps);
            } else {
                uint8_t ids = body.u8();
                // Must hold before the loop below, which uses the id index to look up names.
                if (ids != names.size()) return false;
                std::string s = "ste:";
                for (uint8_t i = 0; i < ids; ++i)
                    s += names[i] + "=" + std::to_string(body.u16()) + ",";
                if (!body.atEnd()) return false;
                tree[path] = s + "|" + tapsText(taps);
            }
        } else {
            return false;
        }
        return true;
    };
    if (srg->typeId != dsmcc_writer::kKindSrg) return fail("service gateway type_id");
    if (!visit(*srg, "", true)) return fail("object walk");
    // seen only ever holds keys found in objects, so equal sizes mean that every object was
    // reached from the gateway.
    if (seen.size() != objects.size()) return fail("unreferenced objects: " + hex({}));
    return tree;
}

// Gathers the sections of each PID, in order, from a transport stream. It demands whole packets,
// unbroken continuity counters and no section left incomplete at the end. A PID that was seen has
// an entry in the result even if it carried only stuffing.
std::optional<std::map<uint16_t, std::vector<Bytes>>> demux(const Bytes& ts, std::string* error) {
    auto fail =
        [&](const std::string& why) -> std::optional<std::map<uint16_t, std::vector<Bytes>>> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (ts.size() % 188 != 0) return fail("not whole packets");
    std::map<uint16_t, std::vector<Bytes>> out;
    std::map<uint16_t, Bytes> pending;  // bytes of the section being gathered
    std::map<uint16_t, int> lastCc;
    // Takes whole sections out of `buf`; what remains is a section's beginning.
    auto drain = [&](uint16_t pid, Bytes& buf, bool stuffingEnds) -> bool {
        while (!buf.empty()) {
            // A first byte of 0xFF where a table_id would be means that no further section starts
            // in this data, so everything after it must be 0xFF as well.
            if (buf[0] == 0xFF) {
                for (uint8_t b : buf)
                    if (b != 0xFF) return false;  // stuffing holds only 0xFF
                buf.clear();
                return true;
            }
            if (buf.size() < 3) return !stuffingEnds;
            // The 12-bit length excludes the three bytes that contain it: 0xB0 0x0D after the
            // table_id gives 3 + 13 = 16 bytes in all.
            size_t length = 3 + (((buf[1] & 0x0F) << 8) | buf[2]);
            if (buf.size() < length) return true;
            out[pid].emplace_back(buf.begin(), buf.begin() + length);
            buf.erase(buf.begin(), buf.begin() + length);
        }
        return true;
    };
    for (size_t off = 0; off < ts.size(); off += 188) {
        const uint8_t* p = ts.data() + off;
        if (p[0] != 0x47) return fail("sync byte");
        bool pusi = p[1] & 0x40;
        uint16_t pid = ((p[1] & 0x1F) << 8) | p[2];
        // Accepts only unscrambled packets that carry payload and no adaptation field, which is
        // why the payload can be taken as a fixed 184 bytes below.
        if ((p[3] & 0xF0) != 0x10) return fail("adaptation/scrambling bits");
        int cc = p[3] & 0x0F;
        auto it = lastCc.find(pid);
        // The four-bit counter wraps from 15 to 0. A PID's first packet may start at any value,
        // but a repeated packet is refused.
        if (it != lastCc.end() && cc != ((it->second + 1) & 0x0F))
            return fail("continuity counter");
        lastCc[pid] = cc;
        const uint8_t* payload = p + 4;
        size_t size = 184;
        Bytes& buf = pending[pid];
        if (pusi) {
            uint8_t pointer = payload[0];
            // The pointed-to start has to lie inside the packet: 182 puts it at payload offset
            // 183, the last of the 184 bytes.
            if (pointer > 182) return fail("pointer_field");
            // The bytes before the pointed-to start finish the pending section.
            buf.insert(buf.end(), payload + 1, payload + 1 + pointer);
            // After adding the tail, nothing may be left over: a remainder means the pointer came
            // too early for the pending section. Only then can the buffer be overwritten with the
            // new start.
            if (!drain(pid, buf, true) || !buf.empty()) return fail("pointer_field mismatch");
            buf.assign(payload + 1 + pointer, payload + size);
        } else {
            // An empty buffer means no section is in progress on this PID, so a packet without
            // pointer_field has nothing to continue.
            if (buf.empty()) return fail("payload without a section start");
            buf.insert(buf.end(), payload, payload + size);
        }
        // Lets the check below see whether this packet completed a section; bytes still in buf
        // after that must belong to a new one.
        size_t before = out[pid].size();
        if (!drain(pid, buf, false)) return fail("stuffing");
        // 13818-1 2.4.4.2: a section may begin only in a packet whose
        // pointer_field names the first beginning in it.
        if (!pusi && out[pid].size() > before && !buf.empty())
            return fail("section starts in a packet without pointer_field");
    }
    // At the end of the stream each PID has to be back on a section boundary, so a truncated last
    // section is reported rather than dropped.
    for (auto& [pid, buf] : pending)
        if (!buf.empty()) return fail("unfinished section on PID " + std::to_string(pid));
    return out;
}

}  // namespace std_reader
