// make_corpus.cpp - writes the seed inputs of every fuzz target, built with
// the carousel writer, into <output directory>/<target>/<seed>.
//
//     make_corpus <output directory>
//
// Most seeds are small (a few KB): carousels of a handful of short files in
// small blocks, so that mutations reach every message type quickly. The
// hostile_* seeds of the library and dc_sections targets are what a hostile
// transmitter would send: modules announced at 4 GiB, blockSize beyond what a
// DDB can carry, inflation bombs, a directory bound inside itself, thousands
// of sibling directories, directories each in a module of its own, and a DII
// whose version changes at every repetition.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using w::Bytes;

namespace {

std::filesystem::path g_out;
int g_written = 0;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::path dir = g_out / target;
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + (dir / name).string());
    ++g_written;
}

void Record(Bytes& out, const Bytes& record) {
    w::put16(out, static_cast<uint32_t>(record.size()));
    w::putBytes(out, record);
}

// The component tag, association tag and carousel id the seeds share with
// the URLs of library_fuzzer.cpp ("dvb://1.1.1.a/...").
constexpr uint8_t kComponentTag = 0x0A;
constexpr uint16_t kCarouselPid = 0x0200;
constexpr uint16_t kEventPid = 0x0201;
constexpr uint8_t kEventComponentTag = 0x0B;

w::Node Tree() {
    w::LiteOptionsProfile elsewhere;
    elsewhere.carouselId = 7;
    elsewhere.transport_stream_id = 1;
    elsewhere.original_network_id = 1;
    elsewhere.service_id = 3;
    elsewhere.path = {{"file", "fil"}};
    return w::directory(
        "", {w::file("index.html", "<html><body>hello</body></html>"),
             w::directory("a", {w::directory("b", {w::file("c.txt", "deep file")})}),
             w::directory("dir", {w::file("one", "1"), w::file("two", "22")}),
             w::streamEvent("ste", {{"go", 1}, {"stop", 2}}, kEventComponentTag, kComponentTag),
             w::external("ext", w::kKindDir, elsewhere)});
}

w::CarouselOptions Options() {
    w::CarouselOptions o;
    o.carouselId = 1;
    o.associationTag = kComponentTag;
    o.blockSize = 256;
    o.moduleSizeLimit = 400;
    return o;
}

Bytes DcSectionsInput(uint8_t flags, uint8_t tickStep, const std::vector<Bytes>& sections,
                      const std::string& path = "") {
    Bytes out;
    w::put8(out, flags);
    w::put8(out, tickStep);
    if (flags & 0x08) Record(out, w::toBytes(path));
    for (const Bytes& s : sections) Record(out, s);
    return out;
}

void DcSections() {
    w::ObjectCarousel oc = w::buildObjectCarousel(Tree(), Options());
    Write("dc_sections", "oc_cycle", DcSectionsInput(0x81, 10, oc.cycle()));

    w::CarouselOptions compressed = Options();
    compressed.compress = true;
    compressed.crc32Descriptors = true;
    w::ObjectCarousel z = w::buildObjectCarousel(Tree(), compressed);
    Write("dc_sections", "oc_compressed", DcSectionsInput(0x38, 1, z.cycle(), "a/b/c.txt"));

    // DDBs before their DII and DSI, time-out checks on a fast clock.
    std::vector<Bytes> reordered = oc.sections.ddb;
    reordered.insert(reordered.end(), oc.sections.dii.begin(), oc.sections.dii.end());
    reordered.insert(reordered.end(), oc.sections.dsi.begin(), oc.sections.dsi.end());
    reordered.insert(reordered.end(), oc.sections.ddb.begin(), oc.sections.ddb.end());
    reordered.insert(reordered.end(), oc.sections.dii.begin(), oc.sections.dii.end());
    Write("dc_sections", "oc_reordered", DcSectionsInput(0x04, 255, reordered));

    // A new version of the tree after the first cycle (DII and module updates).
    w::Node changed = Tree();
    changed.children[0] = w::file("index.html", "<html><body>changed</body></html>");
    w::ObjectCarousel v2 = w::buildObjectCarousel(changed, Options(), &oc);
    std::vector<Bytes> both = oc.cycle();
    for (const Bytes& s : v2.cycle()) both.push_back(s);
    Write("dc_sections", "oc_update", DcSectionsInput(0xA1, 3, both));

    // Data carousels: two layers (DSI with a group list) and one layer.
    w::DcGroup group;
    group.transactionId = 0x80000002;
    for (uint16_t id = 1; id <= 3; ++id) {
        w::DcModule m;
        m.moduleId = id;
        m.data = Bytes(300 * id, static_cast<uint8_t>(id));
        m.compress = id == 2;
        m.crc32 = id == 3;
        group.modules.push_back(m);
    }
    w::DataCarouselOptions two;
    two.blockSize = 128;
    Write("dc_sections", "dc_two_layer",
          DcSectionsInput(0x01, 5, w::buildDataCarousel({group}, two).cycle()));
    w::DataCarouselOptions one = two;
    one.twoLayer = false;
    group.transactionId = 0x80000000;
    Write("dc_sections", "dc_one_layer",
          DcSectionsInput(0x00, 5, w::buildDataCarousel({group}, one).cycle()));
}

void Biop() {
    w::ObjectCarousel oc = w::buildObjectCarousel(Tree(), Options());
    for (size_t i = 0; i < oc.modules.size() && i < 4; ++i) {
        Write("biop", "module_" + std::to_string(i), oc.modules[i].payload);
    }
    Write("biop", "srg_ior", oc.serviceGatewayIor);
    if (!oc.sections.dsi.empty()) Write("biop", "dsi_section", oc.sections.dsi[0]);
    w::Dii dii;
    dii.modules.push_back({1, 500, 0, w::biopModuleInfo({})});
    w::BiopModuleInfo info;
    info.taps.push_back(w::deliveryParaTap(1, 0x80000002, 1000));
    info.userInfo = w::compressedModuleDescriptor(1000);
    w::putBytes(info.userInfo, w::crc32Descriptor(0x12345678));
    dii.modules.push_back({2, 600, 1, w::biopModuleInfo(info)});
    Write("biop", "dii_body", w::diiBody(dii));
    Write("biop", "module_info", w::biopModuleInfo(info));
    w::LiteOptionsProfile lite;
    lite.carouselId = 9;
    lite.path = {{"x", "fil"}};
    Write("biop", "lite_ior", w::ior(w::kKindFil, {w::liteOptionsProfile(lite)}));
    w::StreamEventMessage ste;
    ste.eventNames = {"go"};
    ste.eventIds = {1};
    ste.taps.push_back({0, w::kStrEventUse, 0x0B, {}});
    Write("biop", "stream_event", w::streamEventMessage(w::toBytes("\x01\x02\x03\x04"), ste));
}

Bytes Pmt() {
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = kEventPid;
    events.component_tag = kEventComponentTag;
    w::EsInfo second;
    second.stream_type = 0x0B;
    second.elementary_PID = 0x0202;
    second.component_tag = 0x0C;
    second.carousel_id = 1;
    return w::pmtSection(
        w::hbbtvProgram(1, 0x0100, kCarouselPid, kComponentTag, 1, {events, second}));
}

void PmtSeeds() {
    Write("pmt", "hbbtv", Pmt());
    w::Program plain;
    plain.streams.push_back({0x02, 0x0101, std::nullopt, std::nullopt, std::nullopt, {}, {}});
    Write("pmt", "plain", w::pmtSection(plain));
}

void Url() {
    const char* urls[] = {"dvb://1.1.1.a/index.html", "dvb://233a.1004.1044.0/a/b/c.txt",
                          "dvb://1.2.3.4/", "dvb://ffff.ffff.ffff.ff/dir/"};
    int i = 0;
    for (const char* u : urls) Write("url", "url_" + std::to_string(i++), w::toBytes(u));
}

// library_fuzzer.cpp operations.
void Op(Bytes& out, uint8_t op) { w::put8(out, op); }
void OpRecord(Bytes& out, uint8_t op, const Bytes& record) {
    w::put8(out, op);
    Record(out, record);
}

void Library() {
    w::ObjectCarousel oc = w::buildObjectCarousel(Tree(), Options());
    Bytes out;
    for (uint8_t h = 0; h < 8; ++h) OpRecord(out, static_cast<uint8_t>(h << 3 | 5), {});
    Op(out, 7);            // stream-event subscription through "ste"
    Op(out, 13 << 3 | 7);  // by event id 1 ("go")
    OpRecord(out, 4, Pmt());
    for (const Bytes& s : oc.cycle()) OpRecord(out, 0, s);
    w::Bytes privateData = w::toBytes("fire");
    for (uint8_t arg = 0; arg < 3; ++arg) {
        OpRecord(out, static_cast<uint8_t>(arg << 3),
                 w::streamDescriptorSection(1, 0, w::streamEventDescriptor(1, 0, privateData)));
    }
    for (uint8_t h = 0; h < 8; ++h) Op(out, static_cast<uint8_t>(h << 3 | 6));
    Op(out, 2 << 3 | 7);  // unsubscribe
    Op(out, 9 << 3 | 6);  // close handle 1
    Write("library", "carousel", out);

    // The same, sections first (PIDs not yet filtered), then a cache clear.
    Bytes early;
    for (const Bytes& s : oc.cycle()) OpRecord(early, 0, s);
    OpRecord(early, 5, {});
    OpRecord(early, 4, Pmt());
    Op(early, 4 << 3 | 7);
    OpRecord(early, 1 << 3 | 5, {});
    OpRecord(early, 4, Pmt());
    for (const Bytes& s : oc.cycle()) OpRecord(early, 0, s);
    Write("library", "early_sections", early);

    // The first seed under a budget of 2 KiB per carousel and 4 KiB in all
    // (modules refused), and with cached reads: files opened again once the
    // carousel is mounted, answered from the modules it holds.
    Bytes budget;
    Op(budget, 29 << 3 | 7);
    w::put8(budget, 0x11);
    w::putBytes(budget, out);
    Write("library", "small_budget", budget);
    Bytes cached;
    Op(cached, 23 << 3 | 7);
    w::put8(cached, 1);
    w::putBytes(cached, out);
    for (uint8_t h = 0; h < 8; ++h) OpRecord(cached, static_cast<uint8_t>(h << 3 | 5), {});
    // The object given up for want of a carousel on its component took the
    // table with it: the host delivers it again.
    OpRecord(cached, 4, Pmt());
    for (uint8_t h = 0; h < 8; ++h) Op(cached, static_cast<uint8_t>(h << 3 | 6));
    Write("library", "cached_reads", cached);
    // The same with modules given back once read: the files opened again
    // after their reads wait for their modules, which the cycle brings again.
    Bytes released = cached;
    released[1] = 3;
    for (uint8_t h = 0; h < 8; ++h) OpRecord(released, static_cast<uint8_t>(h << 3 | 5), {});
    for (const Bytes& s : oc.cycle()) OpRecord(released, 0, s);
    for (uint8_t h = 0; h < 8; ++h) Op(released, static_cast<uint8_t>(h << 3 | 6));
    Write("library", "released_reads", released);
}

void TsDemux() {
    w::ObjectCarousel oc = w::buildObjectCarousel(Tree(), Options());
    w::TsOptions o;
    o.programs.push_back(w::hbbtvProgram(1, 0x0100, kCarouselPid, kComponentTag, 1));
    o.repetitions = 1;
    Bytes ts = w::makeTransportStream(o, {{kCarouselPid, oc.cycle()}});
    // Chunks of assorted sizes; the first seed starts inside a packet.
    for (int seed = 0; seed < 2; ++seed) {
        Bytes out;
        w::put8(out, seed == 0 ? 0x00 : 0x03);
        size_t pos = seed == 0 ? 0 : 61;
        size_t sizes[] = {188, 17, 250, 0, 100};
        for (int i = 0; pos < ts.size() && out.size() < 8000; ++i) {
            size_t n = sizes[i % 5];
            size_t take = n == 0 ? 188 : n;
            if (take > ts.size() - pos) take = ts.size() - pos;
            w::put8(out, static_cast<uint32_t>(take == 188 ? 0 : take));
            out.insert(out.end(), ts.begin() + static_cast<long>(pos),
                       ts.begin() + static_cast<long>(pos + take));
            pos += take;
        }
        Write("ts_demux", "stream_" + std::to_string(seed), out);
    }
}

// --- hostile carousels --------------------------------------------------
//
// Hand-assembled where the tree builder would not write them: module 1 holds
// the service gateway, and every DII announces its modules in blocks of the
// largest size (these seeds are about reach, not about block handling).

constexpr uint32_t kDiiTransactionId = 0x80000002;

// A DII announcing the modules as given (size as announced, not as sent).
Bytes DiiOf(uint32_t transactionId, uint16_t blockSize, const std::vector<w::DiiModule>& modules) {
    w::Dii dii;
    dii.transactionId = transactionId;
    dii.downloadId = 1;
    dii.blockSize = blockSize;
    dii.modules = modules;
    return w::diiSection(dii);
}

// BIOP::ModuleInfo of a module on the carousel's stream, with extra userInfo.
Bytes ModuleInfo(const Bytes& userInfo = {}) {
    w::BiopModuleInfo info;
    w::Tap tap;
    tap.use = w::kBiopObjectUse;
    tap.association_tag = kComponentTag;
    info.taps.push_back(tap);
    info.userInfo = userInfo;
    return w::biopModuleInfo(info);
}

Bytes Key(uint32_t n) {
    Bytes k;
    w::put32(k, n);
    return k;
}

Bytes IorTo(uint32_t kind, uint16_t moduleId, uint32_t key) {
    return w::biopIor(kind, 1, moduleId, Key(key), kComponentTag, kDiiTransactionId);
}

Bytes DsiToRoot(uint16_t moduleId, uint32_t key) {
    w::Dsi dsi;
    dsi.privateData = w::serviceGatewayInfo(IorTo(w::kKindSrg, moduleId, key));
    return w::dsiSection(dsi);
}

// A module with its DII entry and its DDBs.
struct SentModule {
    w::DiiModule entry;
    std::vector<Bytes> ddbs;
};

SentModule Module(uint16_t moduleId, const Bytes& transmitted, const Bytes& moduleInfo,
                  uint8_t version = 0) {
    SentModule m;
    m.entry = {moduleId, static_cast<uint32_t>(transmitted.size()), version, moduleInfo};
    m.ddbs = w::moduleDdbSections(1, moduleId, version, transmitted, w::kMaxBlockSize);
    return m;
}

// DSI, one DII of the modules, then their DDBs.
std::vector<Bytes> Cycle(const std::vector<SentModule>& modules, uint16_t srgModule = 1,
                         uint32_t srgKey = 1) {
    std::vector<w::DiiModule> entries;
    for (const SentModule& m : modules) entries.push_back(m.entry);
    std::vector<Bytes> out{DsiToRoot(srgModule, srgKey),
                           DiiOf(kDiiTransactionId, w::kMaxBlockSize, entries)};
    for (const SentModule& m : modules) out.insert(out.end(), m.ddbs.begin(), m.ddbs.end());
    return out;
}

w::Binding Bind(const std::string& name, uint32_t kind, uint16_t moduleId, uint32_t key) {
    w::Binding b;
    b.name = name;
    b.kind = kind;
    b.bindingType = kind == w::kKindDir ? 0x02 : 0x01;
    b.ior = IorTo(kind, moduleId, key);
    if (kind == w::kKindFil) b.objectInfo = Bytes(8, 0);
    return b;
}

// The service gateway, index.html and a/b/c.txt in module 1: the paths the
// library target's URLs name.
Bytes SmallTreeModule() {
    Bytes m;
    w::putBytes(
        m,
        w::directoryMessage(
            Key(1), {Bind("index.html", w::kKindFil, 1, 2), Bind("a", w::kKindDir, 1, 3)}, true));
    w::putBytes(m, w::fileMessage(Key(2), w::toBytes("<html>hostile</html>")));
    w::putBytes(m, w::directoryMessage(Key(3), {Bind("b", w::kKindDir, 1, 4)}));
    w::putBytes(m, w::directoryMessage(Key(4), {Bind("c.txt", w::kKindFil, 1, 5)}));
    w::putBytes(m, w::fileMessage(Key(5), w::toBytes("deep file")));
    return m;
}

// Modules announced at 0xFFFF0000 bytes, in a DII with blockSize 0xFFFF and
// in one with the largest legal blockSize, with a few blocks sent.
std::vector<Bytes> HugeModules() {
    std::vector<w::DiiModule> huge, legal;
    for (uint16_t id = 1; id <= 64; ++id) huge.push_back({id, 0xFFFF0000u, 0, ModuleInfo()});
    for (uint16_t id = 65; id <= 128; ++id) legal.push_back({id, 0xFFFF0000u, 0, ModuleInfo()});
    std::vector<Bytes> out{DsiToRoot(1, 1), DiiOf(kDiiTransactionId, 0xFFFF, huge),
                           DiiOf(kDiiTransactionId + 2, w::kMaxBlockSize, legal)};
    for (uint16_t id : {1, 2, 65}) {
        for (uint16_t block = 0; block < 3; ++block) {
            w::Ddb ddb;
            ddb.downloadId = 1;
            ddb.moduleId = id;
            ddb.blockNumber = block;
            ddb.blockData = Bytes(w::kMaxBlockSize, static_cast<uint8_t>(block));
            out.push_back(w::ddbSection(ddb));
        }
    }
    return out;
}

// zlib of `size` zero bytes, with a compressed module descriptor announcing
// `announced` bytes.
SentModule Bomb(uint16_t moduleId, uint32_t size, uint32_t announced) {
    return Module(moduleId, w::zlibCompress(Bytes(size, 0)),
                  ModuleInfo(w::compressedModuleDescriptor(announced)));
}

// The small tree, then modules that inflate far beyond what they announce
// or beyond any budget: 24 MiB announced as 4 GiB, 8 MiB announced as 1,000
// bytes, and two of 12 MiB announced honestly, which only add up too much.
std::vector<Bytes> InflationBombs() {
    return Cycle({Module(1, SmallTreeModule(), ModuleInfo()), Bomb(2, 24u << 20, 0xFFFFFFFFu),
                  Bomb(3, 8u << 20, 1000), Bomb(4, 12u << 20, 12u << 20),
                  Bomb(5, 12u << 20, 12u << 20)});
}

// The service gateway bound inside itself twice ("a" and "b"), so that
// a/b/c.txt resolves through the cycle, and a/a/a/... never ends.
std::vector<Bytes> SelfBoundDirectory() {
    Bytes m;
    w::putBytes(m, w::directoryMessage(
                       Key(1),
                       {Bind("a", w::kKindDir, 1, 1), Bind("b", w::kKindDir, 1, 1),
                        Bind("index.html", w::kKindFil, 1, 2), Bind("c.txt", w::kKindFil, 1, 3)},
                       true));
    w::putBytes(m, w::fileMessage(Key(2), w::toBytes("<html>loop</html>")));
    w::putBytes(m, w::fileMessage(Key(3), w::toBytes("through the loop")));
    return Cycle({Module(1, m, ModuleInfo())});
}

// The tree of the library target's URLs beside `count` empty sibling
// directories, placed by the tree builder.
w::Node WideTree(int count, bool ownModules) {
    w::Node root = Tree();
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "d%04d", i);
        w::Node d = w::directory(name, {});
        d.ownModule = ownModules;
        root.children.push_back(d);
    }
    return root;
}

std::vector<Bytes> WideCarousel(int count, bool ownModules) {
    w::CarouselOptions o = Options();
    o.blockSize = w::kMaxBlockSize;
    o.moduleSizeLimit = 65536;
    return w::buildObjectCarousel(WideTree(count, ownModules), o).cycle();
}

// A carousel whose DII comes back with a new version at every repetition,
// its modules unchanged, between the blocks of the cycle.
std::vector<Bytes> ChurnedDii(int repetitions) {
    w::ObjectCarousel oc = w::buildObjectCarousel(Tree(), Options());
    std::vector<w::DiiModule> entries;
    for (const w::CarouselModule& m : oc.modules)
        entries.push_back({m.moduleId, static_cast<uint32_t>(m.transmitted.size()), m.moduleVersion,
                           m.moduleInfo});
    std::vector<Bytes> out = oc.sections.dsi;
    for (int v = 0; v < repetitions; ++v) {
        w::Dii dii;
        dii.transactionId =
            w::withTransactionVersion(oc.diiTransactionIds[0], static_cast<uint16_t>(v & 0x3FFF));
        dii.downloadId = 1;
        dii.blockSize = Options().blockSize;
        dii.modules = entries;
        out.push_back(w::diiSection(dii));
        out.push_back(oc.sections.ddb[static_cast<size_t>(v) % oc.sections.ddb.size()]);
    }
    return out;
}

// Opens every handle, delivers the PMT, sends the sections onto the
// carousel's PID and reads every handle.
Bytes LibraryInput(const std::vector<Bytes>& sections) {
    Bytes out;
    for (uint8_t h = 0; h < 8; ++h) OpRecord(out, static_cast<uint8_t>(h << 3 | 5), {});
    OpRecord(out, 4, Pmt());
    for (const Bytes& s : sections) OpRecord(out, 0, s);
    for (uint8_t h = 0; h < 8; ++h) Op(out, static_cast<uint8_t>(h << 3 | 6));
    return out;
}

void Hostile() {
    const std::pair<const char*, std::vector<Bytes>> streams[] = {
        {"hostile_huge_modules", HugeModules()},
        {"hostile_inflation_bombs", InflationBombs()},
        {"hostile_self_bound_directory", SelfBoundDirectory()},
        {"hostile_sibling_directories", WideCarousel(3000, false)},
        {"hostile_own_module_directories", WideCarousel(300, true)},
        {"hostile_churned_dii", ChurnedDii(300)},
    };
    for (const auto& [name, sections] : streams) {
        Write("library", name, LibraryInput(sections));
        // a/b/c.txt asked for, and every path asked again after the last
        // section.
        Write("dc_sections", name, DcSectionsInput(0x89, 7, sections, "a/b/c.txt"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    try {
        DcSections();
        Biop();
        PmtSeeds();
        Url();
        Library();
        TsDemux();
        Hostile();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_corpus: %s\n", e.what());
        return 1;
    }
    std::printf("%d seeds written to %s\n", g_written, argv[1]);
    return 0;
}
