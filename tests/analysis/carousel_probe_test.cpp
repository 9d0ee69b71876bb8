// The carousel probe of `dsmcc info`: writer-built carousels read back
// field by field, damaged captures with the drop counts they must show, a
// version change during the capture, hostile bytes, the real captures, and
// the tool's output.
#include "analysis/carousel_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/probe_feed.h"
#include "analysis/probe_readers.h"
#include "analysis/probe_state.h"
#include "analysis/report_output.h"
#include "tests/support/streams.h"
#include "writer/dsmcc_writer.h"

namespace fs = std::filesystem;
namespace w = dsmcc_writer;
using dsmcc_analysis::ModuleReport;
using dsmcc_analysis::ModuleStatus;
using dsmcc_analysis::ProbeReport;

namespace {

// The single-carousel tests send on this one PID. packetize() writes it into the packets, probe()
// asks for it, and the tests that build section records write it as the record's PID, so a change
// here reaches both ends.
constexpr uint16_t kPid = 0x0123;
constexpr uint32_t kCarouselId = 7;

// A tree of three directories, files big enough for several blocks and
// modules, and a stream-event object two levels down.
w::Node tree() {
    // Sent plain in blocks of 1000, the 9000 bytes need at least nine blocks, which gives the
    // damage tests a module with a block 1 in the middle to lose or spoil.
    w::Bytes big(9000), other(5000);
    uint32_t x = 1;  // little to gain for zlib, so that the module keeps several blocks
    // The generator starts from a fixed seed and wraps modulo 2^32, so two calls of tree() give
    // identical bytes. The update tests depend on that: only the file they replace may differ
    // between two trees.
    for (uint8_t& b : big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    // A repeating pattern of seven values, which zlib packs well, in contrast to the file above.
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

// The block size is repeated as a literal in the tests that work out block counts (`bs`, the 999
// and 1000 in the rounding, the limit of 2000), so those must change along with it.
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
    // bySection[i] holds the packets of section i of the list given to packetize(), in sending
    // order. An index found with ddbIndex() in that list is therefore valid here too.
    std::vector<std::vector<w::Bytes>> bySection;
    w::Bytes bytes() const {
        w::Bytes out;
        for (const auto& s : bySection)
            for (const w::Bytes& p : s) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};
Packets packetize(const std::vector<w::Bytes>& sections) {
    w::TsPacketizer tp;
    Packets out;
    // One packetizer serves the whole list so that the continuity counter of the PID runs on from
    // section to section. Handing it one section per call is what keeps the packets of different
    // sections apart.
    for (const w::Bytes& s : sections) out.bySection.push_back(tp.packetize(kPid, {s}, false));
    return out;
}

// A receiver sees a carousel as the same sections over and over. Copying the cycle end to end
// means that section i of the first round is found again at cycle size + i, which the damage cases
// use.
std::vector<w::Bytes> repeat(const std::vector<w::Bytes>& cycle, int times) {
    std::vector<w::Bytes> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
}

// For captures without limits or a rate of their own. The tests that need limits, timing or
// several PIDs call probeTransportStream() directly.
ProbeReport probe(const w::Bytes& ts) {
    return dsmcc_analysis::probeTransportStream(ts.data(), ts.size(), {kPid});
}

// Index in a cycle of the DDB section of (module, block).
size_t ddbIndex(const std::vector<w::Bytes>& cycle, uint16_t moduleId, uint16_t block) {
    for (size_t i = 0; i < cycle.size(); ++i) {
        const w::Bytes& s = cycle[i];
        // Offsets in a DownloadDataBlock section without adaptation header: 8 bytes of section
        // header and 12 of message header put moduleId at 20, moduleVersion at 22 and, after a
        // reserved byte, blockNumber at 24. Both ids are big-endian. Table id 0x3C is tested
        // first, since DSI and DII sections have other fields there.
        if (s[0] == 0x3C && ((s[20] << 8) | s[21]) == moduleId && ((s[24] << 8) | s[25]) == block)
            return i;
    }
    // ADD_FAILURE marks the test failed but does not leave it. The 0 returned after it is only
    // there to give the caller an index to go on with.
    ADD_FAILURE() << "no DDB of module " << moduleId << " block " << block;
    return 0;
}

// The first module of the carousel with at least `blocks` blocks.
const w::CarouselModule& moduleWithBlocks(const w::ObjectCarousel& oc, size_t blocks,
                                          uint16_t blockSize) {
    // More than (blocks - 1) full blocks means that one more has begun: for 3 blocks of 1000 the
    // size must exceed 2000, so 2001 bytes qualify and 2000 do not. The result refers into `oc`,
    // which has to outlive it.
    for (const w::CarouselModule& m : oc.modules)
        if (m.transmitted.size() > (blocks - 1) * blockSize) return m;
    ADD_FAILURE() << "no module of " << blocks << " blocks";
    return oc.modules.front();
}

// Searches across the carousels and returns the first module with this id, so it suits reports
// where module ids do not repeat between carousels. The multiplex test, where they do, goes by PID
// instead. The pointer is into `r` and lives as long as it.
const ModuleReport* findModule(const ProbeReport& r, uint16_t moduleId) {
    for (const auto& c : r.carousels)
        for (const ModuleReport& m : c.modules)
            if (m.moduleId == moduleId) return &m;
    return nullptr;
}

std::map<std::string, uint64_t> drops(const ProbeReport& r) {
    std::map<std::string, uint64_t> out;
    // Reading the counters from the JSON report gives them the names users see, and picks up a
    // newly added counter without a change here. The callers that loop over the map or compare it
    // whole then cover the new one as well.
    const nlohmann::json j = dsmcc_analysis::reportJson(r);
    for (auto it = j["drops"].begin(); it != j["drops"].end(); ++it) out[it.key()] = *it;
    return out;
}

}  // namespace

TEST(CarouselProbe, ListsWhatTheWriterPutIn) {
    // Both forms are tested because size, CRC32 and block count describe the module as sent, while
    // original size and object count describe it after inflation; only with compression do the two
    // differ.
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(compress, true));
        // With fewer modules the loop below would say little about how the report keeps them
        // apart, so the test stops if the size limit no longer splits the tree.
        ASSERT_GE(oc.modules.size(), 3u);
        // Two full cycles, so that each block also arrives a second time. The check at the end
        // that no drop is counted shows that an ordinary repetition is not taken for a duplicate.
        const ProbeReport r = probe(packetize(repeat(oc.cycle(), 2)).bytes());
        ASSERT_EQ(r.carousels.size(), 1u);
        const dsmcc_analysis::CarouselReport& c = r.carousels[0];
        EXPECT_EQ(c.pid, kPid);
        ASSERT_TRUE(c.dsi && c.dsi->objectCarousel);
        EXPECT_EQ(c.dsi->carouselId, kCarouselId);
        EXPECT_EQ(c.dsi->transactionId, 0x80000000u);
        // The DSI of an object carousel points to the DII that describes the module with the
        // service gateway; here it has to be the first DII the writer made.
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
            // Rounds up to whole blocks: 2000 bytes give 2999 / 1000 = 2, and 2001 give 3000 /
            // 1000 = 3. The maximum with 1 is for an empty module, which is still sent as one
            // block.
            EXPECT_EQ(m->blocks, std::max<size_t>(1, (wm.transmitted.size() + 999) / 1000));
            // Counts distinct block numbers, not arrivals: after two cycles it still equals the
            // number of blocks.
            EXPECT_EQ(m->blocksSeen, m->blocks);
            EXPECT_EQ(m->compressed, wm.compressed);
            // The payload is the module before compression. For a plain module it equals the
            // transmitted size, so the report gives an original size in that case too.
            EXPECT_EQ(m->originalSize, wm.payload.size());
            // The checksum covers the bytes as transmitted, that is after compression, so it can
            // be checked without inflating the module.
            EXPECT_EQ(m->crc32, w::crc32(wm.transmitted));
            EXPECT_EQ(m->status, ModuleStatus::Complete);
            // The object count can only come out right if the blocks were joined in order,
            // inflated where needed and walked object by object.
            EXPECT_EQ(m->objects, wm.objects.size());
        }
        ASSERT_EQ(c.streamEvents.size(), 1u);
        const dsmcc_analysis::StreamEventObjectReport& e = c.streamEvents[0];
        // The path is built from the names on the way down from the service gateway, whose own
        // name is not part of it.
        EXPECT_EQ(e.path, "media/ev/sevent");
        EXPECT_EQ(e.eventNames, (std::vector<std::string>{"go", "stop"}));
        EXPECT_EQ(e.eventIds, (std::vector<uint16_t>{1, 9}));
        ASSERT_FALSE(e.taps.empty());
        EXPECT_EQ(e.taps[0].use, w::kStrEventUse);
        EXPECT_EQ(e.taps[0].associationTag, 0x0013);
        // A clean capture must leave each counter at 0, whatever its name; the name is printed so
        // that a failure says which one moved.
        for (const auto& d : drops(r)) EXPECT_EQ(d.second, 0u) << d.first;
    }
}

// A two-layer data carousel (EN 301 192 clause 9): the DSI's group list, a
// DII per group, moduleInfo descriptors carried bare.
TEST(CarouselProbe, DataCarouselWithGroups) {
    w::Bytes text(7000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
    std::vector<w::DcGroup> groups(2);
    groups[0].transactionId = 0x80000002;
    // The two modules take opposite choices: the first has both compression and a CRC32
    // descriptor, the second has neither and fits into one block of ten bytes.
    groups[0].modules = {{1, 3, text, true, true, {}}, {2, 0, w::Bytes(10, 7), false, false, {}}};
    groups[1].transactionId = 0x80000004;
    // 2500 bytes that are not a multiple of the block size, so sent plain the last of the three
    // blocks holds only 500.
    groups[1].modules = {{3, 1, w::Bytes(2500, 1), false, true, {}}};
    w::DataCarouselOptions o;
    o.downloadId = 0x42;
    o.blockSize = 1000;
    const w::Sections dc = w::buildDataCarousel(groups, o);
    // A single cycle is enough here, as it brings the DSI, both DIIs and each block once.
    const ProbeReport r = probe(packetize(dc.cycle()).bytes());
    ASSERT_EQ(r.carousels.size(), 1u);
    const dsmcc_analysis::CarouselReport& c = r.carousels[0];
    ASSERT_TRUE(c.dsi);
    EXPECT_FALSE(c.dsi->objectCarousel);
    ASSERT_EQ(c.dsi->groups.size(), 2u);
    // In a two-layer carousel the group id in the DSI is the transaction id of the DII that
    // describes the group; this is how a receiver gets from one to the other.
    EXPECT_EQ(c.dsi->groups[0].groupId, 0x80000002u);
    EXPECT_EQ(c.dsi->groups[1].groupId, 0x80000004u);
    ASSERT_EQ(c.diis.size(), 2u);
    for (const w::DcGroup& g : groups)
        for (const w::DcModule& wm : g.modules) {
            SCOPED_TRACE(wm.moduleId);
            // Runs the writer's own preparation again to learn the size as sent, which for the
            // compressed module is not the 7000 bytes of its data.
            const w::PreparedModule p = w::prepareDcModule(wm);
            const ModuleReport* m = findModule(r, wm.moduleId);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->downloadId, 0x42u);
            EXPECT_EQ(m->version, wm.moduleVersion);
            EXPECT_EQ(m->size, p.transmitted.size());
            EXPECT_EQ(m->compressed, wm.compress);
            EXPECT_EQ(m->originalSize, wm.data.size());
            // Only the presence is compared: a module without the descriptor must report no
            // checksum at all, not a checksum of 0.
            EXPECT_EQ(m->crc32.has_value(), wm.crc32);
            EXPECT_EQ(m->status, ModuleStatus::Complete);
            EXPECT_EQ(m->objects, 0u);  // not BIOP
        }
}

// Damaged captures made from one writer stream: the drop counts say what
// happened, and the modules say which of them the capture still completes.
TEST(CarouselProbe, DamagedCapturesShowTheirDrops) {
    // Has to equal the block size set in options(), because the cases cut the altered module into
    // blocks with it and put them in the places of the original ones.
    const uint16_t bs = 1000;
    struct Case {
        const char* name;
        bool compress, crc;
        // Changes the sections of two cycles; `m` is a module of 3 blocks or more.
        std::function<void(std::vector<w::Bytes>&, size_t cycleSize, const w::CarouselModule& m)>
            sections;
        // Changes the packets; block1 is the section of m's block 1 in the first cycle.
        std::function<void(Packets&, size_t block1)> packets;
        // Only the counters that should move are listed. The loop below fills in the others as 0,
        // so a side effect on another counter fails the case too.
        std::map<std::string, uint64_t> expected;  // the others stay 0
        ModuleStatus status;                       // of module m at the end
    };
    // The two functions act at different stages: `sections` before packetizing, so section CRCs
    // and continuity stay right, `packets` after it, so they do not. A full block makes a section
    // of 1030 bytes, 183 in the first packet and 184 in the others, thus six packets; packets 1
    // and 2 lie inside it. In both packet cases block 2 then follows block 0, one break in
    // sequence, and the second cycle supplies block 1.
    const std::vector<Case> cases = {
        {"a packet lost in the first cycle",
         false,
         true,
         nullptr,
         [](Packets& p, size_t i) { p.bySection[i].erase(p.bySection[i].begin() + 1); },
         {{"continuity", 1}, {"sections_interrupted", 1}, {"blocks_out_of_sequence", 1}},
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
             // Finds block 1 in the first of the two cycles; its repetition lies cycleSize further
             // on.
             const size_t i = ddbIndex(s, m.moduleId, 1);
             // The later copy goes first. Erasing the earlier one first would move the rest down
             // by one, and cycleSize + i would then name the section after the wanted one.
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
             // Inserts the copy straight before the original, in the first cycle only, so the same
             // block number arrives twice running, once. std::vector allows the inserted value to
             // be one of its own elements.
             const size_t i = ddbIndex(s, m.moduleId, 0);
             s.insert(s.begin() + i, s[i]);
         },
         nullptr,
         {{"blocks_duplicate", 1}},
         ModuleStatus::Complete},
        {"a CRC32 descriptor that does not match",
         false,
         true,
         [](std::vector<w::Bytes>& s, size_t cycleSize, const w::CarouselModule& m) {
             w::Bytes bad = m.transmitted;
             // One flipped bit in the middle of the module. The DII still announces the checksum
             // of the unchanged bytes, so the blocks gather normally and only the check of the
             // whole module fails.
             bad[bad.size() / 2] ^= 0x01;
             // The altered bytes are cut into new sections, with section CRCs that fit them.
             // Changing the finished sections instead would have them dropped for their section
             // CRC before the module is ever gathered.
             const auto ddbs =
                 w::moduleDdbSections(kCarouselId, m.moduleId, m.moduleVersion, bad, bs);
             for (size_t n = 0; n < ddbs.size(); ++n) {
                 const size_t i = ddbIndex(s, m.moduleId, static_cast<uint16_t>(n));
                 s[i] = ddbs[n];
                 // Both cycles get the altered blocks. Were the second left as it was, the module
                 // would complete there and the final status would not be CrcError. The failure is
                 // counted once per gathered copy, hence 2.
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
             // Starts at byte 10 to leave the two-byte zlib header alone, so that the stream still
             // looks like zlib and fails in its data. This case carries no CRC32 descriptor, which
             // would otherwise report the damage before inflation is tried.
             for (size_t k = 10; k < 40 && k < bad.size(); ++k) bad[k] ^= 0x5A;
             const auto ddbs =
                 w::moduleDdbSections(kCarouselId, m.moduleId, m.moduleVersion, bad, bs);
             const size_t first = ddbIndex(s, m.moduleId, 0);
             for (size_t n = 0; n < ddbs.size(); ++n) {
                 // Relies on the writer sending the blocks of a module in a row, so that block n
                 // is n places after block 0. The size did not change, so neither did the number
                 // of blocks.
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
             // Only one cycle is kept, so nothing is sent twice: a block that the probe failed to
             // hold until its DII came could not be made up later, and the module would stay
             // incomplete.
             s.resize(cycleSize);
             // The capture now opens with block 1, and what stood before it, block 0 included,
             // moves to the end. The blocks thus come in the order 1, 2 and on, then 0, which may
             // not count as a break in sequence.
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
        // The compressed case asks for two blocks only, since compression leaves fewer to choose
        // from; ddbIndex() needs a module that has a block 1.
        const w::CarouselModule& m = moduleWithBlocks(oc, c.compress ? 2 : 3, bs);
        std::vector<w::Bytes> sections = repeat(oc.cycle(), 2);
        // An empty function means that the case leaves this stage alone. The size of one cycle is
        // passed along because the list already holds two.
        if (c.sections) c.sections(sections, oc.cycle().size(), m);
        Packets p = packetize(sections);
        // The index is looked up in the list as altered, the one that was packetized, and not in
        // the writer's cycle, so that it matches p.bySection.
        if (c.packets) c.packets(p, ddbIndex(sections, m.moduleId, 1));
        const ProbeReport r = probe(p.bytes());
        // The report supplies the full set of counter names, which are then zeroed and overlaid
        // with the expected values. A misspelt name in a case adds an entry that the report lacks,
        // so the comparison fails instead of passing unnoticed.
        std::map<std::string, uint64_t> want = drops(r);
        for (auto& d : want) d.second = 0;
        for (const auto& d : c.expected) want[d.first] = d.second;
        EXPECT_EQ(drops(r), want);
        const ModuleReport* got = findModule(r, m.moduleId);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->status, c.status);
        using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
        // A copy that failed its checks is gathered again from scratch.
        const Runs missing = c.status == ModuleStatus::Complete     ? Runs{}
                             : c.status == ModuleStatus::Incomplete ? Runs{{1, 1}}
                                                                    : Runs{{0, got->blocks - 1}};
        // Runs are pairs of first and last block, both included: {1, 1} is block 1 alone, and {0,
        // blocks - 1} the whole module, as after a failed check.
        EXPECT_EQ(got->blocksMissing, missing);
        // Damage to one module may not spread: the remaining modules have to complete as if
        // nothing had happened.
        for (const w::CarouselModule& other : oc.modules) {
            if (other.moduleId == m.moduleId) continue;
            ASSERT_NE(findModule(r, other.moduleId), nullptr);
            EXPECT_EQ(findModule(r, other.moduleId)->status, ModuleStatus::Complete)
                << other.moduleId;
        }
    }
}

// An update during the capture: the DII and the changed module show both
// versions, both complete; blocks of the old version that arrive after the
// new DII are counted, not taken.
TEST(CarouselProbe, VersionChangeDuringTheCapture) {
    const w::CarouselOptions o = options(false, true);
    const w::ObjectCarousel v1 = w::buildObjectCarousel(tree(), o);
    w::Node changed = tree();
    changed.children[0] = w::file("index.html", "<html>hello again</html>");
    // Given the previous carousel, the writer keeps the versions of unchanged modules and raises
    // those of changed ones, which is how the loop below finds the module that the new index.html
    // went into.
    const w::ObjectCarousel v2 = w::buildObjectCarousel(changed, o, &v1);
    const w::CarouselModule* updated = nullptr;
    for (size_t i = 0; i < v2.modules.size(); ++i)
        if (v2.modules[i].moduleVersion != v1.modules[i].moduleVersion) updated = &v2.modules[i];
    ASSERT_NE(updated, nullptr);
    const uint16_t id = updated->moduleId;

    // The order is the point of the test: a whole cycle of version 0, which completes, then the
    // new DSI and DII, then old blocks once more, then a whole cycle of the new version.
    std::vector<w::Bytes> s = v1.cycle();
    s.insert(s.end(), v2.sections.dsi.begin(), v2.sections.dsi.end());
    s.insert(s.end(), v2.sections.dii.begin(), v2.sections.dii.end());
    size_t stale = 0;
    // Only blocks of the updated module are repeated. Blocks of the others would still carry a
    // valid version after the new DII and would not be counted as wrong.
    for (const w::Bytes& ddb : v1.sections.ddb)
        if (((ddb[20] << 8) | ddb[21]) == id) {
            s.push_back(ddb);
            ++stale;
        }
    const std::vector<w::Bytes> second = v2.cycle();
    s.insert(s.end(), second.begin(), second.end());
    const ProbeReport r = probe(packetize(s).bytes());

    ASSERT_EQ(r.carousels.size(), 1u);
    ASSERT_FALSE(r.carousels[0].diis.empty());
    // The DII is listed once with both transaction ids, oldest first, and not as two DIIs: they
    // differ in their version bits and share the identification.
    EXPECT_EQ(r.carousels[0].diis[0].transactionIdsSeen,
              (std::vector<uint32_t>{v1.diiTransactionIds[0],
                                     w::withTransactionVersion(v1.diiTransactionIds[0], 1)}));
    for (const w::CarouselModule& wm : v2.modules) {
        SCOPED_TRACE(wm.moduleId);
        const ModuleReport* m = findModule(r, wm.moduleId);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->status, ModuleStatus::Complete);
        EXPECT_EQ(m->version, wm.moduleVersion);
        EXPECT_EQ(m->size, wm.transmitted.size());
        const std::vector<uint8_t> versions =
            wm.moduleId == id ? std::vector<uint8_t>{0, 1} : std::vector<uint8_t>{0};
        // Versions seen and versions completed are equal because the first cycle was whole before
        // the update came. Unchanged modules stay at version 0 even though the DII that lists them
        // is new.
        EXPECT_EQ(m->versionsSeen, versions);
        EXPECT_EQ(m->versionsCompleted, versions);
    }
    // Each late block is counted once. Had one been taken into the new copy, the module's size or
    // checks would no longer fit.
    EXPECT_EQ(drops(r)["blocks_wrong_version"], stale);
}

// The DSI's service-gateway tap names the DII a receiver waits for: a DII
// that goes by with other version bits, or another identification, is
// warned of; the DII it names is not.
TEST(CarouselProbe, AGatewayTapNamingAnotherDiiIsWarnedOf) {
    const w::CarouselOptions o = options(false, false);
    const w::ObjectCarousel v1 = w::buildObjectCarousel(tree(), o);
    w::Node changed = tree();
    changed.children[0] = w::file("index.html", "<html>changed</html>");
    // The update raises the DIIs' version; the taps keep the first one.
    const w::ObjectCarousel v2 = w::buildObjectCarousel(changed, o, &v1);
    w::CarouselOptions elsewhere = o;
    // Differs from the default in the identification, not just the version, which is what the
    // third case needs: a named DII that is nowhere in the capture.
    elsewhere.diiTransactionId = 0x80000010;
    w::ObjectCarousel moved = w::buildObjectCarousel(tree(), elsewhere);
    // Takes the DSI of the first carousel while the DII on air is 0x80000010, so the tap points to
    // 0x80000002, which is never sent.
    moved.sections.dsi = v1.sections.dsi;  // names identification 0x0002
    struct Case {
        const char* name;
        const w::ObjectCarousel* carousel;
        std::string warning;  // "" for none
    };
    // The version sits above the lower 16 bits and the identification within them: 0x80000002
    // raised by one version is 0x80010002. The texts are fragments of the warning, so the wording
    // around them may change.
    const std::vector<Case> cases = {
        {"the DII named", &v1, ""},
        {"other version bits", &v2, "the DII that goes by has 0x80010002 (same identification"},
        {"another identification", &moved, "which does not go by (DIIs: 0x80000010)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeReport r = probe(packetize(c.carousel->cycle()).bytes());
        ASSERT_EQ(r.carousels.size(), 1u);
        const std::vector<std::string>& warnings = r.carousels[0].warnings;
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        // One warning per carousel is expected, not one for each DSI or DII that goes by.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("the DSI names DII transactionId 0x80000002"), std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        // The text report carries the same sentence, indented on a line of its own, and the JSON
        // report the same string, so the three outputs cannot drift apart.
        EXPECT_NE(dsmcc_analysis::reportText(r).find("  warning: " + warnings[0]),
                  std::string::npos);
        EXPECT_EQ(dsmcc_analysis::reportJson(r)["carousels"][0]["warnings"][0], warnings[0]);
    }
}

// Timing by a rate given for a capture without PCRs: every sending of a
// module counts, also those that came before the DII announced it (a
// capture that starts mid-cycle), and the period is the time between them.
TEST(CarouselProbe, ModulePeriodsCountBlocksBeforeTheirDii) {
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(false, false));
    const w::CarouselModule& first = oc.modules.front();
    std::vector<w::Bytes> s;
    // Puts one extra sending of the first module in front, before any DII, as if the capture had
    // started in the middle of a cycle. With the two full cycles that makes the three repetitions
    // expected below.
    for (const w::Bytes& ddb : oc.sections.ddb)
        if (((ddb[20] << 8) | ddb[21]) == first.moduleId) s.push_back(ddb);
    const std::vector<w::Bytes> cycle = repeat(oc.cycle(), 2);
    s.insert(s.end(), cycle.begin(), cycle.end());
    const w::Bytes ts = packetize(s).bytes();
    // The last argument is the rate in bits per second: a packet of 188 * 8 = 1504 bits lasts 1504
    // microseconds at 1000000. The empty braces keep the default limits.
    const ProbeReport r =
        dsmcc_analysis::probeTransportStream(ts.data(), ts.size(), {kPid}, {}, 1000000);
    ASSERT_TRUE(r.timing);
    EXPECT_EQ(r.timing->packets, ts.size() / 188);
    const ModuleReport* m = findModule(r, first.moduleId);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->repetitions, 3u);
    ASSERT_TRUE(m->period && m->firstSeen);
    // Dated by the packet that ended the first block: 1504 us a packet.
    const double firstPackets = double(packetize({s[0]}).bytes().size() / 188);
    EXPECT_NEAR(*m->firstSeen, (firstPackets - 1) * 1504e-6, 1e-9);
    const double cyclePackets = double(packetize(oc.cycle()).bytes().size() / 188);
    // The bounds are wide because the extra sending stands right before the first cycle, so its
    // distance to the next one is not a whole cycle; the distance between the two full cycles is.
    EXPECT_GT(*m->period, 0.5 * cyclePackets * 1504 / 1000000);
    EXPECT_LT(*m->period, 1.5 * cyclePackets * 1504 / 1000000);
}

// A multiplex: two carousels on their own PIDs with the same downloadId and
// module ids (services that reuse the same numbering) stay apart; a carousel
// whose DDBs travel on another PID than its DII still completes (matched by
// its downloadId, which no other DII of the capture shares).
TEST(CarouselProbe, CarouselsOfAMultiplexStayApart) {
    const w::ObjectCarousel a = w::buildObjectCarousel(tree(), options(false, true));
    w::Node other = tree();
    // A larger index.html changes the size of the first module but not its id, so a block taken
    // into the wrong carousel would show in the sizes. The two ASSERTs below check that the setup
    // really has this clash.
    other.children[0] = w::file("index.html", std::string(3000, 'x'));
    const w::ObjectCarousel b = w::buildObjectCarousel(other, options(false, true));
    ASSERT_EQ(a.modules[0].moduleId, b.modules[0].moduleId);
    ASSERT_NE(a.modules[0].transmitted.size(), b.modules[0].transmitted.size());
    w::CarouselOptions co = options(false, true);
    // The carousel id is also the downloadId. This carousel needs one that the other two do not
    // use, since it alone has to be matched across PIDs.
    co.carouselId = kCarouselId + 1;
    const w::ObjectCarousel c = w::buildObjectCarousel(tree(), co);
    const uint16_t pidA = 0x0200, pidB = 0x0300, pidControl = 0x0400, pidData = 0x0401;
    w::TsPacketizer tp;
    for (int rep = 0; rep < 2; ++rep) {
        tp.addSections(pidA, a.cycle());
        tp.addSections(pidB, b.cycle());
        // Control messages and blocks of the third carousel go out on different PIDs, so the PID
        // cannot link them and only the downloadId can.
        tp.addSections(pidControl, c.sections.dsi);
        tp.addSections(pidControl, c.sections.dii);
        tp.addSections(pidData, c.sections.ddb);
    }
    const w::Bytes& ts = tp.data();
    const ProbeReport r = dsmcc_analysis::probeTransportStream(ts.data(), ts.size(),
                                                               {pidA, pidB, pidControl, pidData});
    const std::map<uint16_t, const w::ObjectCarousel*> expected = {
        {pidA, &a}, {pidB, &b}, {pidControl, &c}};
    ASSERT_EQ(r.carousels.size(), 3u);  // the data PID has no DII of its own
    // The report is compared by PID, not by position, so the test does not depend on the order in
    // which carousels are listed.
    for (const auto& got : r.carousels) {
        SCOPED_TRACE(got.pid);
        ASSERT_TRUE(expected.count(got.pid));
        const w::ObjectCarousel& oc = *expected.at(got.pid);
        ASSERT_EQ(got.modules.size(), oc.modules.size());
        for (size_t i = 0; i < oc.modules.size(); ++i) {
            EXPECT_EQ(got.modules[i].size, oc.modules[i].transmitted.size());
            EXPECT_EQ(got.modules[i].status, ModuleStatus::Complete) << got.modules[i].moduleId;
        }
    }
    for (const auto& d : drops(r)) EXPECT_EQ(d.second, 0u) << d.first;
}

// Limits turn away what does not fit, say so, and leave the rest whole.
TEST(CarouselProbe, LimitsAreKeptAndCounted) {
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(false, true));
    const w::Bytes ts = packetize(repeat(oc.cycle(), 2)).bytes();
    dsmcc_analysis::ProbeLimits small;
    // A module of exactly 2000 bytes still fits; the test below is `> 2000` to match. Larger ones
    // are not held in memory, so their content is never checked.
    small.maxModuleBytes = 2000;  // two blocks of 1000
    const ProbeReport r = dsmcc_analysis::probeTransportStream(ts.data(), ts.size(), {kPid}, small);
    for (const w::CarouselModule& wm : oc.modules) {
        const ModuleReport* m = findModule(r, wm.moduleId);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->status,
                  wm.transmitted.size() > 2000 ? ModuleStatus::Unchecked : ModuleStatus::Complete)
            << wm.moduleId;
        // Blocks are counted even for a module too large to hold, so the report can still tell
        // that they went by: Unchecked is not the same as Incomplete.
        EXPECT_EQ(m->blocksSeen, m->blocks);
    }
    EXPECT_GT(drops(r)["over_limits"], 0u);

    dsmcc_analysis::ProbeLimits few;
    few.maxModules = 1;
    const ProbeReport f = dsmcc_analysis::probeTransportStream(ts.data(), ts.size(), {kPid}, few);
    ASSERT_EQ(f.carousels.size(), 1u);
    EXPECT_EQ(f.carousels[0].modules.size(), 1u);
    // The DII lists the modules and all but one are turned away, each counted once. The second
    // cycle repeats the same DII, which adds nothing.
    EXPECT_EQ(drops(f)["over_limits"], oc.modules.size() - 1);  // the DII is read once
}

TEST(CarouselProbe, InflationIsCheckedExactlyAndBounded) {
    w::Bytes data(50000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    const w::Bytes z = w::zlibCompress(data);
    // The cut stream ends before its data does; the spoilt one keeps its length but has one byte
    // inverted in the middle.
    w::Bytes cut(z.begin(), z.begin() + z.size() / 2), spoilt = z;
    spoilt[z.size() / 2] ^= 0xFF;
    const w::Bytes zeros(4 << 20, 0), bomb = w::zlibCompress(zeros);  // 4 MiB from a few KiB
    struct Case {
        const char* name;
        // A reference, so the streams are not copied for each case. The vectors above have to live
        // as long as the table, which they do as locals of the same test.
        const w::Bytes& stream;
        uint32_t originalSize;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exact", z, 50000, true},
        {"original_size too small", z, 49999, false},
        {"original_size too large", z, 50001, false},
        {"stream cut short", cut, 50000, false},
        {"stream spoilt", spoilt, 50000, false},
        {"a bomb announced small", bomb, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        EXPECT_EQ(dsmcc_analysis::probe::inflateExactly(c.stream.data(), c.stream.size(),
                                                        c.originalSize, &out),
                  c.ok);
        // The output may exceed the announced size by one byte at most, enough to tell that a
        // stream is too long. For the bomb this means 1001 bytes at the most, not 4 MiB.
        EXPECT_LE(out.size(), size_t(c.originalSize) + 1);
        if (c.ok) {
            EXPECT_EQ(out, data);
        }
    }
}

// Blocks of a module no DII has announced are kept by block number within
// the limits, an empty block counting as kMinBlockCost bytes: twenty empty
// blocks against room for ten, sent twice. The second round finds the ten
// kept ones as repetitions (not turned away again) and turns the rest away.
TEST(CarouselProbe, BlocksBeforeTheirDiiAreBoundedAndRepetitionsFound) {
    constexpr size_t kRoom = 10;
    dsmcc_analysis::ProbeLimits limits;
    // The limit is given in bytes, so room for ten empty blocks is ten times the cost charged for
    // one. Without such a charge, empty blocks would take up nothing and could be kept without
    // end.
    limits.maxModuleBytes = kRoom * dsmcc_analysis::probe::kMinBlockCost;
    w::Bytes records;
    for (int round = 0; round < 2; ++round)
        for (uint16_t n = 0; n < 2 * kRoom; ++n) {
            // The block data is left empty on purpose: the block then costs the minimum, and its
            // number is all that tells it from the others.
            w::Ddb d;
            d.downloadId = kCarouselId;
            d.moduleId = 5;
            d.moduleVersion = 1;
            d.blockNumber = n;
            const w::Bytes s = w::ddbSection(d);
            // The layout of a section record: the PID and the section length, two bytes each, then
            // the section itself. probeSectionRecords() reads these one after another.
            w::put16(records, kPid);
            w::put16(records, static_cast<uint32_t>(s.size()));
            w::putBytes(records, s);
        }
    const ProbeReport r =
        dsmcc_analysis::probeSectionRecords(records.data(), records.size(), limits);
    ASSERT_EQ(r.carousels.size(), 1u);
    ASSERT_EQ(r.carousels[0].unannounced.size(), 1u);
    const dsmcc_analysis::UnannouncedModuleReport& u = r.carousels[0].unannounced[0];
    EXPECT_EQ(u.ddbs, 4 * kRoom);
    // The first ten to arrive are kept, numbers 0 to 9, in order and without the repetitions of
    // the second round.
    std::vector<uint16_t> kept(kRoom);
    for (size_t i = 0; i < kRoom; ++i) kept[i] = static_cast<uint16_t>(i);
    EXPECT_EQ(u.blockNumbers, kept);
    // Blocks 10 to 19 are turned away in both rounds, 2 * 10 = 20. Were the kept ones turned away
    // again as well, the second round would add 20 and the count would be 30.
    EXPECT_EQ(r.drops.overLimits, 2 * kRoom);
    // Counts arrivals, kept or not: 20 blocks in each of the two rounds.
    EXPECT_EQ(r.drops.blocksWithoutDii, 4 * kRoom);
}

// Any bytes: random records, and a real carousel's sections with bytes
// flipped (the probe does not rely on the section CRC_32, which the
// demultiplexer checks). The report must come out whole and within limits.
TEST(CarouselProbe, HostileSectionsAreReadWithinBounds) {
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(true, true));
    w::Bytes records;
    for (const w::Bytes& s : repeat(oc.cycle(), 2)) {
        w::put16(records, kPid);
        w::put16(records, static_cast<uint32_t>(s.size()));
        w::putBytes(records, s);
    }
    // The seed is fixed and std::mt19937 is specified to the bit, so a failing round comes back
    // with the same bytes on the next run. Ranges are taken with %, because the results of the
    // standard distributions differ between libraries.
    std::mt19937 rng(20261223);
    dsmcc_analysis::ProbeLimits limits;
    limits.maxModules = 16;
    // 64 KiB in total and 16 modules, low enough for damaged headers that announce huge or many
    // modules to run into them.
    limits.maxHeldBytes = 64 << 10;
    for (int round = 0; round < 400; ++round) {
        w::Bytes b = records;
        const int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips; ++i)
            b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        // Each fourth round also cuts the input at a random place, possibly to nothing, which
        // mostly leaves a record whose length runs past the end.
        if (round % 4 == 3) b.resize(rng() % b.size());
        // Rounds 7, 15 and so on are already shortened by the line above; their bytes are replaced
        // entirely, so nothing of the carousel is left but a length.
        if (round % 8 == 7)
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        const ProbeReport r = dsmcc_analysis::probeSectionRecords(b.data(), b.size(), limits);
        size_t modules = 0;
        for (const auto& c : r.carousels) modules += c.modules.size();
        EXPECT_LE(modules, limits.maxModules);
        const std::string text = dsmcc_analysis::reportText(r);
        // Looks for the line on drops in the text and the same part in the JSON, to see that both
        // reports are written to that point for any input.
        EXPECT_NE(text.find("dropped:"), std::string::npos);
        EXPECT_TRUE(dsmcc_analysis::reportJson(r).contains("drops"));
    }
}

// The real captures of DSMCC_STREAMS_DIR, from their section files.
ProbeReport probeCapture(const std::string& name) {
    // The file holds records in the layout that the tests above build by hand. It is read whole,
    // and the report is returned by value, so nothing of the buffer is needed afterwards.
    std::ifstream in(dsmcc_test::streamFile(name + ".sections"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return dsmcc_analysis::probeSectionRecords(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size());
}

TEST(CarouselProbe, RealCaptures) {
    REQUIRE_STREAM("mhp-tutorial.sections");
    REQUIRE_STREAM("hbbtv-stream-events.sections");
    REQUIRE_STREAM("rai-mux-partial.sections");
    {
        SCOPED_TRACE("mhp-tutorial: one whole cycle of 4 plain modules");
        const ProbeReport r = probeCapture("mhp-tutorial");
        ASSERT_EQ(r.carousels.size(), 1u);
        EXPECT_EQ(r.carousels[0].pid, 0x07D3);
        ASSERT_TRUE(r.carousels[0].dsi);
        EXPECT_EQ(r.carousels[0].dsi->carouselId, 1u);
        ASSERT_EQ(r.carousels[0].modules.size(), 4u);
        uint32_t objects = 0;
        for (const ModuleReport& m : r.carousels[0].modules) {
            EXPECT_EQ(m.status, ModuleStatus::Complete) << m.moduleId;
            EXPECT_FALSE(m.compressed);
            objects += m.objects;
        }
        // Every listed object plus the service gateway.
        EXPECT_EQ(objects, dsmcc_test::loadExpectedObjects("mhp-tutorial").size() + 1);
    }
    {
        SCOPED_TRACE("hbbtv-stream-events: a compressed module and a stream-event object");
        const ProbeReport r = probeCapture("hbbtv-stream-events");
        // Picked by its PID, since the capture may hold other carousels; the last match would win,
        // and a missing one leaves the pointer null for the ASSERT.
        const dsmcc_analysis::CarouselReport* c = nullptr;
        for (const auto& x : r.carousels)
            if (x.pid == 0x138E) c = &x;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->modules.size(), 1u);
        EXPECT_TRUE(c->modules[0].compressed);
        EXPECT_EQ(c->modules[0].status, ModuleStatus::Complete);
        ASSERT_EQ(c->streamEvents.size(), 1u);
        EXPECT_EQ(c->streamEvents[0].path, "sevent");
        EXPECT_EQ(c->streamEvents[0].eventNames, std::vector<std::string>{"testevent"});
        EXPECT_EQ(c->streamEvents[0].eventIds, std::vector<uint16_t>{1});
        ASSERT_EQ(c->streamEvents[0].taps.size(), 1u);
        EXPECT_EQ(c->streamEvents[0].taps[0].associationTag, 0x0013);
        // The carousel's object names event 1, and the descriptor that fires event 1 travels on a
        // PID of its own, 0x138F. The two are reported separately, and equal event ids tie them
        // together.
        ASSERT_EQ(r.streamDescriptors.size(), 1u);
        EXPECT_EQ(r.streamDescriptors[0].pid, 0x138F);
        EXPECT_EQ(r.streamDescriptors[0].eventIds, std::vector<uint16_t>{1});
    }
    {
        SCOPED_TRACE("rai-mux-partial: 1.3 s, nothing completes");
        const ProbeReport r = probeCapture("rai-mux-partial");
        size_t modules = 0, partial = 0;
        for (const auto& c : r.carousels)
            for (const ModuleReport& m : c.modules) {
                ++modules;
                EXPECT_EQ(m.status, ModuleStatus::Incomplete) << m.moduleId;
                // Adds 1 for a module of which some blocks, but not all, have arrived. The capture
                // has to contain at least one of these to test the runs of missing blocks below.
                partial += m.blocksSeen > 0 && m.blocksSeen < m.blocks;
                uint32_t missing = 0;
                // Both ends of a run are included, hence the + 1: the run {4, 6} stands for three
                // blocks. The sum has to agree with the two counters of the module.
                for (const auto& run : m.blocksMissing) missing += run.second - run.first + 1;
                EXPECT_EQ(missing, m.blocks - m.blocksSeen) << m.moduleId;
            }
        EXPECT_GT(modules, 0u);
        EXPECT_GT(partial, 0u);
        EXPECT_GT(drops(r)["blocks_without_dii"], 0u);
        EXPECT_EQ(drops(r)["malformed_sections"], 0u);
    }
}

namespace {

// A file that cannot be opened gives an empty string, which then fails the caller's checks of the
// content.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the tool (standard input from `input` when given); the exit status
// and stdout.
std::pair<int, std::string> runTool(const std::vector<std::string>& args, const fs::path& out,
                                    const std::string& input = "") {
    // `timeout` ends a hanging tool after 120 seconds with its own status 124, and kills it five
    // seconds later if it is still there. The emulator stands unquoted, so it may be empty or a
    // command with arguments; it has to bring its own trailing space, as the quoted tool path
    // follows directly.
    std::string cmd =
        std::string("timeout -k 5 120 ") + DSMCC_TOOL_EMULATOR + "'" + DSMCC_TOOL + "'";
    // Arguments are put in single quotes, so spaces and most special characters reach the tool
    // unchanged. An argument may not itself contain a single quote.
    for (const std::string& a : args) cmd += " '" + a + "'";
    // Errors are discarded so that only standard output is compared; the status tells whether the
    // run failed.
    cmd += " >'" + out.string() + "' 2>/dev/null";
    if (!input.empty()) cmd += " <'" + input + "'";
    const int raw = std::system(cmd.c_str());
    // The output is read after system() has returned, when the tool has finished writing. A shell
    // that did not exit normally gives -1, which no check for 0 accepts.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out)};
}

// A writer-built capture with PSI: service 0x2B, the carousel of tree() on kPid.
w::Bytes captureWithPsi(const w::ObjectCarousel& oc) {
    w::TsOptions t;
    t.programs = {w::hbbtvProgram(0x2B, 0x0100, kPid, 0x17, kCarouselId)};
    // The second repetition covers a carousel whose blocks were partly sent before the tables that
    // lead to it.
    t.repetitions = 2;
    return w::makeTransportStream(t, {{kPid, oc.cycle()}});
}

void writeBytes(const fs::path& p, const w::Bytes& b) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the tool is started on it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every module of oc listed complete in `info --json` output.
void expectAllComplete(const std::string& text, const w::ObjectCarousel& oc) {
    // With the last argument false, bad JSON gives a discarded value instead of an exception, and
    // the text is printed with the failure. An ASSERT in this helper only leaves the helper; the
    // calling test goes on.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    ASSERT_EQ(j["carousels"].size(), 1u) << text;
    ASSERT_EQ(j["carousels"][0]["modules"].size(), oc.modules.size());
    for (const auto& m : j["carousels"][0]["modules"]) EXPECT_EQ(m["complete"], true) << m;
}

}  // namespace

// `dsmcc info` on a writer-built capture with PSI: the services as before,
// then the carousel as the writer made it, in JSON and in text.
TEST(CarouselProbe, InfoShowsTheCarousel) {
    // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array, and
    // `dir` may be set only after the call.
    char tmpl[] = "/tmp/dsmcc-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, ts = dir / "c.ts", out = dir / "out";
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(true, true));
    writeBytes(ts, captureWithPsi(oc));

    const auto [status, text] = runTool({"info", ts.string(), "--json"}, out);
    ASSERT_EQ(status, 0);
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["services"][0]["service_id"], 0x2B);
    EXPECT_EQ(j["services"][0]["streams"][0]["stream_type_name"], "DSM-CC U-N messages");
    ASSERT_EQ(j["carousels"].size(), 1u);
    const nlohmann::json& c = j["carousels"][0];
    EXPECT_EQ(c["pid"], kPid);
    EXPECT_EQ(c["dsi"]["carousel_id"], kCarouselId);
    ASSERT_EQ(c["modules"].size(), oc.modules.size());
    // Compares by position: the tool has to list the modules in the writer's order.
    for (size_t i = 0; i < oc.modules.size(); ++i) {
        const nlohmann::json& m = c["modules"][i];
        EXPECT_EQ(m["module_id"], oc.modules[i].moduleId);
        EXPECT_EQ(m["version"], oc.modules[i].moduleVersion);
        EXPECT_EQ(m["size"], oc.modules[i].transmitted.size());
        EXPECT_EQ(m["original_size"], oc.modules[i].payload.size());
        EXPECT_EQ(m["complete"], true);
    }
    EXPECT_EQ(c["stream_events"][0]["path"], "media/ev/sevent");
    EXPECT_EQ(j["drops"]["section_crc"], 0);

    const auto [textStatus, plain] = runTool({"info", ts.string()}, out);
    ASSERT_EQ(textStatus, 0);
    EXPECT_NE(plain.find("service 0x002b"), std::string::npos) << plain;
    EXPECT_NE(plain.find("stream_type 0x0b (DSM-CC U-N messages)"), std::string::npos) << plain;
    EXPECT_NE(plain.find(std::to_string(oc.modules.size()) + " of " +
                         std::to_string(oc.modules.size()) + " modules complete"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("dropped: nothing"), std::string::npos) << plain;
    // Reached only when no ASSERT has ended the test before, so after such a failure the capture
    // and the output remain to be looked at.
    fs::remove_all(dir);
}

// The SDT names the services: `info` shows each one's name, type and
// provider beside its id; a name in another character table loses its
// selector byte, not its text.
TEST(CarouselProbe, InfoNamesServicesFromTheSdt) {
    char tmpl[] = "/tmp/dsmcc-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, ts = dir / "c.ts", out = dir / "out";
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(false, false));
    w::TsOptions t;
    // Both services point to the same carousel PID; they are there to give one service with a name
    // and one without.
    t.programs = {w::hbbtvProgram(0x2B, 0x0100, kPid, 0x17, kCarouselId),
                  w::hbbtvProgram(0x2C, 0x0101, kPid, 0x17, kCarouselId)};
    t.repetitions = 1;
    w::Bytes bytes = w::makeTransportStream(t, {{kPid, oc.cycle()}});
    // An SDT of our own: service 0x2B a data broadcast of "Maker", named
    // after table selector 0x05 (ISO/IEC 8859-9); 0x2C with no descriptor.
    w::Bytes sd, loop;
    // The body of a service descriptor: service type 0x0C (data broadcast), then provider and
    // service name, each after its length. The name's length 7 counts the selector byte and the
    // six letters of Kanal1.
    w::put8(sd, 0x0C);
    w::put8(sd, 5);
    w::putBytes(sd, std::string("Maker"));
    w::put8(sd, 7);
    // The hex escape ends after 05 because K is not a hex digit; a name beginning with a letter
    // from A to F would be swallowed by it.
    w::putBytes(sd, std::string("\x05Kanal1"));
    const w::Bytes descriptor = w::descriptor(0x48, sd);
    w::Bytes payload;
    w::put16(payload, 0x1234);  // original_network_id
    w::put8(payload, 0xFF);
    w::put16(payload, 0x2B);
    w::put8(payload, 0xFC);
    // The top three bits hold running status 4 (running), the next is the scrambling flag, and the
    // lower twelve are the length of the descriptors. The body has 15 bytes, with tag and length
    // 17, so the value is 0x8011.
    w::put16(payload, 0x8000u | static_cast<uint16_t>(descriptor.size()));
    w::putBytes(payload, descriptor);
    w::put16(payload, 0x2C);
    w::put8(payload, 0xFC);
    // The same status with a length of 0: the service is listed but has no descriptors, so it has
    // no name to show.
    w::put16(payload, 0x8000);
    w::TsPacketizer tp;
    tp.addSections(0x0011, {w::longSection(0x42, 1, 0, 0, 0, payload)});
    // The SDT comes after the whole carousel, on PID 0x0011, so the tool can only find the names
    // if it reads on to the end of the capture.
    bytes.insert(bytes.end(), tp.data().begin(), tp.data().end());
    writeBytes(ts, bytes);

    const auto [status, plain] = runTool({"info", ts.string()}, out);
    ASSERT_EQ(status, 0);
    EXPECT_NE(plain.find("original_network_id 0x1234"), std::string::npos) << plain;
    EXPECT_NE(plain.find("service 0x002b \"Kanal1\" (data broadcast, provider \"Maker\") (PMT"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("service 0x002c (PMT"), std::string::npos) << plain;
    const auto [jsonStatus, text] = runTool({"info", "--json", ts.string()}, out);
    ASSERT_EQ(jsonStatus, 0);
    const nlohmann::json j = nlohmann::json::parse(text);
    // The JSON keeps the name as sent, with the selector byte, whereas the text output above shows
    // it without.
    EXPECT_EQ(j["services"][0]["service_name"], "\x05Kanal1");
    EXPECT_EQ(j["services"][0]["service_type"], 0x0C);
    EXPECT_EQ(j["services"][0]["service_type_name"], "data broadcast");
    EXPECT_EQ(j["services"][0]["provider_name"], "Maker");
    // A service without a name gives null, which can be told from a name that is present but
    // empty.
    EXPECT_TRUE(j["services"][1]["service_name"].is_null());
    fs::remove_all(dir);
}

// Names from the air need not be UTF-8 (a one-byte character set is
// common): `info --json` still succeeds, each such byte shown as U+FFFD.
TEST(CarouselProbe, InfoJsonTakesNamesThatAreNotUtf8) {
    char tmpl[] = "/tmp/dsmcc-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, ts = dir / "c.ts", out = dir / "out";
    // In one-byte character sets such as ISO 8859-1, 0xE9 is a complete letter; in UTF-8 it opens
    // a longer sequence that the next letters do not continue. The event name is split into two
    // literals because b is a hex digit and would otherwise become part of the escape.
    const w::Node root = w::directory("", {w::directory("caf\xe9", {w::streamEvent("s\xe9v",
                                                                                   {{"d\xe9"
                                                                                     "but",
                                                                                     1}},
                                                                                   0x0013)})});
    const w::ObjectCarousel oc = w::buildObjectCarousel(root, options(false, false));
    writeBytes(ts, captureWithPsi(oc));

    const auto [status, text] = runTool({"info", ts.string(), "--json"}, out);
    ASSERT_EQ(status, 0);
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    const nlohmann::json& ev = j["carousels"][0]["stream_events"][0];
    // Directory, object and event names take different ways into the report, so the replacement is
    // checked in each of them; the letters around the bad byte have to survive.
    EXPECT_EQ(ev["path"], "caf\uFFFD/s\uFFFDv") << ev;
    EXPECT_EQ(ev["events"][0]["name"], "d\uFFFDbut") << ev;
    fs::remove_all(dir);
}

// Live input: standard input, a FIFO that stays silent (ends at --timeout,
// failing), and UDP datagrams on the loopback address.
TEST(CarouselProbe, InfoReadsLiveInput) {
    char tmpl[] = "/tmp/dsmcc-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, ts = dir / "c.ts", out = dir / "out", fifo = dir / "fifo";
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree(), options(true, true));
    const w::Bytes capture = captureWithPsi(oc);
    writeBytes(ts, capture);
    {
        SCOPED_TRACE("standard input");
        const auto [status, text] = runTool({"info", "-", "--json"}, out, ts.string());
        ASSERT_EQ(status, 0);
        expectAllComplete(text, oc);
        // The kept copy of a live input is read as the file itself is.
        const auto [fileStatus, fileText] = runTool({"info", ts.string(), "--json"}, out);
        ASSERT_EQ(fileStatus, 0);
        // Compared as parsed JSON, so that the whole report, drop counts included, has to be
        // equal, not only the list of modules.
        EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(fileText));
    }
    {
        SCOPED_TRACE("a FIFO nobody writes");
        // Opening a FIFO for reading normally blocks until someone opens it for writing, so the
        // time limit has to hold during the opening as well as the reading.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const auto [status, text] = runTool({"info", fifo.string(), "--timeout", "1"}, out);
        EXPECT_NE(status, 0);
        // 124 is the status of the `timeout` command in runTool(); seeing it would mean that the
        // tool ignored its own limit of one second.
        EXPECT_NE(status, 124) << "killed by the test's time limit";
    }
    {
        SCOPED_TRACE("UDP on the loopback address");
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in `addr` is still 0, so the system chooses a free one; getsockname() then
        // writes the choice into `addr`, which also serves as the destination of the datagrams
        // below.
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        close(probe);  // a free port for the tool to bind
        const std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // Written by the thread and read by the test, so it is declared before the thread starts
        // and read only after join(). No ASSERT may stand in between: leaving the test with the
        // thread unjoined would end the whole program.
        std::pair<int, std::string> result;
        std::thread tool([&] { result = runTool({"info", url, "--json", "--timeout", "3"}, out); });
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        // Seven packets a datagram, the capture a few times over while the
        // tool listens (the first may go before it has bound the port).
        for (int rep = 0; rep < 5; ++rep) {
            // The pause comes before each round, the first included, to give the tool time to
            // start and bind. Five rounds take little more than 1.25 seconds, within its three.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // 7 * 188 = 1316 bytes, the usual load for transport streams over UDP, as it fits into
            // an Ethernet frame. The minimum below shortens the last datagram to what is left.
            for (size_t i = 0; i < capture.size(); i += 7 * 188) {
                sendto(s, capture.data() + i, std::min<size_t>(7 * 188, capture.size() - i), 0,
                       reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                // A short rest after each 32 datagrams, about 42 KB, so that the sender does not
                // overrun the receive buffer; UDP would lose the excess without a sign.
                if ((i / (7 * 188)) % 32 == 31)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        close(s);
        tool.join();
        ASSERT_EQ(result.first, 0);
        // Only completeness is checked here, not the drop counts: a lost datagram or a start in
        // mid-round is made good by the next round, but would still be counted.
        expectAllComplete(result.second, oc);
    }
    fs::remove_all(dir);
}
