// psi_scan.cpp - services of a transport-stream file for `dsmcc info`.
#include "tools/psi_scan.h"

#include <cstdio>

#include "common/ByteReader.h"
#include "common/dsi_reader.h"
#include "common/psi_reader.h"
#include "dsmcc/host_pmt.h"
#include "host/ts_demux.h"

namespace dsmcc_tool {

namespace {

std::string hexText(uint16_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

struct Scanner {
    ScanResult& out;
    std::map<uint16_t, size_t> serviceIndex;  // program_number -> services index
    std::set<uint16_t> pmtPids;
    bool patSeen = false;
    bool sdtSeen = false;

    explicit Scanner(ScanResult& r) : out(r) {}

    bool done(const std::vector<uint16_t>& services) const {
        return patSeen && scanShortfall(out, services).empty();
    }

    void section(uint16_t pid, const uint8_t* s, size_t n) {
        ByteReader r(s, n);
        const uint8_t table_id = r.u8();
        if (!r.ok()) return;
        if (pid == 0x0000 && table_id == 0x00)
            pat(s, n);
        else if (pid == 0x0011 && table_id == 0x42)
            sdt(s, n);
        else if (table_id == 0x02 && pmtPids.count(pid))
            pmt(s, n);
        else if (table_id >= 0x3B && table_id <= 0x3D && !pmtPids.count(pid) && pid > 0x1F) {
            bool listed = false;
            for (const ScannedService& sv : out.services)
                for (const ScannedStream& st : sv.streams) listed |= st.pid == pid;
            if (!listed) out.dsmccPidsWithoutPmt.insert(pid);
        }
    }

    void pat(const uint8_t* s, size_t n) {
        dsmcc_common::Pat table;
        if (!dsmcc_common::readPat(s, n, table)) return;
        out.transportStreamId = table.transport_stream_id;
        for (const dsmcc_common::PatProgram& p : table.programs) {
            if (serviceIndex.count(p.program_number)) continue;
            serviceIndex[p.program_number] = out.services.size();
            ScannedService sv;
            sv.serviceId = p.program_number;
            sv.pmtPid = p.program_map_PID;
            out.services.push_back(sv);
            pmtPids.insert(p.program_map_PID);
        }
        patSeen = true;
        out.patSeen = true;
    }

    void pmt(const uint8_t* s, size_t n) {
        ByteReader r(s, n);
        r.skip(3);  // table_id, section_length
        const uint16_t program_number = r.u16();
        if (!r.ok()) return;
        auto it = serviceIndex.find(program_number);
        if (it == serviceIndex.end()) return;
        ScannedService& sv = out.services[it->second];
        if (sv.pmtSeen) return;
        std::vector<unsigned char> copy(s, s + n);
        VornaHbbTV::PMT table(copy.data());
        if (!table.isValid()) return;
        sv.pmtSeen = true;
        for (const VornaHbbTV::ElementaryStream* es : table.getAllElementaryStreams()) {
            ScannedStream st;
            st.pid = es->getPid();
            st.streamType = es->getStreamType();
            if (es->getStreamIdentifierDescriptor())
                st.componentTag = *es->getStreamIdentifierDescriptor();
            if (es->getCarouselIdentifierDescriptor())
                st.carouselId =
                    static_cast<uint32_t>(es->getCarouselIdentifierDescriptor()->getCarouselId());
            if (es->getDataBroadcastId() >= 0)
                st.dataBroadcastId = static_cast<uint16_t>(es->getDataBroadcastId());
            sv.streams.push_back(st);
            out.dsmccPidsWithoutPmt.erase(st.pid);
        }
    }

    // service_description_section (EN 300 468 clause 5.2.3): only the
    // original_network_id after the section header.
    void sdt(const uint8_t* s, size_t n) {
        ByteReader r(s, n);
        r.skip(8);
        const uint16_t original_network_id = r.u16();
        if (r.ok() && !sdtSeen) {
            out.originalNetworkId = original_network_id;
            sdtSeen = true;
        }
    }
};

// What a look into a live input read, to be put back for whoever reads on.
// Only the last kKeepLimit bytes are kept: the rest then reads as if the
// input had been tuned to a little later.
class Keeper {
  public:
    explicit Keeper(dsmcc_host::InputSource& input) : input_(input), live_(!input.seekable()) {}
    ~Keeper() {
        if (live_) input_.unread(kept_.data() + start_, kept_.size() - start_);
    }
    void keep(const uint8_t* data, size_t length) {
        if (!live_) return;
        kept_.insert(kept_.end(), data, data + length);
        if (kept_.size() - start_ > kKeepLimit) start_ = kept_.size() - kKeepLimit;
        if (start_ > kKeepLimit) {  // drop the front now and then, not on every chunk
            kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    }

  private:
    static constexpr size_t kKeepLimit = 16u << 20;
    dsmcc_host::InputSource& input_;
    const bool live_;
    std::vector<uint8_t> kept_;
    size_t start_ = 0;
};

// Ends the read with a message for what ended it; true when it ended well.
bool readEnd(dsmcc_host::PumpResult result, const dsmcc_host::InputSource& input,
             bool timeoutIsError, std::string& error) {
    switch (result) {
        case dsmcc_host::PumpResult::End:
        case dsmcc_host::PumpResult::Stopped:
            return true;
        case dsmcc_host::PumpResult::TimedOut:
            if (timeoutIsError) error = input.name() + ": nothing to read before the time limit";
            return !timeoutIsError;
        case dsmcc_host::PumpResult::Interrupted:
            error = input.name() + ": reading was interrupted";
            return false;
        case dsmcc_host::PumpResult::Error:
            error = input.error();
            return false;
    }
    return false;
}

}  // namespace

const ScannedService* findService(const ScanResult& scan, uint16_t serviceId) {
    for (const ScannedService& s : scan.services)
        if (s.serviceId == serviceId) return &s;
    return nullptr;
}

std::string noSuchServiceText(const ScanResult& scan, uint16_t serviceId) {
    std::string listed;
    for (const ScannedService& s : scan.services)
        listed += (listed.empty() ? "" : ", ") + hexText(s.serviceId);
    return "service " + hexText(serviceId) + " is not in the PAT (" +
           (listed.empty() ? std::string("it lists no service") : "it lists " + listed) + ")";
}

std::string scanShortfall(const ScanResult& scan, const std::vector<uint16_t>& services) {
    if (scan.bytes == 0) return "nothing received";
    if (!scan.patSeen) return "no PAT";
    for (uint16_t id : services) {
        const ScannedService* s = findService(scan, id);
        if (s && !s->pmtSeen) return "no PMT of service " + hexText(id);
    }
    if (!services.empty()) return "";
    // The first carousel: every PMT up to the first that lists one.
    for (const ScannedService& s : scan.services) {
        if (!s.pmtSeen) return "no PMT of service " + hexText(s.serviceId);
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B)) return "";
    }
    return "";
}

bool scanInput(dsmcc_host::InputSource& input, bool whole, ScanResult& out, std::string& error,
               dsmcc_host::Deadline deadline, const std::vector<uint16_t>& services) {
    Scanner scanner(out);
    dsmcc_host::TsDemux demux(
        [&](uint16_t pid) {
            return whole || pid == 0 || pid == 0x11 || scanner.pmtPids.count(pid);
        },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    dsmcc_host::PumpResult result;
    {
        Keeper keeper(input);
        result = dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            if (!whole) keeper.keep(data, n);
            out.bytes += n;
            demux.push(data, n);
            return whole || !scanner.done(services) ||
                   (input.seekable() && !scanner.sdtSeen && out.bytes <= (2u << 20));
        });
    }
    demux.flush();
    // A whole scan of a live input ends at the deadline: what came is the answer.
    return readEnd(result, input, out.bytes == 0, error);
}

void scanBytes(const uint8_t* data, size_t size, ScanResult& out) {
    Scanner scanner(out);
    dsmcc_host::TsDemux demux(
        [](uint16_t) { return true; },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    out.bytes += size;
    demux.push(data, size);
    demux.flush();
}

bool scanFile(const std::string& path, bool whole, ScanResult& out, std::string& error,
              dsmcc_host::Deadline deadline) {
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(path, error);
    return input && scanInput(*input, whole, out, error, deadline);
}

bool findFirstDsi(dsmcc_host::InputSource& input, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error, dsmcc_host::Deadline deadline) {
    bool found = false;
    dsmcc_common::BiopLocation gateway;
    dsmcc_host::TsDemux demux([&](uint16_t p) { return p == pid && !found; },
                              [&](uint16_t, const uint8_t* s, size_t n) {
                                  if (!found)
                                      found = dsmcc_common::readDsiServiceGateway(s, n, gateway);
                              });
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    dsmcc_host::PumpResult result;
    {
        Keeper keeper(input);
        result = dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            keeper.keep(data, n);
            demux.push(data, n);
            return !found;
        });
    }
    if (!found) demux.flush();
    if (!found) {
        readEnd(result, input, false, error);
        return false;
    }
    *carouselId = gateway.carouselId;
    *associationTag = gateway.associationTag;
    return true;
}

bool findFirstDsi(const std::string& path, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error, dsmcc_host::Deadline deadline) {
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(path, error);
    return input && findFirstDsi(*input, pid, carouselId, associationTag, error, deadline);
}

std::string rootUrl(const ScanResult& scan, uint16_t serviceId, uint8_t componentTag) {
    char url[64];
    std::snprintf(url, sizeof url, "dvb://%x.%x.%x.%x/", scan.originalNetworkId.value_or(1),
                  scan.transportStreamId.value_or(1), serviceId, componentTag);
    return url;
}

}  // namespace dsmcc_tool
