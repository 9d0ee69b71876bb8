// dsmcc_same_carousel through the exported functions: the comparison rules on
// cached program map tables, and the wait for tables that another thread
// delivers while the test holds no lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using dsmcc_test::Bytes;
using dsmcc_test::DvbCall;
using dsmcc_test::StreamDesc;
using Clock = std::chrono::steady_clock;

std::string url(unsigned ts, unsigned service, unsigned tag) {
    char text[64];
    std::snprintf(text, sizeof text, "dvb://1.%x.%x.%x/index.html", ts, service, tag);
    return text;
}

// The answer of dsmcc_same_carousel (which must itself succeed).
bool same(const std::string& a, const std::string& b) {
    int result = -1;
    EXPECT_EQ(dsmcc_same_carousel(a.c_str(), b.c_str(), &result), 0);
    EXPECT_TRUE(result == 0 || result == 1);
    return result == 1;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SameCarouselTest : public dsmcc_test::StartedLibrary {
  protected:
    void TearDown() override {
        if (deliverer.joinable()) deliverer.join();
        StartedLibrary::TearDown();
    }
    // Delivers the tables from another thread, as a DVB layer would, while
    // the test waits: once the library has asked for each table (its
    // dvb_start_pmt_request is recorded), and the first one `delay` after
    // that request. The wait for a request gives up after a generous
    // deadline (a failure, not a hang).
    void deliverLater(std::chrono::milliseconds delay,
                      std::vector<std::pair<uint16_t, Bytes>> tables) {
        deliverer = std::thread([delay, tables] {
            bool first = true;
            for (const auto& table : tables) {
                const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
                while (dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, table.first) == 0) {
                    if (Clock::now() > deadline) {
                        ADD_FAILURE()
                            << "the table of service " << table.first << " was never asked for";
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (first) std::this_thread::sleep_for(delay);
                first = false;
                dsmcc_test::deliverPmt(table.first, table.second);
            }
        });
    }
    std::thread deliverer;
};

Bytes carouselPmt(uint16_t service, uint16_t pid, uint32_t carouselId, uint8_t tag = 0x0B) {
    return dsmcc_test::pmtSection(service, {StreamDesc{pid, tag, carouselId, 0x0B}});
}

TEST_F(SameCarouselTest, ComparisonRulesOnCachedTables) {
    dsmcc_test::deliverPmt(0x10, carouselPmt(0x10, 0x100, 0x200));
    dsmcc_test::deliverPmt(0x11, carouselPmt(0x11, 0x100, 0x200));  // same PID and carousel
    dsmcc_test::deliverPmt(0x12, carouselPmt(0x12, 0x101, 0x200));  // other PID
    dsmcc_test::deliverPmt(0x13, carouselPmt(0x13, 0x100, 0x201));  // same PID, other carousel
    dsmcc_test::deliverPmt(0x20, carouselPmt(0x20, 0x500, 0x100));
    dsmcc_test::deliverPmt(0x21, carouselPmt(0x21, 0x600, 0x100));
    dsmcc_test::deliverPmt(0x22, carouselPmt(0x22, 0x500, 0xFF));
    dsmcc_test::deliverPmt(0x23, carouselPmt(0x23, 0x600, 0xFF));
    dsmcc_test::deliverPmt(0x24, carouselPmt(0x24, 0x600, 0x101));
    // A stream with the tag but no carousel identifier descriptor.
    dsmcc_test::deliverPmt(
        0x30, dsmcc_test::pmtSection(0x30, {StreamDesc{0x100, uint8_t{0x0B}, std::nullopt, 0x0B}}));
    dsmcc_test::resetHost();

    struct Case {
        const char* what;
        std::string a, b;
        bool expected;
    } cases[] = {
        {"same service", url(1, 0x10, 0x0B), url(1, 0x10, 0x0B), true},
        {"one stream, two services", url(1, 0x10, 0x0B), url(1, 0x11, 0x0B), true},
        {"same transport stream, other PID", url(1, 0x10, 0x0B), url(1, 0x12, 0x0B), false},
        {"same PID, other carousel", url(1, 0x10, 0x0B), url(1, 0x13, 0x0B), false},
        {"across streams, ids 0x100", url(1, 0x20, 0x0B), url(2, 0x21, 0x0B), true},
        {"across streams, ids 0xFF", url(1, 0x22, 0x0B), url(2, 0x23, 0x0B), false},
        {"across streams, one id 0xFF", url(1, 0x22, 0x0B), url(2, 0x21, 0x0B), false},
        {"across streams, other ids", url(1, 0x20, 0x0B), url(2, 0x24, 0x0B), false},
        {"across streams, same PID and id 0x200", url(1, 0x10, 0x0B), url(2, 0x11, 0x0B), true},
        {"tag selects no stream", url(1, 0x10, 0x0C), url(1, 0x10, 0x0B), false},
        {"no carousel descriptor", url(1, 0x30, 0x0B), url(1, 0x10, 0x0B), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(same(c.a, c.b), c.expected);
        EXPECT_EQ(same(c.b, c.a), c.expected);
    }
    // Everything was cached: no table was asked for (and so nothing waited).
    EXPECT_TRUE(dsmcc_test::dvbCalls().empty());
}

TEST_F(SameCarouselTest, ATableDeliveredLaterByAnotherThreadIsWaitedFor) {
    dsmcc_test::deliverPmt(0x10, carouselPmt(0x10, 0x100, 0x200));
    deliverLater(std::chrono::milliseconds(2000), {{0x11, carouselPmt(0x11, 0x100, 0x200)}});
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(same(url(1, 0x10, 0x0B), url(1, 0x11, 0x0B)));
    EXPECT_GE(secondsSince(start), 1.5);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, 0x11), 1u);
    // The request it started is stopped when it ends (nothing else needs it).
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopPmtRequest, 0x11), 1u);
    EXPECT_TRUE(dsmcc_test::requestedServices().empty());
}

TEST_F(SameCarouselTest, OneServiceNamedTwiceIsAnsweredOnItsDelivery) {
    // The service is queued twice and posted once; the test answers once the
    // table is there, not at its deadline.
    deliverLater(std::chrono::milliseconds(300), {{0x40, carouselPmt(0x40, 0x100, 0x200)}});
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(same(url(1, 0x40, 0x0B), url(1, 0x40, 0x0B)));
    EXPECT_LT(secondsSince(start), 9.0);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, 0x40), 1u);
}

TEST_F(SameCarouselTest, TwoMissingTablesAreBothWaitedFor) {
    deliverLater(std::chrono::milliseconds(200), {{0x50, carouselPmt(0x50, 0x100, 0x200)},
                                                  {0x51, carouselPmt(0x51, 0x100, 0x200)}});
    EXPECT_TRUE(same(url(1, 0x50, 0x0B), url(1, 0x51, 0x0B)));
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest), 2u);
}

// The one test that waits out the whole 10 seconds: no table, no answer
// (1, the result untouched); the deadline is on a clock that the wall
// clock's steps do not move.
TEST_F(SameCarouselTest, ATableThatNeverArrivesIsAFailureAtTheDeadline) {
    dsmcc_test::deliverPmt(0x10, carouselPmt(0x10, 0x100, 0x200));
    const Clock::time_point start = Clock::now();
    int result = 42;
    EXPECT_EQ(dsmcc_same_carousel(url(1, 0x10, 0x0B).c_str(), url(1, 0x60, 0x0B).c_str(), &result),
              1);
    EXPECT_EQ(result, 42);
    EXPECT_GE(secondsSince(start), 9.0);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopPmtRequest, 0x60), 1u);
    EXPECT_TRUE(dsmcc_test::requestedServices().empty());

    // A late table is cached (nothing asked for it, nothing waits): the next
    // call still asks and waits for its own.
    dsmcc_test::deliverPmt(0x60, carouselPmt(0x60, 0x100, 0x200));
    deliverLater(std::chrono::milliseconds(1000), {{0x61, carouselPmt(0x61, 0x100, 0x200)}});
    EXPECT_TRUE(same(url(1, 0x60, 0x0B), url(1, 0x61, 0x0B)));
}

// Two threads in the test at once, each on tables of its own: each is
// answered as soon as its own tables are there (neither clears the other's
// wait nor takes its wake-up), and each stops the requests it started.
TEST_F(SameCarouselTest, TwoCallsAtOnceAreEachAnsweredByTheirOwnTables) {
    struct Call {
        uint16_t a, b;
        int status = -1, result = -1;
        double seconds = 0;
        std::thread thread;
    } calls[2];
    calls[0].a = 0x70;
    calls[0].b = 0x71;
    calls[1].a = 0x72;
    calls[1].b = 0x73;
    const Clock::time_point start = Clock::now();
    for (Call& c : calls) {
        c.thread = std::thread([&c, start] {
            c.status = dsmcc_same_carousel(url(1, c.a, 0x0B).c_str(), url(1, c.b, 0x0B).c_str(),
                                           &c.result);
            c.seconds = secondsSince(start);
        });
    }
    // The second call's tables first, once all four were asked for; the
    // first call's three seconds later.
    const Clock::time_point asked = Clock::now() + std::chrono::seconds(30);
    while (dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest) < 4 && Clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest), 4u);
    const double secondDelivered = secondsSince(start);
    dsmcc_test::deliverPmt(0x72, carouselPmt(0x72, 0x100, 0x200));
    dsmcc_test::deliverPmt(0x73, carouselPmt(0x73, 0x101, 0x200));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double firstDelivered = secondsSince(start);
    dsmcc_test::deliverPmt(0x70, carouselPmt(0x70, 0x100, 0x200));
    dsmcc_test::deliverPmt(0x71, carouselPmt(0x71, 0x100, 0x200));
    for (Call& c : calls) c.thread.join();

    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(calls[0].result, 1);
    EXPECT_EQ(calls[1].status, 0);
    EXPECT_EQ(calls[1].result, 0);  // other PIDs
    EXPECT_LT(calls[1].seconds, secondDelivered + 2.0);
    EXPECT_GE(calls[0].seconds, firstDelivered);
    EXPECT_LT(calls[0].seconds, firstDelivered + 2.0);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopPmtRequest), 4u);
    EXPECT_TRUE(dsmcc_test::requestedServices().empty());
}

// Clearing the cache under a waiting call ends the wait at once, without an
// answer (1): the tables it waited for were dropped with their requests.
TEST_F(SameCarouselTest, ClearingTheCacheEndsAWaitWithoutAnAnswer) {
    int status = -1, result = 42;
    const Clock::time_point start = Clock::now();
    std::thread call([&] {
        status =
            dsmcc_same_carousel(url(1, 0x80, 0x0B).c_str(), url(1, 0x80, 0x0B).c_str(), &result);
    });
    const Clock::time_point asked = Clock::now() + std::chrono::seconds(30);
    while (dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, 0x80) == 0 && Clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    call.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(result, 42);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(dsmcc_test::requestedServices().empty());
}

TEST(SameCarouselStopped, AnswersOneAndLeavesTheResultUntouched) {
    int result = 42;
    EXPECT_EQ(dsmcc_same_carousel(url(1, 1, 1).c_str(), url(1, 1, 1).c_str(), &result), 1);
    EXPECT_EQ(result, 42);
}

}  // namespace
