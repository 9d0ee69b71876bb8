// urls.cpp - dvb:// URLs on the command line.
#include "tools/urls.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "host/input_source.h"
#include "tools/psi_scan.h"

namespace dsmcc_tool {

namespace {

// The first object carousel of the file: its root URL.
dsmcc_host::Deadline deadlineOf(const CommonOptions& o) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(o.timeout));
}

std::string defaultUrl(CommonOptions& o) {
    ScanResult scan;
    std::string error;
    const dsmcc_host::Deadline deadline = deadlineOf(o);
    if (!scanInput(*openInputOnce(o), false, scan, error, deadline)) {
        failIfSignalled();
        if (std::chrono::steady_clock::now() >= deadline)
            throw Incomplete("no PAT and PMT of " + o.file + " within the time limit");
        throw Failure(error);
    }
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B))
                return rootUrl(scan, s.serviceId, *st.componentTag);
    throw NotFound("no object carousel in " + o.file +
                   " (a PMT stream with a component tag and a carousel id); for a carousel on a "
                   "PID without PMT use --pid");
}

}  // namespace

std::shared_ptr<dsmcc_host::InputSource> openInputOnce(CommonOptions& o) {
    if (!o.input) {
        std::string error;
        o.input = dsmcc_host::openInput(o.file, error);
        if (!o.input) throw Failure(error);
    }
    interruptOnSignal(o.input);
    return o.input;
}

std::string checkUrl(const std::string& url) {
    static const char kScheme[] = "dvb://";
    bool ok = url.size() > 6 && strncasecmp(url.c_str(), kScheme, 6) == 0;
    size_t slash = ok ? url.find('/', 6) : std::string::npos;
    if (slash == std::string::npos) slash = url.size();  // dvb://a.b.c.d: the root
    if (ok) {
        int fields = 1;
        size_t digits = 0;
        for (size_t i = 6; i < slash && ok; ++i) {
            if (url[i] == '.') {
                ok = digits > 0;
                ++fields;
                digits = 0;
            } else {
                ok = std::isxdigit(static_cast<unsigned char>(url[i])) != 0;
                ++digits;
            }
        }
        ok = ok && digits > 0 && fields == 4;
    }
    if (!ok)
        throw UsageError("not a dvb:// URL: '" + url +
                         "' (expected dvb://onid.tsid.sid.tag/path, numbers in hex)");
    std::string out = url.substr(0, slash) + "/";
    std::string path = slash < url.size() ? url.substr(slash + 1) : std::string();
    // "dir/" names the directory "dir".
    while (!path.empty() && path.back() == '/') path.pop_back();
    return out + path;
}

size_t objectPathLength(const std::string& url) { return url.size() - url.find('/', 6) - 1; }

std::string checkObjectUrl(const std::string& given) {
    const std::string url = checkUrl(given);
    if (objectPathLength(url) > kMaxObjectPath)
        throw UsageError(url.substr(0, 60) + "...: object path longer than " +
                         std::to_string(kMaxObjectPath) + " bytes");
    return url;
}

uint16_t serviceIdOfUrl(const std::string& url) {
    size_t a = url.find('.', 6);
    if (a == std::string::npos) return 1;
    size_t b = url.find('.', a + 1);
    if (b == std::string::npos) return 1;
    size_t c = url.find('.', b + 1);
    if (c == std::string::npos) return 1;
    return static_cast<uint16_t>(std::strtoul(url.substr(b + 1, c - b - 1).c_str(), nullptr, 16));
}

void prepare(CommonOptions& o, std::string& url) {
    if (!o.pids.empty()) {
        if (o.tag < 0 || o.carouselId < 0) {
            const std::string first = o.pids[0].substr(0, o.pids[0].find(':'));
            const uint16_t pid = static_cast<uint16_t>(parseNumber(first, "PID", 0x1FFE));
            uint32_t carouselId = 0;
            uint16_t associationTag = 0;
            std::string error;
            const dsmcc_host::Deadline deadline = deadlineOf(o);
            if (!findFirstDsi(*openInputOnce(o), pid, &carouselId, &associationTag, error,
                              deadline)) {
                failIfSignalled();
                if (!error.empty()) throw Failure(error);
                if (std::chrono::steady_clock::now() >= deadline)
                    throw Incomplete("no DSI on PID " + first + " within the time limit");
                throw NotFound("no DSI with a service gateway on PID " + first +
                               " (give --tag and --carousel-id)");
            }
            if (o.tag < 0) o.tag = associationTag & 0xFF;
            if (o.carouselId < 0) o.carouselId = carouselId;
        }
        return;
    }
    if (url.empty()) url = defaultUrl(o);
}

std::string urlOrDefault(Session& session, const std::string& url) {
    if (!url.empty()) return url;
    return session.syntheticRootUrl();
}

}  // namespace dsmcc_tool
