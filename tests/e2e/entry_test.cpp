// The entry points under conditions a long-running box meets: dsmcc_start
// called while started.
#include <gtest/gtest.h>

#include <string>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

class EntryTest : public StartedLibrary {};

// The running library stays: registered once, its pending open answered.
TEST_F(EntryTest, StartWhileStartedKeepsTheRunningLibrary) {
    const TestCarousel carousel =
        makeCarousel(w::directory("", {w::file("index.html", "<html>hello</html>")}));
    ASSERT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(1)), 2);
    dsmcc_start();
    EXPECT_EQ(countDvbCalls(DvbCall::Init), 1u);  // the fixture's start only
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(readAll(handle(1)), "<html>hello</html>");
    dsmcc_stop();
    EXPECT_EQ(countDvbCalls(DvbCall::Shutdown), 1u);
    EXPECT_EQ(dsmcc_get_file(carousel.url("index.html").c_str(), handle(2)), 1);  // stopped
}

}  // namespace
