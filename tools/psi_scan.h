// psi_scan.h - what `dsmcc info` reports: the services of a transport-stream
// file from its PAT, PMTs and SDT, read with the reference host's
// demultiplexer and PMT model (no library involved).
#ifndef DSMCC_TOOLS_PSI_SCAN_H
#define DSMCC_TOOLS_PSI_SCAN_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct ScanResult {
    std::optional<uint16_t> transportStreamId;
    std::optional<uint16_t> originalNetworkId;  // from the SDT actual
    std::vector<ScannedService> services;       // PAT order
    std::set<uint16_t> dsmccPidsWithoutPmt;     // DSM-CC sections (0x3B..0x3D) on PIDs no PMT lists
    uint64_t bytes = 0;
};

// Reads the file (the whole of it when `whole`, else until the PAT and every
// PMT have been seen). False with `error` set when it cannot be read.
bool scanFile(const std::string& path, bool whole, ScanResult& out, std::string& error);

// The carousel id and the association tag of the service gateway's IOR in
// the first DSI on pid. False (error empty) when the file has none.
bool findFirstDsi(const std::string& path, uint16_t pid, uint32_t* carouselId,
                  uint16_t* associationTag, std::string& error);

// dvb://onid.tsid.sid.tag/ (hex), onid and tsid 1 when the stream has none.
std::string rootUrl(const ScanResult& scan, uint16_t serviceId, uint8_t componentTag);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_PSI_SCAN_H
