// The stream clock: times and rates from PCRs as a capture carries them,
// across a wrap of the 33-bit base, a jump, and without PCRs.
#include "host/stream_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/host/ts_fixture.h"

namespace {

using dsmcc_host::StreamClock;

// A packet of `pid`; with a PCR (27 MHz ticks) in its adaptation field when
// pcr >= 0, with discontinuity_indicator when asked.
std::vector<uint8_t> packet(uint16_t pid, int64_t pcr = -1, bool discontinuity = false) {
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    if (pcr < 0) {
        p[3] = 0x10;  // payload only
        return p;
    }
    p[3] = 0x20;  // adaptation field only
    p[4] = 183;
    p[5] = static_cast<uint8_t>(0x10 | (discontinuity ? 0x80 : 0));
    ts_fixture::putPcr(&p[6], uint64_t(pcr));
    return p;
}

// 2 Mbit/s: one 188-byte packet takes 752 microseconds, 20304 ticks.
constexpr int64_t kTicksPerPacket = 188 * 8 * 27000000LL / 2000000;

// Feeds `count` packets on PID 0x100, with a PCR on PID 0x1FFE every
// `every` packets starting at first (ticks), at 2 Mbit/s.
void feed(StreamClock& clock, uint64_t& index, int count, int every, int64_t first) {
    for (int i = 0; i < count; ++i, ++index) {
        const std::vector<uint8_t> p =
            i % every == 0 ? packet(0x1FFE, first + i * kTicksPerPacket) : packet(0x100);
        clock.packet(p.data(), index);
    }
}

TEST(StreamClock, RateAndTimesFromPcrsAlsoAcrossTheWrapOfTheBase) {
    // The second case starts 0.5 s before the 33-bit base wraps.
    const int64_t wrap = (int64_t(1) << 33) * 300;
    for (int64_t first : {int64_t(12345), wrap - 13500000}) {
        SCOPED_TRACE(first);
        StreamClock clock;
        uint64_t index = 0;
        feed(clock, index, 4000, 40, first);  // 3.008 s
        ASSERT_TRUE(clock.fromPcr());
        EXPECT_EQ(*clock.pcrPid(), 0x1FFE);
        EXPECT_NEAR(*clock.bitRate(), 2000000, 1);
        EXPECT_NEAR(*clock.duration(), 4000 * 752e-6, 1e-6);
        EXPECT_NEAR(*clock.secondsAt(0), 0, 1e-9);
        EXPECT_NEAR(*clock.secondsAt(1000), 1000 * 752e-6, 1e-6);  // between two PCRs
        EXPECT_NEAR(*clock.secondsAt(3999), 3999 * 752e-6, 1e-6);  // after the last
        EXPECT_EQ(clock.pidPackets(0x1FFE), 100u);
        EXPECT_EQ(clock.pidPackets(0x100), 3900u);
    }
}

TEST(StreamClock, AJumpOfThePcrContinuesTheTimeAtTheRateSoFar) {
    // A looped capture: the PCRs start again from their first value, once
    // flagged by discontinuity_indicator, once not.
    for (bool flagged : {true, false}) {
        SCOPED_TRACE(flagged);
        StreamClock clock;
        uint64_t index = 0;
        feed(clock, index, 2000, 40, 1000000);
        const std::vector<uint8_t> jump = packet(0x1FFE, 1000000, flagged);
        clock.packet(jump.data(), index++);
        feed(clock, index, 1999, 40, 1000000 + kTicksPerPacket);
        EXPECT_NEAR(*clock.bitRate(), 2000000, 1);
        EXPECT_NEAR(*clock.secondsAt(3000), 3000 * 752e-6, 1e-6);
        EXPECT_NEAR(*clock.duration(), 4000 * 752e-6, 1e-6);
    }
}

TEST(StreamClock, WithoutPcrsOnlyAGivenRateDatesThePackets) {
    StreamClock none, given(1000000);
    for (uint64_t i = 0; i < 100; ++i) {
        const std::vector<uint8_t> p = packet(0x200);
        none.packet(p.data(), i);
        given.packet(p.data(), i);
    }
    EXPECT_FALSE(none.secondsAt(50));
    EXPECT_FALSE(none.bitRate());
    EXPECT_FALSE(given.fromPcr());
    EXPECT_NEAR(*given.secondsAt(50), 50 * 1504e-6, 1e-9);
    EXPECT_NEAR(*given.duration(), 100 * 1504e-6, 1e-9);
    EXPECT_DOUBLE_EQ(*given.bitRate(), 1000000);
}

}  // namespace
