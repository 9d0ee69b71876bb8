// ts_demux.cpp - transport packets to whole sections (ISO/IEC 13818-1
// clause 2.4.3.2 packet layout, 2.4.3.4 adaptation field, 2.4.4.1 pointer_field).
#include "host/ts_demux.h"

#include <algorithm>
#include <array>

namespace dsmcc_host {

namespace {

constexpr uint8_t kSync = 0x47;
constexpr size_t kTsPacket = 188;
constexpr uint16_t kNullPid = 0x1FFF;
// Sync bytes in a row that must agree before the demultiplexer trusts a
// packet size (the first one plus three more).
constexpr int kSyncConfirm = 3;

}  // namespace

TsDemux::TsDemux(PidFilter wanted, SectionHandler handler)
    : wanted_(std::move(wanted)), handler_(std::move(handler)), pids_(8192) {}

void TsDemux::push(const uint8_t* data, size_t length) {
    if (!data || length == 0) return;
    // Drop what was consumed before growing the buffer again.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);

    for (;;) {
        if (!synced_ && !findSync()) return;
        // A packet is taken when the sync byte of the next one is in place as
        // well, so that a packet cut short by lost bytes is not read as whole.
        if (buffer_.size() - start_ <= packetSize_) return;
        const uint8_t* p = buffer_.data() + start_;
        if (p[0] != kSync || p[packetSize_] != kSync) {
            ++counters_.syncLosses;
            if (p[0] == kSync) ++counters_.errorPackets;  // this packet is cut short
            synced_ = false;
            ++start_;
            ++counters_.skippedBytes;
            continue;
        }
        packet(p);
        start_ += packetSize_;
    }
}

// Looks for kSyncConfirm + 1 sync bytes a packet size apart; on success start_
// is at the first of them. Keeps the bytes it cannot judge yet.
bool TsDemux::findSync() {
    static const size_t sizes[] = {188, 204, 192};
    while (buffer_.size() - start_ > 0) {
        const uint8_t* p = buffer_.data() + start_;
        size_t avail = buffer_.size() - start_;
        if (p[0] == kSync) {
            bool undecided = false;
            for (size_t n : sizes) {
                if (avail <= n * kSyncConfirm) {
                    undecided = true;
                    continue;
                }
                bool all = true;
                for (int k = 1; k <= kSyncConfirm && all; ++k) all = p[n * k] == kSync;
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
    while (buffer_.size() - start_ >= kTsPacket) {
        const uint8_t* p = buffer_.data() + start_;
        const size_t avail = buffer_.size() - start_;
        auto fits = [&](size_t n) { return avail <= n || p[n] == kSync; };
        size_t step = 0;
        if (p[0] == kSync) {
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
            packet(p);
            start_ += std::min(step, avail);
        } else {
            ++start_;
            ++counters_.skippedBytes;
        }
    }
    counters_.truncatedBytes += buffer_.size() - start_;
    buffer_.clear();
    start_ = 0;
    synced_ = false;
    reset();
}

void TsDemux::reset() {
    for (PidState& st : pids_) {
        st.lastCc = -1;
        st.repeated = false;
        st.lastPayload.clear();
        st.gathering = false;
        st.section.clear();
    }
}

void TsDemux::dropGathering(PidState& st) {
    if (st.gathering) ++counters_.droppedSections;
    st.gathering = false;
    st.section.clear();
}

void TsDemux::packet(const uint8_t* p) {
    ++counters_.packets;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (pid == kNullPid) return;
    PidState& st = pids_[pid];
    if (!wanted_(pid)) {
        // Not followed: when the PID is wanted again, it starts afresh.
        st.lastCc = -1;
        if (st.gathering) {
            st.gathering = false;
            st.section.clear();
        }
        return;
    }
    const bool transport_error_indicator = p[1] & 0x80;
    const bool payload_unit_start_indicator = p[1] & 0x40;
    const unsigned transport_scrambling_control = p[3] >> 6;
    const unsigned adaptation_field_control = (p[3] >> 4) & 0x3;
    const int continuity_counter = p[3] & 0x0F;

    if (transport_error_indicator) {
        // The payload cannot be trusted, nor the counter: lose the section.
        ++counters_.errorPackets;
        dropGathering(st);
        st.lastCc = -1;
        return;
    }
    if (transport_scrambling_control != 0) {
        // Its payload is lost to us; the next counter shows the gap.
        ++counters_.scrambled;
        return;
    }
    if (adaptation_field_control == 0) {  // reserved
        ++counters_.errorPackets;
        return;
    }
    size_t offset = 4;
    bool discontinuity_indicator = false;
    if (adaptation_field_control & 0x2) {
        const size_t adaptation_field_length = p[4];
        const size_t limit = (adaptation_field_control == 0x3) ? 182 : 183;
        if (adaptation_field_length > limit) {
            ++counters_.errorPackets;
            dropGathering(st);
            st.lastCc = -1;
            return;
        }
        if (adaptation_field_length > 0) discontinuity_indicator = p[5] & 0x80;
        offset = 5 + adaptation_field_length;
    }
    if (!(adaptation_field_control & 0x1)) return;  // no payload, counter unchanged

    const uint8_t* payload = p + offset;
    const size_t n = kTsPacket - offset;
    // ISO/IEC 13818-1 2.4.3.3: the counter of a PID's payload packets goes up
    // by one; a packet may be sent twice in a row, the same bytes under the
    // same counter. discontinuity_indicator allows a jump, but whatever was
    // being gathered across it is not whole.
    if (st.lastCc >= 0) {
        const bool next = continuity_counter == ((st.lastCc + 1) & 0x0F);
        const bool same = continuity_counter == st.lastCc;
        if (same && !discontinuity_indicator && !st.repeated && st.lastPayload.size() == n &&
            std::equal(payload, payload + n, st.lastPayload.begin())) {
            st.repeated = true;  // the one duplicate the standard allows
            return;
        }
        if (!next) {
            if (!discontinuity_indicator) ++counters_.ccBreaks;
            dropGathering(st);
        }
    }
    st.lastCc = continuity_counter;
    st.repeated = false;
    st.lastPayload.assign(payload, payload + n);

    if (!payload_unit_start_indicator) {
        // Continuation of a section; what follows its end is stuffing.
        if (st.gathering) gather(pid, st, payload, n);
        return;
    }
    if (n < 1) {
        ++counters_.errorPackets;
        dropGathering(st);
        return;
    }
    const size_t pointer_field = payload[0];
    if (pointer_field >= n) {
        ++counters_.errorPackets;
        dropGathering(st);
        return;
    }
    if (st.gathering) {
        gather(pid, st, payload + 1, pointer_field);
        // A new section begins here: one still unfinished has lost bytes.
        dropGathering(st);
    }
    size_t pos = 1 + pointer_field;
    while (pos < n && payload[pos] != 0xFF) {  // 0xFF: stuffing up to the end
        st.gathering = true;
        st.section.clear();
        pos += gather(pid, st, payload + pos, n - pos);
        if (st.gathering) break;  // continues in the next packet
    }
}

size_t TsDemux::gather(uint16_t pid, PidState& st, const uint8_t* data, size_t length) {
    std::vector<uint8_t>& sec = st.section;
    size_t taken = 0;
    if (sec.size() < 3) {
        size_t k = std::min(3 - sec.size(), length);
        sec.insert(sec.end(), data, data + k);
        taken = k;
        if (sec.size() < 3) return taken;
    }
    const size_t total = 3 + (((sec[1] & 0x0Fu) << 8) | sec[2]);
    size_t k = std::min(total - sec.size(), length - taken);
    sec.insert(sec.end(), data + taken, data + taken + k);
    taken += k;
    if (sec.size() == total) deliver(pid, st);
    return taken;
}

void TsDemux::deliver(uint16_t pid, PidState& st) {
    st.gathering = false;
    const std::vector<uint8_t>& sec = st.section;
    const bool section_syntax_indicator = sec[1] & 0x80;
    if (section_syntax_indicator) {
        // table_id_extension .. last_section_number and CRC_32 at least.
        if (sec.size() < 3 + 5 + 4) {
            ++counters_.droppedSections;
            st.section.clear();
            return;
        }
        if (crc32Mpeg2(sec.data(), sec.size()) != 0) {
            ++counters_.crcErrors;
            st.section.clear();
            return;
        }
    }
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
}

}  // namespace dsmcc_host
