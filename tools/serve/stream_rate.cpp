// stream_rate.cpp - PCRs (ISO/IEC 13818-1 2.4.3.5) to a bit rate.
#include "tools/serve/stream_rate.h"

#include <map>
#include <vector>

#include "common/ByteReader.h"

namespace dsmcc_tool {
namespace serve {

namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;

// First and last PCR of one PID, with the stream offsets of the packets that carried them.
struct PcrSpan {
    uint64_t count = 0;
    uint64_t firstOffset = 0, lastOffset = 0;
    uint64_t first = 0, last = 0;  // in 27 MHz ticks
};

// The PCR of one packet, if its adaptation field carries one.
bool readPcr(const uint8_t* p, uint16_t& pid, uint64_t& pcr) {
    ByteReader r(p, kPacket);
    if (r.u8() != kSync) return false;
    const uint16_t w = r.u16();
    // The low 13 bits are the PID; the three above them are flags.
    pid = w & 0x1FFF;
    const uint8_t flags = r.u8();
    const uint8_t adaptation_field_control = (flags >> 4) & 0x3;
    // True for the control values 2 and 3, the two with an adaptation field.
    if (!(adaptation_field_control & 0x2)) return false;
    const uint8_t adaptation_field_length = r.u8();
    ByteReader field = r.sub(adaptation_field_length);
    const uint8_t afFlags = field.u8();
    if (!field.ok() || !(afFlags & 0x10)) return false;  // PCR_flag
    const uint32_t high = field.u32();
    const uint16_t low = field.u16();
    if (!field.ok()) return false;
    // program_clock_reference_base (33 bits), 6 reserved, extension (9 bits).
    const uint64_t base = (static_cast<uint64_t>(high) << 1) | (low >> 15);
    const uint64_t extension = low & 0x1FF;
    // The base counts at 90 kHz and the extension runs from 0 to 299: a base of 90000 makes
    // 27,000,000 ticks, one second.
    pcr = base * 300 + extension;
    return true;
}

// Takes the stream in chunks of whatever size, cuts it into packets and keeps one PcrSpan per PID,
// from which rate() works out the answer.
struct Gatherer {
    std::map<uint16_t, PcrSpan> spans;
    uint64_t offset = 0;  // of the next packet
    std::vector<uint8_t> partial;

    void packet(const uint8_t* p) {
        uint16_t pid = 0;
        uint64_t pcr = 0;
        if (readPcr(p, pid, pcr)) {
            PcrSpan& s = spans[pid];
            if (s.count == 0) {
                s.first = pcr;
                s.firstOffset = offset;
            }
            s.last = pcr;
            s.lastOffset = offset;
            ++s.count;
        }
        // Counts every packet, with a PCR or not, because the rate is that of the whole stream and
        // not of one PID.
        offset += kPacket;
    }

    void push(const uint8_t* data, size_t size) {
        size_t at = 0;
        if (!partial.empty()) {
            // Completes the packet the last chunk broke off: with 100 bytes held, at most 88 are
            // taken.
            const size_t take = std::min(kPacket - partial.size(), size);
            partial.insert(partial.end(), data, data + take);
            at = take;
            if (partial.size() < kPacket) return;
            packet(partial.data());
            partial.clear();
        }
        // Packets are cut every 188 bytes from the first byte pushed, without a search for the
        // sync byte, so the data must start on a packet boundary.
        for (; size - at >= kPacket; at += kPacket) packet(data + at);
        // Keeps the rest, fewer than 188 bytes, for the next push.
        partial.assign(data + at, data + size);
    }

    uint64_t rate() const {
        const PcrSpan* best = nullptr;
        for (const auto& s : spans)
            if (!best || s.second.count > best->count) best = &s.second;
        // A last PCR at or below the first, as after the clock wraps round, gives no rate.
        if (!best || best->count < 2 || best->last <= best->first) return 0;
        const double seconds = static_cast<double>(best->last - best->first) / 27e6;
        // Packets 1,880,000 bytes and 27,000,000 ticks apart give 15,040,000 bits in one second.
        const double bits = static_cast<double>(best->lastOffset - best->firstOffset) * 8;
        const double r = bits / seconds;
        if (r < 1e4 || r > 1e9) return 0;
        return static_cast<uint64_t>(r);
    }
};

}  // namespace

uint64_t bitRateFromPcrs(const uint8_t* data, size_t size) {
    Gatherer g;
    g.push(data, size);
    return g.rate();
}

uint64_t bitRateFromPcrs(dsmcc_host::InputSource& input, size_t maxBytes,
                         dsmcc_host::Deadline deadline) {
    Gatherer g;
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    size_t read = 0;
    dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
        g.push(data, n);
        read += n;
        // Tested after the chunk has been pushed, so the bytes used may exceed maxBytes by part of
        // a chunk.
        return read < maxBytes;
    });
    return g.rate();
}

}  // namespace serve
}  // namespace dsmcc_tool
