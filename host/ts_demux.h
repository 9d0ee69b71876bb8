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
// duplicate. A section is 3 to 4096 bytes (table_id to its end); one with
// section_syntax_indicator 1 is delivered only when its CRC_32 holds. After a
// broken section (too long, too short for its syntax, wrong CRC_32) the bytes
// that follow it cannot be trusted to start another: gathering on that PID
// begins again at the pointer_field of the next payload_unit_start. Every
// packet or section passed over is counted by its reason. Nothing here is
// thread-safe: one thread feeds one demultiplexer.
#ifndef DSMCC_HOST_TS_DEMUX_H
#define DSMCC_HOST_TS_DEMUX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/ByteReader.h"
#include "common/crc32_mpeg2.h"
#include "common/drop_counters.h"

namespace dsmcc_host {

// CRC-32/MPEG-2 (ISO/IEC 13818-1 Annex A), the project's shared one: over a
// whole section including its CRC_32 the result is 0.
using dsmcc_common::crc32Mpeg2;

// What the demultiplexer saw and why it passed over what it did. Each
// dropped packet or section is counted once, under its first reason; every
// counter but the two totals counts one kind of drop, whose meaning
// common/drop_counters.h defines (named beside it).
struct DemuxCounters {
    using DropKind = dsmcc_common::DropKind;

    // Packets
    uint64_t packets = 0;           // packets with a sync byte that were looked at
    uint64_t syncLosses = 0;        // DropKind::SyncLoss
    uint64_t skippedBytes = 0;      // DropKind::SkippedBytes
    uint64_t truncatedPackets = 0;  // DropKind::TruncatedPacket
    uint64_t truncatedBytes = 0;    // DropKind::TruncatedBytes
    uint64_t transportErrors = 0;   // DropKind::TransportErrorPacket
    uint64_t scrambled = 0;         // DropKind::ScrambledPacket
    uint64_t badHeaders = 0;        // DropKind::BadHeaderPacket
    uint64_t duplicates = 0;        // DropKind::DuplicatePacket
    uint64_t ccBreaks = 0;          // DropKind::ContinuityBreak
    // Sections
    uint64_t sections = 0;             // sections delivered
    uint64_t crcErrors = 0;            // DropKind::SectionCrc
    uint64_t interruptedSections = 0;  // DropKind::SectionInterrupted
    uint64_t truncatedSections = 0;    // DropKind::SectionTruncated
    uint64_t oversizedSections = 0;    // DropKind::SectionOversized (more than 4096 bytes)
    uint64_t shortSections = 0;        // DropKind::SectionShort (fewer than 12 bytes)

    // Sections begun and not delivered, whatever the reason.
    uint64_t droppedSections() const {
        return crcErrors + interruptedSections + truncatedSections + oversizedSections +
               shortSections;
    }

    // The counter of one kind of drop; null for a kind the demultiplexer
    // does not count.
    const uint64_t* find(DropKind kind) const;
};

class TsDemux {
  public:
    // pid, section (table_id to the last byte), length. The bytes are valid
    // during the call only.
    using SectionHandler = std::function<void(uint16_t, const uint8_t*, size_t)>;
    // Whether sections of this PID are wanted; asked for every packet.
    using PidFilter = std::function<bool(uint16_t)>;

    // Every packet looked at (188 bytes from its sync byte) and its index
    // (counters().packets before it), before the PID filter is asked: for
    // an owner that also times the stream (host/stream_clock.h).
    using PacketObserver = std::function<void(const uint8_t*, uint64_t)>;

    TsDemux(PidFilter wanted, SectionHandler handler);
    void setPacketObserver(PacketObserver observer) { observer_ = std::move(observer); }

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

    // Largest section: 3 bytes of header and a section_length of at most
    // 4093 (ISO/IEC 13818-1 2.4.4.11, the bound of private sections).
    static constexpr size_t kMaxSection = 4096;

  private:
    struct PidState {
        uint16_t pid = 0;
        int lastCc = -1;        // -1: none seen yet
        bool repeated = false;  // the packet of lastCc came twice already
        bool gathering = false;
        std::vector<uint8_t> section;  // bytes of the section being gathered
        // The payload of the packet of lastCc, to know a duplicate: where it
        // lies in the bytes being read (lastPayloadAt), copied into
        // lastPayload only when those bytes go (keepLastPayloads).
        const uint8_t* lastPayloadAt = nullptr;
        size_t lastPayloadSize = 0;
        std::vector<uint8_t> lastPayload;
    };
    // What a packet's four header bytes say (table 2-2).
    struct PacketHeader {
        bool transport_error_indicator = false;
        bool payload_unit_start_indicator = false;
        uint16_t pid = 0;
        uint8_t transport_scrambling_control = 0;
        uint8_t adaptation_field_control = 0;
        uint8_t continuity_counter = 0;
    };
    // Where gathering one section left off.
    enum class Gathered { More, Delivered, Broken };

    void setView(const uint8_t* data, size_t size);
    void consume();
    void consumePackets();
    void keepLastPayloads();
    bool findSync();
    bool syncAt(size_t offset) const;
    void packet(const uint8_t* p);
    static bool readHeader(ByteReader& r, PacketHeader& h);
    // Steps over the adaptation field (2.4.3.4); false when it runs past the packet.
    static bool readAdaptationField(ByteReader& r, uint8_t adaptation_field_control,
                                    bool* discontinuity_indicator);
    // The continuity check (2.4.3.3); false for the one duplicate to pass over.
    bool continuity(PidState& st, const PacketHeader& h, bool discontinuity_indicator,
                    const ByteReader& payload);
    void payload(uint16_t pid, PidState& st, bool payload_unit_start_indicator, ByteReader r);
    // Appends bytes of r to the section being gathered on pid and delivers it
    // once whole; takes no more than the section needs.
    Gathered gather(uint16_t pid, PidState& st, ByteReader& r);
    Gathered deliver(uint16_t pid, PidState& st);
    // Forgets the section being gathered, counting it under `reason`.
    void dropGathering(PidState& st, uint64_t DemuxCounters::*reason);
    // The state of a PID: null when it has none (find), made when it has
    // none (state).
    PidState* find(uint16_t pid);
    PidState& state(uint16_t pid);

    PidFilter wanted_;
    SectionHandler handler_;
    PacketObserver observer_;
    // New bytes put behind carried ones, out of sync, before reading on in
    // the new bytes themselves: more than a sync search (4 packets of 204)
    // needs.
    static constexpr size_t kTopUp = 4096;
    const uint8_t* view_ = nullptr;  // the bytes being read: the pushed ones or carry_
    size_t viewSize_ = 0;
    size_t start_ = 0;            // first unread byte of the view
    std::vector<uint8_t> carry_;  // bytes left from the last push, not yet judged
    size_t packetSize_ = 0;
    bool synced_ = false;
    // State is kept only for the PIDs that carried wanted packets since the
    // last reset (a multiplex has a few hundred at most), so that resetting
    // and copying cost what is in use, not all 8192 PIDs.
    std::vector<PidState> states_;
    std::vector<uint16_t> slotOf_;  // per PID: its index in states_ + 1, or 0
    DemuxCounters counters_;
};

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_TS_DEMUX_H
