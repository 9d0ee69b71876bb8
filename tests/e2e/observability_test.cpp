// What the host can see of the library through the C interface: its
// messages through the log function (nothing on stdout or stderr, nothing
// made without a function), each carousel's drop counters (a module that
// does not inflate counted as such, not as a CRC error), and the library's
// own CRC_32 check of the sections it is given.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

struct Logged {
    std::vector<std::pair<int, std::string>> lines;
    bool has(int level, const std::string& part) const {
        for (const auto& line : lines)
            if (line.first == level && line.second.find(part) != std::string::npos) return true;
        return false;
    }
};

void sink(void* context, int level, const char* message) {
    static_cast<Logged*>(context)->lines.emplace_back(level, message);
}

class ObservabilityTest : public StartedLibrary {
  protected:
    void TearDown() override {
        dsmcc_set_log_function(nullptr, nullptr, 0);
        StartedLibrary::TearDown();
    }
};

// One compressed module; `damaged` is a cycle whose first DDB has a byte
// flipped in its block data (its CRC_32 no longer matches).
struct Compressed {
    TestCarousel carousel;
    std::vector<Bytes> damaged;
};

Compressed compressedCarousel() {
    Compressed c;
    w::CarouselOptions options;
    options.compress = true;
    c.carousel =
        makeCarousel(w::directory("", {w::file("big.txt", std::string(4000, 'z') + "end")}), 1,
                     0x0100, 0x0B, 1, options);
    c.damaged = c.carousel.built.cycle();
    for (Bytes& section : c.damaged) {
        if (section[0] != 0x3C) continue;
        section[section.size() - 12] ^= 0xFF;
        break;
    }
    return c;
}

TEST_F(ObservabilityTest, CountersTellWhatWasDroppedAndTheLogSaysWhy) {
    Logged log;
    ASSERT_EQ(dsmcc_set_log_function(sink, &log, DSMCC_LOG_DEBUG), 0);
    const Compressed c = compressedCarousel();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(dsmcc_get_file(c.carousel.url("big.txt").c_str(), handle(1)), 2);
    deliverPmt(1, c.carousel.pmt);
    dropSections(c.carousel.pid, c.damaged);  // taken unchecked: the stream does not inflate
    dropCyclesUntilDecided(c.carousel, {handle(1)});
    ASSERT_EQ(objectEventsFor(handle(1)).size(), 1u);
    EXPECT_EQ(readAll(handle(1)), std::string(4000, 'z') + "end");

    unsigned int count = 0;
    DsmccCarouselStatus status[2];
    ASSERT_EQ(dsmcc_get_carousel_status(status, 2, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(status[0].carouselId, 1u);
    EXPECT_EQ(status[0].serviceId, 1u);
    EXPECT_EQ(status[0].pid, 0x0100u);
    EXPECT_GE(status[0].state, 4);
    // Complete, or being taken again for a request newer than its data
    // (the test's clock is the real one): either way announced.
    EXPECT_EQ(status[0].modulesAnnounced, 1u);
    EXPECT_LE(status[0].modulesComplete, 1u);
    EXPECT_GT(status[0].ddbSections, 0u);
    EXPECT_EQ(status[0].inflationErrors, 1u);
    EXPECT_EQ(status[0].moduleCrcErrors, 0u);
    EXPECT_EQ(status[0].sectionCrcErrors, 0u);

    // The library's own check drops the damaged section unread.
    ASSERT_EQ(dsmcc_set_section_crc_check(1), 0);
    ASSERT_EQ(dsmcc_get_file(c.carousel.url("big.txt").c_str(), handle(2)), 2);
    dropSections(c.carousel.pid, c.damaged);
    dropCyclesUntilDecided(c.carousel, {handle(2)});
    EXPECT_EQ(readAll(handle(2)), std::string(4000, 'z') + "end");
    ASSERT_EQ(dsmcc_get_carousel_status(status, 2, &count), 0);
    EXPECT_EQ(status[0].sectionCrcErrors, 1u);
    EXPECT_EQ(status[0].inflationErrors, 1u);
    // A damaged PMT is dropped too (the table in use stays).
    Bytes badPmt = c.carousel.pmt;
    badPmt[badPmt.size() - 1] ^= 0x01;
    deliverPmt(1, badPmt);
    EXPECT_TRUE(log.has(DSMCC_LOG_INFO, "PMT of service 0x0001 with a bad CRC_32"));

    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log.has(DSMCC_LOG_INFO, "PID 0x0100: section with a bad CRC_32 dropped"));
    EXPECT_FALSE(log.lines.empty());
    for (const auto& line : log.lines) {
        EXPECT_GE(line.first, DSMCC_LOG_ERROR);
        EXPECT_LE(line.first, DSMCC_LOG_DEBUG);
    }

    // At warning level none of these comes; without a function none is made.
    log.lines.clear();
    dsmcc_set_log_function(sink, &log, DSMCC_LOG_WARNING);
    dropSections(c.carousel.pid, c.damaged);
    dsmcc_set_log_function(nullptr, &log, DSMCC_LOG_DEBUG);
    dropSections(c.carousel.pid, c.damaged);
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(dsmcc_get_carousel_status(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST(ObservabilityStopped, StatusAndCheckAnswerOneAndTheLogCanBeSetAnyTime) {
    unsigned int count = 7;
    EXPECT_EQ(dsmcc_get_carousel_status(nullptr, 0, &count), 1);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(dsmcc_set_section_crc_check(1), 1);
    EXPECT_EQ(dsmcc_set_log_function(nullptr, nullptr, 0), 0);
}

}  // namespace
