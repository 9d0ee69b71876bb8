// stream_clock.cpp - stream time from PCRs (ISO/IEC 13818-1 2.4.3.4-2.4.3.5).
#include "host/stream_clock.h"

#include <algorithm>

#include "common/ByteReader.h"

namespace dsmcc_host {

namespace {

constexpr uint8_t kSync = 0x47;
constexpr double kBitsPerPacket = 188 * 8;
// program_clock_reference_base (33 bits) * 300 + program_clock_reference_extension.
constexpr uint64_t kPcrModulus = (uint64_t(1) << 33) * 300;

}  // namespace

StreamClock::StreamClock(uint64_t fallbackBitRate) : fallback_(fallbackBitRate) {}

void StreamClock::packet(const uint8_t* p, uint64_t index) {
    ByteReader r(p, 188);
    const uint8_t sync_byte = r.u8();
    const uint16_t pid = r.u16() & 0x1FFF;
    const uint8_t adaptation_field_control = (r.u8() >> 4) & 0x3;
    if (!r.ok() || sync_byte != kSync) return;
    packets_ = std::max(packets_, index + 1);
    ++pidPackets_[pid];
    if (!(adaptation_field_control & 0x2)) return;
    // adaptation_field() (table 2-6) up to the PCR.
    const uint8_t adaptation_field_length = r.u8();
    ByteReader field = r.sub(adaptation_field_length);
    const uint8_t flags = field.u8();
    const bool discontinuity_indicator = flags & 0x80;
    const bool PCR_flag = flags & 0x10;
    if (!PCR_flag) return;
    const uint32_t high = field.u32();
    const uint16_t low = field.u16();
    if (!field.ok()) return;
    if (!pcrPid_) pcrPid_ = pid;
    if (pid != *pcrPid_) return;
    const uint64_t base = (uint64_t(high) << 1) | (low >> 15);
    const uint64_t raw = base * 300 + (low & 0x1FF);
    if (anchors_.empty()) {
        anchors_.push_back({index, 0});
        lastRaw_ = raw;
        return;
    }
    const Anchor last = anchors_.back();
    const uint64_t delta = (raw + kPcrModulus - lastRaw_) % kPcrModulus;
    lastRaw_ = raw;
    if (index <= last.index) return;
    const bool jump = discontinuity_indicator || delta / kPcrHz > kMaxPcrGap || delta == 0;
    if (jump) {
        const std::optional<double> spp = secondsPerPacket();
        if (!fromPcr()) {
            // One PCR of the old base only: time starts again from this one.
            anchors_.back() = {index, 0};
            return;
        }
        anchors_.push_back({index, last.ticks + double(index - last.index) * *spp * kPcrHz});
    } else {
        anchors_.push_back({index, last.ticks + double(delta)});
        spanTicks_ += double(delta);
        spanPackets_ += index - last.index;
    }
    if (anchors_.size() > kMaxAnchors) {
        // Every other one goes; the first and the last stay.
        std::vector<Anchor> kept;
        kept.reserve(anchors_.size() / 2 + 1);
        for (size_t i = 0; i + 1 < anchors_.size(); i += 2) kept.push_back(anchors_[i]);
        kept.push_back(anchors_.back());
        anchors_.swap(kept);
    }
}

std::optional<double> StreamClock::secondsPerPacket() const {
    if (fromPcr()) return spanTicks_ / kPcrHz / double(spanPackets_);
    if (fallback_) return kBitsPerPacket / double(fallback_);
    return std::nullopt;
}

std::optional<double> StreamClock::secondsAt(uint64_t index) const {
    const std::optional<double> spp = secondsPerPacket();
    if (!spp) return std::nullopt;
    if (!fromPcr()) {
        const uint64_t origin = anchors_.empty() ? 0 : anchors_.front().index;
        return (double(index) - double(origin)) * *spp;
    }
    const Anchor& first = anchors_.front();
    const Anchor& last = anchors_.back();
    if (index <= first.index) return -double(first.index - index) * *spp;
    if (index >= last.index) return last.ticks / kPcrHz + double(index - last.index) * *spp;
    auto b = std::upper_bound(anchors_.begin(), anchors_.end(), index,
                              [](uint64_t i, const Anchor& a) { return i < a.index; });
    const Anchor& hi = *b;
    const Anchor& lo = *(b - 1);
    const double ticks =
        lo.ticks + (hi.ticks - lo.ticks) * double(index - lo.index) / double(hi.index - lo.index);
    return ticks / kPcrHz;
}

std::optional<double> StreamClock::bitRate() const {
    const std::optional<double> spp = secondsPerPacket();
    if (!spp || *spp <= 0) return std::nullopt;
    return kBitsPerPacket / *spp;
}

std::optional<double> StreamClock::duration() const {
    const std::optional<double> spp = secondsPerPacket();
    if (!spp) return std::nullopt;
    return double(packets_) * *spp;
}

}  // namespace dsmcc_host
