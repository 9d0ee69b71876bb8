// ts_demux.h - the reference host's transport-stream section demultiplexer
// (ISO/IEC 13818-1 clauses 2.4.3 and 2.4.4).
//
// Bytes go in in chunks of any size; whole sections of the PIDs that the
// owner wants come out through a callback. Packets are found by their sync
// bytes (188-byte packets, 192-byte packets with a 4-byte timestamp in front,
// 204-byte packets with 16 parity bytes behind), so the demultiplexer finds
// its way into a file that starts in the middle of a packet and back after
// lost bytes. A packet with transport_error_indicator or a scrambling control
// other than 00 is passed over; a continuity_counter jump (also one that
// discontinuity_indicator allows) drops the section being gathered on that
// PID, and so does a repeated counter unless the packet is one identical
// duplicate; a section with section_syntax_indicator 1 is delivered only when
// its CRC_32 holds. Nothing here is thread-safe: one thread feeds one
// demultiplexer.
#ifndef DSMCC_HOST_TS_DEMUX_H
#define DSMCC_HOST_TS_DEMUX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/crc32_mpeg2.h"

namespace dsmcc_host {

// CRC-32/MPEG-2 (ISO/IEC 13818-1 Annex A), the project's shared one: over a
// whole section including its CRC_32 the result is 0.
using dsmcc_common::crc32Mpeg2;

struct DemuxCounters {
    uint64_t packets = 0;          // packets with a sync byte that were looked at
    uint64_t syncLosses = 0;       // times the sync was lost (or searched for again)
    uint64_t skippedBytes = 0;     // bytes passed over while searching for sync
    uint64_t truncatedBytes = 0;   // bytes of a packet cut off by the end of the data
    uint64_t scrambled = 0;        // packets passed over for transport_scrambling_control
    uint64_t errorPackets = 0;     // transport_error_indicator set, or a malformed header
    uint64_t ccBreaks = 0;         // continuity_counter jumps on a wanted PID
    uint64_t droppedSections = 0;  // sections lost to a CC break or a malformed start
    uint64_t crcErrors = 0;        // sections dropped for a wrong CRC_32
    uint64_t sections = 0;         // sections delivered
};

class TsDemux {
  public:
    // pid, section (table_id to the last byte), length. The bytes are valid
    // during the call only.
    using SectionHandler = std::function<void(uint16_t, const uint8_t*, size_t)>;
    // Whether sections of this PID are wanted; asked for every packet.
    using PidFilter = std::function<bool(uint16_t)>;

    TsDemux(PidFilter wanted, SectionHandler handler);

    // Feeds the next bytes of the stream.
    void push(const uint8_t* data, size_t length);
    // End of the data: a packet cut short is counted and dropped, and every
    // section being gathered is forgotten (as on a fresh start, for loop
    // playback).
    void flush();
    // Forgets every section being gathered and every continuity counter
    // (a jump in the stream that the owner makes on purpose).
    void reset();

    // 188, 192 or 204 once found; 0 before.
    size_t packetSize() const { return packetSize_; }
    const DemuxCounters& counters() const { return counters_; }

  private:
    struct PidState {
        int lastCc = -1;        // -1: none seen yet
        bool repeated = false;  // the packet of lastCc came twice already
        bool gathering = false;
        std::vector<uint8_t> section;      // bytes of the section being gathered
        std::vector<uint8_t> lastPayload;  // of the packet of lastCc, to know a duplicate
    };

    bool findSync();
    void packet(const uint8_t* p);
    // Appends to the section being gathered on pid; delivers it once whole.
    // Returns the number of bytes taken.
    size_t gather(uint16_t pid, PidState& st, const uint8_t* data, size_t length);
    void deliver(uint16_t pid, PidState& st);
    void dropGathering(PidState& st);

    PidFilter wanted_;
    SectionHandler handler_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;  // first unread byte of buffer_
    size_t packetSize_ = 0;
    bool synced_ = false;
    std::vector<PidState> pids_;  // one per PID, 8192
    DemuxCounters counters_;
};

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_TS_DEMUX_H
