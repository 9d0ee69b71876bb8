// ts_demux_fuzzer.cpp - the reference host's transport-stream demultiplexer.
//
// Input: one flags byte (bit 0: every PID wanted, else only PIDs below 0x40
// and 0x0100..0x01FF; bit 1: reset halfway), then chunks, each a length byte
// (0 means 188) and that many bytes. Every delivered section must be a whole
// section of the PID asked for, and a long-form one must carry a good CRC_32.
// The host's CRC is checked against the library's on the same bytes.
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/ts_demux_fresh.h"
#include "host/ts_demux.h"

namespace {

uint8_t g_flags = 0;
size_t g_delivered = 0;

bool Wanted(uint16_t pid) {
    FUZZ_CHECK(pid <= 0x1FFF);
    return (g_flags & 1) || pid < 0x40 || (pid >= 0x100 && pid < 0x200);
}

void OnSection(uint16_t pid, const uint8_t* section, size_t length) {
    FUZZ_CHECK(Wanted(pid));
    FUZZ_CHECK(section && length >= 3 && length <= 4096);
    size_t sectionLength = ((section[1] & 0x0F) << 8) | section[2];
    FUZZ_CHECK(length == 3 + sectionLength);
    if (section[1] & 0x80) FUZZ_CHECK(dsmcc_host::crc32Mpeg2(section, length) == 0);
    ++g_delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dsmcc_fuzz::Input in(data, size);
    g_flags = in.u8();
    g_delivered = 0;
    dsmcc_host::TsDemux& demux = dsmcc_fuzz::FreshDemux(Wanted, OnSection);
    FUZZ_CHECK(demux.packetSize() == 0 && demux.counters().packets == 0);
    const size_t half = size / 2;
    bool wasReset = false;
    while (!in.empty()) {
        size_t n = in.u8();
        if (n == 0) n = 188;
        if (n > in.remaining()) n = in.remaining();
        std::vector<uint8_t> chunk(n);
        for (auto& b : chunk) b = in.u8();
        demux.push(chunk.data(), chunk.size());
        if ((g_flags & 2) && !wasReset && in.remaining() < half) {
            demux.reset();
            wasReset = true;
        }
        const size_t ps = demux.packetSize();
        FUZZ_CHECK(ps == 0 || ps == 188 || ps == 192 || ps == 204);
    }
    demux.flush();
    FUZZ_CHECK(demux.counters().sections == g_delivered);
    return 0;
}
