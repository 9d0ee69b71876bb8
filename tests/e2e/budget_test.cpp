// Memory budgets through the C interface: a file whose module does not fit
// the carousel's budget fails with the object-failed event while the others
// arrive; the budget and the use are set and read by the extensions.
#include <gtest/gtest.h>

#include <string>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

class BudgetTest : public StartedLibrary {};

TEST(BudgetNotStarted, ExtensionsAnswerOne) {
    unsigned long held = 7, refused = 7;
    EXPECT_EQ(dsmcc_set_memory_budget(1000, 2000), 1);
    EXPECT_EQ(dsmcc_get_memory_use(&held, &refused), 1);
    EXPECT_EQ(held, 7u);
}

TEST_F(BudgetTest, LimitsAreCheckedAndZeroKeepsOne) {
    EXPECT_EQ(dsmcc_set_memory_budget(4000, 2000), 1);  // a carousel above the total
    EXPECT_EQ(dsmcc_set_memory_budget(1000, 2000), 0);
    EXPECT_EQ(dsmcc_set_memory_budget(3000, 0), 1);  // above the total kept
    EXPECT_EQ(dsmcc_set_memory_budget(0, 500), 1);   // below the carousel limit kept
    EXPECT_EQ(dsmcc_set_memory_budget(0, 0), 0);
    unsigned long held = 1, refused = 1;
    EXPECT_EQ(dsmcc_get_memory_use(&held, &refused), 0);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(dsmcc_get_memory_use(nullptr, nullptr), 0);
}

// big.bin goes into a module of its own, larger than the carousel budget:
// its request ends with event 6, the small file in the other module arrives,
// and the refusal is counted.
TEST_F(BudgetTest, FileOverTheBudgetFailsTheOthersArrive) {
    const w::Bytes big(300000, 0x42);
    w::CarouselOptions options;
    options.moduleSizeLimit = 65536;
    TestCarousel carousel = makeCarousel(
        w::directory("", {w::file("index.html", "<html>small</html>"), w::file("big.bin", big)}), 1,
        0x0100, 0x0B, 1, options);
    ASSERT_EQ(dsmcc_set_memory_budget(200000, 1000000), 0);

    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.bin").c_str(), handle(2)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2)});

    const auto small = objectEventsFor(handle(1));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    const auto large = objectEventsFor(handle(2));
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].type, DSMCC_EVENT_OBJECT_FAILED);

    unsigned long held = 0, refused = 0;
    ASSERT_EQ(dsmcc_get_memory_use(&held, &refused), 0);
    EXPECT_GE(refused, 1u);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 200000u);

    // With room enough, opening it again fetches it.
    ASSERT_EQ(dsmcc_close_file(handle(2)), 0);
    ASSERT_EQ(dsmcc_set_memory_budget(1000000, 0), 0);
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.bin").c_str(), handle(3)), 2);
    dropCyclesUntilDecided(carousel, {handle(3)});
    const auto again = objectEventsFor(handle(3));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(dsmcc_read(handle(3), &data, &length), 0);
    EXPECT_EQ(static_cast<size_t>(length), big.size());

    // Clearing the cache stops every carousel: nothing stays counted.
    ASSERT_EQ(dsmcc_clear_cache(), 0);
    ASSERT_EQ(dsmcc_get_memory_use(&held, nullptr), 0);
    EXPECT_EQ(held, 0u);
}

// The copy an open file keeps counts against the library's total with the
// modules: it is held while the file is open and given back at close, and a
// file whose copy does not fit beside its module fails like one whose module
// does not fit.
TEST_F(BudgetTest, CopiesOfOpenFilesCountAgainstTheTotal) {
    const w::Bytes big(100000, 0x5A);
    w::CarouselOptions options;
    options.moduleSizeLimit = 65536;
    TestCarousel carousel =
        makeCarousel(w::directory("", {w::file("big.bin", big)}), 1, 0x0100, 0x0B, 1, options);
    struct Case {
        const char* name;
        unsigned long total;
        int event;
    } cases[] = {
        {"room for the module and the copy", 400000, DSMCC_EVENT_OBJECT_ACQUIRED},
        {"room for the module only", 150000, DSMCC_EVENT_OBJECT_FAILED},
    };
    uintptr_t next = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dsmcc_clear_cache(), 0);
        ASSERT_EQ(dsmcc_set_memory_budget(c.total, c.total), 0);
        void* h = handle(next++);
        ASSERT_EQ(dsmcc_get_file(carousel.url("big.bin").c_str(), h), 2);
        deliverPmt(1, carousel.pmt);
        dropCyclesUntilDecided(carousel, {h});
        const auto events = objectEventsFor(h);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.event);
        unsigned long held = 0;
        ASSERT_EQ(dsmcc_get_memory_use(&held, nullptr), 0);
        if (c.event == DSMCC_EVENT_OBJECT_ACQUIRED) {
            EXPECT_GE(held, 2 * big.size());  // the module and the copy
            ASSERT_EQ(dsmcc_close_file(h), 0);
            unsigned long after = 0;
            ASSERT_EQ(dsmcc_get_memory_use(&after, nullptr), 0);
            EXPECT_EQ(held - after, big.size());
        } else {
            EXPECT_LT(held, 2 * big.size());
            dsmcc_close_file(h);
        }
    }
}

// A file that failed with one version may arrive with the next; when the
// next version has it but no room for its copy, the opening has been told
// its failure already and hears nothing more (one 6 an opening).
TEST_F(BudgetTest, AFileThatFailedBeforeIsNotFailedTwiceForWantOfRoom) {
    const w::Bytes big(100000, 0x5A);
    w::CarouselOptions options;
    options.moduleSizeLimit = 65536;
    TestCarousel first = makeCarousel(w::directory("", {w::file("index.html", "<html/>")}), 1,
                                      0x0100, 0x0B, 1, options);
    ASSERT_EQ(dsmcc_set_memory_budget(150000, 150000), 0);  // the module, not its copy too
    ASSERT_EQ(dsmcc_get_file(first.url("big.bin").c_str(), handle(1)), 2);
    deliverPmt(1, first.pmt);
    dropCyclesUntilDecided(first, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(1))[0].type, DSMCC_EVENT_OBJECT_FAILED);

    TestCarousel second =
        makeCarousel(w::directory("", {w::file("index.html", "<html/>"), w::file("big.bin", big)}),
                     1, 0x0100, 0x0B, 1, options, &first.built);
    for (int cycle = 0; cycle < 3; ++cycle) dropCycle(second);
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);

    // With room, a new opening gets it from the same version.
    ASSERT_EQ(dsmcc_close_file(handle(1)), 0);
    ASSERT_EQ(dsmcc_set_memory_budget(400000, 400000), 0);
    ASSERT_EQ(dsmcc_get_file(second.url("big.bin").c_str(), handle(2)), 2);
    dropCyclesUntilDecided(second, {handle(2)});
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
}

// The service gateway's module does not fit the carousel's budget: the root
// and a file waiting for the mount end with event 6. Raised, the budget lets
// the next open mount the carousel; the ended opens hear nothing more.
TEST_F(BudgetTest, RefusedServiceGatewayEndsItsOpensAndMountsWhenTheBudgetAllows) {
    const w::Bytes filler(50000, 0x46);
    TestCarousel carousel =
        makeCarousel(w::directory("", {w::file("a.txt", "alpha"), w::file("filler", filler)}));
    ASSERT_EQ(carousel.built.objects.at("filler").moduleId, carousel.built.objects.at("").moduleId);
    ASSERT_EQ(dsmcc_set_memory_budget(20000, 0), 0);
    ASSERT_EQ(dsmcc_get_file(carousel.url("").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(2)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2)});
    for (uintptr_t h : {1, 2}) {
        const auto outcome = objectEventsFor(handle(h));
        ASSERT_EQ(outcome.size(), 1u) << h;
        EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED) << h;
    }

    ASSERT_EQ(dsmcc_set_memory_budget(1000000, 0), 0);
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(3)), 2);
    dropCyclesUntilDecided(carousel, {handle(3)});
    const auto later = objectEventsFor(handle(3));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(3)), "alpha");
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2)).size(), 1u);
}

// With release of read files on, a module that holds only files is given
// back once each of its files has been acquired (a file acquired twice
// counts once), and an open of one of them after that waits for the module
// to go by again; the module that holds the directories stays. Off (the
// default) everything stays held and is answered at once.
TEST_F(BudgetTest, ReadFilesGiveBackTheirModuleOnlyWhenAskedTo) {
    ASSERT_EQ(dsmcc_set_release_read_files(1), 0);
    dsmcc_stop();
    EXPECT_EQ(dsmcc_set_release_read_files(1), 1);  // not started
    dsmcc_start();

    // Modules of 10000 bytes at most, filled breadth first: the root, its
    // files and `data` in one; p.bin and q.bin together in the next.
    w::CarouselOptions options;
    options.moduleSizeLimit = 10000;
    const w::Bytes p(2000, 0x50), q(2000, 0x51);
    const w::Node tree = w::directory(
        "", {w::file("index.html", "<html/>"), w::file("filler.bin", w::Bytes(9000, 0x46)),
             w::directory("data", {w::file("p.bin", p), w::file("q.bin", q)})});
    const std::string pText(p.begin(), p.end()), qText(q.begin(), q.end());
    unsigned long heldAfterReading[2] = {0, 0};
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released once read" : "default");
        dsmcc_clear_cache();
        resetHost();
        ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
        ASSERT_EQ(dsmcc_set_release_read_files(release ? 1 : 0), 0);
        TestCarousel carousel = makeCarousel(tree, 1, 0x0100, 0x0B, 1, options);
        const uint16_t filesModule = carousel.built.objects.at("data/p.bin").moduleId;
        ASSERT_EQ(carousel.built.objects.at("data/q.bin").moduleId, filesModule);
        ASSERT_NE(carousel.built.objects.at("data").moduleId, filesModule);

        ASSERT_EQ(dsmcc_get_file(carousel.url("data/p.bin").c_str(), handle(1)), 2);
        deliverPmt(1, carousel.pmt);
        dropCyclesUntilDecided(carousel, {handle(1)});
        ASSERT_EQ(readAll(handle(1)), pText);
        // p.bin again, then q.bin: the module is still there for both.
        for (uintptr_t h : {2, 3}) {
            ASSERT_EQ(dsmcc_get_file(carousel.url(h == 2 ? "data/p.bin" : "data/q.bin").c_str(),
                                     handle(h)),
                      2);
            ASSERT_EQ(objectEventsFor(handle(h)).size(), 1u);
            EXPECT_EQ(readAll(handle(h)), h == 2 ? pText : qText);
        }
        for (uintptr_t h = 1; h <= 3; ++h) ASSERT_EQ(dsmcc_close_file(handle(h)), 0);
        ASSERT_EQ(dsmcc_get_memory_use(&heldAfterReading[release], nullptr), 0);
        // A module given back is not taken again as it goes by.
        dropCycle(carousel);
        unsigned long heldAfterCycle = 0;
        ASSERT_EQ(dsmcc_get_memory_use(&heldAfterCycle, nullptr), 0);
        EXPECT_EQ(heldAfterCycle, heldAfterReading[release]);

        // The directories' module answers at once either way; the files'
        // module has to come round again once given back.
        ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(4)), 2);
        ASSERT_EQ(objectEventsFor(handle(4)).size(), 1u);
        EXPECT_EQ(readAll(handle(4)), "<html/>");
        ASSERT_EQ(dsmcc_get_file(carousel.url("data/q.bin").c_str(), handle(5)), 2);
        EXPECT_EQ(objectEventsFor(handle(5)).size(), release ? 0u : 1u);
        if (release) dropCycle(carousel);
        ASSERT_EQ(objectEventsFor(handle(5)).size(), 1u);
        EXPECT_EQ(objectEventsFor(handle(5))[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        EXPECT_EQ(readAll(handle(5)), qText);
        for (uintptr_t h = 4; h <= 5; ++h) dsmcc_close_file(handle(h));
    }
    EXPECT_GE(heldAfterReading[0], heldAfterReading[1] + p.size() + q.size());
}

}  // namespace
