// transport_stream.cpp - stream descriptor sections (ISO/IEC 13818-6 clause
// 8 and 9.2.7), PAT, PMT (ISO/IEC 13818-1 2.4.4), SDT (EN 300 468 5.2.3) and
// the packetisation of sections into 188-byte transport packets.
#include <algorithm>
#include <stdexcept>

#include "common/crc32_mpeg2.h"
#include "writer/dsmcc_writer.h"

namespace dsmcc_writer {

Bytes streamEventDescriptor(uint16_t eventId, uint64_t eventNPT, const Bytes& privateData) {
    Bytes d;
    put16(d, eventId);
    // reserved (31 bits, all 1) and eventNPT (33 bits).
    uint64_t v = (~uint64_t(0) << 33) | (eventNPT & ((uint64_t(1) << 33) - 1));
    put32(d, static_cast<uint32_t>(v >> 32));
    put32(d, static_cast<uint32_t>(v));
    putBytes(d, privateData);
    return descriptor(0x1A, d);
}

Bytes nptReferenceDescriptor(uint8_t contentId, uint64_t STC_Reference, uint64_t NPT_Reference,
                             uint16_t scaleNumerator, uint16_t scaleDenominator) {
    // postDiscontinuityIndicator 0, contentId (7), reserved (7), STC_Reference
    // (33), reserved (31), NPT_Reference (33), scaleNumerator, scaleDenominator.
    Bytes d;
    put8(d, contentId & 0x7F);
    uint64_t stc = (uint64_t(0x7F) << 33) | (STC_Reference & ((uint64_t(1) << 33) - 1));
    put8(d, static_cast<uint32_t>(stc >> 32));
    put32(d, static_cast<uint32_t>(stc));
    uint64_t npt = (~uint64_t(0) << 33) | (NPT_Reference & ((uint64_t(1) << 33) - 1));
    put32(d, static_cast<uint32_t>(npt >> 32));
    put32(d, static_cast<uint32_t>(npt));
    put16(d, scaleNumerator);
    put16(d, scaleDenominator);
    return descriptor(0x17, d);
}

Bytes streamDescriptorSection(uint16_t table_id_extension, uint8_t version_number,
                              const Bytes& descriptors, const SectionOverrides& overrides) {
    return longSection(kTableStreamDescriptors, table_id_extension, version_number, 0, 0,
                       descriptors, overrides);
}

Bytes patSection(uint16_t transport_stream_id, const std::vector<Program>& programs,
                 uint8_t version_number) {
    Bytes p;
    for (const Program& prog : programs) {
        put16(p, prog.program_number);
        put16(p, 0xE000u | (prog.pmt_pid & 0x1FFFu));  // reserved '111', program_map_PID
    }
    return longSection(0x00, transport_stream_id, version_number, 0, 0, p);
}

namespace {

void putDescriptorLoop(Bytes& out, uint16_t prefix, const Bytes& descriptors) {
    if (descriptors.size() > 0x3FF) throw std::invalid_argument("descriptor loop over 1023 bytes");
    put16(out, prefix | static_cast<uint16_t>(descriptors.size()));
    putBytes(out, descriptors);
}

}  // namespace

Bytes pmtSection(const Program& program, uint8_t version_number) {
    Bytes p;
    put16(p, 0xE000u | (program.PCR_PID & 0x1FFFu));
    putDescriptorLoop(p, 0xF000, program.programDescriptors);  // reserved '1111'
    for (const EsInfo& es : program.streams) {
        put8(p, es.stream_type);
        put16(p, 0xE000u | (es.elementary_PID & 0x1FFFu));
        Bytes d;
        if (es.component_tag) putBytes(d, descriptor(0x52, Bytes{*es.component_tag}));
        if (es.carousel_id) {
            Bytes c;
            put32(c, *es.carousel_id);
            put8(c, 0x00);  // FormatID: standard boot
            putBytes(d, descriptor(0x13, c));
        }
        if (es.data_broadcast_id) {
            Bytes c;
            put16(c, *es.data_broadcast_id);
            putBytes(c, es.id_selector);
            putBytes(d, descriptor(0x66, c));
        }
        putBytes(d, es.extraDescriptors);
        putDescriptorLoop(p, 0xF000, d);
    }
    return longSection(0x02, program.program_number, version_number, 0, 0, p);
}

Bytes sdtSection(uint16_t transport_stream_id, uint16_t original_network_id,
                 const std::vector<uint16_t>& service_ids, uint8_t version_number) {
    Bytes p;
    put16(p, original_network_id);
    put8(p, 0xFF);  // reserved_future_use
    for (uint16_t id : service_ids) {
        put16(p, id);
        put8(p, 0xFC);  // reserved_future_use, no EIT schedule, no EIT p/f
        std::string name = "Service " + std::to_string(id);
        Bytes sd;
        put8(sd, 0x01);  // service_type: digital television
        put8(sd, 0);     // service_provider_name_length
        put8(sd, static_cast<uint32_t>(name.size()));
        putBytes(sd, name);
        Bytes loop = descriptor(0x48, sd);
        // running_status 4 (running), free_CA_mode 0, descriptors_loop_length.
        put16(p, 0x8000u | static_cast<uint16_t>(loop.size()));
        putBytes(p, loop);
    }
    // In the SDT the bit after section_syntax_indicator is reserved_future_use,
    // '1' (EN 300 468 5.2.3); the CRC_32 is made again over the changed byte.
    Bytes s = longSection(0x42, transport_stream_id, version_number, 0, 0, p);
    s[1] |= 0x40;
    s.resize(s.size() - 4);
    put32(s, dsmcc_common::crc32Mpeg2(s.data(), s.size()));
    return s;
}

std::vector<Bytes> TsPacketizer::packetize(uint16_t pid, const std::vector<Bytes>& sections,
                                           bool pack) {
    std::vector<Bytes> packets;
    uint8_t& cc = continuity_[pid];
    auto header = [&](Bytes& pkt, bool pusi) {
        put8(pkt, 0x47);
        put16(pkt, (pusi ? 0x4000u : 0u) | (pid & 0x1FFFu));
        put8(pkt, 0x10u | (cc & 0x0F));  // not scrambled, payload only
        cc = static_cast<uint8_t>((cc + 1) & 0x0F);
    };
    if (!pack) {
        for (const Bytes& s : sections) {
            size_t pos = 0;
            bool first = true;
            while (pos < s.size() || first) {
                Bytes pkt;
                header(pkt, first);
                if (first) put8(pkt, 0);  // pointer_field
                size_t n = std::min(s.size() - pos, size_t(188) - pkt.size());
                pkt.insert(pkt.end(), s.begin() + pos, s.begin() + pos + n);
                pos += n;
                pkt.resize(188, 0xFF);
                packets.push_back(std::move(pkt));
                first = false;
            }
        }
        return packets;
    }
    // Packed: the sections back to back; a packet in which a section starts
    // carries a pointer_field to the first such start.
    Bytes all;
    std::vector<size_t> starts;
    for (const Bytes& s : sections) {
        starts.push_back(all.size());
        putBytes(all, s);
    }
    size_t pos = 0;
    size_t nextStart = 0;  // index into starts of the first start >= pos
    while (pos < all.size()) {
        while (nextStart < starts.size() && starts[nextStart] < pos) ++nextStart;
        Bytes pkt;
        bool pusi = nextStart < starts.size() && starts[nextStart] - pos < 183;
        header(pkt, pusi);
        if (pusi) put8(pkt, static_cast<uint32_t>(starts[nextStart] - pos));
        size_t n = std::min(all.size() - pos, size_t(188) - pkt.size());
        // A section may start only where a pointer_field can name it: one
        // that would begin in the last payload byte of a packet without
        // pointer_field begins the next packet instead (0xFF stuffing here).
        if (!pusi && nextStart < starts.size() && starts[nextStart] - pos < n)
            n = starts[nextStart] - pos;
        pkt.insert(pkt.end(), all.begin() + pos, all.begin() + pos + n);
        pos += n;
        pkt.resize(188, 0xFF);
        packets.push_back(std::move(pkt));
    }
    return packets;
}

void TsPacketizer::addSections(uint16_t pid, const std::vector<Bytes>& sections, bool pack) {
    for (const Bytes& p : packetize(pid, sections, pack)) putBytes(out_, p);
}

void TsPacketizer::addPacket(const Bytes& packet) {
    if (packet.size() != 188) throw std::invalid_argument("a transport packet has 188 bytes");
    putBytes(out_, packet);
}

Program hbbtvProgram(uint16_t program_number, uint16_t pmt_pid, uint16_t carouselPid,
                     uint8_t component_tag, uint32_t carousel_id,
                     std::vector<EsInfo> extraStreams) {
    Program p;
    p.program_number = program_number;
    p.pmt_pid = pmt_pid;
    EsInfo es;
    es.stream_type = 0x0B;
    es.elementary_PID = carouselPid;
    es.component_tag = component_tag;
    es.carousel_id = carousel_id;
    es.data_broadcast_id = 0x0123;
    p.streams.push_back(es);
    for (EsInfo& e : extraStreams) p.streams.push_back(std::move(e));
    return p;
}

Bytes makeTransportStream(const TsOptions& options, const std::vector<TsStream>& streams) {
    Bytes out;
    TsWriter writer(options, PaceOptions(),
                    [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
    std::vector<SectionPacker> packers;
    for (const TsStream& s : streams) packers.emplace_back(s.pid, options.pack);
    for (unsigned r = 0; r < options.repetitions; ++r) {
        std::vector<TsWriter::Source> sources;
        for (size_t k = 0; k < streams.size(); ++k) {
            for (const Bytes& section : streams[k].cycle) packers[k].add(section);
            packers[k].endCycle();
            SectionPacker* packer = &packers[k];
            sources.push_back([packer](Bytes& packet) { return packer->next(packet); });
        }
        writer.repetition(sources);
    }
    return out;
}

Bytes SectionPacker::header(bool pusi) {
    Bytes pkt;
    put8(pkt, 0x47);
    put16(pkt, (pusi ? 0x4000u : 0u) | (pid_ & 0x1FFFu));
    put8(pkt, 0x10u | (cc_ & 0x0F));  // not scrambled, payload only
    cc_ = static_cast<uint8_t>((cc_ + 1) & 0x0F);
    return pkt;
}

void SectionPacker::add(const Bytes& section) {
    if (!pack_) {
        // Each section starts a packet of its own.
        size_t pos = 0;
        bool first = true;
        while (pos < section.size() || first) {
            Bytes pkt = header(first);
            if (first) put8(pkt, 0);  // pointer_field
            size_t n = std::min(section.size() - pos, size_t(188) - pkt.size());
            pkt.insert(pkt.end(), section.begin() + pos, section.begin() + pos + n);
            pos += n;
            pkt.resize(188, 0xFF);
            ready_.push_back(std::move(pkt));
            first = false;
        }
        return;
    }
    starts_.push_back(pending_.size());
    putBytes(pending_, section);
    emit(false);
}

void SectionPacker::endCycle() {
    if (pack_) emit(true);
    pending_.clear();
    starts_.clear();
    pos_ = 0;
}

// Packed: the sections back to back; a packet in which a section starts
// carries a pointer_field to the first such start. A packet is made once
// the bytes behind it hold every start it could carry (more than a packet's
// worth beyond pos_), or at the end of the cycle.
void SectionPacker::emit(bool last) {
    size_t nextStart = 0;
    while (pos_ < pending_.size() && (last || pending_.size() - pos_ >= 188)) {
        while (nextStart < starts_.size() && starts_[nextStart] < pos_) ++nextStart;
        bool pusi = nextStart < starts_.size() && starts_[nextStart] - pos_ < 183;
        Bytes pkt = header(pusi);
        if (pusi) put8(pkt, static_cast<uint32_t>(starts_[nextStart] - pos_));
        size_t n = std::min(pending_.size() - pos_, size_t(188) - pkt.size());
        // A section may start only where a pointer_field can name it: one
        // that would begin in the last payload byte of a packet without
        // pointer_field begins the next packet instead (0xFF stuffing here).
        if (!pusi && nextStart < starts_.size() && starts_[nextStart] - pos_ < n)
            n = starts_[nextStart] - pos_;
        pkt.insert(pkt.end(), pending_.begin() + pos_, pending_.begin() + pos_ + n);
        pos_ += n;
        pkt.resize(188, 0xFF);
        ready_.push_back(std::move(pkt));
    }
    // What went into packets is forgotten, with the starts behind it.
    if (pos_ > 0 && !last) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos_));
        std::vector<size_t> kept;
        for (size_t st : starts_)
            if (st >= pos_) kept.push_back(st - pos_);
        starts_.swap(kept);
        pos_ = 0;
    }
}

bool SectionPacker::next(Bytes& packet) {
    if (readyPos_ >= ready_.size()) {
        ready_.clear();
        readyPos_ = 0;
        return false;
    }
    packet = std::move(ready_[readyPos_++]);
    return true;
}

TsWriter::TsWriter(TsOptions options, PaceOptions pace, Sink sink)
    : options_(std::move(options)), pace_(pace), sink_(std::move(sink)) {
    if (pace_.bitRate) {
        if (pace_.pcrInterval <= 0) throw std::invalid_argument("pcrInterval must be above 0");
        if (pace_.dataBitRate > pace_.bitRate)
            throw std::invalid_argument("the data rate exceeds the bitrate");
        const double perPcr = pace_.pcrInterval * double(pace_.bitRate) / (188 * 8);
        pcrEvery_ = perPcr < 1 ? 1 : static_cast<uint64_t>(perPcr);
    }
    psi();
}

void TsWriter::psi() {
    std::vector<Bytes> packets =
        psi_.packetize(0x0000, {patSection(options_.transport_stream_id, options_.programs, 0)});
    for (const Program& p : options_.programs)
        for (Bytes& b : psi_.packetize(p.pmt_pid, {pmtSection(p)})) packets.push_back(b);
    if (options_.original_network_id) {
        std::vector<uint16_t> ids;
        for (const Program& p : options_.programs) ids.push_back(p.program_number);
        for (Bytes& b : psi_.packetize(0x0011, {sdtSection(options_.transport_stream_id,
                                                           *options_.original_network_id, ids)}))
            packets.push_back(b);
    }
    for (const Bytes& b : packets) slot(b);
}

// adaptation_field() with only the PCR (table 2-6): the time at which the
// packet's first byte is due at the paced rate, 27 MHz.
Bytes TsWriter::pcrPacket() const {
    const double ticks = double(slots_) * 188 * 8 * 27e6 / double(pace_.bitRate);
    const uint64_t pcr = static_cast<uint64_t>(ticks) % ((uint64_t(1) << 33) * 300);
    const uint64_t base = pcr / 300, extension = pcr % 300;
    Bytes pkt;
    put8(pkt, 0x47);
    put16(pkt, pace_.pcrPid & 0x1FFFu);
    put8(pkt, 0x20);  // adaptation field only; the counter does not advance
    put8(pkt, 183);   // adaptation_field_length
    put8(pkt, 0x10);  // PCR_flag
    put32(pkt, static_cast<uint32_t>(base >> 1));
    put16(pkt, static_cast<uint32_t>(((base & 1) << 15) | 0x7E00 | extension));
    pkt.resize(188, 0xFF);  // stuffing_byte
    return pkt;
}

void TsWriter::slot(const Bytes& packet) {
    if (pace_.bitRate) {
        while (slots_ >= nextPcr_) {
            const Bytes pcr = pcrPacket();
            sink_(pcr.data(), pcr.size());
            ++slots_;
            nextPcr_ += pcrEvery_;
        }
    }
    sink_(packet.data(), packet.size());
    ++slots_;
}

void TsWriter::data(const Bytes& packet) {
    if (pace_.bitRate && pace_.dataBitRate) {
        // The streams may have had (slot + 1) * dataBitRate / bitRate packets
        // by the end of this slot.
        static const Bytes null = [] {
            Bytes p;
            put8(p, 0x47);
            put16(p, 0x1FFF);
            put8(p, 0x10);
            p.resize(188, 0xFF);
            return p;
        }();
        while (double(dataPackets_ + 1) * double(pace_.bitRate) >
               double(slots_ + 1) * double(pace_.dataBitRate))
            slot(null);
    }
    slot(packet);
    ++dataPackets_;
    if (options_.psiInterval && ++sincePsi_ >= options_.psiInterval) {
        psi();
        sincePsi_ = 0;
    }
}

void TsWriter::repetition(const std::vector<Source>& sources) {
    std::vector<bool> done(sources.size(), false);
    Bytes packet;
    for (bool any = true; any;) {
        any = false;
        for (size_t k = 0; k < sources.size(); ++k) {
            if (done[k]) continue;
            if (!sources[k](packet)) {
                done[k] = true;
                continue;
            }
            any = true;
            data(packet);
        }
    }
}

}  // namespace dsmcc_writer
