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
    TsPacketizer ts;
    uint8_t psiVersion = 0;
    auto psi = [&]() {
        ts.addSections(0x0000,
                       {patSection(options.transport_stream_id, options.programs, psiVersion)});
        for (const Program& p : options.programs) ts.addSections(p.pmt_pid, {pmtSection(p)});
        if (options.original_network_id) {
            std::vector<uint16_t> ids;
            for (const Program& p : options.programs) ids.push_back(p.program_number);
            ts.addSections(0x0011, {sdtSection(options.transport_stream_id,
                                               *options.original_network_id, ids)});
        }
    };
    psi();
    unsigned sincePsi = 0;
    for (unsigned r = 0; r < options.repetitions; ++r) {
        std::vector<std::vector<Bytes>> packets;
        for (const TsStream& s : streams)
            packets.push_back(ts.packetize(s.pid, s.cycle, options.pack));
        // Interleave the PIDs one packet at a time.
        std::vector<size_t> next(packets.size(), 0);
        bool any = true;
        while (any) {
            any = false;
            for (size_t k = 0; k < packets.size(); ++k) {
                if (next[k] >= packets[k].size()) continue;
                any = true;
                ts.addPacket(packets[k][next[k]++]);
                if (options.psiInterval && ++sincePsi >= options.psiInterval) {
                    psi();
                    sincePsi = 0;
                }
            }
        }
    }
    return ts.data();
}

}  // namespace dsmcc_writer
