// cmd_info.cpp - `dsmcc info`: services, streams and carousel URLs of a
// stream, from its PAT, PMTs and SDT, and below them what the carousel probe
// of the analysis library (analysis/) makes of the DSM-CC PIDs (no library
// involved).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "analysis/ait.h"
#include "analysis/probe_feed.h"
#include "analysis/report_output.h"
#include "host/input_source.h"
#include "tools/commands.h"
#include "tools/names.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "tools/psi_scan.h"
#include "tools/session.h"

namespace dsmcc_tool {

namespace {

using dsmcc_analysis::aitJson;
using dsmcc_analysis::AitTable;
using dsmcc_analysis::aitText;
using dsmcc_analysis::collectApplications;
using dsmcc_analysis::kAitStreamType;
using dsmcc_analysis::PidTiming;
using dsmcc_analysis::ProbeFeed;
using dsmcc_analysis::probeInput;
using dsmcc_analysis::ProbeLimits;
using dsmcc_analysis::ProbeReport;
using dsmcc_analysis::probeTransportStream;
using dsmcc_analysis::reportJson;
using dsmcc_analysis::reportText;
using dsmcc_analysis::TimingReport;
using dsmcc_analysis::timingText;
using json = nlohmann::json;

// Version of the layout of `info --json` (docs/tool-json.md): raised when a
// member changes its meaning or goes; new members do not raise it.
constexpr int kInfoSchemaVersion = 1;

// Backs the `info` subcommand: runInfo checks the options, opens the input and reads it in one of
// three ways. A seekable input is read again from the start for each pass, a live one is copied
// into memory and analysed there, and --watch does everything in a single pass. In each way the
// PSI scan comes first, because its PMTs decide which PIDs the carousel probe is given. The scan
// result and the probe report then meet in printReport, which writes text or JSON. A signal ends
// the reading early, but what was read is still reported.
const PidTiming* pidTiming(const std::optional<TimingReport>& timing, uint16_t pid) {
    if (!timing) return nullptr;
    for (const PidTiming& p : timing->pids)
        if (p.pid == pid) return &p;
    return nullptr;
}

// Builds the PSI half of the JSON report; printReport merges the probe's half into it. A value
// that is not known is written as JSON null instead of being left out, so a consumer finds the
// same keys in every service and every stream.
json scanJson(const ScanResult& scan, const std::optional<TimingReport>& timing) {
    json j;
    j["transport_stream_id"] = scan.transportStreamId ? json(*scan.transportStreamId) : json();
    j["original_network_id"] = scan.originalNetworkId ? json(*scan.originalNetworkId) : json();
    j["services"] = json::array();
    for (const ScannedService& s : scan.services) {
        json js;
        js["service_id"] = s.serviceId;
        js["pmt_pid"] = s.pmtPid;
        js["pmt_found"] = s.pmtSeen;
        auto sdt = scan.sdtServices.find(s.serviceId);
        // An SDT entry without a service type counts as no entry, so the type, its name, the
        // service name and the provider are either all filled or all null.
        const bool named = sdt != scan.sdtServices.end() && sdt->second.serviceType;
        js["service_type"] = named ? json(*sdt->second.serviceType) : json();
        js["service_type_name"] = named ? json(serviceTypeName(*sdt->second.serviceType)) : json();
        js["service_name"] = named ? json(sdt->second.serviceName) : json();
        js["provider_name"] = named ? json(sdt->second.providerName) : json();
        js["streams"] = json::array();
        js["carousels"] = json::array();
        for (const ScannedStream& st : s.streams) {
            json e;
            e["pid"] = st.pid;
            e["stream_type"] = st.streamType;
            e["stream_type_name"] = streamTypeName(st.streamType);
            // Null when there is no timing at all, when the PID was not timed, or when no rate
            // could be given for it. The three cases look alike in the output.
            const PidTiming* t = pidTiming(timing, st.pid);
            e["bitrate"] = t && t->bitRate ? json(*t->bitRate) : json();
            e["component_tag"] = st.componentTag ? json(*st.componentTag) : json();
            e["carousel_id"] = st.carouselId ? json(*st.carouselId) : json();
            e["data_broadcast_id"] = st.dataBroadcastId ? json(*st.dataBroadcastId) : json();
            js["streams"].push_back(e);
            // Both parts are needed: the carousel id shows that the stream carries a carousel, and
            // the component tag goes into its URL. A stream with only one of them is listed under
            // "streams" but gets no URL.
            if (st.componentTag && st.carouselId)
                js["carousels"].push_back(rootUrl(scan, s.serviceId, *st.componentTag));
        }
        j["services"].push_back(js);
    }
    j["dsmcc_pids_without_pmt"] = json(
        std::vector<uint16_t>(scan.dsmccPidsWithoutPmt.begin(), scan.dsmccPidsWithoutPmt.end()));
    return j;
}

// The text begins with its own two-space separator and is empty when the rate is unknown, so
// callers can append it to a line without testing anything.
std::string bitRateText(const std::optional<TimingReport>& timing, uint16_t pid) {
    const PidTiming* t = pidTiming(timing, pid);
    if (!t || !t->bitRate) return "";
    // snprintf is told the size, so a number too long for the buffer is cut off and still
    // terminated.
    char b[48];
    std::snprintf(b, sizeof b, "  %.0f bit/s", *t->bitRate);
    return b;
}

// What a PID is, for the list of bitrates.
std::string pidRole(const ScanResult& scan, const TimingReport& timing, uint16_t pid) {
    // The name functions answer a C string that is empty for an unknown value, so `*name` tests
    // its first character. Fixed PIDs are settled here and never reach the service lists.
    if (*reservedPidName(pid)) return reservedPidName(pid);
    // "PCR" is the weakest role and only stays if nothing below replaces it: a video PID that also
    // carries the PCR is shown by its stream type.
    std::string role = timing.pcrPid && *timing.pcrPid == pid ? "PCR" : "";
    for (const ScannedService& s : scan.services) {
        // Overrides whatever role was found so far. If several services share one PMT PID, the
        // last one in the list is named.
        if (s.pmtPid == pid) role = "PMT of service " + hex(s.serviceId, 4);
        // A stream type fills in only where there is no role yet or just "PCR", so the first
        // stream entry that lists the PID decides and a PMT role is not overwritten. A type
        // without a name is shown as its number.
        for (const ScannedStream& st : s.streams)
            if (st.pid == pid && (role.empty() || role == "PCR"))
                role = *streamTypeName(st.streamType) ? streamTypeName(st.streamType)
                                                      : "stream_type " + hex(st.streamType, 2);
    }
    return role;
}

void printTiming(const ScanResult& scan, const TimingReport& timing) {
    std::printf("stream: %s", timingText(timing).c_str());
    for (const PidTiming& p : timing.pids) {
        const std::string role = pidRole(scan, timing, p.pid);
        // The separator before the role is printed only when there is a role, which avoids
        // trailing blanks.
        std::printf("  PID %s  %llu packets%s%s%s\n", hex(p.pid, 4).c_str(),
                    static_cast<unsigned long long>(p.packets), bitRateText(timing, p.pid).c_str(),
                    role.empty() ? "" : "  ", role.c_str());
    }
}

void printScan(const ScanResult& scan, const std::optional<TimingReport>& timing) {
    // The strings that hex() returns live until the end of the whole printf call, so the c_str()
    // pointers taken inside the conditionals stay valid while it prints.
    std::printf("transport_stream_id %s, original_network_id %s\n",
                scan.transportStreamId ? hex(*scan.transportStreamId, 4).c_str() : "(no PAT)",
                scan.originalNetworkId ? hex(*scan.originalNetworkId, 4).c_str() : "(no SDT)");
    if (scan.services.empty()) std::printf("no services (no PAT)\n");
    for (const ScannedService& s : scan.services) {
        std::string name;
        auto sdt = scan.sdtServices.find(s.serviceId);
        // Same test as in scanJson, so text and JSON agree on which services have a name.
        if (sdt != scan.sdtServices.end() && sdt->second.serviceType) {
            const uint8_t type = *sdt->second.serviceType;
            // Puts together a piece such as ` "Name" (type, provider "P")`. The bracket opened
            // here is closed after the optional provider, so a part added later belongs between
            // the two.
            name =
                " \"" + dvbText(sdt->second.serviceName) + "\" (" +
                (*serviceTypeName(type) ? serviceTypeName(type) : "service_type " + hex(type, 2));
            if (!sdt->second.providerName.empty())
                name += ", provider \"" + dvbText(sdt->second.providerName) + "\"";
            name += ")";
        }
        // The PMT PID comes from the service's entry, whether or not a PMT was ever read; pmtSeen
        // says if it was. A service without one is still listed, with an empty stream list.
        std::printf("service %s%s (PMT PID %s)%s\n", hex(s.serviceId, 4).c_str(), name.c_str(),
                    hex(s.pmtPid, 4).c_str(), s.pmtSeen ? "" : ": no PMT in the stream");
        for (const ScannedStream& st : s.streams) {
            std::printf("  PID %s  stream_type %s", hex(st.pid, 4).c_str(),
                        hex(st.streamType, 2).c_str());
            if (*streamTypeName(st.streamType)) std::printf(" (%s)", streamTypeName(st.streamType));
            if (st.componentTag)
                std::printf("  component_tag %s", hex(*st.componentTag, 2).c_str());
            if (st.carouselId) std::printf("  carousel_id %s", hex(*st.carouselId, 8).c_str());
            if (st.dataBroadcastId)
                std::printf("  data_broadcast_id %s", hex(*st.dataBroadcastId, 4).c_str());
            std::printf("%s\n", bitRateText(timing, st.pid).c_str());
        }
        // A second loop over the same streams, so that the URLs stand together below the full PID
        // list of the service.
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && st.carouselId)
                std::printf("  carousel: %s\n",
                            rootUrl(scan, s.serviceId, *st.componentTag).c_str());
    }
    // runInfo takes the PIDs given with --pid out of this set before its final report, so nobody
    // is advised to use an option they have just used.
    for (uint16_t pid : scan.dsmccPidsWithoutPmt)
        std::printf("PID %s carries DSM-CC sections that no PMT lists (use --pid %s)\n",
                    hex(pid, 4).c_str(), hex(pid, 4).c_str());
}

// The PIDs that may carry DSM-CC sections: streams of type 0x0B (U-N
// messages), 0x0C (stream descriptors) or 0x0D (any DSM-CC), or with a
// carousel id, and PIDs of DSM-CC tables that no PMT lists.
std::set<uint16_t> dsmccPids(const ScanResult& scan) {
    // A set, so that a PID listed by two services, or found by both rules, is probed once.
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
    // emplace keeps an existing entry: an AIT PID shared by several services stays with the first
    // one that lists it.
    std::map<uint16_t, uint16_t> out;
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.streamType == kAitStreamType) out.emplace(st.pid, s.serviceId);
    return out;
}

// The keys come out ascending and without duplicates, as the map holds them.
std::vector<uint16_t> keysOf(const std::map<uint16_t, uint16_t>& m) {
    std::vector<uint16_t> out;
    for (const auto& e : m) out.push_back(e.first);
    return out;
}

// The options are bound to these fields while the command is set up and read only when it runs, so
// the object has to outlive addInfoCommand. The rate and the PIDs stay text until runInfo parses
// them and checks their range.
struct InfoArgs {
    std::string file;
    bool asJson = false, verbose = false;
    double timeout = 60;
    std::string rate;               // bits per second of a stream without PCRs
    double watch = 0;               // seconds between reports; 0: one report at the end
    std::vector<std::string> pids;  // --pid: probed as DSM-CC PIDs besides what the PMTs list
};

// What a stream that holds no transport-stream packet is: empty, or bytes
// without a sync byte every 188.
void failWithoutPackets(const std::string& file, const ScanResult& scan,
                        const ProbeReport& carousels) {
    // An empty input gets a message of its own, since the count of skipped bytes below would say
    // nothing about it.
    if (scan.bytes == 0) throw Failure(file + ": empty: not a transport stream");
    // One packet is enough to count as a transport stream, even if no service or carousel was
    // found in it.
    if (carousels.demux && carousels.demux->packets > 0) return;
    // Without demux counters every byte read is counted as passed over.
    throw Failure(file + ": not a transport stream: no packet in " + std::to_string(scan.bytes) +
                  " bytes (" +
                  std::to_string(carousels.demux ? carousels.demux->skippedBytes : scan.bytes) +
                  " passed over without a sync byte 0x47 every 188 bytes)");
}

// A live input is read once, so it is kept (up to this much, in one copy) to
// be read twice: by the PSI scan and by the carousel probe.
constexpr size_t kMaxLiveCopy = 256u << 20;

// Interrupted: whatever was read so far is the report.
std::vector<uint8_t> copyLiveInput(dsmcc_host::InputSource& input, dsmcc_host::Deadline deadline,
                                   bool& interrupted) {
    // Reads until the input ends, the deadline passes, a signal comes or the copy is full. The
    // caller gets the copy in the first three cases even if it is incomplete, as long as it holds
    // at least one byte.
    std::vector<uint8_t> copy, buffer(dsmcc_host::kInputChunk);
    // The callback reads `copy` by reference each time progress is drawn. `copy` is declared first
    // and so outlives the progress object.
    Progress progress([&copy] {
        Progress::Figures f;
        f.bytes = copy.size();
        return f;
    });
    const dsmcc_host::PumpResult result =
        dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            progress.tick();
            // Takes only what still fits: with 10 bytes of room and a chunk of 188, 10 are kept
            // and the false returned next stops the pump. The size never passes the limit, so the
            // subtraction cannot wrap around.
            copy.insert(copy.end(), data, data + std::min(n, kMaxLiveCopy - copy.size()));
            return copy.size() < kMaxLiveCopy;
        });
    if (result == dsmcc_host::PumpResult::Error) throw Failure(input.error());
    interrupted = result == dsmcc_host::PumpResult::Interrupted;
    // Asked before the time-limit message, which would name the wrong cause for a run that a
    // signal ended with nothing read.
    if (copy.empty() && interrupted) failIfSignalled();
    if (copy.empty())
        throw Incomplete("nothing received from " + input.name() + " within the time limit");
    // Stopped is the result of the callback's false, that is, of a full copy. 256u << 20 is
    // 268435456 bytes, and shifting back by 20 prints 256.
    if (result == dsmcc_host::PumpResult::Stopped)
        std::fprintf(stderr, "info: %s: only the first %zu MiB are shown\n", input.name().c_str(),
                     kMaxLiveCopy >> 20);
    return copy;
}

// The applications of the AITs, by the PIDs they came on.
struct Applications {
    // Only references: the map and the tables belong to runInfo and must live as long as this
    // object.
    const std::map<uint16_t, uint16_t>& serviceOf;
    const std::vector<AitTable>& tables;
};

// Shared by the one-time report and by --watch. `apps` is null where the AITs were not collected
// (with --watch, or after an interruption), and the JSON then has no "applications" member at all.
// `oneLine` concerns JSON only: it picks the compact form, so that each report is one line.
void printReport(const ScanResult& scan, const ProbeReport& carousels, bool asJson, bool oneLine,
                 const Applications* apps = nullptr) {
    // When the SDT or the PAT did not give an id, 1 is used. Only the application output takes
    // these values; scanJson and printScan still show the id as unknown.
    const uint16_t onid = scan.originalNetworkId.value_or(1);
    const uint16_t tsid = scan.transportStreamId.value_or(1);
    if (asJson) {
        json j = scanJson(scan, carousels.timing);
        // update() replaces members of the same name, so a key used in both halves would end with
        // the probe's value. The schema version is set after all merging and cannot be replaced by
        // it.
        j.update(reportJson(carousels));
        if (apps) j["applications"] = aitJson(apps->tables, apps->serviceOf, onid, tsid);
        j["schema_version"] = kInfoSchemaVersion;
        // Names come from the air, often in a one-byte character set: bytes
        // that are not UTF-8 print as U+FFFD rather than failing the dump.
        std::printf("%s\n",
                    j.dump(oneLine ? -1 : 2, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        printScan(scan, carousels.timing);
        if (carousels.timing) printTiming(scan, *carousels.timing);
        if (apps) std::printf("%s", aitText(apps->tables, apps->serviceOf, onid, tsid).c_str());
        std::printf("%s", reportText(carousels).c_str());
    }
    // Standard output is fully buffered on a pipe or a file; without the flush a reader of --watch
    // would get its reports late and in lumps.
    std::fflush(stdout);
}

// The summary of a run that a signal ended: what was read is reported, and
// the status says it was cut short.
int interruptedStatus() {
    const int sig = terminationSignal();
    std::fprintf(stderr, "info: interrupted by %s; the report covers what was read until then\n",
                 sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // The shell's convention for a process ended by a signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    return 128 + sig;
}

// --watch: one pass that reports as it reads. A report goes out whenever
// `interval` seconds have passed (of stream time when the stream has a
// clock, PCRs or --rate; else of wall-clock time), a line whenever a
// version changes, and a last report at the end.
int runWatch(const InfoArgs& a, dsmcc_host::InputSource& input, dsmcc_host::Deadline deadline,
             uint64_t rate, const std::set<uint16_t>& extraPids) {
    ScanResult scan;
    // The scanner writes into `scan` while sections arrive, so `scan` is at every moment what the
    // stream has shown so far.
    PsiScanner scanner(scan);
    // Every PID is accepted, because neither the PMT PIDs nor DSM-CC PIDs missing from the PMTs
    // are known before the stream has been read.
    dsmcc_host::TsDemux psi(
        [](uint16_t) { return true; },
        [&](uint16_t pid, const uint8_t* s, size_t n) { scanner.section(pid, s, n); });
    // Starts with the --pid PIDs alone; the others join through setPids once the PSI has named
    // them.
    ProbeFeed feed(extraPids, ProbeLimits(), rate);
    const auto wallStart = std::chrono::steady_clock::now();
    double nextReport = a.watch;
    uint64_t psiSections = 0;
    // Evaluated afresh at each call: stream time at the packet count reached, if the clock can
    // tell it, else the wall-clock time since the start.
    auto now = [&]() -> double {
        const dsmcc_host::StreamClock& clock = feed.clock();
        if (std::optional<double> t = clock.secondsAt(clock.packets())) return *t;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    };
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    const dsmcc_host::PumpResult result =
        dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            // Packet by packet, so that a change is dated by the packet that
            // brought it and reports fall on their interval.
            for (size_t at = 0; at < n;) {
                // 188 bytes is one transport-stream packet. A chunk of 400 bytes goes in steps of
                // 188, 188 and 24, so a packet may be split between two chunks and two pushes.
                const size_t step = std::min<size_t>(n - at, 188);
                // The PSI side gets the bytes before the feed does. A PID named by a section that
                // ends in this packet is thus already set when the feed sees the same bytes; the
                // other order would be a step late.
                psi.push(data + at, step);
                // Only a finished section can change `scan`, so the PID set is rebuilt when the
                // section count has moved and not for each packet.
                if (psi.counters().sections != psiSections) {
                    psiSections = psi.counters().sections;
                    // setPids is given the complete set each time, so the PIDs from --pid have to
                    // be joined in again.
                    std::set<uint16_t> pids = dsmccPids(scan);
                    pids.insert(extraPids.begin(), extraPids.end());
                    feed.setPids(std::move(pids));
                }
                feed.push(data + at, step);
                at += step;
                for (const std::string& change : feed.takeChanges()) {
                    if (a.asJson) {
                        json j = {{"schema_version", kInfoSchemaVersion},
                                  {"change", change},
                                  {"time_s", now()}};
                        std::printf("%s\n", j.dump().c_str());
                    } else {
                        std::printf("change at %.3f s: %s\n", now(), change.c_str());
                    }
                    std::fflush(stdout);
                }
                // One report however many intervals have passed: with --watch 5 and a clock that
                // jumps from 4 to 17, one report goes out and the next falls due at 20, after
                // steps to 10 and 15. The loop ends because runInfo lets only an interval above 0
                // through.
                if (now() >= nextReport) {
                    if (!a.asJson) std::printf("--- report at %.3f s\n", now());
                    printReport(scan, feed.report(), a.asJson, true);
                    while (nextReport <= now()) nextReport += a.watch;
                }
            }
            // There is no size limit here, since nothing of the input is kept; the end of the
            // input, the deadline, a signal or an error stops the pump.
            return true;
        });
    if (result == dsmcc_host::PumpResult::Error) throw Failure(input.error());
    // Both sides finish what they still hold, so that it counts in the last report.
    psi.flush();
    feed.flush();
    if (!a.asJson) std::printf("--- report at the end, %.3f s\n", now());
    printReport(scan, feed.report(), a.asJson, true);
    // Tested after the last report, so an interrupted run prints it too and differs only in the
    // message and the status.
    if (result == dsmcc_host::PumpResult::Interrupted) return interruptedStatus();
    return 0;
}

int runInfo(const InfoArgs& a, const CLI::App* sub) {
    // One year, 31536000 seconds. The limit keeps the conversion to clock ticks in range: in
    // nanoseconds it is about 3.2e16, well within 64 bits.
    constexpr double kMaxTimeout = 86400.0 * 365;
    // NaN compares false with everything and would pass both range tests, hence isfinite first.
    if (!std::isfinite(a.timeout) || a.timeout <= 0 || a.timeout > kMaxTimeout)
        throw UsageError("--timeout must be a number of seconds above 0, at most " +
                         std::to_string(static_cast<long>(kMaxTimeout)));
    // count() tells an explicit `--watch 0`, which is refused, from a missing option, whose
    // default 0 means one report at the end.
    if (sub->count("--watch") && (!std::isfinite(a.watch) || a.watch <= 0))
        throw UsageError("--watch must be a number of seconds above 0");
    uint64_t rate = 0;
    if (sub->count("--rate")) {
        rate = parseNumber(a.rate, "--rate (bits per second)", ~0UL);
        if (rate == 0) throw UsageError("--rate must be above 0 bits per second");
    }
    // Set up before the input is opened, so that a signal during the opening is already noticed.
    watchTerminationSignals();
    // Fixed once for the whole run: the passes over a seekable input share this time and do not
    // get it each.
    const dsmcc_host::Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(a.timeout));
    std::string error;
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(a.file, error);
    if (!input) throw Failure(error);
    interruptOnSignal(input);
    // The limit 0x1FFE leaves out 0x1FFF, the PID of null packets.
    std::set<uint16_t> extraPids;
    for (const std::string& p : a.pids)
        extraPids.insert(static_cast<uint16_t>(parseNumber(p, "--pid", 0x1FFE)));
    if (a.watch > 0) return runWatch(a, *input, deadline, rate, extraPids);
    const auto start = std::chrono::steady_clock::now();
    ScanResult scan;
    ProbeReport carousels;
    std::map<uint16_t, uint16_t> ait;
    std::vector<AitTable> applications;
    bool interrupted = false;
    auto pidsOf = [&](const ScanResult& s) {
        std::set<uint16_t> pids = dsmccPids(s);
        pids.insert(extraPids.begin(), extraPids.end());
        return pids;
    };
    if (input->seekable()) {
        // A false answer means an error or a signal. After a signal the partial scan is printed
        // with an empty probe report, as the probe has not run yet.
        if (!scanInput(*input, true, scan, error, deadline)) {
            if (!terminationSignal()) throw Failure(error);
            printReport(scan, carousels, a.asJson, false);
            return interruptedStatus();
        }
        ait = aitPids(scan);
        // The scan has moved the read position, and the probe needs the stream from its first
        // packet.
        if (!input->rewind()) throw Failure(input->error());
        Progress::Figures figures;
        Progress progress([&figures] { return figures; });
        // Runs for each chunk of the probe. The module counts are fetched only if progress is
        // really drawn.
        const auto onChunk = [&](const ProbeFeed& feed, uint64_t bytes) {
            figures.bytes = bytes;
            if (!progress.drawing()) return;
            std::tie(figures.modulesComplete, figures.modulesAnnounced) = feed.moduleCounts();
            progress.tick();
        };
        if (!probeInput(*input, pidsOf(scan), ProbeLimits(), carousels, error, deadline, rate,
                        onChunk)) {
            if (!terminationSignal()) throw Failure(error);
            interrupted = true;
        }
        // A third pass, made only if a PMT lists an AIT; other streams are spared the extra
        // reading.
        if (!interrupted && !ait.empty()) {
            if (!input->rewind()) throw Failure(input->error());
            if (!collectApplications(*input, keysOf(ait), SIZE_MAX, deadline, false, applications,
                                     error) &&
                !terminationSignal())
                throw Failure(error);
        }
    } else {
        // The one copy of what was read is read twice in place: by the scan
        // and by the probe.
        const std::vector<uint8_t> copy = copyLiveInput(*input, deadline, interrupted);
        // The scan has to be complete before pidsOf(scan) and aitPids(scan) are called, as both
        // read the PMTs from it.
        scanBytes(copy.data(), copy.size(), scan);
        carousels =
            probeTransportStream(copy.data(), copy.size(), pidsOf(scan), ProbeLimits(), rate);
        ait = aitPids(scan);
        applications = collectApplications(copy.data(), copy.size(), keysOf(ait));
    }
    const Applications apps{ait, applications};
    for (uint16_t pid : extraPids) scan.dsmccPidsWithoutPmt.erase(pid);  // asked for: no hint
    if (a.verbose)
        std::fprintf(
            stderr, "read %llu bytes, %llu packets in %.2f s\n",
            static_cast<unsigned long long>(scan.bytes),
            static_cast<unsigned long long>(carousels.demux ? carousels.demux->packets : 0),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (interrupted) {
        printReport(scan, carousels, a.asJson, false);
        return interruptedStatus();
    }
    // An empty input fails before anything is printed. Bytes without a single packet fail only
    // after the report, so the user sees it and still gets an error status.
    if (scan.bytes == 0) failWithoutPackets(a.file, scan, carousels);
    printReport(scan, carousels, a.asJson, false, &apps);
    failWithoutPackets(a.file, scan, carousels);
    return 0;
}

}  // namespace

// The arguments are held by a shared_ptr because the options write into them during parsing and
// the returned function reads them later, both after this function has ended.
Command addInfoCommand(CLI::App& app) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* info = app.add_subcommand(
        "info", "Services, streams and carousel URLs of a stream; DSI, DII, modules and drops");
    addFileArgument(info, args->file);
    info->add_flag("--json", args->asJson, "Print JSON");
    info->add_option("--timeout", args->timeout,
                     "Read for at most this many seconds (60); a live input is read until it "
                     "ends or this time has passed")
        ->type_name("SECONDS");
    // An option bound to a vector would take all values that follow it; allow_extra_args(false)
    // limits each --pid to one, so a file name after it is not swallowed.
    info->add_option("--pid", args->pids,
                     "Also read this PID as DSM-CC sections, whatever the PMTs list (again for "
                     "more PIDs)")
        ->type_name("PID")
        ->allow_extra_args(false);
    info->add_flag("-v,--verbose", args->verbose, "Say more on stderr");
    info->add_option("--rate", args->rate,
                     "Bits per second of a stream without PCRs: times, bitrates and module "
                     "periods are then reckoned from it")
        ->type_name("BPS");
    info->add_option("--watch", args->watch,
                     "Report every SECONDS (of stream time when the stream has PCRs or --rate) "
                     "and each version change as it goes by, in one pass (with --json: one "
                     "JSON object a line)")
        ->type_name("SECONDS");
    return {info, [args, info] { return runInfo(*args, info); }};
}

}  // namespace dsmcc_tool
