// DII requests, reception and version updates, the module table and the
// default group-list parser of a two-layer data carousel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

constexpr uint16_t kBlockSize = 32;

dw::DiiModule Entry(uint16_t moduleId, const Bytes& data, uint8_t version = 0,
                    Bytes moduleInfo = {}) {
    return {moduleId, static_cast<uint32_t>(data.size()), version, std::move(moduleInfo)};
}

dw::Dii MakeDii(uint32_t transactionId, uint32_t downloadId, std::vector<dw::DiiModule> modules) {
    dw::Dii dii;
    dii.transactionId = transactionId;
    dii.downloadId = downloadId;
    dii.blockSize = kBlockSize;
    dii.modules = std::move(modules);
    return dii;
}

std::vector<Bytes> Blocks(uint32_t downloadId, uint16_t moduleId, const Bytes& data,
                          uint8_t version = 0) {
    return dw::moduleDdbSections(downloadId, moduleId, version, data, kBlockSize);
}

Bytes GroupList(const std::vector<std::pair<uint32_t, uint32_t>>& groups) {
    std::vector<dw::Group> list;
    for (auto [groupId, groupSize] : groups) {
        dw::Group g;
        g.groupId = groupId;
        g.groupSize = groupSize;
        list.push_back(g);
    }
    return dw::groupInfoIndication(list);
}

Bytes Dsi(uint32_t transactionId, const Bytes& groupList) {
    dw::Dsi dsi;
    dsi.transactionId = transactionId;
    dsi.privateData = groupList;
    return dw::dsiSection(dsi);
}

std::vector<uint32_t> DiiIds(const DSMCCDC_HANDLE* h) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < h->diiCount; ++i) ids.push_back(h->diiTable[i].transactionId);
    return ids;
}

}  // namespace

TEST(DiiReception, SameDiiTwiceChangesNothing) {
    Carousel c;
    const Bytes dii = dw::diiSection(MakeDii(0x80000000, 5, {Entry(1, Bytes(40, 1))}));
    c.drop(dii);
    c.drop(dii);
    EXPECT_EQ(c.rec.diis.size(), 1u);
    EXPECT_EQ(c.h->moduleCount, 1u);
}

// The carousel's second DII version: module 1 unchanged, 2 with other
// moduleInfo bytes (same version and size), 3 gone, 4 with a new version,
// 5 new. Only the unchanged module keeps its data.
TEST(DiiUpdate, KeepsReplacesAndRemovesTheRightModules) {
    const Bytes d1 = dctest::pattern(70, 1), d2 = dctest::pattern(50, 2),
                d3 = dctest::pattern(10, 3), d4 = dctest::pattern(33, 4),
                d5 = dctest::pattern(5, 5);
    const Bytes info = dw::nameDescriptor("a");
    Carousel c;
    c.drop(dw::diiSection(
        MakeDii(0x80000000, 5, {Entry(1, d1), Entry(2, d2, 0, info), Entry(3, d3), Entry(4, d4)})));
    const std::vector<std::pair<uint16_t, Bytes>> first = {{1, d1}, {2, d2}, {3, d3}, {4, d4}};
    for (const auto& [id, data] : first) c.drop(Blocks(5, id, data));
    ASSERT_EQ(c.rec.completed.size(), 4u);
    ASSERT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_COMPLETE));
    c.rec.completed.clear();

    const uint32_t v1 = dw::withTransactionVersion(0x80000000, 1);
    c.drop(dw::diiSection(MakeDii(
        v1, 6,
        {Entry(1, d1), Entry(2, d2, 0, dw::nameDescriptor("b")), Entry(4, d4, 1), Entry(5, d5)})));
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{2, 3, 4}));
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_WAITFORMODULES));
    ASSERT_EQ(c.rec.diis.size(), 2u);
    EXPECT_EQ(c.rec.diis[1].transactionId, v1);
    EXPECT_EQ(c.h->diiTable[0].transactionId, v1);
    ASSERT_EQ(c.h->moduleCount, 4u);

    const DSMCCDC_MODULE* kept = c.module(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->complete);
    EXPECT_EQ(kept->downloadId, 6u);
    EXPECT_EQ(c.data(1), d1);
    for (uint16_t id : {2, 4, 5}) {
        ASSERT_NE(c.module(id), nullptr) << id;
        EXPECT_FALSE(c.module(id)->complete) << id;
        EXPECT_EQ(c.module(id)->downloadId, 6u) << id;
    }
    EXPECT_EQ(c.module(3), nullptr);
    EXPECT_EQ(c.module(4)->moduleVersion, 1);

    // The new cycle completes the replaced and new modules only.
    c.drop(Blocks(6, 1, d1));
    c.drop(Blocks(6, 2, d2));
    c.drop(Blocks(6, 4, d4, 1));
    c.drop(Blocks(6, 5, d5));
    std::vector<uint16_t> done;
    for (const auto& k : c.rec.completed) done.push_back(k.moduleId);
    EXPECT_EQ(done, (std::vector<uint16_t>{2, 4, 5}));
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_COMPLETE));
}

TEST(DiiUpdate, UpdateFlagAloneIsAChange) {
    Carousel c;
    const Bytes data(40, 9);
    c.drop(dw::diiSection(MakeDii(0x80000000, 5, {Entry(1, data)})));
    c.drop(dw::diiSection(MakeDii(0x80000001, 5, {Entry(1, data), Entry(2, data)})));
    ASSERT_EQ(c.rec.diis.size(), 2u);
    EXPECT_EQ(c.rec.diis[1].transactionId, 0x80000001u);
    EXPECT_EQ(c.h->moduleCount, 2u);
    EXPECT_TRUE(c.rec.removed.empty());
}

// moduleId 1 in two DIIs: a new downloadId in the second DII must not be
// given to the first DII's module.
TEST(DiiUpdate, KeptModuleTakesTheNewDownloadIdInItsOwnDiiOnly) {
    Carousel c;
    const Bytes a = dctest::pattern(40, 1), b = dctest::pattern(40, 2);
    c.drop(Dsi(0x80000000, GroupList({{0x80000002, 40}, {0x80000004, 40}})));
    c.drop(dw::diiSection(MakeDii(0x80000002, 10, {Entry(1, a)})));
    c.drop(dw::diiSection(MakeDii(0x80000004, 20, {Entry(1, b)})));
    ASSERT_EQ(c.h->moduleCount, 2u);
    c.drop(dw::diiSection(MakeDii(dw::withTransactionVersion(0x80000004, 1), 21, {Entry(1, b)})));
    EXPECT_EQ(c.h->moduleTable[0].downloadId, 10u);
    EXPECT_EQ(c.h->moduleTable[1].downloadId, 21u);
    c.drop(Blocks(10, 1, a));
    c.drop(Blocks(21, 1, b));
    ASSERT_EQ(c.rec.completed.size(), 2u);
    EXPECT_EQ(c.rec.completed[0].data, a);
    EXPECT_EQ(c.rec.completed[1].data, b);
}

TEST(DiiUpdate, FailedCopyOfAChangedDiiLeavesEverythingAsItWas) {
    Carousel c;
    const Bytes data(40, 3);
    c.drop(dw::diiSection(MakeDii(0x80000000, 5, {Entry(1, data), Entry(2, data)})));
    c.drop(Blocks(5, 1, data));
    const Bytes v1 = dw::diiSection(
        MakeDii(dw::withTransactionVersion(0x80000000, 1), 5, {Entry(1, data), Entry(3, data)}));
    dctest::ResetAlloc(1);
    c.drop(v1);
    dctest::ResetAlloc();
    EXPECT_EQ(c.h->moduleCount, 2u);
    EXPECT_TRUE(c.rec.removed.empty());
    EXPECT_EQ(c.rec.diis.size(), 1u);
    // The next repetition makes the update, once.
    c.drop(v1);
    c.drop(v1);
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{2}));
    ASSERT_EQ(c.h->moduleCount, 2u);
    EXPECT_EQ(c.h->moduleTable[0].moduleId, 1);
    EXPECT_TRUE(c.h->moduleTable[0].complete);
    EXPECT_EQ(c.h->moduleTable[1].moduleId, 3);
    EXPECT_EQ(c.rec.diis.size(), 2u);
}

TEST(DiiRequests, DuplicatesTagsAndTheFullTable) {
    Carousel c;
    EXPECT_EQ(DSMCCDC_RequestDII(c.h, 7, 0x80000002, 0xFFFFFFFF), 1);
    // Same identification, another version: already requested.
    EXPECT_EQ(DSMCCDC_RequestDII(c.h, 7, 0x80050002, 0xFFFFFFFF), 0);
    EXPECT_EQ(c.rec.streamRequests, (std::vector<uint16_t>{7, 7}));
    EXPECT_EQ(DSMCCDC_RequestDII(c.h, 8, 0x80000002, 0xFFFFFFFF), 1);
    ASSERT_EQ(c.h->diiCount, 2u);

    // Reception updates only the first of the two entries.
    c.drop(dw::diiSection(MakeDii(0x80000002, 1, {Entry(1, Bytes(4))})));
    EXPECT_NE(c.h->diiTable[0].section, nullptr);
    EXPECT_EQ(c.h->diiTable[1].section, nullptr);

    for (uint32_t i = 2; i < DSMCCDC_MAX_DII; ++i)
        ASSERT_EQ(DSMCCDC_RequestDII(c.h, 9, 0x80000000 | (i << 1), 5000000), 1) << i;
    EXPECT_EQ(c.h->diiCount, 256u);
    EXPECT_EQ(DSMCCDC_RequestDII(c.h, 9, 0x80000000 | (300u << 1), 0), 0);
    EXPECT_EQ(c.h->diiTable[255].deadline, dctest::g_tick + 5000);
}

TEST(DiiRequests, DeadlineWithoutAClockIsTheMarker) {
    Carousel c(/*withClock=*/false);
    DSMCCDC_RequestDII(c.h, 0, 0x80000002, 1000);
    EXPECT_EQ(c.h->diiTable[0].deadline, DSMCCDC_NO_CLOCK_DEADLINE);
}

TEST(ModuleTable, FullTableTakesNoMoreThan8192Modules) {
    Carousel c;
    // 17 groups of 490 modules each: 8330 announced.
    std::vector<std::pair<uint32_t, uint32_t>> groups;
    for (uint32_t g = 0; g < 17; ++g) groups.push_back({0x80000002 + 2 * g, 0});
    c.drop(Dsi(0x80000000, GroupList(groups)));
    for (uint32_t g = 0; g < 17; ++g) {
        std::vector<dw::DiiModule> modules;
        for (uint16_t m = 0; m < 490; ++m)
            modules.push_back({static_cast<uint16_t>(g * 490 + m), 1, 0, {}});
        c.drop(dw::diiSection(MakeDii(0x80000002 + 2 * g, 1, modules)));
    }
    EXPECT_EQ(c.h->moduleCount, 8192u);
    EXPECT_EQ(c.h->moduleTable[8191].moduleId, 8191);
    EXPECT_EQ(c.module(8192), nullptr);
}

TEST(ModuleTable, BlockMapsInlineOrAllocated) {
    Carousel c;
    dw::Dii dii = MakeDii(0x80000000, 1, {{1, 1000, 0, {}}, {2, 100000, 0, {}}, {3, 0, 0, {}}});
    dii.blockSize = 100;
    c.drop(dw::diiSection(dii));
    ASSERT_EQ(c.h->moduleCount, 3u);
    const DSMCCDC_MODULE& small = c.h->moduleTable[0];
    EXPECT_EQ(small.blockMapSize, 2u);
    EXPECT_EQ(small.blockMap, small.inlineBlockMap);
    // A map that does not fit inline is allocated with the module's first
    // block, so a module that is never acquired holds no memory.
    const DSMCCDC_MODULE& large = c.h->moduleTable[1];
    EXPECT_EQ(large.blockMapSize, 126u);
    EXPECT_EQ(large.blockMap, nullptr);
    EXPECT_EQ(c.h->budgetHeld, 0u);
    c.drop(dw::ddbSection({1, 2, 0, 7, Bytes(100, 7)}));
    ASSERT_NE(large.blockMap, nullptr);
    EXPECT_NE(large.blockMap, large.inlineBlockMap);
    EXPECT_EQ(DSMCCDC_GetDDBBit(&large, 7), 1);
    DSMCCDC_RestartModule(c.h, 1);  // clears the map, which stays allocated
    ASSERT_NE(large.blockMap, nullptr);
    EXPECT_TRUE(
        std::all_of(large.blockMap, large.blockMap + 126, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(c.h->moduleTable[2].blockMapSize, 1u);

    // Each map holds a bit for every block of its module: all of them can be
    // set and read back, each setting only its own bit, and nothing past the
    // module's last block (or past the map, for an inline one) changes.
    for (uint32_t i = 0; i < c.h->moduleCount; ++i) {
        DSMCCDC_MODULE& m = c.h->moduleTable[i];
        SCOPED_TRACE(m.moduleId);
        const uint32_t blocks = (m.moduleSize + dii.blockSize - 1) / dii.blockSize;
        ASSERT_GE(m.blockMapSize * 8, blocks);
        for (uint32_t b = 0; b < blocks; ++b) {
            ASSERT_EQ(DSMCCDC_GetDDBBit(&m, b), 0) << "block " << b << " set before";
            DSMCCDC_SetDDBBit(&m, b);
            ASSERT_EQ(DSMCCDC_GetDDBBit(&m, b), 1) << "block " << b;
        }
        for (uint32_t b = blocks; b < m.blockMapSize * 8; ++b)
            EXPECT_EQ(DSMCCDC_GetDDBBit(&m, b), 0) << "block " << b;
        uint32_t setBits = 0;
        for (uint32_t byte = 0; byte < m.blockMapSize; ++byte)
            setBits += static_cast<uint32_t>(__builtin_popcount(m.blockMap[byte]));
        EXPECT_EQ(setBits, blocks);
        if (m.blockMap == m.inlineBlockMap) {
            EXPECT_TRUE(std::all_of(m.inlineBlockMap + m.blockMapSize, m.inlineBlockMap + 8,
                                    [](uint8_t b) { return b == 0; }));
        }
    }
}

TEST(ModuleTable, InlineBlockMapMovesWithItsEntry) {
    Carousel c;
    c.drop(dw::diiSection(MakeDii(0x80000000, 1, {Entry(1, Bytes(64)), Entry(2, Bytes(64))})));
    DSMCCDC_RemoveModuleByIndex(c.h, 0);
    ASSERT_EQ(c.h->moduleCount, 1u);
    DSMCCDC_MODULE& moved = c.h->moduleTable[0];
    EXPECT_EQ(moved.moduleId, 2);
    EXPECT_EQ(moved.blockMap, moved.inlineBlockMap);
    DSMCCDC_SetDDBBit(&moved, 1);
    EXPECT_EQ(DSMCCDC_GetDDBBit(&moved, 1), 1);
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{1}));
}

TEST(ModuleTable, FindModuleIndexIgnoresTheDii) {
    Carousel c;
    c.drop(Dsi(0x80000000, GroupList({{0x80000002, 0}, {0x80000004, 0}})));
    c.drop(dw::diiSection(MakeDii(0x80000004, 1, {Entry(9, Bytes(4)), Entry(7, Bytes(4))})));
    c.drop(dw::diiSection(MakeDii(0x80000002, 1, {Entry(7, Bytes(4))})));
    EXPECT_EQ(DSMCCDC_FindModuleIndex(c.h, 0, 7), 1u);
    EXPECT_EQ(DSMCCDC_FindModuleIndex(c.h, 0, 8), DSMCCDC_NO_MODULE);
}

TEST(ModuleTable, UnreadableEntriesAndRejectionsLeaveModulesOut) {
    Carousel c;
    c.h->moduleInfoParser = [](void*, const uint8_t*, uint8_t length, DSMCCDC_MODULE* m) {
        m->active = 1;
        return length == 0;  // rejects modules with moduleInfo
    };
    Bytes body = dw::diiBody(MakeDii(0x80000000, 1,
                                     {Entry(1, Bytes(4)), Entry(2, Bytes(4), 0, {1, 0}),
                                      Entry(3, Bytes(4)), Entry(4, Bytes(4))}));
    // Cut the body inside module 4's entry (numberOfModules still says 4).
    body.resize(body.size() - 2 - 3);
    ASSERT_EQ(DSMCCDC_RequestDII(c.h, 0, 0x80000000, 0), 1);
    DSMCCDC_AddModules(c.h, 0, body.data(), static_cast<uint16_t>(body.size()));
    ASSERT_EQ(c.h->moduleCount, 2u);
    EXPECT_EQ(c.h->moduleTable[0].moduleId, 1);
    EXPECT_EQ(c.h->moduleTable[1].moduleId, 3);
    EXPECT_EQ(c.h->diiTable[0].blockSize, kBlockSize);
}

TEST(ModuleTable, SizesNoBlockNumberOrInflationCanReachAreNotTaken) {
    // 16-bit block numbers carry at most 65536 blocks; deflate expands at
    // most 1032 times. Sizes beyond either come from a broken DII and must
    // not size a buffer.
    Carousel c;
    const uint32_t largest = kBlockSize * 65536u;
    dw::Dii dii = MakeDii(0x80000000, 1,
                          {{1, largest, 0, {}},
                           {2, largest + 1, 0, {}},
                           {3, 0xFFFFFF00u, 0, {}},
                           {4, 10, 0, dw::compressedModuleDescriptor(10 * 1032)},
                           {5, 10, 0, dw::compressedModuleDescriptor(0xFFFFFFF0u)}});
    c.drop(dw::diiSection(dii));
    std::vector<uint16_t> taken;
    for (uint32_t i = 0; i < c.h->moduleCount; ++i) taken.push_back(c.h->moduleTable[i].moduleId);
    EXPECT_EQ(taken, (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(c.h->moduleTable[1].originalSize, 10u * 1032);
}

// A DDB section carries at most 4066 bytes of block data, so a DII that
// announces larger blocks is malformed: it is dropped whole (no modules, no
// callback, counted), and the entry stays requested for a sound DII.
TEST(DiiReception, BlockSizeBeyondWhatADdbCarriesIsMalformed) {
    struct Case {
        uint16_t blockSize;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {1, true}, {4066, true}, {4067, false}, {0x8000, false}, {0xFFFF, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.blockSize);
        Carousel c;
        dw::Dii dii = MakeDii(0x80000000, 5, {Entry(1, Bytes(40, 1)), Entry(2, Bytes(8, 2))});
        dii.blockSize = k.blockSize;
        c.drop(dw::diiSection(dii));
        EXPECT_EQ(c.h->moduleCount, k.accepted ? 2u : 0u);
        EXPECT_EQ(c.rec.diis.size(), k.accepted ? 1u : 0u);
        EXPECT_EQ(c.h->malformedDiiCount, k.accepted ? 0u : 1u);
        EXPECT_EQ(c.h->diiTable[0].section == nullptr, !k.accepted);
        if (k.accepted) continue;
        dii.blockSize = kBlockSize;
        c.drop(dw::diiSection(dii));
        EXPECT_EQ(c.h->moduleCount, 2u);
        EXPECT_EQ(c.rec.diis.size(), 1u);
    }
}

// A new DII version that changes blockSize moves every block of its modules
// (block n lies at n * blockSize): no module keeps a half-assembled buffer
// or a block map sized for the old blocks; each is acquired afresh.
TEST(DiiUpdate, OtherBlockSizeAcquiresTheModulesAfresh) {
    Carousel c;
    const Bytes data = dctest::pattern(300, 7);
    dw::Dii v1 = MakeDii(0x80000000, 5, {Entry(1, data)});
    c.drop(dw::diiSection(v1));
    std::vector<Bytes> small = dw::moduleDdbSections(5, 1, 0, data, kBlockSize);
    c.drop(small[0]);
    c.drop(small[1]);
    ASSERT_EQ(c.module(1)->bytesReceived, 2u * kBlockSize);

    dw::Dii v2 = v1;
    v2.transactionId = 0x80010000;  // next version
    v2.blockSize = 4 * kBlockSize;
    c.drop(dw::diiSection(v2));
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{1}));
    EXPECT_EQ(c.module(1)->bytesReceived, 0u);
    EXPECT_EQ(c.h->diiTable[0].blockSize, 4 * kBlockSize);
    c.drop(small[2]);  // a block of the old size has no place any more
    EXPECT_EQ(c.module(1)->bytesReceived, 0u);
    c.drop(dw::moduleDdbSections(5, 1, 0, data, 4 * kBlockSize));
    EXPECT_EQ(c.data(1), data);
}

// A DII that changes only its version every repetition keeps every module
// with its progress and data, and never removes or adds one.
TEST(DiiUpdate, VersionChurnKeepsEveryModule) {
    Carousel c;
    std::vector<dw::DiiModule> entries;
    for (uint16_t id = 1; id <= 200; ++id) entries.push_back(Entry(id, Bytes(40, 1)));
    dw::Dii dii = MakeDii(0x80000000, 5, entries);
    c.drop(dw::diiSection(dii));
    for (uint16_t id = 1; id <= 200; id += 2) c.drop(Blocks(5, id, Bytes(40, 1)));
    for (uint32_t v = 1; v <= 50; ++v) {
        dii.transactionId = 0x80000000 | (v << 16);
        dii.downloadId = 5 + (v % 2);  // some broadcasters change it too
        c.drop(dw::diiSection(dii));
    }
    EXPECT_EQ(c.rec.diis.size(), 51u);
    EXPECT_TRUE(c.rec.removed.empty());
    ASSERT_EQ(c.h->moduleCount, 200u);
    for (uint16_t id = 1; id <= 200; ++id) {
        const DSMCCDC_MODULE* m = c.module(id);
        EXPECT_EQ(m->complete, id % 2) << id;
        EXPECT_EQ(m->downloadId, 5u) << id;  // v = 50: downloadId 5
    }
    c.drop(Blocks(5, 2, Bytes(40, 1)));
    EXPECT_TRUE(c.module(2)->complete);
}

// --- default group-list parser ------------------------------------------------

TEST(GroupList, FirstDsiRequestsEveryGroup) {
    Carousel c;
    c.drop(Dsi(0x80000000, GroupList({{0x80000002, 10}, {0x80000004, 20}})));
    EXPECT_EQ(DiiIds(c.h), (std::vector<uint32_t>{0x80000002, 0x80000004}));
    EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_WAITFORDII));
    EXPECT_EQ(c.rec.states, (std::vector<uint32_t>{DSMCCDCDL_WAITFORDSI, DSMCCDCDL_WAITFORDII}));
}

TEST(GroupList, VanishedResizedAndNewGroups) {
    Carousel c;
    c.drop(Dsi(0x80000000,
               GroupList({{0x80000002, 4}, {0x80000004, 4}, {0x80000006, 4}, {0x80000008, 4}})));
    for (uint32_t g = 0; g < 4; ++g) {
        uint16_t base = static_cast<uint16_t>(10 * (g + 1));
        c.drop(dw::diiSection(
            MakeDii(0x80000002 + 2 * g, 1, {Entry(base, Bytes(4)), Entry(base + 1, Bytes(4))})));
    }
    ASSERT_EQ(c.h->moduleCount, 8u);

    // Group 1 vanishes, group 2 keeps its id with another size, group 3
    // changes version (its DII entry stays), group 5 is new.
    c.drop(Dsi(0x80010000, GroupList({{0x80000004, 8},
                                      {dw::withTransactionVersion(0x80000006, 1), 4},
                                      {0x80000008, 4},
                                      {0x8000000A, 4}})));
    EXPECT_EQ(c.rec.removed, (std::vector<uint16_t>{10, 11, 20, 21}));
    EXPECT_EQ(DiiIds(c.h), (std::vector<uint32_t>{0x80000006, 0x80000008, 0x80000004, 0x8000000A}));
    EXPECT_EQ(c.h->diiTable[2].section, nullptr);  // asked for again
    // Every remaining module still names its own DII.
    ASSERT_EQ(c.h->moduleCount, 4u);
    for (uint32_t i = 0; i < c.h->moduleCount; ++i) {
        const DSMCCDC_MODULE& m = c.h->moduleTable[i];
        uint32_t group = m.moduleId / 10 - 1;
        EXPECT_TRUE(DSMCC_SameIdentification(c.h->diiTable[m.diiIndex].transactionId,
                                             0x80000002 + 2 * group))
            << m.moduleId;
    }
}

TEST(GroupList, RemovingTheFirstOfFourDiisKeepsModulesOnTheirDii) {
    Carousel c;
    c.drop(Dsi(0x80000000,
               GroupList({{0x80000002, 4}, {0x80000004, 4}, {0x80000006, 4}, {0x80000008, 4}})));
    for (uint32_t g = 0; g < 4; ++g)
        c.drop(dw::diiSection(
            MakeDii(0x80000002 + 2 * g, 1, {Entry(static_cast<uint16_t>(g + 1), Bytes(4))})));
    EXPECT_EQ(DSMCCDC_RemoveDII(c.h, 0, 0x80000002), 1);
    EXPECT_EQ(DSMCCDC_RemoveDII(c.h, 0, 0x80000002), 0);
    ASSERT_EQ(c.h->moduleCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.h->moduleTable[i].diiIndex, i);
        EXPECT_EQ(c.h->diiTable[i].transactionId, 0x80000004 + 2 * i);
    }
}

TEST(GroupList, TruncatedGroupIsNotTaken) {
    Carousel c;
    Bytes list = GroupList({{0x80000002, 4}, {0x80000004, 4}});
    list.resize(list.size() - 2 - 3);  // privateDataLength and 3 bytes of the second group
    c.drop(Dsi(0x80000000, list));
    EXPECT_EQ(DiiIds(c.h), (std::vector<uint32_t>{0x80000002}));
}
