// cmd_info.cpp - `dsmcc info`: services, streams and carousel URLs of a
// stream, from its PAT, PMTs and SDT, and below them what the tool's carousel
// probe makes of the DSM-CC PIDs (no library involved).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "host/input_source.h"
#include "tools/carousel_probe.h"
#include "tools/carousel_probe_ait.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/psi_scan.h"
#include "tools/session.h"

namespace dsmcc_tool {

namespace {

using json = nlohmann::json;

json scanJson(const ScanResult& scan) {
    json j;
    j["transport_stream_id"] = scan.transportStreamId ? json(*scan.transportStreamId) : json();
    j["original_network_id"] = scan.originalNetworkId ? json(*scan.originalNetworkId) : json();
    j["services"] = json::array();
    for (const ScannedService& s : scan.services) {
        json js;
        js["service_id"] = s.serviceId;
        js["pmt_pid"] = s.pmtPid;
        js["pmt_found"] = s.pmtSeen;
        js["streams"] = json::array();
        js["carousels"] = json::array();
        for (const ScannedStream& st : s.streams) {
            json e;
            e["pid"] = st.pid;
            e["stream_type"] = st.streamType;
            e["component_tag"] = st.componentTag ? json(*st.componentTag) : json();
            e["carousel_id"] = st.carouselId ? json(*st.carouselId) : json();
            e["data_broadcast_id"] = st.dataBroadcastId ? json(*st.dataBroadcastId) : json();
            js["streams"].push_back(e);
            if (st.componentTag && st.carouselId)
                js["carousels"].push_back(rootUrl(scan, s.serviceId, *st.componentTag));
        }
        j["services"].push_back(js);
    }
    j["dsmcc_pids_without_pmt"] = json(
        std::vector<uint16_t>(scan.dsmccPidsWithoutPmt.begin(), scan.dsmccPidsWithoutPmt.end()));
    return j;
}

void printScan(const ScanResult& scan) {
    std::printf("transport_stream_id %s, original_network_id %s\n",
                scan.transportStreamId ? hex(*scan.transportStreamId, 4).c_str() : "(no PAT)",
                scan.originalNetworkId ? hex(*scan.originalNetworkId, 4).c_str() : "(no SDT)");
    if (scan.services.empty()) std::printf("no services (no PAT)\n");
    for (const ScannedService& s : scan.services) {
        std::printf("service %s (PMT PID %s)%s\n", hex(s.serviceId, 4).c_str(),
                    hex(s.pmtPid, 4).c_str(), s.pmtSeen ? "" : ": no PMT in the stream");
        for (const ScannedStream& st : s.streams) {
            std::printf("  PID %s  stream_type %s", hex(st.pid, 4).c_str(),
                        hex(st.streamType, 2).c_str());
            if (st.componentTag)
                std::printf("  component_tag %s", hex(*st.componentTag, 2).c_str());
            if (st.carouselId) std::printf("  carousel_id %s", hex(*st.carouselId, 8).c_str());
            if (st.dataBroadcastId)
                std::printf("  data_broadcast_id %s", hex(*st.dataBroadcastId, 4).c_str());
            std::printf("\n");
        }
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && st.carouselId)
                std::printf("  carousel: %s\n",
                            rootUrl(scan, s.serviceId, *st.componentTag).c_str());
    }
    for (uint16_t pid : scan.dsmccPidsWithoutPmt)
        std::printf("PID %s carries DSM-CC sections that no PMT lists (use --pid %s)\n",
                    hex(pid, 4).c_str(), hex(pid, 4).c_str());
}

// The PIDs that may carry DSM-CC sections: streams of type 0x0B (U-N
// messages), 0x0C (stream descriptors) or 0x0D (any DSM-CC), or with a
// carousel id, and PIDs of DSM-CC tables that no PMT lists.
std::set<uint16_t> dsmccPids(const ScanResult& scan) {
    std::set<uint16_t> pids(scan.dsmccPidsWithoutPmt.begin(), scan.dsmccPidsWithoutPmt.end());
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if ((st.streamType >= 0x0B && st.streamType <= 0x0D) || st.carouselId)
                pids.insert(st.pid);
    return pids;
}

// The PIDs of the application information tables (stream type 0x05) and
// the service whose PMT lists each.
std::map<uint16_t, uint16_t> aitPids(const ScanResult& scan) {
    std::map<uint16_t, uint16_t> out;
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.streamType == kAitStreamType) out.emplace(st.pid, s.serviceId);
    return out;
}

std::vector<uint16_t> keysOf(const std::map<uint16_t, uint16_t>& m) {
    std::vector<uint16_t> out;
    for (const auto& e : m) out.push_back(e.first);
    return out;
}

struct InfoArgs {
    std::string file;
    bool asJson = false;
    double timeout = 60;
};

// A live input is read once, so it is kept (up to this much, in one copy) to
// be read twice: by the PSI scan and by the carousel probe.
constexpr size_t kMaxLiveCopy = 256u << 20;

std::vector<uint8_t> copyLiveInput(dsmcc_host::InputSource& input, dsmcc_host::Deadline deadline) {
    std::vector<uint8_t> copy, buffer(dsmcc_host::kInputChunk);
    const dsmcc_host::PumpResult result =
        dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            copy.insert(copy.end(), data, data + std::min(n, kMaxLiveCopy - copy.size()));
            return copy.size() < kMaxLiveCopy;
        });
    if (result == dsmcc_host::PumpResult::Error) throw Failure(input.error());
    if (result == dsmcc_host::PumpResult::Interrupted)
        throw Failure(input.name() + ": reading was interrupted");
    if (copy.empty()) throw Failure(input.name() + ": nothing to read before the time limit");
    if (result == dsmcc_host::PumpResult::Stopped)
        std::fprintf(stderr, "info: %s: only the first %zu MiB are shown\n", input.name().c_str(),
                     kMaxLiveCopy >> 20);
    return copy;
}

int runInfo(const InfoArgs& a) {
    constexpr double kMaxTimeout = 86400.0 * 365;
    if (!std::isfinite(a.timeout) || a.timeout <= 0 || a.timeout > kMaxTimeout)
        throw UsageError("--timeout must be a number of seconds above 0, at most " +
                         std::to_string(static_cast<long>(kMaxTimeout)));
    const dsmcc_host::Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(a.timeout));
    std::string error;
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(a.file, error);
    if (!input) throw Failure(error);
    ScanResult scan;
    ProbeReport carousels;
    std::map<uint16_t, uint16_t> ait;
    std::vector<AitTable> applications;
    if (input->seekable()) {
        if (!scanInput(*input, true, scan, error, deadline)) throw Failure(error);
        ait = aitPids(scan);
        if (!input->rewind()) throw Failure(input->error());
        if (!probeInput(*input, dsmccPids(scan), ProbeLimits(), carousels, error, deadline))
            throw Failure(error);
        if (!ait.empty()) {
            if (!input->rewind()) throw Failure(input->error());
            if (!collectApplications(*input, keysOf(ait), SIZE_MAX, deadline, false, applications,
                                     error))
                throw Failure(error);
        }
    } else {
        // The one copy of what was read is read twice in place: by the scan
        // and by the probe.
        const std::vector<uint8_t> copy = copyLiveInput(*input, deadline);
        scanBytes(copy.data(), copy.size(), scan);
        carousels = probeTransportStream(copy.data(), copy.size(), dsmccPids(scan));
        ait = aitPids(scan);
        applications = collectApplications(copy.data(), copy.size(), keysOf(ait));
    }
    if (a.asJson) {
        json j = scanJson(scan);
        j.update(reportJson(carousels));
        j["applications"] = aitJson(applications, ait, scan.originalNetworkId.value_or(1),
                                    scan.transportStreamId.value_or(1));
        // Names come from the air, often in a one-byte character set: bytes
        // that are not UTF-8 print as U+FFFD rather than failing the dump.
        std::printf("%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        printScan(scan);
        std::printf("%s", aitText(applications, ait, scan.originalNetworkId.value_or(1),
                                  scan.transportStreamId.value_or(1))
                              .c_str());
        std::printf("%s", reportText(carousels).c_str());
    }
    return 0;
}

}  // namespace

Command addInfoCommand(CLI::App& app) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* info = app.add_subcommand(
        "info", "Services, streams and carousel URLs of a stream; DSI, DII, modules and drops");
    addFileArgument(info, args->file);
    info->add_flag("--json", args->asJson, "Print JSON");
    info->add_option("--timeout", args->timeout,
                     "Read for at most this many seconds (60); a live input is read until it "
                     "ends or this time has passed");
    return {info, [args] { return runInfo(*args); }};
}

}  // namespace dsmcc_tool
