// ts_fixture.h - a small section packetizer for the demultiplexer and player
// tests: sections of one PID laid into transport packets the way a
// multiplexer does (pointer_field, sections spanning packets, several
// sections in one packet, stuffing), with knobs for what a test damages.
#ifndef DSMCC_TESTS_HOST_TS_FIXTURE_H
#define DSMCC_TESTS_HOST_TS_FIXTURE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ts_demux.h"

namespace ts_fixture {

using Bytes = std::vector<uint8_t>;

// A section with section_syntax_indicator 1 and a correct CRC_32:
// table_id, table_id_extension, version, then body bytes.
inline Bytes longSection(uint8_t tableId, uint16_t extension, uint8_t version, const Bytes& body) {
    Bytes s = {tableId,
               0,
               0,
               static_cast<uint8_t>(extension >> 8),
               static_cast<uint8_t>(extension),
               static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)),
               0x00,
               0x00};
    s.insert(s.end(), body.begin(), body.end());
    size_t section_length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | (section_length >> 8));
    s[2] = static_cast<uint8_t>(section_length);
    uint32_t crc = dsmcc_host::crc32Mpeg2(s.data(), s.size());
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<uint8_t>(crc >> sh));
    return s;
}

// A section with section_syntax_indicator 0 (no CRC_32).
inline Bytes shortSection(uint8_t tableId, const Bytes& body) {
    Bytes s = {tableId, static_cast<uint8_t>(0x70 | (body.size() >> 8)),
               static_cast<uint8_t>(body.size())};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}

// The six PCR bytes of an adaptation field at `at` (program_clock_reference
// base, reserved bits, extension), from a time in 27 MHz ticks; the 33-bit
// base wraps as a capture's does.
inline void putPcr(uint8_t* at, uint64_t ticks) {
    const uint64_t base = ticks / 300 % (uint64_t(1) << 33), ext = ticks % 300;
    at[0] = static_cast<uint8_t>(base >> 25);
    at[1] = static_cast<uint8_t>(base >> 17);
    at[2] = static_cast<uint8_t>(base >> 9);
    at[3] = static_cast<uint8_t>(base >> 1);
    at[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    at[5] = static_cast<uint8_t>(ext);
}

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

struct PacketOptions {
    uint8_t firstCc = 0;
    // Every packet whose index is a multiple of this (when non-zero) carries
    // an adaptation field of adaptationLength bytes (flags 0, then stuffing).
    size_t adaptationEvery = 0;
    uint8_t adaptationLength = 7;
};

// 188-byte packets carrying sections back to back on pid.
inline std::vector<Bytes> packetize(uint16_t pid, const std::vector<Bytes>& sections,
                                    PacketOptions o = {}) {
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& s : sections) {
        starts.push_back(all.size());
        all.insert(all.end(), s.begin(), s.end());
    }
    std::vector<Bytes> packets;
    size_t pos = 0, nextStart = 0;
    uint8_t cc = o.firstCc;
    while (pos < all.size()) {
        Bytes p = {0x47, static_cast<uint8_t>((pid >> 8) & 0x1F), static_cast<uint8_t>(pid), 0x10};
        size_t room = 184;
        if (o.adaptationEvery && packets.size() % o.adaptationEvery == 0) {
            p[3] = 0x30;
            p.push_back(o.adaptationLength);
            if (o.adaptationLength) {
                p.push_back(0x00);
                p.insert(p.end(), o.adaptationLength - 1, 0xFF);
            }
            room -= 1 + o.adaptationLength;
        }
        p[3] = static_cast<uint8_t>(p[3] | (cc & 0x0F));
        cc = static_cast<uint8_t>(cc + 1);
        while (nextStart < starts.size() && starts[nextStart] < pos) ++nextStart;
        bool pusi = nextStart < starts.size() && starts[nextStart] < pos + room - 1;
        if (pusi) {
            p[1] |= 0x40;
            p.push_back(static_cast<uint8_t>(starts[nextStart] - pos));
            room -= 1;
        }
        size_t n = std::min(room, all.size() - pos);
        // Without a pointer_field no section may start in this packet: a
        // start on its last byte moves to the next packet (stuffing here).
        if (!pusi && nextStart < starts.size()) n = std::min(n, starts[nextStart] - pos);
        p.insert(p.end(), all.begin() + static_cast<std::ptrdiff_t>(pos),
                 all.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        p.resize(188, 0xFF);
        packets.push_back(p);
    }
    return packets;
}

// Packets to a byte stream of 188-, 192- (4 timestamp bytes in front) or
// 204-byte (16 parity bytes behind) packets.
inline Bytes join(const std::vector<Bytes>& packets, size_t packetSize = 188) {
    Bytes out;
    for (const Bytes& p : packets) {
        if (packetSize == 192) out.insert(out.end(), {0x12, 0x34, 0x56, 0x78});
        out.insert(out.end(), p.begin(), p.end());
        if (packetSize == 204) out.insert(out.end(), 16, 0xA5);
    }
    return out;
}

}  // namespace ts_fixture

#endif  // DSMCC_TESTS_HOST_TS_FIXTURE_H
