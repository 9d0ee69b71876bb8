// psi_scan.cpp - services of a transport-stream file for `dsmcc info`.
#include "tools/psi_scan.h"

#include <cstdio>

#include "common/ByteReader.h"
#include "common/dsi_reader.h"
#include "common/psi_reader.h"
#include "dsmcc/host_pmt.h"
#include "host/ts_demux.h"

namespace dsmcc_tool {

// The owner must have added to out_.bytes before asking: scanShortfall answers "nothing received"
// while that count is zero, and the scan would then not count as done.
bool PsiScanner::done(const std::vector<uint16_t>& services) const {
    return patSeen_ && scanShortfall(out_, services).empty();
}

// PID and table_id are checked together, and what matches no branch is ignored. PMT sections that
// come before the PAT are dropped, since pmtPids_ is still empty, and are picked up when the
// stream repeats them.
void PsiScanner::section(uint16_t pid, const uint8_t* s, size_t n) {
    ByteReader r(s, n);
    const uint8_t table_id = r.u8();
    if (!r.ok()) return;
    if (pid == 0x0000 && table_id == 0x00)
        pat(s, n);
    else if (pid == 0x0011 && table_id == 0x42)
        sdt(s, n);
    else if (table_id == 0x02 && pmtPids_.count(pid))
        pmt(s, n);
    else if (table_id >= 0x3B && table_id <= 0x3D && !pmtPids_.count(pid) && pid > 0x1F) {
        // The PID is noted only when no PMT read so far lists it. When a PMT that lists it comes
        // later, pmt() takes it out again, so the order of arrival does not change the result.
        bool listed = false;
        for (const ScannedService& sv : out_.services)
            for (const ScannedStream& st : sv.streams) listed |= st.pid == pid;
        if (!listed) out_.dsmccPidsWithoutPmt.insert(pid);
    }
}

void PsiScanner::pat(const uint8_t* s, size_t n) {
    dsmcc_common::Pat table;
    if (!dsmcc_common::readPat(s, n, table)) return;
    out_.transportStreamId = table.transport_stream_id;
    for (const dsmcc_common::PatProgram& p : table.programs) {
        // The PAT is repeated all the time, so a known program keeps its entry, its PMT PID and
        // the streams already read. A later PAT can add programs but removes none.
        if (serviceIndex_.count(p.program_number)) continue;
        // The index is taken before the push_back and so names the new entry. An index stays valid
        // when the vector grows, where a pointer would not.
        serviceIndex_[p.program_number] = out_.services.size();
        ScannedService sv;
        sv.serviceId = p.program_number;
        sv.pmtPid = p.program_map_PID;
        out_.services.push_back(sv);
        pmtPids_.insert(p.program_map_PID);
    }
    patSeen_ = true;
    out_.patSeen = true;
}

void PsiScanner::pmt(const uint8_t* s, size_t n) {
    ByteReader r(s, n);
    r.skip(3);  // table_id, section_length
    const uint16_t program_number = r.u16();
    if (!r.ok()) return;
    // Several programs may share one PMT PID, so the service is found by the program_number in the
    // section and not by the PID.
    auto it = serviceIndex_.find(program_number);
    if (it == serviceIndex_.end()) return;
    ScannedService& sv = out_.services[it->second];
    // The first valid PMT of a service counts. Without this return each repetition would append
    // the same streams again; the price is that a later version of the table is not taken up.
    if (sv.pmtSeen) return;
    std::vector<unsigned char> copy(s, s + n);
    VornaHbbTV::PMT table(copy.data());
    if (!table.isValid()) return;
    // Set only once the table proved valid, so after a damaged one the service still waits for the
    // next repetition.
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
        // A negative id stands for no data broadcast id; zero is kept as a value.
        if (es->getDataBroadcastId() >= 0)
            st.dataBroadcastId = static_cast<uint16_t>(es->getDataBroadcastId());
        sv.streams.push_back(st);
        out_.dsmccPidsWithoutPmt.erase(st.pid);
    }
}

// service_description_section (EN 300 468 clause 5.2.3, table 5): the
// original_network_id, and the service_descriptor (0x48, clause 6.2.33) of
// each service. The section CRC_32 was checked by the demultiplexer.
void PsiScanner::sdt(const uint8_t* s, size_t n) {
    ByteReader section(s, n);
    // Passes over the 8 header bytes, from table_id to last_section_number.
    section.skip(8);
    // Leaves out the 4 bytes of the CRC_32 at the end, which the loop would otherwise read as part
    // of a service entry. A section too short to hold them gives an empty reader.
    ByteReader r = section.sub(section.remaining() >= 4 ? section.remaining() - 4 : 0);
    const uint16_t original_network_id = r.u16();
    r.u8();  // reserved_future_use
    if (!r.ok()) return;
    // The first SDT section settles original_network_id; later sections still add or replace
    // services below.
    if (!sdtSeen_) {
        out_.originalNetworkId = original_network_id;
        sdtSeen_ = true;
    }
    // Five bytes are the fixed part of a service entry: service_id (2), flags (1) and the word
    // with the descriptor length (2).
    while (r.ok() && r.remaining() >= 5) {
        const uint16_t service_id = r.u16();
        r.u8();  // EIT flags
        // The length is in the low 12 bits, below running_status and free_CA_mode: 0x8012 means
        // 0x012, or 18 bytes. Taking them as a reader of their own moves r to the next service,
        // however far the inner loop gets.
        ByteReader descriptors = r.sub(r.u16() & 0x0FFF);
        if (!r.ok()) return;
        while (descriptors.ok() && descriptors.remaining() >= 2) {
            const uint8_t tag = descriptors.u8();
            // Each descriptor is read within its own bounds, so a wrong length inside one cannot
            // run into the next.
            ByteReader d = descriptors.sub(descriptors.u8());
            if (tag != 0x48) continue;
            const uint8_t service_type = d.u8();
            const uint8_t* provider = nullptr;
            const uint8_t providerLength = d.u8();
            provider = d.bytes(providerLength);
            const uint8_t nameLength = d.u8();
            const uint8_t* name = d.bytes(nameLength);
            // Tested before sdtServices is touched, so that a truncated descriptor neither creates
            // an entry nor spoils one read earlier.
            if (!d.ok()) continue;
            SdtService& sv = out_.sdtServices[service_id];
            sv.serviceType = service_type;
            sv.providerName.assign(reinterpret_cast<const char*>(provider), providerLength);
            sv.serviceName.assign(reinterpret_cast<const char*>(name), nameLength);
        }
    }
}

namespace {

std::string hexText(uint16_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

// What a look into a live input read, to be put back for whoever reads on.
// Only the last kKeepLimit bytes are kept: the rest then reads as if the
// input had been tuned to a little later.
class Keeper {
  public:
    explicit Keeper(dsmcc_host::InputSource& input) : input_(input), live_(!input.seekable()) {}
    // The bytes go back when the keeper leaves its scope, which also covers an exception thrown
    // while reading. The input must outlive the keeper.
    ~Keeper() {
        if (live_) input_.unread(kept_.data() + start_, kept_.size() - start_);
    }
    void keep(const uint8_t* data, size_t length) {
        if (!live_) return;
        kept_.insert(kept_.end(), data, data + length);
        // Only start_ moves at first; the bytes before it are dead but still stored. The erase
        // below comes once more than 16 MiB of them have gathered, so the buffer grows to about 32
        // MiB before it shrinks, and the cost of moving the rest is spread over many chunks.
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
        // Running out of time is an error only if the caller says so: scanInput does when no byte
        // came, while findFirstDsi never does and so leaves the error empty.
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

// The pointer leads into scan.services and is good only until that vector changes.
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
        // A service the PAT does not list yields null and is passed over, since no PMT of it can
        // be waited for.
        const ScannedService* s = findService(scan, id);
        if (s && !s->pmtSeen) return "no PMT of service " + hexText(id);
    }
    if (!services.empty()) return "";
    // The first carousel: every PMT up to the first that lists one.
    for (const ScannedService& s : scan.services) {
        // Going in PAT order keeps the choice independent of which PMT arrives first. If service 2
        // has a carousel but the PMT of service 1 is not in yet, the answer is still "no PMT of
        // service 0x0001".
        if (!s.pmtSeen) return "no PMT of service " + hexText(s.serviceId);
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B)) return "";
    }
    return "";
}

bool scanInput(dsmcc_host::InputSource& input, bool whole, ScanResult& out, std::string& error,
               dsmcc_host::Deadline deadline, const std::vector<uint16_t>& services) {
    // The scanner starts with an empty index, so `out` should hold no services yet: those already
    // in it would be listed a second time.
    PsiScanner scanner(out);
    // The filter asks the scanner anew for each PID it is given, so PMT PIDs are let through as
    // soon as the PAT has named them.
    dsmcc_host::TsDemux demux(
        [&](uint16_t pid) { return whole || pid == 0 || pid == 0x11 || scanner.pmtPid(pid); },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    dsmcc_host::PumpResult result;
    {
        Keeper keeper(input);
        result = dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            // A whole scan keeps nothing, so a live input does not get its bytes back from it.
            if (!whole) keeper.keep(data, n);
            out.bytes += n;
            demux.push(data, n);
            // True asks for more. A file whose PAT and PMTs are complete after 300 KiB but which
            // showed no SDT is read on until the total passes 2 MiB; a live input stops at once.
            return whole || !scanner.done(services) ||
                   (input.seekable() && !scanner.sdtSeen() && out.bytes <= (2u << 20));
        });
    }
    // The flush can still bring a last section to the scanner, so it comes before the caller looks
    // at the result.
    demux.flush();
    // A whole scan of a live input ends at the deadline: what came is the answer.
    return readEnd(result, input, out.bytes == 0, error);
}

void scanBytes(const uint8_t* data, size_t size, ScanResult& out) {
    PsiScanner scanner(out);
    dsmcc_host::TsDemux demux(
        [](uint16_t) { return true; },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    // Counted here because no pump does it; a later scanShortfall would otherwise report "nothing
    // received".
    out.bytes += size;
    demux.push(data, size);
    demux.flush();
}

bool scanFile(const std::string& path, bool whole, ScanResult& out, std::string& error,
              dsmcc_host::Deadline deadline) {
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(path, error);
    // When the input cannot be opened, the error text is the one openInput left. No services are
    // passed on, so a scan that is not whole looks for the first carousel.
    return input && scanInput(*input, whole, out, error, deadline);
}

bool findFirstDsi(dsmcc_host::InputSource& input, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error, dsmcc_host::Deadline deadline) {
    bool found = false;
    dsmcc_common::BiopLocation gateway;
    dsmcc_host::TsDemux demux([&](uint16_t p) { return p == pid && !found; },
                              [&](uint16_t, const uint8_t* s, size_t n) {
                                  // One chunk can hold several DSIs; once one was read, the later
                                  // ones must not overwrite the gateway.
                                  if (!found)
                                      found = dsmcc_common::readDsiServiceGateway(s, n, gateway);
                              });
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    dsmcc_host::PumpResult result;
    {
        Keeper keeper(input);
        result = dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            // Kept before the chunk is searched, so the chunk with the DSI in it goes back to a
            // live input too.
            keeper.keep(data, n);
            demux.push(data, n);
            return !found;
        });
    }
    if (!found) demux.flush();
    if (!found) {
        // Called only for the error text; the answer is false however the read ended, and the two
        // output values stay untouched.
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
