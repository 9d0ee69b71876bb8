// cmd_serve.cpp - `dsmcc serve`: a capture's carousel applications in a
// desktop browser. The input plays as a broadcast would (a file at its own
// rate, again and again; a live input as it comes) into the library, and an
// HTTP server on the loopback answers each request with what the library
// answers a receiver's browser: files through dsmcc_get_file, stream events
// through the subscriptions of the page's shim (tools/serve/).
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "analysis/ait.h"
#include "dsmcc/dsmcc.h"
#include "host/event_queue.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/psi_scan.h"
#include "tools/serve/bridge.h"
#include "tools/serve/event_hub.h"
#include "tools/serve/http_server.h"
#include "tools/serve/open_table.h"
#include "tools/serve/stream_rate.h"
#include "tools/serve/waiter.h"
#include "tools/session.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

using dsmcc_analysis::AitApplication;
using dsmcc_analysis::aitCarouselUrl;
using dsmcc_analysis::AitTable;
using dsmcc_analysis::AitTransport;
using dsmcc_analysis::collectApplications;
using dsmcc_analysis::kAitAutostart;
using dsmcc_analysis::kAitStreamType;

// A file without PCRs plays at this rate (bits per second).
constexpr uint64_t kDefaultRate = 4000000;
// How much of a file is looked through for its PCRs.
constexpr size_t kRateProbeBytes = 16u << 20;
// How long the start of the input may take to show its PAT and PMTs.
constexpr double kScanSeconds = 30;
// Requests waiting for the library at once: half the connections, so that
// a page whose files do not come still leaves room for its other requests.
constexpr size_t kMaxPendingOpens = 32;

struct ServeArgs {
    std::string file;
    std::string url;
    std::string listen = "127.0.0.1:8080";
    std::string rate;
    double timeout = 20;
    bool verbose = false;
    bool noCachedReads = false;
};

dsmcc_host::Deadline after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

// ADDRESS:PORT, an IPv6 address in brackets ([::1]:8080); no address is
// the IPv4 loopback.
void parseListen(const std::string& text, std::string& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw UsageError("--listen takes ADDRESS:PORT (for example 127.0.0.1:8080 or [::1]:8080)");
    address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty()) address = "127.0.0.1";
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
        ::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        throw UsageError("--listen: not an IPv4 or IPv6 address: '" + address + "'");
    port = static_cast<uint16_t>(parseNumber(text.substr(colon + 1), "--listen port", 0xFFFF));
}

// The root of the input's first object carousel.
std::string firstCarousel(const ScanResult& scan, uint16_t& serviceId) {
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B)) {
                serviceId = s.serviceId;
                return rootUrl(scan, s.serviceId, *st.componentTag);
            }
    return "";
}

// How much of the input's start is looked through for its AITs.
constexpr size_t kAitProbeBytes = 32u << 20;
constexpr double kAitProbeSeconds = 5;

// The AUTOSTART application that comes from an object carousel of the
// input and says where it starts: its carousel's root and initial path.
// HbbTV and DVB-HTML applications first (a desktop browser runs them).
bool autostartApplication(dsmcc_host::InputSource& input, const ScanResult& scan, std::string& base,
                          std::string& startPath, uint16_t& serviceId, bool verbose) {
    std::map<uint16_t, uint16_t> serviceOf;
    std::vector<uint16_t> pids;
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.streamType == kAitStreamType && serviceOf.emplace(st.pid, s.serviceId).second)
                pids.push_back(st.pid);
    if (pids.empty()) return false;
    std::vector<AitTable> tables;
    std::string error;
    if (input.seekable() && !input.rewind()) return false;
    if (!collectApplications(input, pids, kAitProbeBytes, after(kAitProbeSeconds),
                             !input.seekable(), tables, error))
        return false;
    if (input.seekable() && !input.rewind()) return false;
    for (int pass = 0; pass < 2; ++pass)
        for (const AitTable& t : tables) {
            const bool html = t.applicationType == 0x0010 || t.applicationType == 0x0002;
            if ((pass == 0) != html) continue;
            for (const AitApplication& a : t.applications) {
                if (a.controlCode != kAitAutostart || a.initialPath.empty()) continue;
                for (const AitTransport& tr : a.transports) {
                    const uint16_t sid = serviceOf[t.pid];
                    const std::string url = aitCarouselUrl(tr, scan.originalNetworkId.value_or(1),
                                                           scan.transportStreamId.value_or(1), sid);
                    if (url.empty()) continue;
                    base = url;
                    startPath = a.initialPath;
                    serviceId = tr.remote ? tr.serviceId : sid;
                    if (verbose)
                        std::fprintf(stderr, "serve: AUTOSTART application 0x%x.0x%x: %s%s\n",
                                     a.organisationId, a.applicationId, url.c_str(),
                                     startPath.c_str());
                    return true;
                }
            }
        }
    return false;
}

int runServe(const ServeArgs& a) {
    constexpr double kMaxTimeout = 86400.0 * 365;
    if (!std::isfinite(a.timeout) || a.timeout <= 0 || a.timeout > kMaxTimeout)
        throw UsageError("--timeout must be a number of seconds above 0");
    std::string address;
    uint16_t port = 0;
    parseListen(a.listen, address, port);
    watchTerminationSignals();

    CommonOptions o;
    o.file = a.file;
    o.cachedReads = !a.noCachedReads;
    o.verbose = a.verbose;
    std::shared_ptr<dsmcc_host::InputSource> input = openInputOnce(o);

    serve::BridgeOptions bridge;
    bridge.timeout = a.timeout;
    ScanResult scan;
    std::string error;
    if (!scanInput(*input, false, scan, error, after(kScanSeconds))) {
        failIfSignalled();
        throw Failure(error.empty() ? o.file + ": no PAT and PMT in time" : error);
    }
    if (input->seekable() && !input->rewind()) throw Failure(input->error());
    if (!a.url.empty()) {
        bridge.base = checkObjectUrl(a.url);
        if (bridge.base.back() != '/') bridge.base += '/';
        bridge.serviceId = serviceIdOfUrl(bridge.base);
    } else if (!autostartApplication(*input, scan, bridge.base, bridge.startPath, bridge.serviceId,
                                     a.verbose)) {
        bridge.base = firstCarousel(scan, bridge.serviceId);
        if (bridge.base.empty())
            throw NotFound("no object carousel in " + o.file + " (give its dvb:// URL)");
    }

    if (!a.rate.empty()) {
        o.rate = parseNumber(a.rate, "--rate (bits per second)", ~0UL);
        if (o.rate == 0) throw UsageError("--rate must be above 0 bits per second");
    } else if (input->seekable()) {
        if (!input->rewind()) throw Failure(input->error());
        o.rate = serve::bitRateFromPcrs(*input, kRateProbeBytes, after(kScanSeconds));
        if (!input->rewind()) throw Failure(input->error());
        if (o.rate == 0) o.rate = kDefaultRate;
    }
    if (a.verbose)
        std::fprintf(stderr, "serve: %s at %s, / is %s%s\n", o.file.c_str(),
                     o.rate ? (std::to_string(o.rate) + " bit/s").c_str() : "its own pace",
                     bridge.base.c_str(), bridge.startPath.empty() ? "" : bridge.startPath.c_str());

    // The session plays until stopped: its own time limit is far away, and
    // each request has --timeout of its own.
    o.loop = input->seekable();
    o.timeout = kMaxTimeout;
    // The session's service is the served one (a service the PAT does not
    // list ends the run, saying so).
    Session session(o, bridge.serviceId);
    bridge.version = [&session] { return session.versionText(); };

    serve::Signal stop;
    serve::OpenTable opens(kMaxPendingOpens, &stop);
    serve::EventHub hub;
    serve::Bridge router(bridge, opens, hub, stop);
    serve::HttpServer server([&router](const serve::HttpRequest& r) { return router.handle(r); });
    // However the run ends (a signal, a failed input), every waiting request
    // and event stream is let go before the server waits for their threads.
    struct StopFirst {
        serve::Signal& stop;
        ~StopFirst() { stop.raise(); }
    } stopFirst{stop};
    if (!server.start(address, port, serve::HttpLimits(), error)) throw Failure(error);
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("serving http://%s%s%s:%u/\n", v6 ? "[" : "", address.c_str(), v6 ? "]" : "",
                static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    bool ended = false;
    for (;;) {
        dsmcc_host::Event e;
        const Session::Next n = session.next(e);
        if (n == Session::Next::Interrupted) break;
        if (n == Session::Next::Ended && !ended) {
            ended = true;
            std::fprintf(stderr, "serve: %s ended; serving what the library holds\n",
                         o.file.c_str());
        }
        if (n != Session::Next::Event) continue;
        opens.onEvent(e);
        hub.onEvent(e);
    }
    stop.raise();
    server.stop();
    if (a.verbose) std::fprintf(stderr, "serve: stopped\n");
    return kExitOk;
}

}  // namespace

Command addServeCommand(CLI::App& app) {
    auto args = std::make_shared<ServeArgs>();
    CLI::App* serve = app.add_subcommand(
        "serve",
        "Serve the carousel's application to a desktop browser over HTTP, with stream "
        "events and the HbbTV objects it uses");
    addFileArgument(serve, args->file);
    serve->add_option("URL", args->url,
                      "dvb:// URL of the directory served at /, or of the page / opens "
                      "(default: the autostart application's carousel, else the first carousel)");
    serve->add_option("--listen", args->listen, "ADDRESS:PORT to listen on (port 0: any free one)")
        ->capture_default_str();
    serve
        ->add_option("--timeout", args->timeout,
                     "Seconds a request waits for its object before 504")
        ->capture_default_str();
    serve->add_option("--rate", args->rate,
                      "Play a file at this many bits per second (default: from its PCRs, else "
                      "4000000)");
    serve->add_flag("--no-cached-reads", args->noCachedReads,
                    "Answer requests only from module data that arrives after them");
    serve->add_flag("-v,--verbose", args->verbose, "Say more on stderr");
    serve->footer(
        "Prints 'serving http://ADDRESS:PORT/' once it listens, and serves until SIGINT or "
        "SIGTERM, its normal end: exit status 0, not 130/143. Paths: / the served directory (or "
        "the autostart "
        "application's initial path), /dvb/ONID.TSID.SID.TAG/PATH any carousel, "
        "/_dsmcc/status the server's state.");
    return {serve, [args] { return runServe(*args); }};
}

}  // namespace dsmcc_tool
