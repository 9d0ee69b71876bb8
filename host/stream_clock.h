// stream_clock.h - the time of a transport stream as its own program clock
// reference tells it (ISO/IEC 13818-1 2.4.3.5, PCR in the adaptation field,
// 27 MHz), and the packets of each PID: what the bitrates of a capture, the
// time of a packet in it and its duration are measured by.
//
// The clock follows one PID's PCRs (the first PID that carries one). Between
// two PCRs a packet's time is interpolated linearly by its index; before the
// first and after the last it is extrapolated at the mean rate of all PCRs
// seen. A PCR that goes backwards, jumps by more than kMaxPcrGap, or comes
// with discontinuity_indicator starts a new time base that goes on from the
// time the old one reached (a looped file, a spliced capture). Without two
// PCRs, a rate given by the owner (bits per second) dates the packets from
// the first one. Rates count 188-byte packets (the 4 timestamp bytes of
// 192-byte packets and the parity of 204-byte ones are not stream data).
//
// Bounded: at most kMaxAnchors PCRs are kept (every other one is dropped
// when full, so the span stays covered). Not thread-safe: one thread feeds
// and asks.
#ifndef DSMCC_HOST_STREAM_CLOCK_H
#define DSMCC_HOST_STREAM_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dsmcc_host {

class StreamClock {
  public:
    // fallbackBitRate: bits per second of a stream without PCRs (0: none).
    explicit StreamClock(uint64_t fallbackBitRate = 0);

    // One 188-byte packet (from its sync byte), the index-th of the stream
    // (0 for the first). Indexes must not go down.
    void packet(const uint8_t* packet, uint64_t index);

    // Seconds of packet `index` from the first PCR (negative before it);
    // none without two PCRs and without a fallback rate.
    std::optional<double> secondsAt(uint64_t index) const;
    // Bits per second of the whole stream: from the PCRs, else the fallback.
    std::optional<double> bitRate() const;
    // Whether bitRate and secondsAt come from PCRs (else from the fallback).
    bool fromPcr() const { return anchors_.size() >= 2 && spanTicks_ > 0; }
    // Time that the packets seen so far take at bitRate.
    std::optional<double> duration() const;

    uint64_t packets() const { return packets_; }
    // Packets of one PID seen so far.
    uint64_t pidPackets(uint16_t pid) const { return pidPackets_[pid & 0x1FFF]; }
    // The PCR PID, once one was seen.
    std::optional<uint16_t> pcrPid() const { return pcrPid_; }

    static constexpr size_t kMaxAnchors = 8192;
    // 13818-1 asks for a PCR at least every 0.1 s; a gap beyond this is a
    // jump, not time that passed.
    static constexpr double kMaxPcrGap = 10.0;
    static constexpr double kPcrHz = 27e6;

  private:
    struct Anchor {
        uint64_t index;
        double ticks;  // 27 MHz ticks from the first PCR, over every time base
    };
    std::optional<double> secondsPerPacket() const;

    uint64_t fallback_;
    uint64_t packets_ = 0;
    std::vector<uint64_t> pidPackets_ = std::vector<uint64_t>(0x2000, 0);
    std::optional<uint16_t> pcrPid_;
    std::vector<Anchor> anchors_;
    uint64_t lastRaw_ = 0;  // the last PCR as sent
    // Ticks and packets of the time bases' own spans (a jump adds neither).
    double spanTicks_ = 0;
    uint64_t spanPackets_ = 0;
};

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_STREAM_CLOCK_H
