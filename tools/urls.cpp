// urls.cpp - dvb:// URLs on the command line.
#include "tools/urls.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/dvb_url_reader.h"
#include "host/input_source.h"
#include "tools/progress.h"
#include "tools/psi_scan.h"

namespace dsmcc_tool {

namespace {

// The first object carousel of the file: its root URL.
dsmcc_host::Deadline deadlineOf(const CommonOptions& o) {
    // A deadline already set wins. Otherwise the timeout, in seconds, counts from this call, so a
    // caller takes the deadline once and reuses that value.
    if (o.deadline != dsmcc_host::Deadline{}) return o.deadline;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(o.timeout));
}

// Scans the input before playback and builds the root URL from the first stream that qualifies, in
// scan order.
std::string defaultUrl(CommonOptions& o) {
    ScanResult scan;
    std::string error;
    const dsmcc_host::Deadline deadline = deadlineOf(o);
    bool read = false;
    {
        // How far the look into the input got, should a signal end it.
        Progress progress([&scan] {
            Progress::Figures f;
            f.bytes = scan.bytes;
            return f;
        });
        read = scanInput(*openInputOnce(o), false, scan, error, deadline);
        // Before the result is judged, so that a scan cut short by a signal is not reported as a
        // missing carousel.
        failIfSignalled();
    }
    // Live input that ends by the time limit: what it lacks is incomplete,
    // not absent.
    const std::string lacking = scanShortfall(scan);
    // Tested before the read error and the search: past the deadline, a scan with gaps is
    // Incomplete even if a carousel was already seen. Gaps found before the deadline do not stop
    // the search.
    if (!lacking.empty() && std::chrono::steady_clock::now() >= deadline)
        throw Incomplete(lacking + " from " + o.file + " within the time limit");
    if (!read) throw Failure(error);
    // The component tag must be present, since the URL is built from it. Stream type 0x0B is
    // enough without a carousel id.
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B))
                return rootUrl(scan, s.serviceId, *st.componentTag);
    throw NotFound("no object carousel in " + o.file +
                   " (a PMT stream with a component tag and a carousel id); for a carousel on a "
                   "PID without PMT use --pid");
}

// One or more hexadecimal digits and nothing else.
bool hexDigits(std::string_view field) {
    if (field.empty()) return false;
    for (char c : field)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::shared_ptr<dsmcc_host::InputSource> openInputOnce(CommonOptions& o) {
    if (!o.input) {
        std::string error;
        o.input = dsmcc_host::openInput(o.file, error);
        if (!o.input) throw Failure(error);
    }
    // Done on each call, also for an input that was opened earlier.
    interruptOnSignal(o.input);
    return o.input;
}

std::string checkUrl(const std::string& url) {
    // Scheme in any case, then exactly four fields of hexadecimal digits
    // before the first '/' (a fifth dot makes the tag hold a '.', a '/'
    // among the first three fields leaves a dot missing).
    const dsmcc_common::DvbUrlSplit split = dsmcc_common::splitDvbUrl(url);
    bool ok = url.size() > dsmcc_common::kDvbUrlSchemeLength &&
              strncasecmp(url.c_str(), "dvb://", dsmcc_common::kDvbUrlSchemeLength) == 0 &&
              split.fields == dsmcc_common::kUrlFieldCount;
    for (size_t n = 0; ok && n < split.fields; ++n) ok = hexDigits(split.field(url, n));
    if (!ok)
        throw UsageError("not a dvb:// URL: '" + url +
                         "' (expected dvb://onid.tsid.sid.tag/path, numbers in hex)");
    const size_t slash = split.end[dsmcc_common::kUrlTag];  // dvb://a.b.c.d: the root
    std::string path(split.path(url));
    // "dir/" names the directory "dir".
    while (!path.empty() && path.back() == '/') path.pop_back();
    return url.substr(0, slash) + "/" + path;
}

size_t objectPathLength(const std::string& url) {
    return url.size() - dsmcc_common::splitDvbUrl(url).pathBegin;
}

std::string checkObjectUrl(const std::string& given) {
    const std::string url = checkUrl(given);
    // Measured on the URL checkUrl returned, so trailing slashes do not count towards the limit.
    if (objectPathLength(url) > kMaxObjectPath)
        throw UsageError(url.substr(0, 60) + "...: object path longer than " +
                         std::to_string(kMaxObjectPath) + " bytes");
    return url;
}

uint16_t serviceIdOfUrl(const std::string& url) {
    const dsmcc_common::DvbUrlSplit split = dsmcc_common::splitDvbUrl(url);
    // No service field: 1 is the fallback. Otherwise the field is read as hex, so "3f" gives 63.
    if (split.fields <= dsmcc_common::kUrlSid) return 1;
    return static_cast<uint16_t>(
        std::strtoul(std::string(split.field(url, dsmcc_common::kUrlSid)).c_str(), nullptr, 16));
}

uint8_t tagOfUrl(const std::string& url) {
    const dsmcc_common::DvbUrlSplit split = dsmcc_common::splitDvbUrl(url);
    if (split.fields <= dsmcc_common::kUrlTag) return 0;
    return static_cast<uint8_t>(
        std::strtoul(std::string(split.field(url, dsmcc_common::kUrlTag)).c_str(), nullptr, 16));
}

void prepare(CommonOptions& o, std::string& url) {
    if (!o.pids.empty()) {
        // A negative value means not given. The input is searched only when one of the two is
        // lacking, and a value that was given is kept.
        if (o.tag < 0 || o.carouselId < 0) {
            // The part before ':'; without a ':' find gives npos and substr takes the whole entry.
            const std::string first = o.pids[0].substr(0, o.pids[0].find(':'));
            const uint16_t pid = static_cast<uint16_t>(parseNumber(first, "PID", 0x1FFE));
            uint32_t carouselId = 0;
            uint16_t associationTag = 0;
            std::string error;
            const dsmcc_host::Deadline deadline = deadlineOf(o);
            if (!findFirstDsi(*openInputOnce(o), pid, &carouselId, &associationTag, error,
                              deadline)) {
                // The causes are told apart in order: a signal, a read error, the time limit, and
                // only then a DSI that is really absent.
                failIfSignalled();
                if (!error.empty()) throw Failure(error);
                if (std::chrono::steady_clock::now() >= deadline)
                    throw Incomplete("no DSI on PID " + first + " within the time limit");
                throw NotFound("no DSI with a service gateway on PID " + first +
                               " (give --tag and --carousel-id)");
            }
            // Only the low byte is the component tag: association tag 0x010B gives 0x0B.
            if (o.tag < 0) o.tag = associationTag & 0xFF;
            if (o.carouselId < 0) o.carouselId = carouselId;
        }
        // An empty url stays empty here; urlOrDefault fills it in from the session later.
        return;
    }
    if (url.empty()) url = defaultUrl(o);
}

std::string urlOrDefault(Session& session, const std::string& url) {
    if (!url.empty()) return url;
    return session.syntheticRootUrl();
}

}  // namespace dsmcc_tool
