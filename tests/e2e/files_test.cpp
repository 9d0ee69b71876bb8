// Files through the C interface: from a dvb:// URL to the bytes, with
// writer-built carousels fed through dvb_pmt_changed / dvb_drop_section.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

w::Node sampleTree() {
    return w::directory(
        "", {w::file("index.html", "<html>hello</html>"), w::file("logo.png", w::Bytes(3000, 0x5A)),
             w::directory("dir", {w::file("a.txt", "alpha"), w::file("b.txt", "beta")})});
}

// The sample tree's next version: only dir/a.txt has other bytes.
w::Node updatedTree() {
    return w::directory(
        "", {w::file("index.html", "<html>hello</html>"), w::file("logo.png", w::Bytes(3000, 0x5A)),
             w::directory("dir", {w::file("a.txt", "ALPHA v2"), w::file("b.txt", "beta")})});
}

class FilesTest : public StartedLibrary {};

TEST_F(FilesTest, FileArrivesAndIsReadOnce) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 1), 1u);
    deliverPmt(1, carousel.pmt);
    EXPECT_EQ(filteredPids(), std::set<unsigned short>{0x0100});
    dropCyclesUntilDecided(carousel, {handle(1)});

    const auto outcome = objectEventsFor(handle(1));
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_TRUE(outcome[0].unusedWordsZero);

    EXPECT_EQ(readAll(handle(1)), "<html>hello</html>");
    int r = -1;
    EXPECT_EQ(readAll(handle(1), &r), "");
    EXPECT_EQ(r, 0);
    unsigned long kind = 0;
    EXPECT_EQ(dsmcc_get_object_kind(handle(1), &kind), 0);
    EXPECT_EQ(kind, w::kKindFil);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);
    EXPECT_EQ(events().size(), 1u);
}

// The DDBs of one module only.
void dropModule(const TestCarousel& carousel, uint16_t moduleId) {
    for (const w::Bytes& ddb : carousel.built.sections.ddb) {
        if (ddb.size() > 4 && ((ddb[3] << 8) | ddb[4]) == moduleId) dropSection(carousel.pid, ddb);
    }
}

void dropControl(const TestCarousel& carousel) {
    dropSections(carousel.pid, carousel.built.sections.dsi);
    dropSections(carousel.pid, carousel.built.sections.dii);
}

TEST_F(FilesTest, MissingFileFailsOnce) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("nothere.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCycle(carousel);
    dropCycle(carousel);
    const auto outcome = objectEventsFor(handle(1));
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_TRUE(outcome[0].unusedWordsZero);
    int r = -1;
    readAll(handle(1), &r);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);
    dsmcc_clear_cache();
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(FilesTest, DirectoryAndRootListings) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("").c_str(), handle(2)), 2);
    ASSERT_EQ(carousel.url(""), "dvb://1.1.1.b/");
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2)});

    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(1)), "a.txt,b.txt");
    EXPECT_EQ(readAll(handle(2)), "index.html,logo.png,dir");
    unsigned long kind = 0;
    EXPECT_EQ(dsmcc_get_object_kind(handle(1), &kind), 0);
    EXPECT_EQ(kind, w::kKindDir);
    EXPECT_EQ(dsmcc_get_object_kind(handle(2), &kind), 0);
    EXPECT_EQ(kind, w::kKindSrg);
    char* mime = reinterpret_cast<char*>(1);
    EXPECT_EQ(dsmcc_get_mime_type(handle(2), &mime), 0);
    EXPECT_EQ(mime, nullptr);
}

TEST_F(FilesTest, FileOpenedBeforeItsPmtWaitsAndThenArrives) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(7)), 2);
    // Pending: read answers 1, the MIME type is known from the path.
    int r = -1;
    readAll(handle(7), &r);
    EXPECT_EQ(r, 1);
    unsigned long kind = 0;
    EXPECT_EQ(dsmcc_get_object_kind(handle(7), &kind), 2);
    char* mime = nullptr;
    ASSERT_EQ(dsmcc_get_mime_type(handle(7), &mime), 0);
    ASSERT_NE(mime, nullptr);
    EXPECT_STREQ(mime, "application/vnd.hbbtv.xhtml+xml");
    free(mime);
    EXPECT_TRUE(filteredPids().empty());

    deliverPmt(1, carousel.pmt);
    readAll(handle(7), &r);
    EXPECT_EQ(r, 2);  // attached, not yet arrived
    dropCyclesUntilDecided(carousel, {handle(7)});
    EXPECT_EQ(readAll(handle(7)), "<html>hello</html>");
}

TEST_F(FilesTest, PmtWithoutTheCarouselGivesTheFileUp) {
    TestCarousel carousel = makeCarousel(sampleTree());
    const w::Bytes otherPmt = pmtSection(1, {{0x0200, 0x0C, std::nullopt, 0x0C}});
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    deliverPmt(1, otherPmt);
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(1))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 1), 1u);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 1);

    // The table was dropped: the next open asks for it again, and a table
    // that names the carousel then serves it.
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(2)), 2);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 1), 2u);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(2)});
    EXPECT_EQ(readAll(handle(2)), "<html>hello</html>");
}

// The answer is in the cached table: no waiting for a change of it, which
// may never come. Once a new version names the carousel, an open arrives.
TEST_F(FilesTest, CachedTableWithoutTheCarouselFailsTheOpenAtOnce) {
    TestCarousel carousel = makeCarousel(sampleTree());
    const w::Bytes otherPmt = pmtSection(1, {{0x0200, 0x0C, std::nullopt, 0x0C}});
    deliverPmt(1, otherPmt);  // cached without a request
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest), 0u);  // cached counts as requested
    deliverPmt(1, carousel.pmt);                             // a new version names the carousel
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);        // ended: nothing more
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(2)), 2);
    dropCyclesUntilDecided(carousel, {handle(2)});
    EXPECT_EQ(readAll(handle(2)), "<html>hello</html>");
}

TEST_F(FilesTest, TwoFilesOnOneCarousel) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/a.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/b.txt").c_str(), handle(2)), 2);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest), 1u);
    deliverPmt(1, carousel.pmt);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0100), 1u);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2)});
    EXPECT_EQ(readAll(handle(1)), "alpha");
    EXPECT_EQ(readAll(handle(2)), "beta");
    EXPECT_EQ(events().size(), 2u);

    // A third file opened on the mounted carousel arrives with the cycles
    // that follow (only module data acquired from its request on counts).
    ASSERT_EQ(dsmcc_get_file(carousel.url("logo.png").c_str(), handle(3)), 2);
    dropCyclesUntilDecided(carousel, {handle(3)});
    ASSERT_EQ(objectEventsFor(handle(3)).size(), 1u);
    EXPECT_EQ(readAll(handle(3)), std::string(3000, 'Z'));
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter), 1u);
}

TEST_F(FilesTest, CloseBeforeArrivalSendsNothing) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/a.txt").c_str(), handle(2)), 2);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);  // pending
    deliverPmt(1, carousel.pmt);
    EXPECT_EQ(dsmcc_close_file(handle(2)), 0);  // attached, not arrived
    EXPECT_EQ(dsmcc_close_file(handle(2)), 1);
    dropCycle(carousel);
    dsmcc_clear_cache();
    EXPECT_TRUE(events().empty());
}

TEST_F(FilesTest, ClearingWithAPendingFileSendsOneFailure) {
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.5.b/index.html", handle(9)), 2);
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    const auto outcome = objectEventsFor(handle(9));
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 5), 1u);
    int r = -1;
    readAll(handle(9), &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest), 1u);
}

TEST_F(FilesTest, StopReleasesEverything) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.7.b/x", handle(2)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    dsmcc_stop();
    // The attached file is closed with its carousel; the pending one fails.
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_TRUE(filteredPids().empty());
    EXPECT_TRUE(requestedServices().empty());
    EXPECT_EQ(dvbCalls().back(), (DvbCallRecord{DvbCall::Shutdown, 0}));
    dsmcc_start();  // for TearDown
}

TEST_F(FilesTest, DiiUpdateOfAFileAlreadyRead) {
    w::Node v1 = sampleTree();
    TestCarousel first = makeCarousel(v1);
    ASSERT_EQ(dsmcc_get_file(first.url("dir/a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, first.pmt);
    dropCyclesUntilDecided(first, {handle(1)});
    ASSERT_EQ(readAll(handle(1)), "alpha");

    TestCarousel second = makeCarousel(updatedTree(), 1, 0x0100, 0x0B, 1, {}, &first.built);
    ASSERT_NE(second.built.sections.dii, first.built.sections.dii);
    dropCycle(second);
    dropCycle(second);
    // The object asked once and has handed its data out: the browser hears
    // nothing of the update, and further reads give the end mark.
    EXPECT_EQ(events().size(), 1u);
    int r = -1;
    EXPECT_EQ(readAll(handle(1), &r), "");
    EXPECT_EQ(r, 0);
    // Opening the file again gives the new version.
    ASSERT_EQ(dsmcc_close_file(handle(1)), 0);
    ASSERT_EQ(dsmcc_get_file(second.url("dir/a.txt").c_str(), handle(2)), 2);
    dropCyclesUntilDecided(second, {handle(2)});
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(readAll(handle(2)), "ALPHA v2");
}

TEST_F(FilesTest, OpeningAnOpenHandleClosesTheEarlierObject) {
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/a.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/b.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(readAll(handle(1)), "beta");
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 1);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(FilesTest, AReusedHandleNeverGetsTheReportOfItsEarlierRequest) {
    w::Node tree = sampleTree();
    w::Node late = w::file("late.txt", "late bytes");
    late.ownModule = true;
    tree.children.push_back(late);
    TestCarousel carousel = makeCarousel(tree);
    const uint16_t srgModule = carousel.built.objects.at("").moduleId;
    const uint16_t lateModule = carousel.built.objects.at("late.txt").moduleId;
    ASSERT_NE(srgModule, lateModule);

    ASSERT_EQ(dsmcc_get_file(carousel.url("late.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropControl(carousel);
    dropModule(carousel, srgModule);  // mounted: late.txt is requested and waits
    ASSERT_TRUE(events().empty());
    ASSERT_EQ(dsmcc_close_file(handle(1)), 0);
    ASSERT_EQ(dsmcc_get_file(carousel.url("nothere.txt").c_str(), handle(1)), 2);
    dropCycle(carousel);
    dropCycle(carousel);
    const auto outcome = objectEventsFor(handle(1));
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
}

TEST_F(FilesTest, CompressedModulesAndAStreamEventObjectReadAsAFile) {
    w::Node tree = w::directory("", {w::file("big.txt", std::string(20000, 'q')),
                                     w::streamEvent("events", {{"go", 7}, {"stop", 9}}, 0x0C)});
    w::CarouselOptions options;
    options.compress = true;
    TestCarousel carousel = makeCarousel(tree, 3, 0x0300, 0x0B, 0x42, options);
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("events").c_str(), handle(2)), 2);
    deliverPmt(3, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2)});
    EXPECT_EQ(readAll(handle(1)), std::string(20000, 'q'));
    EXPECT_EQ(readAll(handle(2)), "go,stop");
    unsigned long kind = 0;
    EXPECT_EQ(dsmcc_get_object_kind(handle(2), &kind), 0);
    EXPECT_EQ(kind, w::kKindSte);
}

TEST_F(FilesTest, CarouselFedInReverseOrder) {
    // Each cycle reversed (DDBs first, DSI last): the DSI of the first cycle
    // leads to the DII of the second, whose modules the third one carries.
    TestCarousel carousel = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("dir/b.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    std::vector<w::Bytes> reversed = carousel.built.cycle();
    std::reverse(reversed.begin(), reversed.end());
    dropSections(carousel.pid, reversed);
    dropSections(carousel.pid, reversed);
    EXPECT_TRUE(events().empty());
    for (int cycle = 0; cycle < 3 && events().empty(); ++cycle)
        dropSections(carousel.pid, reversed);
    EXPECT_EQ(readAll(handle(1)), "beta");
}

// The browser's thread opens, reads and closes files while the DVB layer's
// thread delivers the table and the carousel: every file ends with exactly
// one event, and the bytes are right.
TEST_F(FilesTest, BrowserAndDvbThreadsTogether) {
    const TestCarousel carousel = makeCarousel(sampleTree());
    // Only a guard against a hang: the loops end on their events long before.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    constexpr uintptr_t kFiles = 40;
    {
        std::atomic<bool> done{false};
        std::thread dvb([&]() {
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                if (requestedServices().count(1)) deliverPmt(1, carousel.pmt);
                if (filteredPids().count(carousel.pid)) dropCycle(carousel);
                std::this_thread::yield();
            }
        });
        // Stops and joins the DVB thread however the test body ends.
        struct JoinOnExit {
            std::atomic<bool>& done;
            std::thread& thread;
            ~JoinOnExit() {
                done = true;
                thread.join();
            }
        } joinOnExit{done, dvb};

        for (uintptr_t i = 1; i <= kFiles; ++i) {
            const bool exists = i % 3 != 0;
            const int opened =
                dsmcc_get_file(carousel.url(exists ? "dir/a.txt" : "nothing").c_str(), handle(i));
            EXPECT_EQ(opened, 2) << i;
            if (opened != 2) break;
            while (objectEventsFor(handle(i)).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            const auto outcome = objectEventsFor(handle(i));
            EXPECT_EQ(outcome.size(), 1u) << i;
            if (outcome.size() != 1) break;
            EXPECT_EQ(outcome[0].type,
                      exists ? DSMCC_EVENT_OBJECT_ACQUIRED : DSMCC_EVENT_OBJECT_FAILED);
            if (exists) {
                EXPECT_EQ(readAll(handle(i)), "alpha");
            }
            EXPECT_EQ(dsmcc_close_file(handle(i)), 0);
            if (i == kFiles / 2) {
                EXPECT_EQ(dsmcc_clear_cache(), 0);
            }
        }
    }  // the DVB thread is stopped and joined here
    EXPECT_EQ(events().size(), kFiles);
}

}  // namespace

// ---------------------------------------------------------------------------
// Cached reads and opens on a carousel that is mounted but still downloading

// A tree whose late.txt lies in a module of its own, so the carousel can be
// mounted (service gateway module in) while one module never completes.
TestCarousel carouselWithALateModule(uint16_t* srgModule, uint16_t* lateModule) {
    w::Node tree = sampleTree();
    w::Node late = w::file("late.txt", "late bytes");
    late.ownModule = true;
    tree.children.push_back(late);
    TestCarousel carousel = makeCarousel(tree);
    *srgModule = carousel.built.objects.at("").moduleId;
    *lateModule = carousel.built.objects.at("late.txt").moduleId;
    return carousel;
}

TEST_F(FilesTest, CachedReadsAnswerFromHeldModulesOnlyWhenAllowed) {
    EXPECT_EQ(dsmcc_set_cached_reads(1), 0);
    dsmcc_stop();
    EXPECT_EQ(dsmcc_set_cached_reads(1), 1);  // not started
    dsmcc_start();

    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached reads" : "default");
        dsmcc_clear_cache();
        resetHost();
        ASSERT_EQ(dsmcc_set_cached_reads(cached ? 1 : 0), 0);
        TestCarousel carousel = makeCarousel(sampleTree());
        ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
        deliverPmt(1, carousel.pmt);
        dropCyclesUntilDecided(carousel, {handle(1)});
        ASSERT_EQ(readAll(handle(1)), "<html>hello</html>");

        // Every module is held now. A cached read is answered inside the
        // open; by default the module has to come round again. (Completion
        // and request are compared on the millisecond clock: let it move on.)
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_EQ(dsmcc_get_file(carousel.url("dir/a.txt").c_str(), handle(2)), 2);
        ASSERT_EQ(dsmcc_get_file(carousel.url("nothere").c_str(), handle(3)), 2);
        EXPECT_EQ(objectEventsFor(handle(2)).size(), cached ? 1u : 0u);
        ASSERT_EQ(objectEventsFor(handle(3)).size(), 1u);  // known missing either way
        EXPECT_EQ(objectEventsFor(handle(3))[0].type, DSMCC_EVENT_OBJECT_FAILED);
        if (!cached) dropCycle(carousel);
        ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
        EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        EXPECT_EQ(readAll(handle(2)), "alpha");
        for (uintptr_t h = 1; h <= 3; ++h) dsmcc_close_file(handle(h));
    }
}

TEST_F(FilesTest, CachedReadsNeverServeAModuleOfAnEarlierVersion) {
    ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
    TestCarousel first = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(first.url("dir/a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, first.pmt);
    dropCyclesUntilDecided(first, {handle(1)});
    ASSERT_EQ(readAll(handle(1)), "alpha");

    TestCarousel second = makeCarousel(updatedTree(), 1, 0x0100, 0x0B, 1, {}, &first.built);
    // The new DII announces a new version of the module: its old data goes,
    // and an open made now waits for the new module instead of reading the
    // old bytes.
    dropControl(second);
    ASSERT_EQ(dsmcc_get_file(second.url("dir/a.txt").c_str(), handle(2)), 2);
    EXPECT_TRUE(objectEventsFor(handle(2)).empty());
    dropCyclesUntilDecided(second, {handle(2)});
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(readAll(handle(2)), "ALPHA v2");
}

// The browser's normal flow: index.html arrives, then the page asks for more
// while some module of the carousel is still missing (or never comes).
TEST_F(FilesTest, FileOpenedWhileTheCarouselStillDownloadsIsRequestedAtOnce) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached reads" : "default");
        dsmcc_clear_cache();
        resetHost();
        ASSERT_EQ(dsmcc_set_cached_reads(cached ? 1 : 0), 0);
        uint16_t srgModule = 0, lateModule = 0;
        TestCarousel carousel = carouselWithALateModule(&srgModule, &lateModule);
        ASSERT_NE(srgModule, lateModule);
        ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
        deliverPmt(1, carousel.pmt);
        dropControl(carousel);
        dropModule(carousel, srgModule);
        ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);  // mounted; late.txt never comes

        ASSERT_EQ(dsmcc_get_file(carousel.url("dir/b.txt").c_str(), handle(2)), 2);
        ASSERT_EQ(dsmcc_get_file(carousel.url("dir/none").c_str(), handle(3)), 2);
        if (!cached) dropModule(carousel, srgModule);
        ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
        EXPECT_EQ(readAll(handle(2)), "beta");
        ASSERT_EQ(objectEventsFor(handle(3)).size(), 1u);
        EXPECT_EQ(objectEventsFor(handle(3))[0].type, DSMCC_EVENT_OBJECT_FAILED);
        for (uintptr_t h = 1; h <= 3; ++h) dsmcc_close_file(handle(h));
    }
}

// A handle told 6 hears 5 when a later version adds its object; one told 5
// keeps what it was given whatever later versions do.
TEST_F(FilesTest, AFailedOpenMayArriveWithANewVersionAnArrivedOneStaysAsItWas) {
    TestCarousel first = makeCarousel(sampleTree());
    ASSERT_EQ(dsmcc_get_file(first.url("new.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(first.url("dir/a.txt").c_str(), handle(2)), 2);
    ASSERT_EQ(dsmcc_get_file(first.url("dir/b.txt").c_str(), handle(3)), 2);
    deliverPmt(1, first.pmt);
    dropCyclesUntilDecided(first, {handle(1), handle(2), handle(3)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(1))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    ASSERT_EQ(readAll(handle(2)), "alpha");  // read; handle 3 not yet

    // Version 2 adds new.txt, drops dir/a.txt and changes dir/b.txt.
    w::Node v2 =
        w::directory("", {w::file("index.html", "<html>hello</html>"), w::file("new.txt", "new"),
                          w::directory("dir", {w::file("b.txt", "BETA v2")})});
    TestCarousel second = makeCarousel(v2, 1, 0x0100, 0x0B, 1, {}, &first.built);
    for (int cycle = 0; cycle < 3; ++cycle) dropCycle(second);

    const auto added = objectEventsFor(handle(1));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(1)), "new");
    EXPECT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(3)).size(), 1u);
    int r = -1;
    EXPECT_EQ(readAll(handle(2), &r), "");  // the end mark, as before the update
    EXPECT_EQ(r, 0);
    EXPECT_EQ(readAll(handle(3)), "beta");  // what it was told, not the new bytes
}
