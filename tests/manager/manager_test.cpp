// The manager core with the recording host: PMT cache and requests, PID
// filter counts, section routing, input checks, clearing, the stack
// callbacks, and how objects are kept, given up and reported.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <optional>

#include "carousel/oc/DSMCC_OC_internal.h"
#include "dsmcc/dsmcc.h"
#include "tests/manager/manager_access.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
using VornaHbbTV::LumeqDSMCC;
using Access = VornaHbbTV::LumeqDSMCCTestAccess;
namespace w = dsmcc_writer;

w::Node tree() {
    return w::directory("", {w::file("index.html", "<html/>"), w::file("a.txt", "alpha")});
}

TEST(NotStarted, EveryFunctionAnswersOneAndTouchesNothing) {
    resetHost();
    void* data = handle(0xAA);
    int length = 77;
    char* mime = reinterpret_cast<char*>(0xBB);
    int same = 55;
    unsigned long kind = 66;
    EXPECT_EQ(dsmcc_get_file("dvb://1.2.3.4/x", handle(1)), 1);
    EXPECT_EQ(dsmcc_read(handle(1), &data, &length), 1);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 1);
    EXPECT_EQ(dsmcc_get_mime_type(handle(1), &mime), 1);
    EXPECT_EQ(dsmcc_clear_cache(), 1);
    EXPECT_EQ(dsmcc_stream_event_subscribe("dvb://1.2.3.4/e", "go", nullptr, handle(2), nullptr),
              1);
    EXPECT_EQ(dsmcc_xml_stream_event_subscribe("go", 1, 2, 3, nullptr, handle(2), nullptr), 1);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("go", handle(2)), 1);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe_all(nullptr), 1);
    EXPECT_EQ(dsmcc_same_carousel("dvb://1.2.3.4/", "dvb://1.2.3.4/", &same), 1);
    EXPECT_EQ(dsmcc_get_object_kind(handle(1), &kind), 1);
    uint8_t section[16] = {0x3B};
    dvb_drop_section(0x100, section, sizeof section);
    dvb_pmt_changed(1, section, sizeof section);
    DSMCCOC_LockRequestList(nullptr);
    DSMCCOC_UnlockRequestList(nullptr);
    dsmcc_stop();
    EXPECT_EQ(data, handle(0xAA));
    EXPECT_EQ(length, 77);
    EXPECT_EQ(mime, reinterpret_cast<char*>(0xBB));
    EXPECT_EQ(same, 55);
    EXPECT_EQ(kind, 66u);
    EXPECT_TRUE(dvbCalls().empty());
    EXPECT_TRUE(events().empty());
}

TEST(Lifecycle, StartStopStartRegistersAgain) {
    resetHost();
    dsmcc_start();
    dsmcc_stop();
    dsmcc_stop();
    dsmcc_start();
    EXPECT_EQ(dsmcc_get_file("dvb://1.1.9.b/x", handle(1)), 2);
    dsmcc_stop();
    const std::vector<DvbCallRecord> expected = {
        {DvbCall::Init, 0},           {DvbCall::Shutdown, 0},
        {DvbCall::Init, 0},           {DvbCall::StartPmtRequest, 9},
        {DvbCall::StopPmtRequest, 9}, {DvbCall::Shutdown, 0}};
    EXPECT_EQ(dvbCalls(), expected);
}

// Starts with an empty record: the calls of dsmcc_start are left out.
class ManagerTest : public StartedLibrary {
  protected:
    void SetUp() override {
        StartedLibrary::SetUp();
        resetHost();
    }
    LumeqDSMCC& manager() { return Access::manager(); }
};

TEST_F(ManagerTest, PidFiltersAreCountedByUsers) {
    Access::filterPid(0x20);
    Access::filterPid(0x20);
    Access::unfilterPid(0x20);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x20), 1u);
    EXPECT_EQ(countDvbCalls(DvbCall::StopFilter), 0u);
    Access::unfilterPid(0x20);
    EXPECT_EQ(countDvbCalls(DvbCall::StopFilter, 0x20), 1u);
    EXPECT_TRUE(Access::pidFilterCounts().empty());
    Access::unfilterPid(0x21);
    EXPECT_EQ(dvbCalls().size(), 2u);
}

TEST_F(ManagerTest, PmtRequestsAndCache) {
    Access::startPmtRequest(4);
    Access::startPmtRequest(4);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 4), 1u);
    Access::stopPmtRequest(5);  // never requested
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest), 0u);
    Access::stopPmtRequest(4);
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 4), 1u);

    // A table delivered without a request is cached and counts as requested.
    deliverPmt(6, pmtSection(6, {{0x30, 0x0B, 1u}}));
    ASSERT_EQ(Access::pmts().count(6), 1u);
    EXPECT_NE(Access::pmts()[6], nullptr);
    Access::startPmtRequest(6);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 6), 0u);
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 6), 1u);
    EXPECT_TRUE(Access::pmts().empty());
}

TEST_F(ManagerTest, SecondDeliveryReplacesTheTableAndLeavesAttachedObjects) {
    TestCarousel carousel = makeCarousel(tree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    VornaHbbTV::PMT* firstTable = Access::pmts()[1];
    deliverPmt(1, pmtSection(1, {{0x0100, 0x0B, 1u}}, 1));
    EXPECT_NE(Access::pmts()[1], firstTable);
    EXPECT_EQ(Access::carousels().size(), 1u);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter), 1u);
    dropCyclesUntilDecided(carousel, {handle(1)});
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);
}

// A request the carousel stack cannot take (its pool of request records is
// used up and no memory for another) ends the open with event 6 at once,
// instead of leaving it waiting for a report that never comes.
void* failingAllocation(size_t) { return nullptr; }

TEST_F(ManagerTest, ARequestTheStackCannotTakeEndsTheOpen) {
    TestCarousel carousel = makeCarousel(tree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    // Objects told "does not exist" keep their records while open.
    for (uintptr_t h = 2; h < 2 + DSMCCOC_REQUEST_POOL_SIZE; ++h)
        ASSERT_EQ(dsmcc_get_file(carousel.url("none" + std::to_string(h)).c_str(), handle(h)), 2);
    DSMCCDC_HANDLE& dc = Access::carousels().at(0)->getOCHandle()->dc;
    const DSMCCDC_ALLOC_FUNC allocate = dc.allocFunc;
    dc.allocFunc = failingAllocation;
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(500)), 2);
    dc.allocFunc = allocate;
    const auto outcome = objectEventsFor(handle(500));
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
    // Nothing of it stays with the stack: a later open of the file works.
    EXPECT_EQ(dsmcc_close_file(handle(500)), 0);
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(501)), 2);
    dropCyclesUntilDecided(carousel, {handle(501)});
    EXPECT_EQ(readAll(handle(501)), "alpha");
}

TEST_F(ManagerTest, StreamDescriptorSectionsGoToTheStreamEventPath) {
    deliverPmt(2, pmtSection(2, {{0x0500, 0x0C, std::nullopt, 0x0C}}));
    ASSERT_EQ(
        dsmcc_xml_stream_event_subscribe("go", 5, 2, 0x0C, nullptr, handle(0x11), handle(0x22)), 0);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0500), 1u);
    const w::Bytes event =
        w::streamDescriptorSection(5, 0, w::streamEventDescriptor(5, 0, w::toBytes("ABCD")));
    w::Bytes versioned = event;
    versioned[5] = 0xC1;  // bytes 3..5: 00 05 C1
    // Only on the PID the subscription was resolved to: the same event id
    // on another stream is another service's event.
    dropSection(0x0777, versioned);
    EXPECT_TRUE(eventsOfType(DSMCC_EVENT_STREAM_EVENT).empty());
    dropSection(0x0500, versioned);
    auto fired = eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].status, "trigger");
    EXPECT_EQ(fired[0].data, "41424344");
    EXPECT_EQ(fired[0].listener, handle(0x11));
    EXPECT_TRUE(fired[0].unusedWordsZero);

    w::Bytes topBit = event;
    topBit[3] = 0x40;  // table_id_extension 0x4005
    topBit[5] = 0xC3;
    dropSection(0x0500, topBit);
    EXPECT_EQ(eventsOfType(DSMCC_EVENT_STREAM_EVENT).size(), 1u);
}

TEST_F(ManagerTest, SectionsOfAPidSharedByTwoCarouselsReachBoth) {
    // Two carousels announced on one PID under two component tags.
    const w::Bytes pmt = pmtSection(1, {{0x0100, 0x0B, 1u}, {0x0100, 0x0C, 2u}});
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/a.txt", handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.c/a.txt", handle(2)), 2);
    deliverPmt(1, pmt);
    ASSERT_EQ(Access::carousels().size(), 2u);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0100), 1u);
    EXPECT_EQ(Access::pidFilterCounts()[0x0100], 2);

    // Both cycles on the PID, interleaved, with transactionIds of their own
    // (TR 101 202 4.7.5): each carousel takes its own DSI, DII and DDBs
    // (told apart by carousel_id and downloadId) and passes over the other's.
    w::Node secondTree = w::directory("", {w::file("a.txt", "second")});
    w::CarouselOptions secondOptions;
    secondOptions.dsiTransactionId = 0x80000100;
    secondOptions.diiTransactionId = 0x80000102;
    TestCarousel first = makeCarousel(tree(), 1, 0x0100, 0x0B, 1);
    TestCarousel second = makeCarousel(secondTree, 1, 0x0100, 0x0C, 2, secondOptions);
    for (int cycle = 0; cycle < 3; ++cycle) {
        dropCycle(first);
        dropCycle(second);
    }
    EXPECT_EQ(Access::carousels()[0]->getState(), DSMCCOCDL_MOUNTED_DOWNLOADED);
    EXPECT_EQ(Access::carousels()[1]->getState(), DSMCCOCDL_MOUNTED_DOWNLOADED);
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(dsmcc_read(handle(2), &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<char*>(data), static_cast<size_t>(length)), "second");

    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_EQ(countDvbCalls(DvbCall::StopFilter, 0x0100), 1u);
    EXPECT_TRUE(Access::pidFilterCounts().empty());
}

// Bytes from outside that cannot be a section are dropped unread. Each case
// is an exact-size heap copy, so a read past it is caught by the sanitizer.
TEST_F(ManagerTest, MalformedInputIsDropped) {
    TestCarousel carousel = makeCarousel(tree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 0, 1, 0x0B, nullptr, handle(0x11), nullptr),
              0);
    resetHost();

    const w::Bytes dsi = carousel.built.sections.dsi.at(0);
    struct Case {
        const char* what;
        w::Bytes bytes;
        std::optional<int> length;  // as passed; unset: the size of bytes
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"negative length", dsi, -5},
        {"one byte", {0x3B}, {}},
        {"seven bytes of a DSI", w::Bytes(dsi.begin(), dsi.begin() + 7), {}},
        {"0x3D header only, five bytes", {0x3D, 0xB0, 0x05, 0x00, 0x00}, {}},
        {"0x3D of seven bytes", {0x3D, 0xB0, 0x05, 0x00, 0x00, 0xC1, 0x00}, {}},
        {"longer than a section can be", w::Bytes(5000, 0x3B), {}},
        {"a DSI cut after 20 bytes", w::Bytes(dsi.begin(), dsi.begin() + 20), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy: a read past it is caught by the sanitizer.
        uint8_t* copy = c.bytes.empty() ? nullptr : new uint8_t[c.bytes.size()];
        if (copy) std::memcpy(copy, c.bytes.data(), c.bytes.size());
        dvb_drop_section(0x0100, copy, c.length.value_or(static_cast<int>(c.bytes.size())));
        delete[] copy;
    }
    dvb_drop_section(0x0100, nullptr, 100);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(Access::carousels()[0]->getState(), DSMCCOCDL_NODATA);

    // The smallest section passed on: an 8-byte 0x3D section with event id 0
    // and no descriptor area reaches the unresolved subscription (event id 0).
    std::vector<uint8_t> smallest = {0x3D, 0xB0, 0x05, 0x00, 0x00, 0xC1, 0x00, 0x00};
    dvb_drop_section(0x0100, smallest.data(), static_cast<int>(smallest.size()));
    EXPECT_EQ(eventsOfType(DSMCC_EVENT_STREAM_EVENT).size(), 1u);

    // PMT sections: null, negative, too short to be a PMT, or a
    // section_length beyond the bytes given: not delivered.
    const w::Bytes pmt = pmtSection(8, {{0x40, 0x0B, 1u}});
    dvb_pmt_changed(8, nullptr, 40);
    w::Bytes copy = pmt;
    dvb_pmt_changed(8, copy.data(), -1);
    dvb_pmt_changed(8, copy.data(), 15);
    dvb_pmt_changed(8, copy.data(), static_cast<int>(copy.size()) - 1);
    EXPECT_EQ(Access::pmts().count(8), 0u);
    dvb_pmt_changed(8, copy.data(), static_cast<int>(copy.size()));
    EXPECT_EQ(Access::pmts().count(8), 1u);
}

TEST_F(ManagerTest, ClearingTwiceStopsNothingTheSecondTime) {
    TestCarousel carousel = makeCarousel(tree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.2.b/x", handle(2)), 2);
    deliverPmt(1, carousel.pmt);
    dropCycle(carousel);
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    const size_t calls = dvbCalls().size();
    const size_t sent = events().size();
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_EQ(dvbCalls().size(), calls);
    EXPECT_EQ(events().size(), sent);
    EXPECT_TRUE(Access::objects().empty());
    EXPECT_TRUE(Access::carousels().empty());
    EXPECT_TRUE(filteredPids().empty());
    // After clearing the manager works as new.
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(3)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(3)});
    EXPECT_EQ(objectEventsFor(handle(3)).size(), 1u);
}

// --- stack callbacks --------------------------------------------------------

TEST_F(ManagerTest, MountedReportsRequestOnceAndRepeatedReportsAreIgnored) {
    deliverPmt(1, pmtSection(1, {{0x0100, 0x0B, 1u}}));
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/", handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/f", handle(2)), 2);
    ASSERT_EQ(Access::carousels().size(), 1u);
    LumeqDSMCC::ObjectCarousel* carousel = Access::carousels()[0];
    LumeqDSMCC::Object* file = carousel->getObject(handle(2));
    ASSERT_NE(file, nullptr);

    Access::state_change_notify(carousel, DSMCCOCDL_MOUNTED);
    Access::state_change_notify(carousel, DSMCCOCDL_MOUNTED_DOWNLOADED);
    EXPECT_EQ(carousel->getState(), DSMCCOCDL_MOUNTED_DOWNLOADED);
    EXPECT_TRUE(file->getRequested());
    // The root needs no request: one event 5 for it, nothing for the file.
    EXPECT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_TRUE(objectEventsFor(handle(2)).empty());
    Access::state_change_notify(carousel, DSMCCOCDL_DSIUNREACHABLE);
    EXPECT_EQ(carousel->getState(), DSMCCOCDL_DSIUNREACHABLE);
    Access::state_change_notify(nullptr, DSMCCOCDL_MOUNTED);

    const unsigned char bytes[] = {'h', 'i'};
    // A time-out ends the open: one event 6, and a later arrival is not
    // told (the open had its outcome).
    Access::object_state_notify(carousel, handle(2), DSMCCOCDL_OBJECT_TIMEOUT, nullptr, 0, 0);
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    Access::object_state_notify(carousel, handle(2), DSMCCOCDL_OBJECT_ACQUIRED, bytes, 2,
                                0x66696C00);
    EXPECT_EQ(objectEventsFor(handle(2)).size(), 1u);
    // The file opened again arrives.
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/f", handle(2)), 2);
    Access::object_state_notify(carousel, handle(2), DSMCCOCDL_OBJECT_ACQUIRED, bytes, 2,
                                0x66696C00);
    Access::object_state_notify(carousel, handle(2), DSMCCOCDL_OBJECT_ACQUIRED, bytes, 2,
                                0x66696C00);
    EXPECT_EQ(objectEventsFor(handle(2)).size(), 2u);
    // Reports for keys the carousel does not hold are ignored.
    Access::object_state_notify(carousel, handle(99), DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0, 0);
    Access::object_state_notify(nullptr, handle(2), DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0, 0);
    EXPECT_EQ(events().size(), 3u);
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(dsmcc_read(handle(2), &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "hi");
}

TEST_F(ManagerTest, StreamRequestLooksUpTheLowByteOfTheTagInTheCarouselsOwnServices) {
    deliverPmt(1, pmtSection(1, {{0x0100, 0x0B, 1u}, {0x0105, 0x05, std::nullopt, 0x0C}}));
    deliverPmt(
        2, pmtSection(2, {{0x0205, 0x05, std::nullopt, 0x0C}, {0x0206, 0x06, std::nullopt, 0x0C}}));
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/f", handle(1)), 2);
    LumeqDSMCC::ObjectCarousel* carousel = Access::carousels().at(0);
    resetHost();
    // Service 2 uses tag 5 too, on another PID: the carousel's service counts.
    EXPECT_EQ(Access::stream_request_func(carousel, 0x0105), 1);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0105), 1u);
    EXPECT_EQ(Access::stream_request_func(carousel, 0x0005), 1);
    EXPECT_EQ(Access::pidFilterCounts()[0x0105], 1);
    EXPECT_EQ(Access::stream_request_func(carousel, 0x0006), 0);  // only service 2 has it
    EXPECT_EQ(Access::stream_request_func(carousel, 0x0077), 0);
    EXPECT_EQ(Access::stream_request_func(nullptr, 0x0005), 0);
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0205), 0u);
    EXPECT_EQ(carousel->getPids(), (std::list<unsigned short>{0x0100, 0x0105}));
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_TRUE(filteredPids().empty());
}

TEST_F(ManagerTest, ClockTickIsMonotonicMilliseconds) {
    auto monotonic = []() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint32_t>(now.tv_sec) * 1000u +
               static_cast<uint32_t>(now.tv_nsec / 1000000);
    };
    const uint32_t low = monotonic();
    const uint32_t tick = Access::get_clock_tick_function();
    const uint32_t high = monotonic();
    EXPECT_LE(tick - low, high - low);  // modulo 2^32
}

uint32_t g_fakeTick = 0;
uint32_t fakeClock() { return g_fakeTick; }

// The clock of the stack, set by the test; the real one again afterwards.
struct FakeClock {
    explicit FakeClock(uint32_t start) {
        g_fakeTick = start;
        LumeqDSMCC::clockSource = fakeClock;
    }
    ~FakeClock() { LumeqDSMCC::clockSource = LumeqDSMCC::monotonicMilliseconds; }
};

// Fresh data only: a file whose module completed before its request waits
// for the module's next completion. That must hold when the tick wraps past
// 2^32 between the two, and when the clock steps back.
TEST_F(ManagerTest, RequestsAreAnsweredAcrossATickWrapAndABackwardStep) {
    FakeClock clock(0xFFFFFF00u);
    TestCarousel carousel =
        makeCarousel(w::directory("", {w::file("index.html", "<html/>"), w::file("a.txt", "alpha"),
                                       w::file("b.txt", "beta"), w::file("c.txt", "gamma")}));
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);  // the module completed at 0xFFFFFF00

    struct Step {
        const char* what;
        const char* path;
        uint32_t requestTick;     // when the file is opened
        uint32_t completionTick;  // when its module comes round again
        const char* contents;
    };
    const Step steps[] = {
        {"request before the wrap, module after it", "a.txt", 0xFFFFFFF0u, 0x00000010u, "alpha"},
        {"both after the wrap", "b.txt", 0x00000100u, 0x00000200u, "beta"},
        {"clock stepped back between them", "c.txt", 0x00005000u, 0x00001000u, "gamma"},
    };
    uintptr_t h = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        g_fakeTick = step.requestTick;
        ASSERT_EQ(dsmcc_get_file(carousel.url(step.path).c_str(), handle(h)), 2);
        EXPECT_TRUE(objectEventsFor(handle(h)).empty());  // held data predates the request
        g_fakeTick = step.completionTick;
        dropCycle(carousel);
        const auto outcome = objectEventsFor(handle(h));
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        void* data = nullptr;
        int length = 0;
        ASSERT_EQ(dsmcc_read(handle(h), &data, &length), 0);
        EXPECT_EQ(std::string(static_cast<char*>(data), static_cast<size_t>(length)),
                  step.contents);
        ++h;
    }
}

// An acquired object's request leaves the stack's list at once; one told
// "does not exist" stays (a later version may add its object) until the
// object closes. A path too long to look up never becomes a request.
TEST_F(ManagerTest, AnsweredRequestsLeaveTheStacksList) {
    TestCarousel carousel = makeCarousel(tree());
    const std::string longPath = std::string(300, 'p');
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(2)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("none").c_str(), handle(3)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url(longPath).c_str(), handle(4)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1), handle(2), handle(3), handle(4)});
    auto listed = []() {
        size_t n = 0;
        DSMCCOC_CAROUSEL* h = Access::carousels().at(0)->getOCHandle();
        for (DSMCCOC_REQUEST* r = h->oc.requestList; r; r = r->next) ++n;
        return n;
    };
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(objectEventsFor(handle(4)).at(0).type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);
    EXPECT_EQ(dsmcc_close_file(handle(3)), 0);
    EXPECT_EQ(dsmcc_close_file(handle(4)), 0);
    EXPECT_EQ(listed(), 0u);
}

// --- how objects are kept ---------------------------------------------------

TEST_F(ManagerTest, HandlelessObjectsAreAllKeptAndDestroyed) {
    // Three subscriptions waiting for the same table share the null key.
    for (uintptr_t listener = 1; listener <= 3; ++listener) {
        ASSERT_EQ(dsmcc_stream_event_subscribe("dvb://1.1.4.b/ev", "go", nullptr,
                                               handle(0x100 + listener), nullptr),
                  2);
    }
    EXPECT_EQ(Access::objects().count(nullptr), 3u);
    EXPECT_EQ(Access::streamEvents().size(), 3u);
    // A browser call with the null handle never reaches a subscription.
    EXPECT_EQ(dsmcc_close_file(nullptr), 1);
    char* mime = nullptr;
    EXPECT_EQ(dsmcc_get_mime_type(nullptr, &mime), 1);
    EXPECT_EQ(Access::objects().count(nullptr), 3u);

    EXPECT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_TRUE(Access::objects().empty());
    EXPECT_TRUE(Access::streamEvents().empty());
    // Each pending subscription ends once: its "error" event, and the failure
    // of an unread object with a null handle.
    EXPECT_EQ(eventsOfType(DSMCC_EVENT_STREAM_EVENT).size(), 3u);
    EXPECT_EQ(objectEventsFor(nullptr).size(), 3u);
}

TEST_F(ManagerTest, ABrowserFileWithTheNullHandleIsNotASubscription) {
    ASSERT_EQ(
        dsmcc_stream_event_subscribe("dvb://1.1.4.b/ev", "go", nullptr, handle(0x100), nullptr), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.4.b/index.html", nullptr), 2);
    char* mime = nullptr;
    ASSERT_EQ(dsmcc_get_mime_type(nullptr, &mime), 0);
    EXPECT_STREQ(mime, "application/vnd.hbbtv.xhtml+xml");
    free(mime);
    EXPECT_EQ(dsmcc_close_file(nullptr), 0);
    EXPECT_EQ(dsmcc_close_file(nullptr), 1);
    EXPECT_EQ(Access::streamEvents().size(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(ManagerTest, GivingUpLeavesTheOtherObjectsOfTheServiceTheirOwnOutcome) {
    TestCarousel carousel = makeCarousel(tree());
    // An attached, arrived file of service 1.
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    // A file for tag 0x0C, which the cached table lacks: failed at once,
    // and the table stays cached and requested for the carousel's users.
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.c/x", handle(2)), 2);
    ASSERT_EQ(objectEventsFor(handle(2)).size(), 1u);
    EXPECT_EQ(objectEventsFor(handle(2))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    ASSERT_EQ(Access::objects().count(handle(2)), 1u);
    EXPECT_FALSE(Access::objects().find(handle(2))->second->getPending());
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 1), 0u);
    EXPECT_EQ(dsmcc_close_file(handle(2)), 0);
    // The attached file keeps its entry: still closed by the browser alone.
    char* mime = nullptr;
    EXPECT_EQ(dsmcc_get_mime_type(handle(1), &mime), 0);

    // Two pending files of service 2, one whose tag the table lacks, given
    // up first: the second still finds the delivered table and is attached
    // by the same delivery.
    const w::Bytes withC = pmtSection(2, {{0x0100, 0x0B, 1u}, {0x0101, 0x0C, 2u}});
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.2.d/x", handle(3)), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.2.c/y", handle(4)), 2);
    deliverPmt(2, withC);
    ASSERT_EQ(objectEventsFor(handle(3)).size(), 1u);  // tag 0x0D: given up
    EXPECT_EQ(objectEventsFor(handle(3))[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_TRUE(objectEventsFor(handle(4)).empty());
    ASSERT_EQ(Access::objects().count(handle(4)), 1u);
    EXPECT_FALSE(Access::objects().find(handle(4))->second->getPending());
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0101), 1u);
    // Handle 4's carousel follows the table's changes: still requested.
    EXPECT_EQ(requestedServices().count(2), 1u);
    EXPECT_EQ(dsmcc_close_file(handle(4)), 0);
    EXPECT_EQ(dsmcc_close_file(handle(1)), 0);
    EXPECT_TRUE(Access::objects().empty());
}

TEST_F(ManagerTest, ASubscriptionStillWaitingWhenAFileIsGivenUpKeepsTheTableRequest) {
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 4, 1, 0x0C, nullptr, handle(0x11), nullptr),
              0);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.d/x", handle(1)), 2);
    const w::Bytes withoutTags = pmtSection(1, {{0x0100, 0x0B, 1u}});
    deliverPmt(1, withoutTags);  // the file is given up
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    // The subscription still waits for its tag: the table's request keeps
    // running for it.
    EXPECT_EQ(countDvbCalls(DvbCall::StopPmtRequest, 1), 0u);
    EXPECT_EQ(requestedServices().count(1), 1u);
    deliverPmt(1, pmtSection(1, {{0x0100, 0x0B, 1u}, {0x0600, 0x0C, std::nullopt, 0x0C}}, 1));
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0600), 1u);
    ASSERT_EQ(Access::objects().count(nullptr), 1u);
    EXPECT_FALSE(Access::objects().find(nullptr)->second->getPending());
}

// The memory use counts what a carousel holds besides its modules: its
// handle record, the DSI and DII copies and its module table, from the
// carousel's creation until it is cleared.
TEST_F(ManagerTest, MemoryUseCountsTheCarouselsOwnRecords) {
    TestCarousel carousel = makeCarousel(tree());
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    unsigned long held = 0;
    ASSERT_EQ(dsmcc_get_memory_use(&held, nullptr), 0);
    EXPECT_GE(held, sizeof(DSMCCOC_CAROUSEL));
    dropCyclesUntilDecided(carousel, {handle(1)});
    size_t sections = 0;
    for (const w::Bytes& s : carousel.built.sections.dsi) sections += s.size();
    for (const w::Bytes& s : carousel.built.sections.dii) sections += s.size();
    size_t modules = 0;
    for (const auto& m : carousel.built.modules) modules += m.payload.size();
    ASSERT_EQ(dsmcc_get_memory_use(&held, nullptr), 0);
    EXPECT_GE(held, sizeof(DSMCCOC_CAROUSEL) + sections + modules + sizeof(DSMCCDC_MODULE));
    ASSERT_EQ(dsmcc_clear_cache(), 0);
    ASSERT_EQ(dsmcc_get_memory_use(&held, nullptr), 0);
    EXPECT_EQ(held, 0u);
}

}  // namespace
