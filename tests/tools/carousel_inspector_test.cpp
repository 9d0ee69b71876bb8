// The carousel inspector of `dsmcc info`: writer-built carousels read back
// field by field, damaged captures with the drop counts they must show, a
// version change during the capture, hostile bytes, the real captures, and
// the tool's output.
#include "tools/carousel_inspector.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/streams.h"
#include "writer/dsmcc_writer.h"

namespace fs = std::filesystem;
namespace w = dsmcc_writer;
using dsmcc_tool::InspectorReport;
using dsmcc_tool::ModuleReport;
using dsmcc_tool::ModuleStatus;

namespace {

// packetize() puts the sections on this PID and inspect() asks for this PID alone, so the two have
// to agree.
constexpr uint16_t kPid = 0x0123;
// Also passed to moduleDdbSections() when a case rebuilds blocks, so that the new sections belong
// to the same carousel as the DII.
constexpr uint32_t kCarouselId = 7;

// A tree of three directories, files big enough for several blocks and
// modules, and a stream-event object two levels down.
w::Node tree() {
    w::Bytes big(9000), other(5000);
    uint32_t x = 1;  // little to gain for zlib, so that the module keeps several blocks
    // A linear congruential generator with a fixed start, so each run gets the same bytes.
    // Unsigned overflow wraps by definition. The byte is taken from bits 16 to 23: the first x is
    // 1103527590, which gives 0xC6.
    for (uint8_t& b : big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(i % 7);
    return w::directory(
        "",
        {w::file("index.html", "<html>hello</html>"),
         w::directory(
             "media",
             {w::file("big.bin", big),
              w::directory("ev", {w::streamEvent("sevent", {{"go", 1}, {"stop", 9}}, 0x0013)})}),
         w::file("other.bin", other)});
}

// Small limits make a small tree span several modules and blocks: a full 4000-byte module takes 4
// blocks of 1000. The block size is repeated as a literal in the tests' expectations, so change
// them together.
w::CarouselOptions options(bool compress, bool crc) {
    w::CarouselOptions o;
    o.carouselId = kCarouselId;
    o.blockSize = 1000;
    o.moduleSizeLimit = 4000;
    o.compress = compress;
    o.crc32Descriptors = crc;
    return o;
}

// Each section in packets of its own, so that a test can lose or spoil one
// packet of a chosen section.
struct Packets {
    // Indexed by section, then by packet within it; the section index is the same as in the list
    // given to packetize().
    std::vector<std::vector<w::Bytes>> bySection;
    w::Bytes bytes() const {
        w::Bytes out;
        for (const auto& s : bySection)
            for (const w::Bytes& p : s) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};
// One packetizer serves the whole list, so continuity counters run on from section to section.
// With a new one for each section, the clean capture would show continuity drops.
Packets packetize(const std::vector<w::Bytes>& sections) {
    w::TsPacketizer tp;
    Packets out;
    for (const w::Bytes& s : sections) out.bySection.push_back(tp.packetize(kPid, {s}, false));
    return out;
}

std::vector<w::Bytes> repeat(const std::vector<w::Bytes>& cycle, int times) {
    std::vector<w::Bytes> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
}

InspectorReport inspect(const w::Bytes& ts) {
    return dsmcc_tool::inspectTransportStream(ts.data(), ts.size(), {kPid});
}

// Index in a cycle of the DDB section of (module, block).
size_t ddbIndex(const std::vector<w::Bytes>& cycle, uint16_t moduleId, uint16_t block) {
    // Returns the first match, so in a list of repeated cycles the index lies in the first one.
    for (size_t i = 0; i < cycle.size(); ++i) {
        const w::Bytes& s = cycle[i];
        // A DDB has table id 0x3C. Its 8-byte section header and 12-byte download data header put
        // the module id at byte 20 and, after the version and a reserved byte, the block number at
        // byte 24. This holds only without an adaptation header.
        if (s[0] == 0x3C && ((s[20] << 8) | s[21]) == moduleId && ((s[24] << 8) | s[25]) == block)
            return i;
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so a value still has to be
    // returned.
    ADD_FAILURE() << "no DDB of module " << moduleId << " block " << block;
    return 0;
}

// The first module of the carousel with at least `blocks` blocks.
const w::CarouselModule& moduleWithBlocks(const w::ObjectCarousel& oc, size_t blocks,
                                          uint16_t blockSize) {
    // More than blocks - 1 full blocks means at least `blocks`: for 3 blocks of 1000, 2001 bytes
    // qualify and 2000 do not. The result refers into oc, which has to outlive it.
    for (const w::CarouselModule& m : oc.modules)
        if (m.transmitted.size() > (blocks - 1) * blockSize) return m;
    ADD_FAILURE() << "no module of " << blocks << " blocks";
    return oc.modules.front();
}

// Matches on the module id alone, across carousels, which is enough for captures of one carousel.
// The pointer leads into r and is null when the module was not reported.
const ModuleReport* findModule(const InspectorReport& r, uint16_t moduleId) {
    for (const auto& c : r.carousels)
        for (const ModuleReport& m : c.modules)
            if (m.moduleId == moduleId) return &m;
    return nullptr;
}

// Reads the counts from the JSON report, so the tests name a drop by its key there and a new
// counter is picked up without a change here.
std::map<std::string, uint64_t> drops(const InspectorReport& r) {
    std::map<std::string, uint64_t> out;
    const nlohmann::json j = dsmcc_tool::reportJson(r);
    for (auto it = j["drops"].begin(); it != j["drops"].end(); ++it) out[it.key()] = *it;
    return out;
}

}  // namespace

TEST(CarouselInspector, ListsWhatTheWriterPutIn) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(compress, true));
        ASSERT_GE(oc.modules.size(), 3u);
        // Two cycles, so every block arrives twice; the zero drops expected at the end show that
        // an ordinary repetition is not counted as a duplicate.
        const InspectorReport r = inspect(packetize(repeat(oc.cycle(), 2)).bytes());
        ASSERT_EQ(r.carousels.size(), 1u);
        const dsmcc_tool::CarouselReport& c = r.carousels[0];
        EXPECT_EQ(c.pid, kPid);
        // ASSERT rather than EXPECT, because the lines below dereference the DSI.
        ASSERT_TRUE(c.dsi && c.dsi->objectCarousel);
        EXPECT_EQ(c.dsi->carouselId, kCarouselId);
        EXPECT_EQ(c.dsi->transactionId, 0x80000000u);
        EXPECT_EQ(c.dsi->gatewayDiiTransactionId, oc.diiTransactionIds.at(0));
        ASSERT_EQ(c.diis.size(), oc.diiTransactionIds.size());
        EXPECT_EQ(c.diis[0].downloadId, kCarouselId);  // TR 101 202: downloadId = carouselId
        EXPECT_EQ(c.diis[0].blockSize, 1000);
        ASSERT_EQ(c.modules.size(), oc.modules.size());
        for (const w::CarouselModule& wm : oc.modules) {
            SCOPED_TRACE(wm.moduleId);
            const ModuleReport* m = findModule(r, wm.moduleId);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->version, wm.moduleVersion);
            EXPECT_EQ(m->size, wm.transmitted.size());
            // Rounded up: 2500 bytes make 3 blocks and 3000 also make 3. An empty module still has
            // one block.
            EXPECT_EQ(m->blocks, std::max<size_t>(1, (wm.transmitted.size() + 999) / 1000));
            EXPECT_EQ(m->blocksSeen, m->blocks);
            EXPECT_EQ(m->compressed, wm.compressed);
            EXPECT_EQ(m->originalSize, wm.payload.size());
            // The checksum covers the bytes as sent, after compression, while originalSize above
            // is the size before it.
            EXPECT_EQ(m->crc32, w::crc32(wm.transmitted));
            EXPECT_EQ(m->status, ModuleStatus::Complete);
            EXPECT_EQ(m->objects, wm.objects.size());
        }
        ASSERT_EQ(c.streamEvents.size(), 1u);
        const dsmcc_tool::StreamEventObjectReport& e = c.streamEvents[0];
        // The root has an empty name and adds nothing to the path, not even a slash.
        EXPECT_EQ(e.path, "media/ev/sevent");
        EXPECT_EQ(e.eventNames, (std::vector<std::string>{"go", "stop"}));
        EXPECT_EQ(e.eventIds, (std::vector<uint16_t>{1, 9}));
        ASSERT_FALSE(e.taps.empty());
        EXPECT_EQ(e.taps[0].use, w::kStrEventUse);
        EXPECT_EQ(e.taps[0].associationTag, 0x0013);
        for (const auto& d : drops(r)) EXPECT_EQ(d.second, 0u) << d.first;
    }
}

// Damaged captures made from one writer stream: the drop counts say what
// happened, and the modules say which of them the capture still completes.
TEST(CarouselInspector, DamagedCapturesShowTheirDrops) {
    // Has to equal the blockSize set in options(), or the rebuilt DDBs would cut the module at
    // other places than its DII says.
    const uint16_t bs = 1000;
    struct Case {
        const char* name;
        bool compress, crc;
        // Changes the sections of two cycles; `m` is a module of 3 blocks or more.
        std::function<void(std::vector<w::Bytes>&, size_t cycleSize, const w::CarouselModule& m)>
            sections;
        // Changes the packets; block1 is the section of m's block 1 in the first cycle.
        std::function<void(Packets&, size_t block1)> packets;
        std::map<std::string, uint64_t> expected;  // the others stay 0
        ModuleStatus status;                       // of module m at the end
    };
    // In the first two cases block 1 is a full block, so its section of 1030 bytes (26 of headers,
    // 1000 of data, 4 of CRC) spans 6 packets, and packets 1 and 2 both exist. Without that
    // section block 2 follows block 0, which is the one step out of sequence; the second cycle
    // then brings block 1 and completes the module.
    const std::vector<Case> cases = {
        {"a packet lost in the first cycle",
         false,
         true,
         nullptr,
         [](Packets& p, size_t i) { p.bySection[i].erase(p.bySection[i].begin() + 1); },
         {{"continuity", 1}, {"sections_lost", 1}, {"blocks_out_of_sequence", 1}},
         ModuleStatus::Complete},
        {"a corrupt section",
         false,
         true,
         nullptr,
         [](Packets& p, size_t i) { p.bySection[i][2][100] ^= 0x40; },
         {{"section_crc", 1}, {"blocks_out_of_sequence", 1}},
         ModuleStatus::Complete},
        {"a block missing from every cycle",
         false,
         true,
         [](std::vector<w::Bytes>& s, size_t cycleSize, const w::CarouselModule& m) {
             const size_t i = ddbIndex(s, m.moduleId, 1);
             // The later copy goes first: erasing the earlier one would shift the second cycle
             // down by one. With block 1 gone from both cycles, each has one jump from 0 to 2,
             // hence the count of 2.
             s.erase(s.begin() + cycleSize + i);
             s.erase(s.begin() + i);
         },
         nullptr,
         {{"blocks_out_of_sequence", 2}},
         ModuleStatus::Incomplete},
        {"a block sent twice in a row",
         false,
         true,
         [](std::vector<w::Bytes>& s, size_t, const w::CarouselModule& m) {
             const size_t i = ddbIndex(s, m.moduleId, 0);
             // The copy goes in next to its original, giving blocks 0, 0, 1. Only the first cycle
             // is changed, hence one duplicate.
             s.insert(s.begin() + i, s[i]);
         },
         nullptr,
         {{"blocks_duplicate", 1}},
         ModuleStatus::Complete},
        {"a CRC32 descriptor that does not match",
         false,
         true,
         [](std::vector<w::Bytes>& s, size_t cycleSize, const w::CarouselModule& m) {
             // The module is damaged before it is cut into sections, so each section gets a valid
             // CRC and only the check of the whole module, against the descriptor in the untouched
             // DII, can fail. Both cycles carry the damage, and each assembly counts once.
             w::Bytes bad = m.transmitted;
             bad[bad.size() / 2] ^= 0x01;
             const auto ddbs =
                 w::moduleDdbSections(kCarouselId, m.moduleId, m.moduleVersion, bad, bs);
             for (size_t n = 0; n < ddbs.size(); ++n) {
                 const size_t i = ddbIndex(s, m.moduleId, static_cast<uint16_t>(n));
                 s[i] = ddbs[n];
                 s[cycleSize + i] = ddbs[n];
             }
         },
         nullptr,
         {{"module_crc", 2}},
         ModuleStatus::CrcError},
        {"broken compression",
         true,
         false,
         [](std::vector<w::Bytes>& s, size_t cycleSize, const w::CarouselModule& m) {
             w::Bytes bad = m.transmitted;
             // The length stays the same, so the module is still assembled in full. This case has
             // no CRC32 descriptors, so the damage is left for the inflation to find.
             for (size_t k = 10; k < 40 && k < bad.size(); ++k) bad[k] ^= 0x5A;
             const auto ddbs =
                 w::moduleDdbSections(kCarouselId, m.moduleId, m.moduleVersion, bad, bs);
             // Only block 0 is looked up; the others are taken to follow it directly in the cycle.
             const size_t first = ddbIndex(s, m.moduleId, 0);
             for (size_t n = 0; n < ddbs.size(); ++n) {
                 s[first + n] = ddbs[n];
                 s[cycleSize + first + n] = ddbs[n];
             }
         },
         nullptr,
         {{"inflation", 2}},
         ModuleStatus::InflateError},
        {"one cycle, captured from its middle (blocks before their DII)",
         false,
         true,
         [](std::vector<w::Bytes>& s, size_t cycleSize, const w::CarouselModule& m) {
             s.resize(cycleSize);
             // Block 1 now comes first and block 0 near the end. Nothing is repeated in a single
             // cycle, so the module can be complete only if blocks heard before the DII are kept.
             std::rotate(s.begin(), s.begin() + ddbIndex(s, m.moduleId, 1), s.end());
         },
         nullptr,
         {},
         ModuleStatus::Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w::CarouselOptions o = options(c.compress, c.crc);
        if (c.compress) o.moduleSizeLimit = 60000;  // one module with the big file, compressed
        const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), o);
        // Compression leaves fewer blocks, so 2 are enough there; the cases that name block 1 and
        // need a block after it run uncompressed. m refers into oc.
        const w::CarouselModule& m = moduleWithBlocks(oc, c.compress ? 2 : 3, bs);
        std::vector<w::Bytes> sections = repeat(oc.cycle(), 2);
        // A nullptr in the table makes an empty std::function, which tests as false.
        if (c.sections) c.sections(sections, oc.cycle().size(), m);
        // Packets are made after the sections are changed, so a removed section leaves no gap in
        // the continuity counters; only the packet changes below can cause one.
        Packets p = packetize(sections);
        // Looked up in the changed list, since its indices are those of bySection.
        if (c.packets) c.packets(p, ddbIndex(sections, m.moduleId, 1));
        const InspectorReport r = inspect(p.bytes());
        // Takes the key names from the report and sets each count to 0 before adding the expected
        // ones. An unexpected drop then fails the comparison, and so does an expected key that the
        // report does not have.
        std::map<std::string, uint64_t> want = drops(r);
        for (auto& d : want) d.second = 0;
        for (const auto& d : c.expected) want[d.first] = d.second;
        EXPECT_EQ(drops(r), want);
        const ModuleReport* got = findModule(r, m.moduleId);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->status, c.status);
        // The damage has to stay with module m: the other modules still complete.
        for (const w::CarouselModule& other : oc.modules) {
            if (other.moduleId == m.moduleId) continue;
            ASSERT_NE(findModule(r, other.moduleId), nullptr);
            EXPECT_EQ(findModule(r, other.moduleId)->status, ModuleStatus::Complete)
                << other.moduleId;
        }
    }
}
