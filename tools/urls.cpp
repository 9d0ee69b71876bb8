// urls.cpp - dvb:// URLs on the command line.
#include "tools/urls.h"

#include "common/dvb_url_reader.h"
#include "host/input_source.h"
#include "tools/progress.h"
#include "tools/psi_scan.h"

namespace dsmcc_tool {

namespace {

// The first object carousel of the file: its root URL.
dsmcc_host::Deadline deadlineOf(const CommonOptions& o) {
    if (o.deadline != dsmcc_host::Deadline{}) return o.deadline;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(o.timeout));
}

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
        failIfSignalled();
    }
    // Live input that ends by the time limit: what it lacks is incomplete,
    // not absent.
    const std::string lacking = scanShortfall(scan);
    if (!lacking.empty() && std::chrono::steady_clock::now() >= deadline)
        throw Incomplete(lacking + " from " + o.file + " within the time limit");
    if (!read) throw Failure(error);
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
    // The library's own reader: what it refuses, the library would answer
    // with event 6 at once.
    dsmcc_common::DvbUrlFields fields;
    const dsmcc_common::DvbUrlStatus status = dsmcc_common::readDvbUrl(url, fields);
    if (status != dsmcc_common::DvbUrlStatus::Ok)
        throw UsageError(std::string(status == dsmcc_common::DvbUrlStatus::PathTooLong
                                         ? "not a URL the library looks up: '"
                                         : "not a dvb:// URL: '") +
                         url.substr(0, 80) + (url.size() > 80 ? "..." : "") + "' (" +
                         dsmcc_common::describeDvbUrlStatus(status) +
                         "; expected dvb://onid.tsid.sid.tag/path, numbers in hex)");
    // The fields as given, then the path as the reader took it, encoded
    // again: "dvb://a.b.c.d" is the root "dvb://a.b.c.d/", "dir/" is "dir".
    const size_t fieldsEnd = url.find('/', dsmcc_common::kDvbUrlSchemeLength);
    return url.substr(0, fieldsEnd) + "/" + dsmcc_common::encodeDvbUrlPath(fields.path);
}

size_t objectPathLength(const std::string& url) {
    dsmcc_common::DvbUrlFields fields;
    if (dsmcc_common::readDvbUrl(url, fields) != dsmcc_common::DvbUrlStatus::Ok) return 0;
    return fields.path.size();
}

std::string checkObjectUrl(const std::string& given) {
    // The reader refuses an object path longer than kMaxObjectPath already.
    return checkUrl(given);
}

uint16_t serviceIdOfUrl(const std::string& url) {
    dsmcc_common::DvbUrlFields fields;
    if (dsmcc_common::readDvbUrl(url, fields) != dsmcc_common::DvbUrlStatus::Ok) return 1;
    return fields.serviceId;
}

uint8_t tagOfUrl(const std::string& url) {
    // Through the one URL reader (the splitter it replaced is gone).
    dsmcc_common::DvbUrlFields fields;
    if (dsmcc_common::readDvbUrl(url, fields) != dsmcc_common::DvbUrlStatus::Ok) return 0;
    return fields.componentTag;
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
