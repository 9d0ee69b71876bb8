// Waits that end on the stack's clock, through the C interface: a module
// past its DII's moduleTimeOut, a service gateway that never completes, a
// PMT that never comes. The clock is the test's; time-outs are checked at
// the library's entries and by dsmcc_tick.
#include <gtest/gtest.h>

#include <string>

#include "dsmcc/dsmcc.h"
#include "tests/manager/manager_access.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
using VornaHbbTV::LumeqDSMCC;
namespace w = dsmcc_writer;

uint32_t g_tick = 0;
uint32_t testClock() { return g_tick; }

// A started library on the test's clock, which starts just below the wrap
// of the 32-bit tick so every wait crosses it.
class DeadlinesTest : public StartedLibrary {
  protected:
    void SetUp() override {
        g_tick = 0xFFFFF000u;
        LumeqDSMCC::clockSource = testClock;
        StartedLibrary::SetUp();
        ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
    }
    void TearDown() override {
        StartedLibrary::TearDown();
        LumeqDSMCC::clockSource = LumeqDSMCC::monotonicMilliseconds;
    }
    static void advance(uint32_t milliseconds) { g_tick += milliseconds; }
};

int outcomeOf(void* h) {
    const auto outcome = objectEventsFor(h);
    if (outcome.empty()) return 0;
    if (outcome.size() > 1) return -1;
    return outcome[0].type;
}

// Root and a.txt in one module, big.txt in another; every module times out
// 5 s after it is asked for.
TestCarousel fiveSecondCarousel() {
    w::CarouselOptions options;
    options.moduleSizeLimit = 1000;
    options.moduleInfo.moduleTimeOut = 5000000;  // microseconds
    return makeCarousel(
        w::directory("", {w::file("a.txt", "alpha"), w::file("big.txt", std::string(3000, 'b'))}),
        1, 0x0100, 0x0B, 1, options);
}

// The DSI, the DIIs and the DDBs of the modules `keep` accepts.
template <typename Keep>
void dropCycleOf(const TestCarousel& carousel, Keep keep) {
    dropSections(carousel.pid, carousel.built.sections.dsi);
    dropSections(carousel.pid, carousel.built.sections.dii);
    for (const w::Bytes& ddb : carousel.built.sections.ddb) {
        if (keep(static_cast<uint16_t>((ddb[20] << 8) | ddb[21]))) dropSection(carousel.pid, ddb);
    }
}

TEST_F(DeadlinesTest, ModulePastItsTimeOutEndsItsOpensAndIsTakenAgainLater) {
    const TestCarousel carousel = fiveSecondCarousel();
    const uint16_t big = carousel.built.objects.at("big.txt").moduleId;
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.txt").c_str(), handle(1)), 2);
    deliverPmt(1, carousel.pmt);
    dropCycleOf(carousel, [&](uint16_t id) { return id != big; });
    advance(4900);
    ASSERT_EQ(dsmcc_tick(), 0);
    EXPECT_EQ(outcomeOf(handle(1)), 0);  // not yet
    advance(200);
    ASSERT_EQ(dsmcc_tick(), 0);
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);

    // The module comes after all: a new open gets it, the ended one nothing.
    ASSERT_EQ(dsmcc_get_file(carousel.url("big.txt").c_str(), handle(2)), 2);
    dropCycle(carousel);
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);
    ASSERT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(2)), std::string(3000, 'b'));
}

// The service gateway's module never completes: opens waiting for the mount
// (the root and a file) end when its time-out passes, checked at a section
// delivery; the carousel mounts for the next open when the module comes.
TEST_F(DeadlinesTest, ServiceGatewayPastItsTimeOutEndsTheOpensWaitingForTheMount) {
    const TestCarousel carousel = fiveSecondCarousel();
    ASSERT_EQ(dsmcc_get_file(carousel.url("").c_str(), handle(1)), 2);
    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(2)), 2);
    deliverPmt(1, carousel.pmt);
    dropCycleOf(carousel, [](uint16_t) { return false; });
    advance(5100);
    dropSections(carousel.pid, carousel.built.sections.dsi);
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_FAILED);

    ASSERT_EQ(dsmcc_get_file(carousel.url("a.txt").c_str(), handle(3)), 2);
    dropCyclesUntilDecided(carousel, {handle(3)});
    ASSERT_EQ(outcomeOf(handle(3)), DSMCC_EVENT_OBJECT_ACQUIRED);
    EXPECT_EQ(readAll(handle(3)), "alpha");
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_FAILED);
}

// A PMT that never comes: the opens and subscriptions waiting for it end
// after the PMT time-out and the request is stopped; with 0 they wait.
TEST_F(DeadlinesTest, PmtThatNeverComesEndsItsOpensAndItsRequest) {
    int listener = 0;
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.7.b/a.txt", handle(1)), 2);
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 1, 7, 0x0C, nullptr, &listener, nullptr), 0);
    advance(DSMCC_DEFAULT_PMT_TIMEOUT_MS - 1);
    ASSERT_EQ(dsmcc_tick(), 0);
    EXPECT_EQ(outcomeOf(handle(1)), 0);
    EXPECT_EQ(requestedServices(), std::set<unsigned short>{7});
    advance(1);
    ASSERT_EQ(dsmcc_tick(), 0);
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);
    const auto ended = eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status, "error");
    EXPECT_TRUE(requestedServices().empty());
    // The table arriving late changes nothing for them.
    deliverPmt(7, pmtSection(7, {{0x0100, 0x0B, 1u}}));
    EXPECT_EQ(outcomeOf(handle(1)), DSMCC_EVENT_OBJECT_FAILED);

    ASSERT_EQ(dsmcc_set_pmt_timeout(0), 0);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.8.b/a.txt", handle(2)), 2);
    advance(0x40000000u);
    ASSERT_EQ(dsmcc_tick(), 0);
    EXPECT_EQ(outcomeOf(handle(2)), 0);
    EXPECT_EQ(requestedServices(), std::set<unsigned short>{8});
    dsmcc_stop();
    EXPECT_EQ(outcomeOf(handle(2)), DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_TRUE(requestedServices().empty());
    dsmcc_start();
}

TEST(DeadlinesNotStarted, ExtensionsAnswerOne) {
    EXPECT_EQ(dsmcc_tick(), 1);
    EXPECT_EQ(dsmcc_set_pmt_timeout(100), 1);
}

}  // namespace
