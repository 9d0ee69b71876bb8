// Whole data carousels through DSMCCDC_DropSection: one-layer and two-layer
// cycles from the section writer, allocation failures at every step, and
// the carousels of real captures.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "tests/dc/dc_test_support.h"
#include "tests/support/streams.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

Bytes Text(size_t size, const std::string& word) {
    std::string s;
    while (s.size() < size) s += word + " ";
    s.resize(size);
    return dw::toBytes(s);
}

// Two groups: plain, CRC-checked, compressed (with CRC) and empty modules,
// one of them large enough for a block map of its own.
std::vector<dw::DcGroup> TwoGroups(uint8_t version = 0) {
    dw::DcGroup g1;
    g1.transactionId = 0x80000002;
    g1.modules = {
        {1, 0, dctest::pattern(300, 1), false, false, {}},
        {2, version, dctest::pattern(2500, 2), false, true, dw::nameDescriptor("big")},
        {3, 0, Text(4000, "carousel"), true, true, {}},
    };
    dw::DcGroup g2;
    g2.transactionId = 0x80000004;
    g2.modules = {
        {4, 0, Text(700, "group"), true, false, {}},
        {5, 0, {}, false, false, {}},
    };
    return {g1, g2};
}

std::map<uint16_t, Bytes> Contents(const std::vector<dw::DcGroup>& groups) {
    std::map<uint16_t, Bytes> out;
    for (const auto& g : groups)
        for (const auto& m : g.modules) out[m.moduleId] = m.data;
    return out;
}

void ExpectComplete(const Carousel& c, const std::map<uint16_t, Bytes>& contents) {
    ASSERT_EQ(c.h->moduleCount, contents.size());
    for (const auto& [id, data] : contents) {
        const DSMCCDC_MODULE* m = c.module(id);
        ASSERT_NE(m, nullptr) << id;
        ASSERT_TRUE(m->complete) << id;
        EXPECT_EQ(m->dataSize, data.size()) << id;
        EXPECT_EQ(c.data(id), data) << id;
    }
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_COMPLETE));
}

}  // namespace

TEST(DataCarousel, TwoLayerCarouselCompletes) {
    dw::DataCarouselOptions options;
    options.blockSize = 256;
    const auto groups = TwoGroups();
    const dw::Sections s = dw::buildDataCarousel(groups, options);
    Carousel c;
    // Joined mid-cycle: DDBs before the DSI are not wanted yet.
    c.drop(s.ddb);
    EXPECT_EQ(c.h->moduleCount, 0u);
    c.drop(s.cycle());
    ExpectComplete(c, Contents(groups));
    EXPECT_EQ(c.rec.states, (std::vector<uint32_t>{DSMCCDCDL_WAITFORDSI, DSMCCDCDL_WAITFORDII,
                                                   DSMCCDCDL_WAITFORMODULES, DSMCCDCDL_COMPLETE}));
    EXPECT_EQ(c.rec.completed.size(), 5u);
    EXPECT_EQ(c.h->moduleCrcErrorCount, 0u);
    // A second cycle changes nothing.
    c.drop(s.cycle());
    EXPECT_EQ(c.rec.completed.size(), 5u);
    EXPECT_EQ(c.rec.diis.size(), 2u);
}

TEST(DataCarousel, OneLayerCarouselCompletes) {
    dw::DataCarouselOptions options;
    options.twoLayer = false;
    options.blockSize = 512;
    dw::DcGroup g = TwoGroups()[0];
    g.transactionId = 0x80000000;
    const dw::Sections s = dw::buildDataCarousel({g}, options);
    ASSERT_TRUE(s.dsi.empty());
    Carousel c;
    c.drop(s.cycle());
    ExpectComplete(c, Contents({g}));
}

TEST(DataCarousel, NewModuleVersionIsAcquiredAgain) {
    dw::DataCarouselOptions options;
    options.blockSize = 256;
    Carousel c;
    c.drop(dw::buildDataCarousel(TwoGroups(), options).cycle());
    auto v1 = TwoGroups(1);
    v1[0].transactionId = dw::withTransactionVersion(v1[0].transactionId, 1);
    v1[0].modules[1].data = dctest::pattern(2500, 99);
    options.dsiTransactionId = dw::withTransactionVersion(options.dsiTransactionId, 1);
    c.rec.completed.clear();
    c.drop(dw::buildDataCarousel(v1, options).cycle());
    ExpectComplete(c, Contents(v1));
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{2}));
    ASSERT_EQ(c.rec.completed.size(), 1u);
    EXPECT_EQ(c.rec.completed[0].moduleId, 2);
}

// The module table grows as DIIs announce modules, moving its entries: a
// module halfway through its acquisition (its block map inside the entry or
// allocated) must carry on after the move as if nothing had happened.
TEST(DataCarousel, ModulesHalfwayThroughSurviveTheTableGrowing) {
    dw::DataCarouselOptions options;
    options.blockSize = 64;
    dw::DcGroup g1;
    g1.transactionId = 0x80000002;
    for (uint16_t id = 1; id <= 12; ++id) {
        // Module 1 has 70 blocks (a block map of 9 bytes, allocated); the
        // others 3 (the map inside the entry).
        const size_t size = id == 1 ? 64 * 70 : 150;
        g1.modules.push_back(
            {id, 0, dctest::pattern(size, static_cast<uint8_t>(id)), id % 3 == 0, id % 2 == 0, {}});
    }
    dw::DcGroup g2;
    g2.transactionId = 0x80000004;
    for (uint16_t id = 100; id < 130; ++id)
        g2.modules.push_back(
            {id, 0, dctest::pattern(90, static_cast<uint8_t>(id)), false, false, {}});
    const dw::Sections s = dw::buildDataCarousel({g1, g2}, options);
    ASSERT_EQ(s.dii.size(), 2u);

    Carousel c;
    c.drop(s.dsi);
    c.drop({s.dii[0]});
    ASSERT_EQ(c.h->moduleCount, 12u);
    // Every other block of the first group (each module left unfinished),
    // then the second DII: 42 entries do not fit the table of 12.
    std::vector<Bytes> half, rest;
    for (size_t i = 0; i < s.ddb.size(); ++i) (i % 2 == 0 ? half : rest).push_back(s.ddb[i]);
    c.drop(half);
    for (uint16_t id = 1; id <= 12; ++id) ASSERT_FALSE(c.module(id)->complete) << id;
    const uint32_t capacityBefore = c.h->moduleCapacity;
    c.drop({s.dii[1]});
    ASSERT_EQ(c.h->moduleCount, 42u);
    EXPECT_GT(c.h->moduleCapacity, capacityBefore);
    c.drop(rest);
    c.drop(s.ddb);  // the second group's first halves
    ExpectComplete(c, Contents({g1, g2}));
    EXPECT_EQ(c.h->moduleCrcErrorCount, 0u);
    EXPECT_EQ(c.rec.completed.size(), 42u);
}

// Every allocation of a first acquisition and of a version update fails
// once in turn; the carousel must complete with the right data from the
// following cycles and release every byte when stopped.
TEST(DataCarousel, AllocationFailureAtAnyStepLosesNothingAndRecovers) {
    dw::DataCarouselOptions options;
    options.blockSize = 16;  // module 2 gets an allocated map (20 bytes)
    const auto v0 = TwoGroups();
    auto v1 = TwoGroups(1);
    v1[0].transactionId = dw::withTransactionVersion(v1[0].transactionId, 1);
    v1[0].modules[1].data = dctest::pattern(2500, 77);
    const std::vector<Bytes> cycle0 = dw::buildDataCarousel(v0, options).cycle();
    dw::DataCarouselOptions options1 = options;
    options1.dsiTransactionId = dw::withTransactionVersion(options.dsiTransactionId, 1);
    const std::vector<Bytes> cycle1 = dw::buildDataCarousel(v1, options1).cycle();

    // Returns the number of allocations made while failures were armed.
    auto run = [&](long failAt) -> long {
        dctest::ResetAlloc(failAt);
        Carousel c;
        if (c.h == nullptr) return dctest::g_alloc.calls;  // the record itself failed
        c.drop(cycle0);
        c.drop(cycle1);
        const long armedCalls = dctest::g_alloc.calls;
        EXPECT_EQ(dctest::g_alloc.failures, failAt ? 1 : 0);
        dctest::ResetAlloc();
        c.drop(cycle1);
        c.drop(cycle1);
        ExpectComplete(c, Contents(v1));
        return armedCalls;
    };
    const long live = dctest::g_alloc.live;
    const long calls = run(0);
    ASSERT_GT(calls, 15);  // record, DSI, DIIs, block map, buffers, zlib, update
    ASSERT_EQ(dctest::g_alloc.live, live);
    for (long n = 1; n <= calls; ++n) {
        run(n);
        ASSERT_EQ(dctest::g_alloc.live, live) << "memory lost when allocation " << n << " failed";
        ASSERT_FALSE(HasFailure()) << "with allocation " << n << " failing";
    }
}

// --- real captures ---------------------------------------------------------------

namespace {

struct Capture {
    const char* name;
    uint16_t pid;
};

std::vector<Bytes> SectionsOnPid(const std::string& name, uint16_t pid) {
    std::vector<Bytes> out;
    for (const dsmcc_test::CapturedSection& s : dsmcc_test::loadSections(name)) {
        if (s.pid == pid) out.push_back(s.bytes);
    }
    return out;
}

bool IsDii(const Bytes& s) {
    return s.size() > 20 && s[0] == 0x3B && s[10] == 0x10 && s[11] == 0x02;
}

uint32_t Be32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

struct DiiModule {
    uint32_t moduleSize;
    uint8_t moduleVersion;
};

// The modules the capture's DIIs announce, by (downloadId, moduleId), read
// straight from the sections (ISO/IEC 13818-6 table 7-5): the section
// header, the dsmccMessageHeader with its adaptation bytes, then
// downloadId .. tCDownloadScenario, the compatibilityDescriptor and
// numberOfModules.
std::map<std::pair<uint32_t, uint16_t>, DiiModule> AnnouncedModules(
    const std::vector<Bytes>& sections) {
    std::map<std::pair<uint32_t, uint16_t>, DiiModule> out;
    for (const Bytes& s : sections) {
        if (!IsDii(s)) continue;
        const size_t end = s.size() - 4;  // CRC_32
        size_t at = 20 + s[17];
        if (at + 18 > end) continue;
        const uint32_t downloadId = Be32(s, at);
        at += 16;
        at += 2 + (static_cast<size_t>(s[at]) << 8 | s[at + 1]);
        if (at + 2 > end) continue;
        const size_t count = static_cast<size_t>(s[at]) << 8 | s[at + 1];
        at += 2;
        for (size_t i = 0; i < count && at + 8 <= end; ++i) {
            const uint16_t moduleId = static_cast<uint16_t>(s[at] << 8 | s[at + 1]);
            out[{downloadId, moduleId}] = {Be32(s, at + 2), s[at + 6]};
            at += 8 + s[at + 7];
        }
    }
    return out;
}

// An object carousel's moduleInfo is BIOP::ModuleInfo (TR 101 202 table
// 4.14): three time-outs, taps, then userInfo with the EN 301 192
// descriptors that the data carousel acts on.
bool BiopModuleInfoParser(void* hookContext, const uint8_t* info, uint8_t length,
                          DSMCCDC_MODULE* module) {
    size_t pos = 12;
    if (pos >= length) return false;
    size_t taps = info[pos++];
    for (size_t t = 0; t < taps; ++t) {
        if (pos + 7 > length) return false;
        pos += 7 + info[pos + 6];
    }
    if (pos >= length || pos + 1 + info[pos] > length) return false;
    return DSMCCDC_ModuleInfoParser(hookContext, info + pos + 1, info[pos], module);
}

}  // namespace

// Every module that the DIIs of a capture announce completes, with the size
// and version they give, and holds BIOP messages.
TEST(DataCarousel, ModulesOfRealCapturesComplete) {
    REQUIRE_STREAM("mhp-tutorial.sections");
    const std::vector<Capture> captures = {
        {"mhp-tutorial", 0x07D3},
        {"hbbtv-stream-events", 0x138E},
    };
    for (const Capture& k : captures) {
        SCOPED_TRACE(k.name);
        if (!dsmcc_test::streamFileExists(std::string(k.name) + ".sections")) {
            ADD_FAILURE() << k.name << ".sections missing from " << dsmcc_test::streamsDir();
            continue;
        }
        const std::vector<Bytes> sections = SectionsOnPid(k.name, k.pid);
        const auto announced = AnnouncedModules(sections);
        ASSERT_FALSE(announced.empty()) << "no DII on the carousel PID";
        Carousel c;
        c.h->allowOneLayer = 0;
        c.h->dsiInfoParser = [](void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
            return true;
        };
        c.h->moduleInfoParser = BiopModuleInfoParser;
        // Ask for every DII of the carousel (the object-carousel layer would
        // find them through the service gateway's IOR).
        for (const Bytes& s : sections) {
            if (IsDii(s)) DSMCCDC_RequestDII(c.h, 0, Be32(s, 12), 0xFFFFFFFF);
        }
        // The capture may start inside the cycle: two passes make a whole one.
        c.drop(sections);
        c.drop(sections);
        EXPECT_EQ(c.h->moduleCount, announced.size());
        bool anyCompressed = false;
        for (uint32_t i = 0; i < c.h->moduleCount; ++i) {
            const DSMCCDC_MODULE& m = c.h->moduleTable[i];
            const auto entry = announced.find({m.downloadId, m.moduleId});
            ASSERT_NE(entry, announced.end()) << "module " << m.moduleId << " not in any DII";
            EXPECT_EQ(m.moduleSize, entry->second.moduleSize) << m.moduleId;
            EXPECT_EQ(m.moduleVersion, entry->second.moduleVersion) << m.moduleId;
            anyCompressed |= m.compressed != 0;
            ASSERT_TRUE(m.complete) << "module " << m.moduleId;
            ASSERT_GE(m.dataSize, 4u);
            // Every module of an object carousel starts with a BIOP message.
            EXPECT_EQ(std::string(m.data, m.data + 4), "BIOP") << m.moduleId;
        }
        EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_COMPLETE));
        if (std::string(k.name) == "hbbtv-stream-events") {
            EXPECT_TRUE(anyCompressed);
        }
        EXPECT_EQ(c.h->moduleCrcErrorCount, 0u);
    }
}
