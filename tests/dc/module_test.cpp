// Module acquisition: blocks in any order through the block map, CRC32 descriptor check,
// inflation of compressed modules, time-outs and the block map.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

constexpr uint16_t kBlockSize = 100;
constexpr uint32_t kDownloadId = 0x00000C0D;

// A one-layer carousel whose DII announces these modules.
void AnnounceModules(Carousel& c, std::vector<dw::DiiModule> modules) {
    dw::Dii dii;
    dii.transactionId = 0x80000000;
    dii.downloadId = kDownloadId;
    dii.blockSize = kBlockSize;
    dii.modules = std::move(modules);
    c.drop(dw::diiSection(dii));
}

// A one-layer carousel with one module announced with the given moduleInfo
// and moduleSize.
void Announce(Carousel& c, uint16_t moduleId, uint32_t moduleSize, const Bytes& moduleInfo = {},
              uint8_t version = 0) {
    AnnounceModules(c, {{moduleId, moduleSize, version, moduleInfo}});
}

Bytes Block(uint16_t moduleId, uint16_t blockNumber, const Bytes& data, uint8_t version = 0,
            uint32_t downloadId = kDownloadId) {
    dw::Ddb ddb;
    ddb.downloadId = downloadId;
    ddb.moduleId = moduleId;
    ddb.moduleVersion = version;
    ddb.blockNumber = blockNumber;
    ddb.blockData = data;
    return dw::ddbSection(ddb);
}

// Block n of a module's data, kBlockSize bytes per block.
Bytes Slice(const Bytes& data, uint16_t n) {
    size_t begin = std::min(data.size(), size_t{n} * kBlockSize);
    size_t end = std::min(data.size(), begin + kBlockSize);
    return Bytes(data.begin() + begin, data.begin() + end);
}

Bytes Text(size_t size) {
    std::string s;
    while (s.size() < size) s += "the quick brown fox jumps over the lazy dog; ";
    s.resize(size);
    return dw::toBytes(s);
}

}  // namespace

// Blocks are placed where their number puts them, in whatever order they
// come: a receiver that joins mid-cycle, or a broadcaster that rotates its
// blocks, completes the module in one pass.
TEST(BlockOrder, BlocksArePlacedInAnyOrder) {
    const Bytes data = dctest::pattern(250, 3);  // blocks of 100, 100 and 50 bytes
    struct Case {
        std::vector<uint16_t> order;
        bool complete;
        uint32_t sequenceErrors;
        uint32_t duplicates;
        uint16_t nextBlockNumber;  // first block not placed (while incomplete)
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, true, 0, 0, 0},
        {{1, 2, 0}, true, 2, 0, 0},      // joined mid-cycle: one pass is enough
        {{2, 1, 0}, true, 3, 0, 0},      // sent backwards
        {{0, 0, 1, 2}, true, 1, 1, 0},   // a repeated block is counted, not placed again
        {{0, 2, 2, 1}, true, 3, 1, 0},   //
        {{1, 1, 2}, false, 2, 1, 0},     // block 0 lost
        {{0, 2}, false, 1, 0, 1},        // block 1 lost
        {{0, 1, 1, 1}, false, 2, 2, 2},  //
    };
    for (const Case& k : cases) {
        Carousel c;
        Announce(c, 1, 250);
        for (uint16_t n : k.order) c.drop(Block(1, n, Slice(data, n)));
        std::string name;
        for (uint16_t n : k.order) name += std::to_string(n) + " ";
        const DSMCCDC_MODULE* m = c.module(1);
        EXPECT_EQ(m->complete, k.complete ? 1 : 0) << name;
        EXPECT_EQ(c.h->blockSequenceErrorCount, k.sequenceErrors) << name;
        EXPECT_EQ(c.h->duplicateBlockCount, k.duplicates) << name;
        EXPECT_EQ(c.completionsOf(1), k.complete ? 1u : 0u) << name;
        if (k.complete) {
            EXPECT_EQ(c.data(1), data) << name;
            EXPECT_EQ(m->dataSize, 250u);
            EXPECT_EQ(m->assemblyBuffer, nullptr);
            EXPECT_EQ(c.h->state, static_cast<uint32_t>(DSMCCDCDL_COMPLETE));
        } else {
            EXPECT_EQ(m->nextBlockNumber, k.nextBlockNumber) << name;
            std::set<uint16_t> distinct(k.order.begin(), k.order.end());
            uint32_t placed = 0;
            for (uint16_t n : distinct) placed += static_cast<uint32_t>(Slice(data, n).size());
            EXPECT_EQ(m->bytesReceived, placed) << name;
        }
    }
}

// Many blocks, each cycle sent in a different order with a share of them
// lost: the module completes with exactly its bytes once every block has
// been seen once, however the cycles interleave.
TEST(BlockOrder, ShuffledCyclesWithLossAssembleTheModule) {
    struct Case {
        uint32_t seed;
        uint32_t size;
        unsigned lossPercent;
    };
    const std::vector<Case> cases = {
        {1, 5000, 0}, {2, 5000, 30}, {3, 4999, 50}, {4, 101, 20}, {5, 100, 0}};
    for (const Case& k : cases) {
        Carousel c;
        const Bytes data = dctest::pattern(k.size, k.seed);
        Announce(c, 1, k.size, dw::crc32Descriptor(dw::crc32(data)));
        const uint16_t blocks = static_cast<uint16_t>((k.size + kBlockSize - 1) / kBlockSize);
        std::mt19937 random(k.seed);
        std::vector<uint16_t> order(blocks);
        std::iota(order.begin(), order.end(), 0);
        std::set<uint16_t> seen;
        int cycles = 0;
        while (seen.size() < blocks && cycles < 100) {
            ++cycles;
            std::shuffle(order.begin(), order.end(), random);
            for (uint16_t n : order) {
                if (random() % 100 < k.lossPercent) continue;
                seen.insert(n);
                c.drop(Block(1, n, Slice(data, n)));
                EXPECT_EQ(c.module(1)->complete != 0, seen.size() == blocks) << k.seed;
            }
        }
        ASSERT_EQ(seen.size(), blocks) << k.seed;
        EXPECT_EQ(c.data(1), data) << k.seed;
        EXPECT_EQ(c.completionsOf(1), 1u) << k.seed;
        EXPECT_EQ(c.h->moduleCrcErrorCount, 0u) << k.seed;
    }
}

// A block that the module must not take, named for the failure message.
struct BadBlock {
    const char* name;
    Bytes bad;
};

// Blocks whose size or number gives them no place in the module are dropped
// before any memory is spent on them; the right blocks still complete it.
TEST(BlockChecks, BlocksWithNoPlaceAreDropped) {
    const Bytes data = dctest::pattern(250, 8);
    const std::vector<BadBlock> cases = {
        {"short block before the last", Block(1, 0, Bytes(99, 0xEE))},
        {"last block too long", Block(1, 2, Bytes(51, 0xEE))},
        {"last block too short", Block(1, 2, Bytes(49, 0xEE))},
        {"block past the module", Block(1, 3, Bytes(50, 0xEE))},
        {"highest block number", Block(1, 0xFFFF, Bytes(100, 0xEE))},
    };
    for (const BadBlock& k : cases) {
        Carousel c;
        Announce(c, 1, 250);
        c.drop(k.bad);
        EXPECT_EQ(c.module(1)->assemblyBuffer, nullptr) << k.name;
        EXPECT_EQ(c.module(1)->bytesReceived, 0u) << k.name;
        for (uint16_t n = 0; n < 3; ++n) c.drop(Block(1, n, Slice(data, n)));
        EXPECT_EQ(c.data(1), data) << k.name;
        EXPECT_EQ(c.h->duplicateBlockCount, 0u) << k.name;
    }
}

TEST(BlockOrder, FurtherDdbsOfACompleteModuleAreIgnored) {
    Carousel c;
    const Bytes data = dctest::pattern(50, 1);
    Announce(c, 1, 50);
    c.drop(Block(1, 0, data));
    c.drop(Block(1, 0, Bytes(50, 0)));
    EXPECT_EQ(c.completionsOf(1), 1u);
    EXPECT_EQ(c.data(1), data);
}

TEST(BlockChecks, MismatchedDdbsAreDropped) {
    const Bytes data = dctest::pattern(150, 9);
    const std::vector<BadBlock> cases = {
        {"other downloadId", Block(1, 0, Slice(data, 0), 0, kDownloadId + 1)},
        {"other moduleId", Block(2, 0, Slice(data, 0))},
        {"other moduleVersion", Block(1, 0, Slice(data, 0), 1)},
        {"block longer than blockSize", Block(1, 0, dctest::pattern(kBlockSize + 1, 9))},
    };
    for (const BadBlock& k : cases) {
        Carousel c;
        Announce(c, 1, 150);
        c.drop(k.bad);
        EXPECT_EQ(c.module(1)->bytesReceived, 0u) << k.name;
        EXPECT_EQ(c.module(1)->nextBlockNumber, 0) << k.name;
        // The right blocks still complete the module.
        c.drop(Block(1, 0, Slice(data, 0)));
        c.drop(Block(1, 1, Slice(data, 1)));
        EXPECT_EQ(c.data(1), data) << k.name;
    }
}

// DSMCCDCDL_COMPLETE is set by the completion that leaves no module of the
// table incomplete, after restarts and removals as well.
TEST(BlockOrder, CompleteStateFollowsRestartsAndRemovals) {
    Carousel c;
    AnnounceModules(c, {{1, 10, 0, {}}, {2, 10, 0, {}}, {3, 10, 0, {}}});
    const uint32_t complete = DSMCCDCDL_COMPLETE;
    auto completeStates = [&] {
        return std::count(c.rec.states.begin(), c.rec.states.end(), complete);
    };
    c.drop(Block(1, 0, Bytes(10, 1)));
    c.drop(Block(2, 0, Bytes(10, 2)));
    EXPECT_EQ(completeStates(), 0);
    c.drop(Block(3, 0, Bytes(10, 3)));
    EXPECT_EQ(completeStates(), 1);
    DSMCCDC_StartModuleDownload(c.h, 1);
    DSMCCDC_RestartModule(c.h, 1);      // module 2 fetched again
    c.drop(Block(1, 0, Bytes(10, 1)));  // complete already: ignored
    EXPECT_EQ(completeStates(), 1);
    c.drop(Block(2, 0, Bytes(10, 2)));
    EXPECT_EQ(completeStates(), 2);
    DSMCCDC_StartModuleDownload(c.h, 2);
    DSMCCDC_RestartModule(c.h, 2);
    DSMCCDC_StartModuleDownload(c.h, 0);
    DSMCCDC_RestartModule(c.h, 0);
    DSMCCDC_RemoveModuleByIndex(c.h, 2);  // module 3 goes while incomplete
    c.drop(Block(1, 0, Bytes(10, 1)));
    EXPECT_EQ(completeStates(), 3);
}

TEST(BlockChecks, DdbBodyShorterThanItsHeaderIsDropped) {
    Carousel c;
    Announce(c, 1, 0);
    Bytes body = {0x00, 0x01, 0x00, 0xFF,
                  0x00};  // moduleId 1, version 0, reserved, half a blockNumber
    Bytes s = dw::longSection(0x3C, 1, 0, 0, 0, dw::dsmccMessage(0x1003, kDownloadId, body));
    c.drop(s);
    EXPECT_EQ(c.h->ddbSectionCount, 1u);
    EXPECT_FALSE(c.module(1)->complete);
}

TEST(BlockChecks, BlockThatWouldOverflowTheModuleWaitsForItsNumberAgain) {
    Carousel c;
    const Bytes data = dctest::pattern(250, 4);
    Announce(c, 1, 250);
    c.drop(Block(1, 0, Slice(data, 0)));
    c.drop(Block(1, 1, Slice(data, 1)));
    c.drop(Block(1, 2, Bytes(kBlockSize, 0xEE)));  // 100 bytes where 50 remain
    EXPECT_FALSE(c.module(1)->complete);
    EXPECT_EQ(c.module(1)->bytesReceived, 200u);
    EXPECT_EQ(c.module(1)->nextBlockNumber, 2);
    c.drop(Block(1, 2, Slice(data, 2)));
    EXPECT_EQ(c.data(1), data);
}

TEST(BlockChecks, InactiveModuleCollectsNothingUntilStarted) {
    Carousel c;
    c.h->moduleInfoParser = [](void*, const uint8_t*, uint8_t, DSMCCDC_MODULE* m) {
        m->moduleTimeout = 2000000;  // 2 s
        return true;
    };
    const Bytes data = dctest::pattern(80, 2);
    Announce(c, 1, 80);
    c.drop(Block(1, 0, data));
    EXPECT_FALSE(c.module(1)->complete);
    EXPECT_EQ(c.module(1)->assemblyBuffer, nullptr);
    DSMCCDC_StartModuleDownload(c.h, 0);
    EXPECT_EQ(c.module(1)->deadline, dctest::g_tick + 2000);
    c.drop(Block(1, 0, data));
    EXPECT_EQ(c.data(1), data);
}

TEST(BlockChecks, EmptyModuleCompletesWithItsFirstBlockZero) {
    Carousel c;
    Announce(c, 1, 0);
    c.drop(Block(1, 1, {}));
    EXPECT_FALSE(c.module(1)->complete);
    c.drop(Block(1, 0, Bytes(7, 0x55)));  // whatever block 0 holds
    ASSERT_TRUE(c.module(1)->complete);
    EXPECT_EQ(c.module(1)->dataSize, 0u);
    EXPECT_EQ(c.completionsOf(1), 1u);
}

TEST(Crc, MismatchRestartsTheModuleSilentlyAndTheNextCycleCompletesIt) {
    Carousel c;
    const Bytes data = dctest::pattern(250, 6);
    Announce(c, 1, 250, dw::crc32Descriptor(dw::crc32(data)));
    Bytes corrupt = Slice(data, 1);
    corrupt[10] ^= 0x01;
    c.drop(Block(1, 0, Slice(data, 0)));
    c.drop(Block(1, 1, corrupt));
    c.drop(Block(1, 2, Slice(data, 2)));
    const DSMCCDC_MODULE* m = c.module(1);
    EXPECT_FALSE(m->complete);
    EXPECT_EQ(c.h->moduleCrcErrorCount, 1u);
    EXPECT_TRUE(c.rec.completed.empty());
    EXPECT_EQ(m->bytesReceived, 0u);
    EXPECT_EQ(m->nextBlockNumber, 0);
    EXPECT_NE(m->assemblyBuffer, nullptr);  // kept for the next pass
    EXPECT_EQ(m->assemblyBuffer[0], 0);
    // The next cycle starts at block 0 again.
    for (uint16_t n = 0; n < 3; ++n) c.drop(Block(1, n, Slice(data, n)));
    EXPECT_EQ(c.data(1), data);
    EXPECT_EQ(m->computedCrc, dw::crc32(data));
    EXPECT_EQ(c.h->moduleCrcErrorCount, 1u);
}

TEST(Compression, CompressedModuleIsPublishedInflated) {
    Carousel c;
    const Bytes original = Text(5000);
    const Bytes z = dw::zlibCompress(original);
    ASSERT_LT(z.size(), original.size());
    Announce(c, 1, static_cast<uint32_t>(z.size()),
             dw::compressedModuleDescriptor(static_cast<uint32_t>(original.size())));
    ASSERT_TRUE(c.module(1)->compressed);
    for (uint16_t n = 0; n * kBlockSize < z.size(); ++n) c.drop(Block(1, n, Slice(z, n)));
    ASSERT_EQ(c.rec.completed.size(), 1u);
    EXPECT_EQ(c.rec.completed[0].data, original);
    EXPECT_EQ(c.module(1)->dataSize, original.size());
}

TEST(Compression, OriginalSizeZeroPublishesNoData) {
    Carousel c;
    const Bytes z = dw::zlibCompress({});
    Announce(c, 1, static_cast<uint32_t>(z.size()), dw::compressedModuleDescriptor(0));
    c.drop(Block(1, 0, z));
    ASSERT_TRUE(c.module(1)->complete);
    EXPECT_EQ(c.module(1)->data, nullptr);
    EXPECT_EQ(c.module(1)->dataSize, 0u);
}

TEST(Compression, MethodWithoutBit0x08IsNotInflated) {
    Carousel c;
    const Bytes raw = Text(120);
    Announce(c, 1, 120, dw::compressedModuleDescriptor(999, 0x00));
    c.drop(Block(1, 0, Slice(raw, 0)));
    c.drop(Block(1, 1, Slice(raw, 1)));
    EXPECT_EQ(c.data(1), raw);
}

// A module whose zlib stream is broken, or does not give exactly
// original_size bytes, is never published.
TEST(Compression, BrokenModulesNeverPublish) {
    const Bytes original = Text(3000);
    const Bytes z = dw::zlibCompress(original);
    struct Case {
        const char* name;
        Bytes transmitted;
        uint32_t original_size;
    };
    Bytes flipped = z;
    flipped[z.size() / 2] ^= 0xFF;
    const std::vector<Case> cases = {
        {"truncated stream", Bytes(z.begin(), z.end() - 10), 3000},
        {"corrupt stream", flipped, 3000},
        {"not zlib at all", Text(300), 3000},
        {"fewer bytes than original_size", z, 3001},
        {"more bytes than original_size", z, 2999},
    };
    for (const Case& k : cases) {
        Carousel c;
        Announce(c, 1, static_cast<uint32_t>(k.transmitted.size()),
                 dw::compressedModuleDescriptor(k.original_size));
        for (int cycle = 0; cycle < 2; ++cycle)
            for (uint16_t n = 0; n * kBlockSize < k.transmitted.size(); ++n)
                c.drop(Block(1, n, Slice(k.transmitted, n)));
        const DSMCCDC_MODULE* m = c.module(1);
        EXPECT_FALSE(m->complete) << k.name;
        EXPECT_EQ(m->data, nullptr) << k.name;
        EXPECT_TRUE(c.rec.completed.empty()) << k.name;
        // Counted as what they are, not as CRC mismatches.
        EXPECT_EQ(c.h->inflationErrorCount, 2u) << k.name;
        EXPECT_EQ(c.h->moduleCrcErrorCount, 0u) << k.name;
        EXPECT_EQ(m->bytesReceived, 0u) << k.name;
    }
}

TEST(Compression, UncompressReportsTheStreamEnd) {
    Carousel c;
    const Bytes original = Text(1000);
    const Bytes z = dw::zlibCompress(original);
    Bytes out(1000);
    uint32_t room = 1000;
    ASSERT_EQ(DSMCCDC_Inflate(c.h, out.data(), &room, z.data(), static_cast<uint32_t>(z.size())),
              DSMCCDC_InflateResult::Ended);
    EXPECT_EQ(room, 1000u);
    EXPECT_EQ(out, original);
    room = 999;  // too little room: stops before the end
    EXPECT_EQ(DSMCCDC_Inflate(c.h, out.data(), &room, z.data(), static_cast<uint32_t>(z.size())),
              DSMCCDC_InflateResult::Stopped);
    EXPECT_EQ(room, 999u);
}

// The tests that set the clock start from its default tick and leave it
// there whatever the outcome, so no later test sees a moved clock.
class Clock : public ::testing::Test {
  protected:
    static constexpr uint32_t kDefaultTick = 1000;
    void SetUp() override { dctest::g_tick = kDefaultTick; }
    void TearDown() override { dctest::g_tick = kDefaultTick; }
};

TEST_F(Clock, WithoutAClockTheDeadlineIsTheMarkerAndCompletionTickZero) {
    Carousel c(/*withClock=*/false);
    EXPECT_EQ(DSMCCDC_GetTimeout(c.h, 5000000), DSMCCDC_NO_CLOCK_DEADLINE);
    Announce(c, 1, 3);
    c.drop(Block(1, 0, {1, 2, 3}));
    ASSERT_TRUE(c.module(1)->complete);
    EXPECT_EQ(c.module(1)->completionTick, 0u);
    DSMCCDC_CheckTimeouts(c.h);  // nothing to do without a clock
}

TEST_F(Clock, CompletionTickIsTheClock) {
    Carousel c;
    dctest::g_tick = 4242;
    Announce(c, 1, 3);
    c.drop(Block(1, 0, {1, 2, 3}));
    EXPECT_EQ(c.module(1)->completionTick, 4242u);
}

TEST_F(Clock, TimeoutIsReportedOnceForActiveIncompleteModulesOnly) {
    Carousel c;
    c.h->moduleInfoParser = [](void*, const uint8_t*, uint8_t, DSMCCDC_MODULE* m) {
        m->moduleTimeout = 5000000;
        return true;
    };
    AnnounceModules(c, {{1, 10, 0, {}}, {2, 10, 0, {}}, {3, 10, 0, {}}});
    DSMCCDC_StartModuleDownload(c.h, 0);  // deadline 6000
    DSMCCDC_StartModuleDownload(c.h, 1);
    c.drop(Block(2, 0, Bytes(10, 2)));  // module 2 completes; module 3 stays inactive
    c.h->moduleTable[2].deadline = 10;  // a deadline alone does not make it wanted

    dctest::g_tick = 6000;
    DSMCCDC_CheckTimeouts(c.h);
    EXPECT_TRUE(c.rec.timeouts.empty());  // not yet earlier than the clock
    dctest::g_tick = 6001;
    DSMCCDC_CheckTimeouts(c.h);
    DSMCCDC_CheckTimeouts(c.h);
    EXPECT_EQ(c.rec.timeouts, (std::vector<uint16_t>{1}));
    EXPECT_TRUE(c.module(1)->active);
    // The module still collects its blocks after the time-out.
    c.drop(Block(1, 0, Bytes(10, 1)));
    EXPECT_TRUE(c.module(1)->complete);
}

// The 32-bit millisecond tick wraps every 49.7 days: a deadline set before
// the wrap that lies after it is neither passed at once nor never.
TEST_F(Clock, DeadlinesHoldAcrossTheWrapOfTheTick) {
    struct Case {
        uint32_t start;
        uint32_t timeoutMs;
    };
    const std::vector<Case> cases = {
        {0xFFFFF000u, 10000},  // deadline after the wrap
        {0xFFFFFFFFu, 1},      // deadline 0 itself: kept as tick 1
        {0x7FFFFF00u, 10000},  // past the sign change of the difference
        {1000, 10000},         // no wrap
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.start);
        Carousel c;
        static uint32_t timeoutUs;
        timeoutUs = k.timeoutMs * 1000;
        c.h->moduleInfoParser = [](void*, const uint8_t*, uint8_t, DSMCCDC_MODULE* m) {
            m->moduleTimeout = timeoutUs;
            return true;
        };
        Announce(c, 1, 10);
        dctest::g_tick = k.start;
        DSMCCDC_StartModuleDownload(c.h, 0);
        const uint32_t deadline = c.module(1)->deadline;
        EXPECT_NE(deadline, 0u);
        EXPECT_LE(deadline - k.start, k.timeoutMs + 1);
        for (uint32_t later : {0u, 1u, k.timeoutMs / 2, k.timeoutMs}) {
            dctest::g_tick = k.start + later;
            DSMCCDC_CheckTimeouts(c.h);
        }
        EXPECT_TRUE(c.rec.timeouts.empty());
        dctest::g_tick = deadline + 1;
        DSMCCDC_CheckTimeouts(c.h);
        DSMCCDC_CheckTimeouts(c.h);
        EXPECT_EQ(c.rec.timeouts, (std::vector<uint16_t>{1}));
        // Completion ticks are the clock's, wrapped or not.
        c.drop(Block(1, 0, Bytes(10, 1)));
        EXPECT_EQ(c.module(1)->completionTick, deadline + 1);
    }
}

TEST(BlockMap, BitsStayInsideTheMap) {
    DSMCCDC_MODULE m{};
    m.blockMap = m.inlineBlockMap;
    m.blockMapSize = 2;
    DSMCCDC_SetDDBBit(&m, 10);
    EXPECT_EQ(m.inlineBlockMap[1], 0x04);
    EXPECT_EQ(DSMCCDC_GetDDBBit(&m, 10), 1);
    EXPECT_EQ(DSMCCDC_GetDDBBit(&m, 11), 0);
    DSMCCDC_SetDDBBit(&m, 16);  // byte 2 lies beyond blockMapSize
    DSMCCDC_SetDDBBit(&m, 0xFFFFFFFFu);
    EXPECT_EQ(m.inlineBlockMap[2], 0);
    EXPECT_EQ(m.inlineBlockMap[7], 0);
    EXPECT_EQ(DSMCCDC_GetDDBBit(&m, 16), 0);
    m.inlineBlockMap[2] = 0xFF;
    EXPECT_EQ(DSMCCDC_GetDDBBit(&m, 16), 0);
    DSMCCDC_SetDDBBit(nullptr, 0);
    EXPECT_EQ(DSMCCDC_GetDDBBit(nullptr, 0), 0);
}

TEST(BlockMap, SetByPlacementAndClearedWhenTheModuleCompletes) {
    Carousel c;
    Announce(c, 1, 250);
    c.drop(Block(1, 2, Bytes(50, 1)));
    EXPECT_EQ(DSMCCDC_GetDDBBit(c.module(1), 2), 1);
    EXPECT_EQ(DSMCCDC_GetDDBBit(c.module(1), 0), 0);
    c.drop(Block(1, 0, Bytes(100, 1)));
    EXPECT_EQ(DSMCCDC_GetDDBBit(c.module(1), 0), 1);
    c.drop(Block(1, 1, Bytes(100, 1)));
    ASSERT_TRUE(c.module(1)->complete);
    EXPECT_EQ(DSMCCDC_GetDDBBit(c.module(1), 0), 0);
}
