// psi_scan.h - what `dsmcc info` reports: the services of a transport stream
// from its PAT, PMTs and SDT, read with the reference host's input,
// demultiplexer and PMT model and the common PAT and DSI readers (no library
// involved).
#ifndef DSMCC_TOOLS_PSI_SCAN_H
#define DSMCC_TOOLS_PSI_SCAN_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/input_source.h"

namespace dsmcc_tool {

struct ScannedStream {
    uint16_t pid = 0;
    uint8_t streamType = 0;
    std::optional<uint8_t> componentTag;
    std::optional<uint32_t> carouselId;
    std::optional<uint16_t> dataBroadcastId;
};

struct ScannedService {
    uint16_t serviceId = 0;
    uint16_t pmtPid = 0;
    bool pmtSeen = false;
    std::vector<ScannedStream> streams;
};

// A service as the SDT actual describes it (EN 300 468 clause 5.2.3, its
// service_descriptor 0x48).
struct SdtService {
    std::optional<uint8_t> serviceType;
    std::string providerName, serviceName;  // as sent (DVB text, annex A)
};

struct ScanResult {
    std::optional<uint16_t> transportStreamId;
    std::optional<uint16_t> originalNetworkId;  // from the SDT actual
    bool patSeen = false;
    std::vector<ScannedService> services;    // PAT order
    std::set<uint16_t> dsmccPidsWithoutPmt;  // DSM-CC sections (0x3B..0x3D) on PIDs no PMT lists
    std::map<uint16_t, SdtService> sdtServices;  // by service_id
    uint64_t bytes = 0;
};

// The scan's reading of PAT, PMT and SDT sections, for an owner that feeds
// them itself (from its own demultiplexer): sections of PID 0, 0x11 and of
// the PMT PIDs, and DSM-CC tables of PIDs that no PMT lists.
class PsiScanner {
  public:
    explicit PsiScanner(ScanResult& out) : out_(out) {}
    void section(uint16_t pid, const uint8_t* section, size_t length);
    // The PAT and the PMTs of `services` were seen (scanShortfall is empty).
    bool done(const std::vector<uint16_t>& services = {}) const;
    bool sdtSeen() const { return sdtSeen_; }
    bool pmtPid(uint16_t pid) const { return pmtPids_.count(pid) != 0; }

  private:
    void pat(const uint8_t* s, size_t n);
    void pmt(const uint8_t* s, size_t n);
    void sdt(const uint8_t* s, size_t n);

    ScanResult& out_;
    std::map<uint16_t, size_t> serviceIndex_;  // program_number -> services index
    std::set<uint16_t> pmtPids_;
    bool patSeen_ = false;
    bool sdtSeen_ = false;
};

// Reads the input (the whole of it when `whole`, else until the PAT and
// every PMT have been seen), at most until `deadline`. False with `error` set
// when it cannot be read or nothing came in time. A live input gets back
// what the scan read (InputSource::unread), so that a player taking it over
// misses nothing; a file is read again from its start by the player anyway.
// Not whole: the scan ends once the PAT and the PMTs of `services` are in
// (a service the PAT does not list needs none); with no services given, once
// the PMT of the first service (in PAT order) that has an object carousel is
// in, and those before it. A file is looked into a little further (2 MiB)
// for its SDT; a live input is not held back for one.
bool scanInput(dsmcc_host::InputSource& input, bool whole, ScanResult& out, std::string& error,
               dsmcc_host::Deadline deadline = dsmcc_host::noDeadline(),
               const std::vector<uint16_t>& services = {});
// What a scan that was not whole still lacks for `services` (as above):
// "nothing received", "no PAT", "no PMT of service 0x0001"; empty when
// nothing.
std::string scanShortfall(const ScanResult& scan, const std::vector<uint16_t>& services = {});
// "service 0x0005 is not in the PAT (it lists 0x0001, 0x0002)".
std::string noSuchServiceText(const ScanResult& scan, uint16_t serviceId);
// The service of the PAT with that id, or null.
const ScannedService* findService(const ScanResult& scan, uint16_t serviceId);
// The whole scan over bytes already read (a kept copy of a live input).
void scanBytes(const uint8_t* data, size_t size, ScanResult& out);
// The same over an input opened by name (dsmcc_host::openInput).
bool scanFile(const std::string& path, bool whole, ScanResult& out, std::string& error,
              dsmcc_host::Deadline deadline = dsmcc_host::noDeadline());

// The carousel id and the association tag of the service gateway's IOR in
// the first DSI on pid. False (error empty) when the input ends without one
// or the deadline passes. A live input gets back what was read, as above.
bool findFirstDsi(dsmcc_host::InputSource& input, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error,
                  dsmcc_host::Deadline deadline = dsmcc_host::noDeadline());
bool findFirstDsi(const std::string& path, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error,
                  dsmcc_host::Deadline deadline = dsmcc_host::noDeadline());

// dvb://onid.tsid.sid.tag/ (hex), onid and tsid 1 when the stream has none.
std::string rootUrl(const ScanResult& scan, uint16_t serviceId, uint8_t componentTag);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_PSI_SCAN_H
