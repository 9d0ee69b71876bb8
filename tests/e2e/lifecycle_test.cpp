// A box's life through the C interface: carousels rebuilt, replaced, moved
// and removed by their PMT; a stream-event stream moved; carousels sharing
// a PID; stop and clear with opens at every stage. Every open ends with
// exactly one outcome, with the bytes of one version, and every filter and
// PMT request started is stopped in the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

class LifecycleTest : public StartedLibrary {
  protected:
    void SetUp() override {
        StartedLibrary::SetUp();
        ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
    }
};

// The one outcome of a handle: its event type, or 0 with none, -1 with more.
int outcomeOf(void* h);

// What a handle reads, with big.txt's 3000 'b' told by their count.
std::string readShort(void* h) {
    const std::string bytes = readAll(h);
    if (bytes.size() == 3001 && bytes.find_first_not_of('b') == 3000)
        return "3000 b, " + bytes.substr(3000);
    return bytes.size() > 100 ? "(" + std::to_string(bytes.size()) + " bytes)" : bytes;
}

int outcomeOf(void* h) {
    const auto outcome = objectEventsFor(h);
    if (outcome.empty()) return 0;
    if (outcome.size() > 1) return -1;
    return outcome[0].type;
}

// A carousel whose root lies in one module and "big.txt" in a module of its
// own, so that an open can wait for a module after the mount.
w::Node twoModuleTree(const std::string& version) {
    return w::directory("", {w::file("a.txt", "a of " + version),
                             w::file("big.txt", std::string(3000, 'b') + version)});
}

// big.txt of a version, as a failure message shows it.
std::string bigText(const std::string& version) { return "3000 b, " + version; }

w::CarouselOptions twoModuleOptions() {
    w::CarouselOptions options;
    options.moduleSizeLimit = 1000;  // big.txt goes alone
    return options;
}

// The DSI, the DIIs and every DDB but those of the module holding `path`.
void dropCycleWithout(const TestCarousel& carousel, const std::string& path) {
    const uint16_t skipped = carousel.built.objects.at(path).moduleId;
    dropSections(carousel.pid, carousel.built.sections.dsi);
    dropSections(carousel.pid, carousel.built.sections.dii);
    for (const w::Bytes& ddb : carousel.built.sections.ddb) {
        if (ddb.size() > 21 && ((ddb[20] << 8) | ddb[21]) == skipped) continue;
        dropSection(carousel.pid, ddb);
    }
}

// How far an open has come when its carousel changes or the library stops.
enum class Stage {
    WaitingForPmt,     // the PMT is not delivered
    WaitingForMount,   // attached, no section yet
    WaitingForModule,  // mounted, requested, its module missing
    AcquiredUnread,    // event 5, not read
    AcquiredRead,      // event 5, read
};

const char* stageName(Stage stage) {
    switch (stage) {
        case Stage::WaitingForPmt:
            return "waiting for PMT";
        case Stage::WaitingForMount:
            return "waiting for mount";
        case Stage::WaitingForModule:
            return "waiting for module";
        case Stage::AcquiredUnread:
            return "acquired, unread";
        case Stage::AcquiredRead:
            return "acquired, read";
    }
    return "";
}

// Opens big.txt under h and brings it to the stage.
void bringTo(Stage stage, const TestCarousel& carousel, void* h) {
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.txt").c_str(), h), 2);
    if (stage == Stage::WaitingForPmt) return;
    deliverPmt(carousel.serviceId, carousel.pmt);
    if (stage == Stage::WaitingForMount) return;
    if (stage == Stage::WaitingForModule) {
        dropCycleWithout(carousel, "big.txt");
        ASSERT_EQ(outcomeOf(h), 0);
        return;
    }
    dropCyclesUntilDecided(carousel, {h});
    ASSERT_EQ(outcomeOf(h), DSMCC_EVENT_OBJECT_ACQUIRED);
    if (stage == Stage::AcquiredRead) {
        ASSERT_FALSE(readAll(h).empty());
    }
}

const Stage kStages[] = {Stage::WaitingForPmt, Stage::WaitingForMount, Stage::WaitingForModule,
                         Stage::AcquiredUnread, Stage::AcquiredRead};

// ---------------------------------------------------------------------------
// Stop and clear

TEST_F(LifecycleTest, ClearAndStopEndEveryOpenOnceAtEveryStage) {
    for (bool stop : {false, true}) {
        for (Stage stage : kStages) {
            SCOPED_TRACE(std::string(stop ? "stop, " : "clear, ") + stageName(stage));
            resetHost();
            const TestCarousel carousel =
                makeCarousel(twoModuleTree("1"), 1, 0x0100, 0x0B, 1, twoModuleOptions());
            bringTo(stage, carousel, handle(1));
            if (stop) {
                dsmcc_stop();
            } else {
                ASSERT_EQ(dsmcc_clear_cache(), 0);
            }
            const bool acquired = stage == Stage::AcquiredUnread || stage == Stage::AcquiredRead;
            EXPECT_EQ(outcomeOf(handle(1)),
                      acquired ? DSMCC_EVENT_OBJECT_ACQUIRED : DSMCC_EVENT_OBJECT_FAILED);
            EXPECT_TRUE(filteredPids().empty());
            EXPECT_TRUE(requestedServices().empty());
            if (stop) {
                dsmcc_start();
                ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Carousel changes

// The playout rebuilt the carousel: a new DSI names a DII of another
// identification, whose modules have the moduleIds (and the downloadId) of
// the old ones. Opens before and after the rebuild are answered with the
// bytes of one version each.
TEST_F(LifecycleTest, RebuiltCarouselMountsAgain) {
    w::CarouselOptions first = twoModuleOptions();
    w::CarouselOptions rebuilt = twoModuleOptions();
    rebuilt.dsiTransactionId = 0x80000010;
    rebuilt.diiTransactionId = 0x80000020;
    const TestCarousel v1 = makeCarousel(twoModuleTree("1"), 1, 0x0100, 0x0B, 1, first);
    const TestCarousel v2 = makeCarousel(twoModuleTree("2"), 1, 0x0100, 0x0B, 1, rebuilt);

    // Mounted on the old version, without big.txt's module yet.
    ASSERT_EQ(dsmcc_get_file(v1.url("a.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(v1.url("big.txt").c_str(), handle(2)), 2);
    deliverPmt(1, v1.pmt);
    dropCycleWithout(v1, "big.txt");
    ASSERT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(1)), "a of 1");
    ASSERT_EQ(outcomeOf(handle(2)), 0);

    // Waiting while the old version was sent, answered by the new one.
    dropCyclesUntilDecided(v2, {handle(2)});
    ASSERT_EQ(dsmcc_get_file(v2.url("a.txt").c_str(), handle(3)), 2);
    dropCyclesUntilDecided(v2, {handle(3)});
    ASSERT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readShort(handle(2)), bigText("2"));
    ASSERT_EQ(outcomeOf(handle(3)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(3)), "a of 2");
    dsmcc_stop();
    EXPECT_TRUE(filteredPids().empty());
    EXPECT_TRUE(requestedServices().empty());
    for (uintptr_t h = 1; h <= 3; ++h) EXPECT_EQ(outcomeOf(handle(h)), DSMCC_EVENT_OBJECT_ACQUIRED);
    dsmcc_start();
}

// What the service's next PMT does to the carousel an open waits on.
enum class Change {
    Replaced,  // another carousel_id on the same PID
    Moved,     // the same carousel on another PID
    Removed,   // no carousel for the tag any more
};

TEST_F(LifecycleTest, PmtChangesAnswerEveryWaitingOpenOnce) {
    const Change changes[] = {Change::Replaced, Change::Moved, Change::Removed};
    const char* names[] = {"replaced", "moved", "removed"};
    const Stage waiting[] = {Stage::WaitingForMount, Stage::WaitingForModule};
    for (int c = 0; c < 3; ++c) {
        for (Stage stage : waiting) {
            SCOPED_TRACE(std::string(names[c]) + ", " + stageName(stage));
            dsmcc_stop();
            resetHost();
            dsmcc_start();
            ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
            const Change change = changes[c];
            const TestCarousel old =
                makeCarousel(twoModuleTree("1"), 1, 0x0100, 0x0B, 1, twoModuleOptions());
            bringTo(stage, old, handle(1));

            // The new carousel: another id on 0x100, or the same on 0x200.
            const uint16_t newPid = change == Change::Moved ? 0x0200 : 0x0100;
            const uint32_t newId = change == Change::Replaced ? 2 : 1;
            const TestCarousel next =
                makeCarousel(twoModuleTree(change == Change::Moved ? "1" : "2"), 1, newPid, 0x0B,
                             newId, twoModuleOptions());
            const w::Bytes pmt = change == Change::Removed
                                     ? pmtSection(1, {{0x0300, 0x0C, std::nullopt, 0x06}}, 1)
                                     : pmtSection(1, {{newPid, 0x0B, newId, 0x0B}}, 1);
            // The new carousel's sections may come before the new PMT.
            if (change == Change::Replaced) dropCycle(next);
            deliverPmt(1, pmt);
            if (change != Change::Removed) dropCyclesUntilDecided(next, {handle(1)});

            if (change == Change::Removed) {
                EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);
                EXPECT_TRUE(filteredPids().empty());
                // Answered at once from the cached table.
                ASSERT_EQ(dsmcc_get_file(old.url("a.txt").c_str(), handle(2)), 2);
                EXPECT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_FAILED);
            } else {
                ASSERT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_ACQUIRED);
                EXPECT_EQ(readShort(handle(1)), bigText(change == Change::Moved ? "1" : "2"));
                EXPECT_EQ(filteredPids(), std::set<unsigned short>{newPid});
            }
            ASSERT_EQ(dsmcc_close_file(handle(1)), 0);
            dsmcc_stop();
            EXPECT_TRUE(filteredPids().empty());
            EXPECT_TRUE(requestedServices().empty());
            EXPECT_EQ(outcomeOf(handle(1)), change == Change::Removed
                                                ? DSMCC_EVENT_OBJECT_FAILED
                                                : DSMCC_EVENT_OBJECT_ACQUIRED);
            dsmcc_start();
        }
    }
}

// An open given up because the table lacks its tag must not take the table
// from the service's carousel: a later PMT that moves the carousel still
// reaches the open waiting on it.
TEST_F(LifecycleTest, GivenUpOpenLeavesTheTableToTheServicesCarousel) {
    const TestCarousel old =
        makeCarousel(twoModuleTree("1"), 1, 0x0100, 0x0B, 1, twoModuleOptions());
    ASSERT_EQ(dsmcc_get_file(old.url("a.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.c/x", handle(2)), 2);
    deliverPmt(1, old.pmt);
    EXPECT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(requestedServices(), std::set<unsigned short>{1});

    const TestCarousel moved =
        makeCarousel(twoModuleTree("1"), 1, 0x0200, 0x0B, 1, twoModuleOptions());
    deliverPmt(1, pmtSection(1, {{0x0200, 0x0B, 1u, 0x0B}}, 1));
    dropCyclesUntilDecided(moved, {handle(1)});
    ASSERT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(1)), "a of 1");
    EXPECT_EQ(filteredPids(), std::set<unsigned short>{0x0200});
}

// A PMT section whose loops run past its section_length tells nothing
// about the streams: the carousel stays and the waiting open is answered.
TEST_F(LifecycleTest, PmtWhoseLoopsDoNotFitChangesNothing) {
    const TestCarousel carousel =
        makeCarousel(twoModuleTree("1"), 1, 0x0100, 0x0B, 1, twoModuleOptions());
    bringTo(Stage::WaitingForModule, carousel, handle(1));
    w::Bytes broken = pmtSection(1, {}, 1);
    broken[10] |= 0x0F;  // program_info_length 0xFxx: past the section's end
    broken[11] = 0xFF;
    deliverPmt(1, broken);
    EXPECT_EQ(outcomeOf(handle(1)), 0);
    EXPECT_EQ(filteredPids(), std::set<unsigned short>{0x0100});
    dropCyclesUntilDecided(carousel, {handle(1)});
    ASSERT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readShort(handle(1)), bigText("1"));
}

TEST_F(LifecycleTest, MovedStreamEventStreamIsFilteredWhereItWent) {
    int listener = 0;
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 1, 1, 0x0C, nullptr, &listener, nullptr), 0);
    deliverPmt(1, pmtSection(1, {{0x0110, 0x0C, std::nullopt, 0x0C}}));
    ASSERT_EQ(filteredPids(), std::set<unsigned short>{0x0110});
    deliverPmt(1, pmtSection(1, {{0x0120, 0x0C, std::nullopt, 0x0C}}, 1));
    EXPECT_EQ(filteredPids(), std::set<unsigned short>{0x0120});

    dropSection(0x0120, w::streamDescriptorSection(
                            1, 0, w::streamEventDescriptor(1, 0, w::toBytes("moved"))));
    const auto fired = eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].status, "trigger");
    EXPECT_EQ(fired[0].text, "moved");
    ASSERT_EQ(dsmcc_stream_event_unsubscribe("go", &listener), 0);
    EXPECT_TRUE(filteredPids().empty());
}

// A subscription whose service's PMT lacks the object's tag is given up:
// one "error" event, whether the table arrives later or is cached already.
TEST_F(LifecycleTest, SubscriptionGivenUpForItsPmtEndsWithOneError) {
    int waiting = 0, late = 0;
    ASSERT_EQ(dsmcc_stream_event_subscribe("dvb://1.1.1.b/ev", "go", nullptr, &waiting, nullptr),
              2);
    deliverPmt(1, pmtSection(1, {{0x0110, 0x0C, std::nullopt, 0x0C}}));
    ASSERT_EQ(dsmcc_stream_event_subscribe("dvb://1.1.2.b/ev", "go", nullptr, &late, nullptr), 2);
    deliverPmt(2, pmtSection(2, {{0x0110, 0x0C, std::nullopt, 0x0C}}));
    ASSERT_EQ(dsmcc_stream_event_subscribe("dvb://1.1.2.b/ev", "go", nullptr, &late, nullptr), 2);
    dsmcc_stop();
    const auto ended = eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0].listener, &waiting);
    for (const auto& event : ended) EXPECT_EQ(event.status, "error");
    dsmcc_start();
}

// ---------------------------------------------------------------------------
// Carousels sharing a PID

// n carousels of n services on PID 0x100, each with its own carousel_id
// and who.txt; their sections interleaved, with the same transactionIds or
// with their own.
TEST_F(LifecycleTest, CarouselsSharingAPidEachAnswerWithTheirOwnBytes) {
    for (unsigned n : {2u, 16u, 256u}) {
        for (bool sameIds : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (sameIds ? " same ids" : " own ids"));
            dsmcc_stop();
            resetHost();
            dsmcc_start();
            ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
            std::vector<TestCarousel> carousels;
            for (unsigned i = 0; i < n; ++i) {
                w::CarouselOptions options;
                if (!sameIds) {
                    options.dsiTransactionId = 0x80000000u | (i << 1);
                    options.diiTransactionId = 0x80000000u | ((i + 1) << 1);
                }
                const uint16_t service = static_cast<uint16_t>(i + 1);
                carousels.push_back(makeCarousel(
                    w::directory("", {w::file("who.txt", "carousel " + std::to_string(i))}),
                    service, 0x0100, 0x0B, 0x100 + i, options));
                ASSERT_EQ(dsmcc_get_file(carousels.back().url("who.txt").c_str(), handle(i + 1)),
                          2);
                deliverPmt(service, carousels.back().pmt);
            }
            std::vector<std::vector<w::Bytes>> cycles;
            size_t longest = 0;
            for (const TestCarousel& c : carousels) {
                cycles.push_back(c.built.cycle());
                longest = std::max(longest, cycles.back().size());
            }
            for (int repeat = 0; repeat < 2; ++repeat) {
                for (size_t s = 0; s < longest; ++s) {
                    for (unsigned i = 0; i < n; ++i) {
                        if (s < cycles[i].size()) dropSection(0x0100, cycles[i][s]);
                    }
                }
            }
            unsigned right = 0;
            for (unsigned i = 0; i < n; ++i) {
                if (outcomeOf(handle(i + 1)) == DSMCC_EVENT_OBJECT_ACQUIRED &&
                    readAll(handle(i + 1)) == "carousel " + std::to_string(i))
                    ++right;
            }
            EXPECT_EQ(right, n);
            dsmcc_stop();
            EXPECT_TRUE(filteredPids().empty());
            EXPECT_TRUE(requestedServices().empty());
            dsmcc_start();
        }
    }
}

}  // namespace
