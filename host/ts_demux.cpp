// ts_demux.cpp - transport packets to whole sections (ISO/IEC 13818-1
// clause 2.4.3.2 packet layout, 2.4.3.4 adaptation field, 2.4.4.1 pointer_field).
#include "host/ts_demux.h"

#include <algorithm>

namespace dsmcc_host {

const uint64_t* DemuxCounters::find(DropKind kind) const {
    switch (kind) {
        case DropKind::SyncLoss:
            return &syncLosses;
        case DropKind::SkippedBytes:
            return &skippedBytes;
        case DropKind::TruncatedPacket:
            return &truncatedPackets;
        case DropKind::TruncatedBytes:
            return &truncatedBytes;
        case DropKind::TransportErrorPacket:
            return &transportErrors;
        case DropKind::ScrambledPacket:
            return &scrambled;
        case DropKind::BadHeaderPacket:
            return &badHeaders;
        case DropKind::DuplicatePacket:
            return &duplicates;
        case DropKind::ContinuityBreak:
            return &ccBreaks;
        case DropKind::SectionCrc:
            return &crcErrors;
        case DropKind::SectionInterrupted:
            return &interruptedSections;
        case DropKind::SectionTruncated:
            return &truncatedSections;
        case DropKind::SectionOversized:
            return &oversizedSections;
        case DropKind::SectionShort:
            return &shortSections;
        default:
            return nullptr;
    }
}

namespace {

constexpr uint8_t kSync = 0x47;
constexpr size_t kTsPacket = 188;
constexpr uint16_t kNullPid = 0x1FFF;
// Sync bytes in a row that must agree before the demultiplexer trusts a
// packet size (the first one plus three more).
constexpr int kSyncConfirm = 3;

}  // namespace

TsDemux::TsDemux(PidFilter wanted, SectionHandler handler)
    : wanted_(std::move(wanted)), handler_(std::move(handler)), slotOf_(kNullPid + 1, 0) {}

TsDemux::PidState* TsDemux::find(uint16_t pid) {
    const uint16_t slot = slotOf_[pid & kNullPid];
    return slot ? &states_[slot - 1] : nullptr;
}

TsDemux::PidState& TsDemux::state(uint16_t pid) {
    if (PidState* st = find(pid)) return *st;
    states_.emplace_back();
    states_.back().pid = pid & kNullPid;
    slotOf_[pid & kNullPid] = static_cast<uint16_t>(states_.size());
    return states_.back();
}

// Whether the byte `offset` after the first unread one is a sync byte.
inline bool TsDemux::syncAt(size_t offset) const {
    ByteReader r(view_ + start_, viewSize_ - start_);
    return r.skip(offset) && r.u8() == kSync;
}

// The bytes are read where they lie; only the few at the end that make no
// whole packet yet (or whose sync cannot be judged yet) are carried over to
// the next push.
void TsDemux::push(const uint8_t* data, size_t length) {
    if (!data || length == 0) return;
    if (!carry_.empty()) {
        // The carried bytes with enough new ones behind them to decide every
        // packet or sync search that begins among them: in sync, the carried
        // bytes are less than a packet, which ends with the next one's sync
        // byte within two packets.
        const size_t carried = carry_.size();
        const size_t k = std::min(length, synced_ ? 2 * packetSize_ + 1 : kTopUp);
        carry_.insert(carry_.end(), data, data + k);
        setView(carry_.data(), carry_.size());
        consume();
        if (start_ < carried || k == length) {
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(start_));
            carry_.insert(carry_.end(), data + k, data + length);
            setView(carry_.data(), carry_.size());
            consume();
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(start_));
            setView(nullptr, 0);
            return;
        }
        const size_t used = start_ - carried;  // of data
        carry_.clear();
        data += used;
        length -= used;
    }
    setView(data, length);
    consume();
    carry_.assign(data + start_, data + length);
    setView(nullptr, 0);
}

void TsDemux::setView(const uint8_t* data, size_t size) {
    view_ = data;
    viewSize_ = size;
    start_ = 0;
}

// Takes every packet of the view that can be judged; start_ ends at the
// first byte left for later. The view's bytes may go after it: the last
// payloads that lie in them are copied.
void TsDemux::consume() {
    consumePackets();
    keepLastPayloads();
}

void TsDemux::keepLastPayloads() {
    for (PidState& st : states_) {
        if (!st.lastPayloadAt) continue;
        st.lastPayload.assign(st.lastPayloadAt, st.lastPayloadAt + st.lastPayloadSize);
        st.lastPayloadAt = nullptr;
    }
}

void TsDemux::consumePackets() {
    for (;;) {
        if (!synced_ && !findSync()) return;
        // A packet is taken when the sync byte of the next one is in place as
        // well, so that a packet cut short by lost bytes is not read as whole.
        if (viewSize_ - start_ <= packetSize_) return;
        const bool here = syncAt(0);
        if (!here || !syncAt(packetSize_)) {
            ++counters_.syncLosses;
            if (here) ++counters_.truncatedPackets;  // lost bytes: this one is cut short
            synced_ = false;
            ++start_;
            ++counters_.skippedBytes;
            continue;
        }
        packet(view_ + start_);
        start_ += packetSize_;
    }
}

// Looks for kSyncConfirm + 1 sync bytes a packet size apart; on success start_
// is at the first of them. Keeps the bytes it cannot judge yet.
bool TsDemux::findSync() {
    static const size_t sizes[] = {188, 204, 192};
    while (viewSize_ - start_ > 0) {
        const size_t avail = viewSize_ - start_;
        if (syncAt(0)) {
            bool undecided = false;
            for (size_t n : sizes) {
                if (avail <= n * kSyncConfirm) {
                    undecided = true;
                    continue;
                }
                bool all = true;
                for (int k = 1; k <= kSyncConfirm && all; ++k) all = syncAt(n * k);
                if (all) {
                    packetSize_ = n;
                    synced_ = true;
                    return true;
                }
            }
            if (undecided) return false;  // wait for more bytes
        }
        ++start_;
        ++counters_.skippedBytes;
    }
    return false;
}

void TsDemux::flush() {
    // The last packets: too few bytes are left to confirm sync the usual way.
    // A sync byte starts a packet only when the next packet's position holds
    // one too, or when the data ends before that position (the last packet);
    // a packet size not found yet is taken from the first sizes that fit.
    static const size_t sizes[] = {188, 204, 192};
    setView(carry_.data(), carry_.size());
    while (viewSize_ - start_ >= kTsPacket) {
        const size_t avail = viewSize_ - start_;
        auto fits = [&](size_t n) { return avail <= n || syncAt(n); };
        size_t step = 0;
        if (syncAt(0)) {
            if (packetSize_) {
                if (fits(packetSize_)) step = packetSize_;
            } else {
                for (size_t n : sizes)
                    if (fits(n)) {
                        step = n;
                        break;
                    }
                packetSize_ = step;
            }
        }
        if (step) {
            packet(view_ + start_);
            start_ += std::min(step, avail);
        } else {
            ++start_;
            ++counters_.skippedBytes;
        }
    }
    if (syncAt(0)) ++counters_.truncatedPackets;
    counters_.truncatedBytes += viewSize_ - start_;
    carry_.clear();
    setView(nullptr, 0);
    synced_ = false;
    // A section still being gathered lost its end with the data.
    for (PidState& st : states_)
        if (st.gathering) dropGathering(st, &DemuxCounters::truncatedSections);
    reset();
}

void TsDemux::reset() {
    for (const PidState& st : states_) slotOf_[st.pid] = 0;
    states_.clear();
}

void TsDemux::dropGathering(PidState& st, uint64_t DemuxCounters::*reason) {
    if (st.gathering) ++(counters_.*reason);
    st.gathering = false;
    st.section.clear();
}

// transport_packet() header, table 2-2.
bool TsDemux::readHeader(ByteReader& r, PacketHeader& h) {
    const uint8_t sync_byte = r.u8();
    const uint16_t flagsAndPid = r.u16();
    const uint8_t control = r.u8();
    h.transport_error_indicator = flagsAndPid & 0x8000;
    h.payload_unit_start_indicator = flagsAndPid & 0x4000;
    h.pid = flagsAndPid & 0x1FFF;  // transport_priority (0x2000) is of no use here
    h.transport_scrambling_control = control >> 6;
    h.adaptation_field_control = (control >> 4) & 0x3;
    h.continuity_counter = control & 0x0F;
    return r.ok() && sync_byte == kSync;
}

// adaptation_field(), table 2-6: only discontinuity_indicator matters here.
bool TsDemux::readAdaptationField(ByteReader& r, uint8_t adaptation_field_control,
                                  bool* discontinuity_indicator) {
    *discontinuity_indicator = false;
    const uint8_t adaptation_field_length = r.u8();
    // 2.4.3.5: up to 183 bytes without payload, up to 182 with one.
    const size_t limit = adaptation_field_control == 0x3 ? 182 : 183;
    if (!r.ok() || adaptation_field_length > limit) return false;
    ByteReader field = r.sub(adaptation_field_length);
    if (adaptation_field_length > 0) *discontinuity_indicator = field.u8() & 0x80;
    return r.ok() && field.ok();
}

// ISO/IEC 13818-1 2.4.3.3: the counter of a PID's payload packets goes up by
// one; a packet may be sent twice in a row, the same bytes under the same
// counter. discontinuity_indicator allows a jump, but whatever was being
// gathered across it is not whole.
bool TsDemux::continuity(PidState& st, const PacketHeader& h, bool discontinuity_indicator,
                         const ByteReader& payload) {
    const uint8_t* bytes = payload.here();
    const size_t n = payload.remaining();
    if (st.lastCc >= 0) {
        const bool next = h.continuity_counter == ((st.lastCc + 1) & 0x0F);
        const bool same = h.continuity_counter == st.lastCc;
        const uint8_t* last = st.lastPayloadAt ? st.lastPayloadAt : st.lastPayload.data();
        const size_t lastSize = st.lastPayloadAt ? st.lastPayloadSize : st.lastPayload.size();
        if (same && !discontinuity_indicator && !st.repeated && lastSize == n &&
            std::equal(bytes, bytes + n, last)) {
            st.repeated = true;
            ++counters_.duplicates;
            return false;
        }
        if (!next) {
            if (!discontinuity_indicator) ++counters_.ccBreaks;
            dropGathering(st, &DemuxCounters::interruptedSections);
        }
    }
    st.lastCc = h.continuity_counter;
    st.repeated = false;
    // Copied only if the bytes go before the next packet of the PID.
    st.lastPayloadAt = bytes;
    st.lastPayloadSize = n;
    return true;
}

void TsDemux::packet(const uint8_t* p) {
    if (observer_) observer_(p, counters_.packets);
    ++counters_.packets;
    ByteReader r(p, kTsPacket);
    PacketHeader h;
    if (!readHeader(r, h) || h.pid == kNullPid) return;
    if (!wanted_(h.pid)) {
        // Not followed: when the PID is wanted again, it starts afresh.
        if (PidState* old = find(h.pid)) {
            old->lastCc = -1;
            old->gathering = false;
            old->section.clear();
        }
        return;
    }
    PidState& st = state(h.pid);
    if (h.transport_error_indicator) {
        // The payload cannot be trusted, nor the counter: lose the section.
        ++counters_.transportErrors;
        dropGathering(st, &DemuxCounters::interruptedSections);
        st.lastCc = -1;
        return;
    }
    if (h.transport_scrambling_control != 0) {
        // Its payload is lost to us; the next counter shows the gap.
        ++counters_.scrambled;
        return;
    }
    if (h.adaptation_field_control == 0) {  // reserved
        ++counters_.badHeaders;
        return;
    }
    bool discontinuity_indicator = false;
    if ((h.adaptation_field_control & 0x2) &&
        !readAdaptationField(r, h.adaptation_field_control, &discontinuity_indicator)) {
        ++counters_.badHeaders;
        dropGathering(st, &DemuxCounters::interruptedSections);
        st.lastCc = -1;
        return;
    }
    if (!(h.adaptation_field_control & 0x1)) return;  // no payload, counter unchanged
    if (!continuity(st, h, discontinuity_indicator, r)) return;
    payload(h.pid, st, h.payload_unit_start_indicator, r);
}

// The payload of a packet of a section-carrying PID (2.4.4.1-2.4.4.2).
void TsDemux::payload(uint16_t pid, PidState& st, bool payload_unit_start_indicator, ByteReader r) {
    if (!payload_unit_start_indicator) {
        // Continuation of a section; what follows its end is stuffing.
        if (st.gathering) gather(pid, st, r);
        return;
    }
    const uint8_t pointer_field = r.u8();
    if (!r.ok() || pointer_field > r.remaining()) {
        ++counters_.badHeaders;
        dropGathering(st, &DemuxCounters::interruptedSections);
        return;
    }
    ByteReader tail = r.sub(pointer_field);
    if (st.gathering && gather(pid, st, tail) == Gathered::More)
        dropGathering(st, &DemuxCounters::truncatedSections);  // a new one begins here
    // pointer_field names where a section begins whatever became of the last
    // one; sections follow back to back until stuffing (0xFF) or the end.
    for (;;) {
        ByteReader next = r;
        if (next.u8() == 0xFF || !next.ok()) break;
        st.gathering = true;
        st.section.clear();
        // Gathered::More: continues in the next packet. Broken: its length
        // cannot be trusted, nor where the next one would begin.
        if (gather(pid, st, r) != Gathered::Delivered) break;
    }
}

TsDemux::Gathered TsDemux::gather(uint16_t pid, PidState& st, ByteReader& r) {
    std::vector<uint8_t>& sec = st.section;
    if (sec.size() < 3) {
        const size_t k = std::min(3 - sec.size(), r.remaining());
        const uint8_t* b = r.bytes(k);
        sec.insert(sec.end(), b, b + k);
        if (sec.size() < 3) return Gathered::More;
    }
    ByteReader head(sec.data(), 3);
    head.u8();  // table_id
    const size_t section_length = head.u16() & 0x0FFF;
    const size_t total = 3 + section_length;
    if (total > kMaxSection) {
        dropGathering(st, &DemuxCounters::oversizedSections);
        return Gathered::Broken;
    }
    const size_t k = std::min(total - sec.size(), r.remaining());
    const uint8_t* b = r.bytes(k);
    sec.insert(sec.end(), b, b + k);
    return sec.size() == total ? deliver(pid, st) : Gathered::More;
}

TsDemux::Gathered TsDemux::deliver(uint16_t pid, PidState& st) {
    const std::vector<uint8_t>& sec = st.section;
    ByteReader head(sec.data(), sec.size());
    head.u8();  // table_id
    const bool section_syntax_indicator = head.u16() & 0x8000;
    if (section_syntax_indicator) {
        // table_id_extension .. last_section_number and CRC_32 at least.
        if (sec.size() < 3 + 5 + 4) {
            dropGathering(st, &DemuxCounters::shortSections);
            return Gathered::Broken;
        }
        if (crc32Mpeg2(sec.data(), sec.size()) != 0) {
            dropGathering(st, &DemuxCounters::crcErrors);
            return Gathered::Broken;
        }
    }
    st.gathering = false;
    ++counters_.sections;
    // Deliver from a copy: the handler may feed this demultiplexer's owner,
    // but never this PID's state, which is reused for the next section.
    std::vector<uint8_t> out;
    out.swap(st.section);
    handler_(pid, out.data(), out.size());
    if (st.section.empty()) {
        out.clear();
        st.section.swap(out);  // keep the capacity
    }
    return Gathered::Delivered;
}

}  // namespace dsmcc_host
