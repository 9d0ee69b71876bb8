// Memory budgets of carousel handles: what a handle counts is what it has
// allocated for its modules; an acquisition that does not fit its handle's
// limit or the shared budget allocates nothing, is counted and is reported
// through the module time-out hook; shared budgets hold across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

constexpr uint32_t kDownloadId = 0x00000C0D;

struct Module {
    uint16_t moduleId;
    Bytes data;  // as the module's content (inflated)
    bool compress;
    uint32_t announcedOriginalSize = 0;  // 0: the true size
};

Bytes Text(size_t size) {
    std::string s;
    while (s.size() < size) s += "budget carousel module text ";
    s.resize(size);
    return dw::toBytes(s);
}

// The bytes transmitted for a module.
Bytes Transmitted(const Module& m) { return m.compress ? dw::zlibCompress(m.data) : m.data; }

Bytes AnnounceSection(const std::vector<Module>& modules, uint16_t blockSize,
                      uint32_t transactionId = 0x80000000) {
    dw::Dii dii;
    dii.transactionId = transactionId;
    dii.downloadId = kDownloadId;
    dii.blockSize = blockSize;
    for (const Module& m : modules) {
        Bytes info;
        if (m.compress) {
            info = dw::compressedModuleDescriptor(m.announcedOriginalSize
                                                      ? m.announcedOriginalSize
                                                      : static_cast<uint32_t>(m.data.size()));
        }
        dii.modules.push_back({m.moduleId, static_cast<uint32_t>(Transmitted(m).size()), 0, info});
    }
    return dw::diiSection(dii);
}

std::vector<Bytes> Blocks(const Module& m, uint16_t blockSize) {
    return dw::moduleDdbSections(kDownloadId, m.moduleId, 0, Transmitted(m), blockSize);
}

}  // namespace

// Counted bytes equal allocated bytes at every step of an acquisition: the
// block map, the assembly buffer, the inflation output (counted from the
// first block, so the module can always be inflated once assembled), the
// published data, a restart that keeps the old data beside the new
// assembly, and removal, which gives everything back.
TEST(Budget, CountsWhatTheHandleAllocatesForItsModules) {
    struct Case {
        const char* name;
        Module module;
        uint16_t blockSize;
    };
    const std::vector<Case> cases = {
        {"plain, inline block map", {1, dctest::pattern(700, 1), false}, 100},
        {"plain, allocated block map", {1, dctest::pattern(20000, 2), false}, 10},
        {"compressed", {1, Text(30000), true}, 64},
        {"empty", {1, {}, false}, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Carousel c;
        c.drop(AnnounceSection({k.module}, k.blockSize));
        ASSERT_EQ(c.h->moduleCount, 1u);
        const long long base = dctest::g_alloc.liveBytes;
        EXPECT_EQ(c.h->budgetHeld, 0u);
        const std::vector<Bytes> blocks = Blocks(k.module, k.blockSize);
        const uint64_t output = k.module.compress ? k.module.data.size() : 0;

        c.drop(blocks[0]);
        if (blocks.size() > 1) {
            EXPECT_EQ(c.h->budgetHeld,
                      static_cast<uint64_t>(dctest::g_alloc.liveBytes - base) + output);
        }
        for (size_t i = 1; i < blocks.size(); ++i) c.drop(blocks[i]);
        ASSERT_TRUE(c.module(1)->complete);
        EXPECT_EQ(c.data(1), k.module.data);
        const uint64_t published = c.h->budgetHeld;
        EXPECT_EQ(published, static_cast<uint64_t>(dctest::g_alloc.liveBytes - base));

        // Fetched again: old data and new acquisition side by side.
        DSMCCDC_StartModuleDownload(c.h, 0);
        DSMCCDC_RestartModule(c.h, 0);
        c.drop(blocks[0]);
        if (blocks.size() > 1) {
            EXPECT_EQ(c.h->budgetHeld,
                      static_cast<uint64_t>(dctest::g_alloc.liveBytes - base) + output);
        }
        for (size_t i = 1; i < blocks.size(); ++i) c.drop(blocks[i]);
        ASSERT_EQ(c.completionsOf(1), 2u);
        EXPECT_EQ(c.h->budgetHeld, published);
        EXPECT_EQ(c.h->budgetHeld, static_cast<uint64_t>(dctest::g_alloc.liveBytes - base));

        DSMCCDC_RemoveModules(c.h, 0);
        EXPECT_EQ(c.h->budgetHeld, 0u);
        EXPECT_EQ(dctest::g_alloc.liveBytes, base);
    }
}

// A module whose acquisition would take the handle past its limit is never
// allocated: its DDBs are dropped, the refusal is counted once and told to
// the owner through the time-out hook, the other modules are acquired.
TEST(Budget, ModuleOverTheLimitIsRefusedWithoutAllocating) {
    struct Case {
        const char* name;
        Module module;
        uint64_t limit;
        bool acquired;
    };
    const Bytes text = Text(600);
    const uint64_t compressedSize = dw::zlibCompress(text).size();
    const std::vector<Case> cases = {
        {"exactly the limit", {1, dctest::pattern(1000, 1), false}, 1000, true},
        {"one byte over", {1, dctest::pattern(1001, 1), false}, 1000, false},
        // Compressed bytes and output fit alone, not together.
        {"compressed, output counted", {1, text, true}, 600 + compressedSize - 1, false},
        {"compressed, both fit", {1, text, true}, 600 + compressedSize, true},
        // 20 KB on air that truly inflate to 20 MiB, past the default limit.
        {"inflation bomb", {1, Bytes(20u << 20, 0), true}, DSMCCDC_DEFAULT_CAROUSEL_BUDGET, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Carousel c;
        DSMCCDC_SetMemoryLimit(c.h, k.limit);
        c.drop(AnnounceSection({k.module}, 100));
        const long long base = dctest::g_alloc.liveBytes;
        const std::vector<Bytes> blocks = Blocks(k.module, 100);
        c.drop(blocks);
        c.drop(blocks);  // a second cycle is refused without a new count
        ASSERT_NE(c.module(1), nullptr);
        EXPECT_EQ(c.module(1)->complete != 0, k.acquired);
        if (k.acquired) {
            EXPECT_EQ(c.data(1), k.module.data);
            EXPECT_TRUE(c.rec.timeouts.empty());
            EXPECT_EQ(c.h->refusedModuleCount, 0u);
        } else {
            EXPECT_EQ(c.module(1)->assemblyBuffer, nullptr);
            EXPECT_EQ(dctest::g_alloc.liveBytes, base);
            EXPECT_EQ(c.h->budgetHeld, 0u);
            EXPECT_EQ(c.h->refusedModuleCount, 1u);
            EXPECT_EQ(c.rec.timeouts, (std::vector<uint16_t>{1}));
            EXPECT_TRUE(c.rec.completed.empty());
        }
    }
}

// A refused module is tried again when it is asked for again, so memory
// freed meanwhile (or a raised limit) lets it in.
TEST(Budget, RefusedModuleIsTriedAgainWhenAskedForAgain) {
    Carousel c;
    const Module a{1, dctest::pattern(600, 1), false}, b{2, dctest::pattern(600, 2), false};
    DSMCCDC_SetMemoryLimit(c.h, 1000);
    c.drop(AnnounceSection({a, b}, 100));
    c.drop(Blocks(a, 100));
    c.drop(Blocks(b, 100));
    EXPECT_TRUE(c.module(1)->complete);
    EXPECT_FALSE(c.module(2)->complete);
    EXPECT_EQ(c.rec.timeouts, (std::vector<uint16_t>{2}));
    EXPECT_EQ(c.h->budgetHeld, 600u);

    c.drop(Blocks(b, 100));  // not asked for again: still refused, nothing new
    EXPECT_EQ(c.h->refusedModuleCount, 1u);
    DSMCCDC_StartModuleDownload(c.h, 1);  // asked again, still no room
    c.drop(Blocks(b, 100));
    EXPECT_EQ(c.h->refusedModuleCount, 2u);
    EXPECT_EQ(c.rec.timeouts, (std::vector<uint16_t>{2, 2}));

    DSMCCDC_SetMemoryLimit(c.h, 1200);
    DSMCCDC_StartModuleDownload(c.h, 1);
    c.drop(Blocks(b, 100));
    EXPECT_EQ(c.data(2), b.data);
    EXPECT_EQ(c.h->budgetHeld, 1200u);
}

// Two handles under one shared budget: the second carousel's module does
// not fit beside the first one's; the refusal is counted in the shared
// budget too; stopping the first handle gives its bytes back. What the
// handles hold besides modules (their records, the DII copies, the module
// tables) is counted in the total too: the room left for modules is 1500.
TEST(Budget, SharedBudgetLimitsHandlesTogether) {
    DSMCCDC_BUDGET budget;
    DSMCCDC_InitBudget(&budget, 1000, 1500);
    const Module m{1, dctest::pattern(800, 3), false};
    auto first = std::make_unique<Carousel>();
    Carousel second;
    DSMCCDC_SetBudget(first->h, &budget);
    DSMCCDC_SetBudget(second.h, &budget);
    first->drop(AnnounceSection({m}, 100));
    second.drop(AnnounceSection({m}, 100));
    const uint64_t firstOverhead = first->h->overheadHeld;
    const uint64_t secondOverhead = second.h->overheadHeld;
    EXPECT_GE(firstOverhead, sizeof(DSMCCDC_HANDLE));
    EXPECT_EQ(budget.held.load(), firstOverhead + secondOverhead);
    budget.totalLimit.store(firstOverhead + secondOverhead + 1500);

    first->drop(Blocks(m, 100));
    ASSERT_TRUE(first->module(1)->complete);
    EXPECT_EQ(budget.held.load(), firstOverhead + secondOverhead + 800);
    second.drop(Blocks(m, 100));
    EXPECT_FALSE(second.module(1)->complete);
    EXPECT_EQ(budget.refusedModules.load(), 1u);
    EXPECT_EQ(budget.held.load(), firstOverhead + secondOverhead + 800);

    first.reset();  // stopped: its 800 bytes and its overhead go back
    EXPECT_EQ(budget.held.load(), secondOverhead);
    DSMCCDC_StartModuleDownload(second.h, 0);
    second.drop(Blocks(m, 100));
    EXPECT_EQ(second.data(1), m.data);
    EXPECT_EQ(budget.held.load(), secondOverhead + 800);

    // Moving a handle to another budget (or none) takes its bytes along.
    DSMCCDC_SetBudget(second.h, nullptr);
    EXPECT_EQ(budget.held.load(), 0u);
    EXPECT_EQ(second.h->budgetHeld, 800u);
}

// Handles fed from different threads draw on one budget: the shared count
// never passes the total and ends at what the handles hold.
TEST(Budget, SharedBudgetHoldsAcrossThreads) {
    DSMCCDC_BUDGET budget;
    const Module m{1, dctest::pattern(1000, 4), false};
    DSMCCDC_InitBudget(&budget, 1u << 20, 5 * 1000);  // room for 5 of the 8 handles' modules
    constexpr int kThreads = 8;
    std::vector<DSMCCDC_HANDLE*> handles;
    for (int t = 0; t < kThreads; ++t) {
        // Plain malloc: the counting allocator of the other tests is not
        // meant for several threads.
        DSMCCDC_HANDLE* h = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        DSMCCDC_SetBudget(h, &budget);
        handles.push_back(h);
    }
    const Bytes dii = AnnounceSection({m}, 100);
    const std::vector<Bytes> blocks = Blocks(m, 100);
    // The handles' overhead (records, DII copies) counts too: room for
    // 5 modules above it.
    for (DSMCCDC_HANDLE* h : handles)
        DSMCCDC_DropSection(h, dii.data(), static_cast<uint16_t>(dii.size()));
    const uint64_t overhead = budget.held.load();
    budget.totalLimit.store(overhead + 5 * 1000);
    std::atomic<bool> overTotal{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DSMCCDC_HANDLE* h = handles[t];
            for (int round = 0; round < 200; ++round) {
                for (const Bytes& s : blocks) {
                    DSMCCDC_DropSection(h, s.data(), static_cast<uint16_t>(s.size()));
                }
                if (budget.held.load() > overhead + 5000) overTotal = true;
                // Fetch it again (its data stays counted until replaced),
                // or try again after a refusal.
                DSMCCDC_StartModuleDownload(h, 0);
                DSMCCDC_RestartModule(h, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overTotal.load());
    uint64_t sum = 0;
    for (DSMCCDC_HANDLE* h : handles) sum += h->budgetHeld + h->overheadHeld;
    EXPECT_EQ(budget.held.load(), sum);
    for (DSMCCDC_HANDLE* h : handles) DSMCCDC_StopDownload(h);
    EXPECT_EQ(budget.held.load(), 0u);
}
