// psi_scan.cpp - services of a transport-stream file for `dsmcc info`.
#include "tools/psi_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ByteReader.h"
#include "dsmcc/host_pmt.h"
#include "host/dvb_host.h"
#include "host/ts_demux.h"

namespace dsmcc_tool {

namespace {

struct Scanner {
    ScanResult& out;
    std::map<uint16_t, size_t> serviceIndex;  // program_number -> services index
    std::set<uint16_t> pmtPids;
    bool patSeen = false;
    bool sdtSeen = false;

    explicit Scanner(ScanResult& r) : out(r) {}

    bool done() const {
        if (!patSeen) return false;
        for (const ScannedService& s : out.services)
            if (!s.pmtSeen) return false;
        return true;
    }

    void section(uint16_t pid, const uint8_t* s, size_t n) {
        const uint8_t table_id = s[0];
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

    // program_association_section (ISO/IEC 13818-1 table 2-25).
    void pat(const uint8_t* s, size_t n) {
        ByteReader r(s, n);
        r.u8();
        ByteReader body = r.sub(r.u16() & 0x0FFF);
        const uint16_t transport_stream_id = body.u16();
        body.skip(3);
        if (!body.ok() || body.remaining() < 4) return;
        ByteReader loop = body.sub(body.remaining() - 4);
        out.transportStreamId = transport_stream_id;
        while (loop.ok() && loop.remaining() >= 4) {
            const uint16_t program_number = loop.u16();
            const uint16_t pmtPid = loop.u16() & 0x1FFF;
            if (program_number == 0 || serviceIndex.count(program_number)) continue;
            serviceIndex[program_number] = out.services.size();
            ScannedService sv;
            sv.serviceId = program_number;
            sv.pmtPid = pmtPid;
            out.services.push_back(sv);
            pmtPids.insert(pmtPid);
        }
        patSeen = true;
    }

    void pmt(const uint8_t* s, size_t n) {
        if (n < 5) return;
        const uint16_t program_number = static_cast<uint16_t>((s[3] << 8) | s[4]);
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

}  // namespace

bool scanFile(const std::string& path, bool whole, ScanResult& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    Scanner scanner(out);
    dsmcc_host::TsDemux demux(
        [&](uint16_t pid) {
            return whole || pid == 0 || pid == 0x11 || scanner.pmtPids.count(pid);
        },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    std::vector<uint8_t> buf(188 * 256);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.bytes += static_cast<uint64_t>(n);
        demux.push(buf.data(), static_cast<size_t>(n));
        if (!whole && scanner.done() && (scanner.sdtSeen || out.bytes > (2u << 20))) break;
    }
    demux.flush();
    ::close(fd);
    return true;
}

bool findFirstDsi(const std::string& path, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool found = false;
    dsmcc_host::TsDemux demux([&](uint16_t p) { return p == pid && !found; },
                              [&](uint16_t, const uint8_t* s, size_t n) {
                                  if (!found)
                                      found = dsmcc_host::readDsiServiceGateway(s, n, carouselId,
                                                                                associationTag);
                              });
    std::vector<uint8_t> buf(188 * 256);
    while (!found) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        demux.push(buf.data(), static_cast<size_t>(n));
    }
    if (!found) demux.flush();
    ::close(fd);
    return found;
}

std::string rootUrl(const ScanResult& scan, uint16_t serviceId, uint8_t componentTag) {
    char url[64];
    std::snprintf(url, sizeof url, "dvb://%x.%x.%x.%x/", scan.originalNetworkId.value_or(1),
                  scan.transportStreamId.value_or(1), serviceId, componentTag);
    return url;
}

}  // namespace dsmcc_tool
