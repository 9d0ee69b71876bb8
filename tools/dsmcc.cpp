// dsmcc.cpp - the `dsmcc` command-line tool: object carousels and stream
// events of a transport-stream file, read through the library's public C
// interface exactly as a browser reads them, over the reference host.
#include "dsmcc/dsmcc.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/dvb_host.h"
#include "host/event_queue.h"
#include "tools/make_stream.h"
#include "tools/psi_scan.h"
#include "tools/session.h"

namespace dsmcc_tool {

namespace {

using dsmcc_host::Event;
using json = nlohmann::json;

constexpr unsigned long kKindSrg = DSMCC_KIND_SRG;
constexpr unsigned long kKindDir = DSMCC_KIND_DIR;
constexpr unsigned long kKindFil = DSMCC_KIND_FIL;
constexpr unsigned long kKindStr = DSMCC_KIND_STR;
constexpr unsigned long kKindSte = DSMCC_KIND_STE;

void* handleOf(uintptr_t n) { return reinterpret_cast<void*>(n); }

std::string hex(unsigned long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*lx", width, v);
    return b;
}

// The first object carousel of the file: its root URL.
std::string defaultUrl(const CommonOptions& o) {
    ScanResult scan;
    std::string error;
    if (!scanFile(o.file, false, scan, error)) throw Failure(error);
    for (const ScannedService& s : scan.services)
        for (const ScannedStream& st : s.streams)
            if (st.componentTag && (st.carouselId || st.streamType == 0x0B))
                return rootUrl(scan, s.serviceId, *st.componentTag);
    throw Failure("no object carousel in " + o.file +
                  " (a PMT stream with a component tag and a carousel id); for a carousel on a "
                  "PID without PMT use --pid");
}

// A dvb://onid.tsid.sid.tag/path URL (scheme in any case, four fields of
// hexadecimal digits, then "/"): anything else is refused before playback.
void checkUrl(const std::string& url) {
    static const char kScheme[] = "dvb://";
    bool ok = url.size() > 6 && strncasecmp(url.c_str(), kScheme, 6) == 0;
    const size_t slash = ok ? url.find('/', 6) : std::string::npos;
    ok = ok && slash != std::string::npos;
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
        throw Failure("not a dvb:// URL: '" + url +
                      "' (expected dvb://onid.tsid.sid.tag/path, numbers in hex)");
}

// The library answers requests for object paths of at most this many bytes
// and cuts a longer one (it would name another object).
constexpr size_t kMaxObjectPath = 255;

// The object path the library is asked for: what follows the "/" after the
// component tag of a URL that checkUrl accepted.
size_t objectPathLength(const std::string& url) { return url.size() - url.find('/', 6) - 1; }

void checkObjectPath(const std::string& url) {
    if (objectPathLength(url) > kMaxObjectPath)
        throw Failure(url.substr(0, 60) + "...: object path longer than " +
                      std::to_string(kMaxObjectPath) + " bytes");
}

// Service id of a dvb:// URL (the third number, hex), for the made-up service.
uint16_t serviceIdOfUrl(const std::string& url) {
    size_t a = url.find('.', 6);
    if (a == std::string::npos) return 1;
    size_t b = url.find('.', a + 1);
    if (b == std::string::npos) return 1;
    size_t c = url.find('.', b + 1);
    if (c == std::string::npos) return 1;
    return static_cast<uint16_t>(std::strtoul(url.substr(b + 1, c - b - 1).c_str(), nullptr, 16));
}

// Opens url and waits for its outcome: true when it arrived.
bool openAndWait(Session& session, const std::string& url, void* handle) {
    if (dsmcc_get_file(url.c_str(), handle) == 1) throw Failure("the library refused " + url);
    for (;;) {
        Event e;
        switch (session.next(e)) {
            case Session::Next::Event:
                if (e.handle != handle) break;
                if (e.type == DSMCC_EVENT_OBJECT_ACQUIRED) return true;
                if (e.type == DSMCC_EVENT_OBJECT_FAILED) return false;
                break;
            case Session::Next::Ended:
                throw Failure("incomplete: the stream ended before " + url +
                              " arrived (try --loop)");
            case Session::Next::TimedOut:
                throw Failure("incomplete: " + url + " did not arrive within the time limit");
        }
    }
}

unsigned long kindOf(void* handle) {
    unsigned long kind = 0;
    if (dsmcc_get_object_kind(handle, &kind) != 0) return 0;
    return kind;
}

std::vector<std::string> splitListing(const std::string& listing) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = listing.find(',', start);
        names.push_back(listing.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// The object's data (false when the library has none).
bool readData(void* handle, std::string& out) {
    void* data = nullptr;
    int length = 0;
    if (dsmcc_read(handle, &data, &length) != 0) return false;
    out.assign(data ? static_cast<const char*>(data) : "",
               data && length > 0 ? static_cast<size_t>(length) : 0);
    return true;
}

// A binding name that may serve as one path component under DIR.
bool safeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

int cmdInfo(const CommonOptions& o, bool asJson) {
    ScanResult scan;
    std::string error;
    if (!scanFile(o.file, true, scan, error)) throw Failure(error);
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
    if (asJson) {
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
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
    return 0;
}

std::string urlOrDefault(Session& session, const CommonOptions& o, const std::string& url) {
    if (!url.empty()) return url;
    if (session.synthetic()) return session.syntheticRootUrl();
    return defaultUrl(o);
}

// What must be known before playback starts (the player may reach the end of
// a small file within a millisecond): the default URL, and for --pid the
// component tag and carousel id from the first DSI on that PID.
void prepare(CommonOptions& o, std::string& url) {
    if (!o.pids.empty()) {
        if (o.tag < 0 || o.carouselId < 0) {
            const std::string first = o.pids[0].substr(0, o.pids[0].find(':'));
            const uint16_t pid = static_cast<uint16_t>(parseNumber(first, "PID", 0x1FFE));
            uint32_t carouselId = 0;
            uint16_t associationTag = 0;
            std::string error;
            if (!findFirstDsi(o.file, pid, &carouselId, &associationTag, error)) {
                if (!error.empty()) throw Failure(error);
                throw Failure("no DSI with a service gateway on PID " + first +
                              " (give --tag and --carousel-id)");
            }
            if (o.tag < 0) o.tag = associationTag & 0xFF;
            if (o.carouselId < 0) o.carouselId = carouselId;
        }
        return;
    }
    if (url.empty()) url = defaultUrl(o);
}

int cmdLs(CommonOptions o, std::string url) {
    prepare(o, url);
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, o, url);
    void* h = handleOf(1);
    if (!openAndWait(session, url, h)) throw Failure(url + ": no such object");
    unsigned long kind = kindOf(h);
    if (kind != kKindDir && kind != kKindSrg) throw Failure(url + ": not a directory");
    std::string listing;
    if (readData(h, listing) && !listing.empty())
        for (const std::string& name : splitListing(listing))
            std::printf("%s\n", printable(name).c_str());
    dsmcc_close_file(h);
    return 0;
}

int cmdCat(CommonOptions o, std::string url) {
    prepare(o, url);
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, o, url);
    void* h = handleOf(1);
    if (!openAndWait(session, url, h)) throw Failure(url + ": no such object");
    unsigned long kind = kindOf(h);
    if (kind == kKindDir || kind == kKindSrg) throw Failure(url + ": is a directory (use ls)");
    std::string data;
    readData(h, data);
    if (o.verbose) {
        char* mime = nullptr;
        if (dsmcc_get_mime_type(h, &mime) == 0 && mime) {
            std::fprintf(stderr, "%s\n", mime);
            std::free(mime);
        } else {
            std::fprintf(stderr, "(no MIME type)\n");
        }
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
        throw Failure("cannot write to standard output");
    std::fflush(stdout);
    dsmcc_close_file(h);
    return 0;
}

// A directory descriptor shared by the objects waiting below it.
using DirFd = std::shared_ptr<int>;
DirFd makeDirFd(int fd) {
    return DirFd(new int(fd), [](int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
    });
}

// Writes data as `name` in dirFd without ever opening an existing entry: a
// fresh temporary entry (O_EXCL | O_NOFOLLOW) is written and renamed over the
// name. A hard link, a FIFO or a symbolic link already there is replaced as a
// directory entry, and what it led to is left alone. Returns an empty string,
// or why the file was not written; a failed write ends the run.
std::string writeFileAt(int dirFd, const std::string& name, const std::string& data,
                        const std::string& shown) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return "a directory of that name is in the way";
    static unsigned counter = 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = ".dsmcc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
        fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
        if (fd < 0 && errno != EEXIST) return std::strerror(errno);
    }
    if (fd < 0) return "no free temporary name";
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int err = errno;
            ::close(fd);
            ::unlinkat(dirFd, tmp.c_str(), 0);
            throw Failure(shown + ": " + std::strerror(err));
        }
        off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        throw Failure(shown + ": " + std::strerror(err));
    }
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return std::strerror(err);
    }
    return "";
}

// Opens (making it when missing) the directory `name` in dirFd; -1 with why
// when something other than a directory has that name. Only an entry that
// is a directory is ever opened.
int openDirAt(int dirFd, const std::string& name, std::string& why) {
    if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "is a symbolic link";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "exists and is not a directory";
        return -1;
    }
    // O_DIRECTORY | O_NOFOLLOW: should the entry change meanwhile, a FIFO or
    // a link is refused rather than opened.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}

int cmdExtract(CommonOptions o, std::string url, const std::string& outDir) {
    {
        // FILE first: DIR is not made for a run that cannot start.
        int fd = ::open(o.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw Failure(o.file + ": " + std::strerror(errno));
        ::close(fd);
    }
    prepare(o, url);
    if (::mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST)
        throw Failure(outDir + ": " + std::strerror(errno));
    int rootFd = ::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) throw Failure(outDir + ": " + std::strerror(errno));
    DirFd root = makeDirFd(rootFd);

    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, o, url);
    std::string base = url;
    if (!base.empty() && base.back() != '/') base += '/';
    const size_t basePathLength = objectPathLength(base);

    struct Job {
        std::string path;  // below the URL, "" for the URL itself
        std::string name;  // last component ("" for the URL itself)
        DirFd parent;      // where it is written
    };
    std::deque<Job> pending;
    std::map<uintptr_t, Job> opened;
    uintptr_t nextHandle = 1;
    pending.push_back({"", "", root});
    // The object-carousel layer has a pool of 100 object requests.
    const size_t kMaxOpen = 32;
    uint64_t files = 0, bytes = 0, dirs = 0, streams = 0, problems = 0;
    const bool progress = ::isatty(2);
    const char* rootLabel = url.c_str();

    while (!pending.empty() || !opened.empty()) {
        while (opened.size() < kMaxOpen && !pending.empty()) {
            Job job = std::move(pending.front());
            pending.pop_front();
            uintptr_t h = nextHandle++;
            std::string objectUrl = job.path.empty() ? url : base + job.path;
            if (dsmcc_get_file(objectUrl.c_str(), handleOf(h)) == 1)
                throw Failure("the library refused " + objectUrl);
            opened.emplace(h, std::move(job));
        }
        Event e;
        Session::Next n = session.next(e);
        if (n != Session::Next::Event) {
            std::string missing;
            for (auto& kv : opened) {
                if (!missing.empty()) missing += ", ";
                missing +=
                    kv.second.path.empty() ? std::string(rootLabel) : printable(kv.second.path);
                if (missing.size() > 200) {
                    missing += ", ...";
                    break;
                }
            }
            if (progress) std::fprintf(stderr, "\n");
            throw Failure("incomplete: " + std::to_string(opened.size() + pending.size()) +
                          " objects missing (" + missing + ") " +
                          (n == Session::Next::Ended ? "when the stream ended (try --loop)"
                                                     : "at the time limit"));
        }
        if (e.type != DSMCC_EVENT_OBJECT_ACQUIRED && e.type != DSMCC_EVENT_OBJECT_FAILED) continue;
        auto it = opened.find(reinterpret_cast<uintptr_t>(e.handle));
        if (it == opened.end()) continue;
        Job job = std::move(it->second);
        void* h = e.handle;
        opened.erase(it);
        const std::string shown = job.path.empty() ? url : printable(job.path);
        if (e.type == DSMCC_EVENT_OBJECT_FAILED) {
            std::fprintf(stderr, "%swarning: %s: does not exist in the carousel\n",
                         progress ? "\n" : "", shown.c_str());
            ++problems;
            dsmcc_close_file(h);
            continue;
        }
        const unsigned long kind = kindOf(h);
        std::string data;
        const bool haveData = readData(h, data);
        dsmcc_close_file(h);
        if (kind == kKindDir || kind == kKindSrg) {
            DirFd here = job.parent;
            if (!job.path.empty()) {
                std::string why;
                int fd = openDirAt(*job.parent, job.name, why);
                if (fd < 0) {
                    std::fprintf(stderr, "%swarning: %s/%s: %s; its contents are skipped\n",
                                 progress ? "\n" : "", outDir.c_str(), shown.c_str(), why.c_str());
                    ++problems;
                    continue;
                }
                here = makeDirFd(fd);
                ++dirs;
            }
            if (!haveData || data.empty()) continue;  // an empty directory
            const char* where = job.path.empty() ? "the root" : shown.c_str();
            // The library joins the binding names of a directory with ",": a
            // name holding "," cannot be told from two names in that listing
            // (ls shows it as two). A name listed twice would write over its
            // twin, so every occurrence of it is skipped.
            const std::vector<std::string> names = splitListing(data);
            std::map<std::string, int> occurrences;
            for (const std::string& name : names) ++occurrences[name];
            for (const std::string& name : names) {
                std::string childPath = job.path.empty() ? name : job.path + "/" + name;
                if (!safeName(name)) {
                    std::fprintf(stderr, "%swarning: skipping unsafe name '%s' in %s\n",
                                 progress ? "\n" : "", printable(name).c_str(), where);
                    ++problems;
                    continue;
                }
                int& listed = occurrences[name];
                if (listed < 0) continue;  // a repeated name, warned about
                if (listed > 1) {
                    std::fprintf(stderr,
                                 "%swarning: skipping '%s' in %s: the name is listed %d times\n",
                                 progress ? "\n" : "", printable(name).c_str(), where, listed);
                    ++problems;
                    listed = -1;
                    continue;
                }
                if (basePathLength + childPath.size() > kMaxObjectPath) {
                    std::fprintf(
                        stderr, "%swarning: skipping %s: object path longer than %zu bytes\n",
                        progress ? "\n" : "", printable(childPath).c_str(), kMaxObjectPath);
                    ++problems;
                    continue;
                }
                pending.push_back({childPath, name, here});
            }
        } else if (kind == kKindSte || kind == kKindStr) {
            ++streams;  // stream and stream-event objects carry no file data
        } else {
            if (job.path.empty()) throw Failure(url + ": not a directory (use cat)");
            const std::string why = writeFileAt(*job.parent, job.name, data, outDir + "/" + shown);
            if (!why.empty()) {
                std::fprintf(stderr, "%swarning: %s/%s: %s; not written\n", progress ? "\n" : "",
                             outDir.c_str(), shown.c_str(), why.c_str());
                ++problems;
                continue;
            }
            ++files;
            bytes += data.size();
        }
        if (progress)
            std::fprintf(stderr, "\r%" PRIu64 " files, %" PRIu64 " bytes, %zu waiting   ", files,
                         bytes, opened.size() + pending.size());
    }
    if (progress) std::fprintf(stderr, "\n");
    const double seconds = session.elapsed();
    std::printf("%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " bytes in %.2f s", files,
                dirs, bytes, seconds);
    if (streams) std::printf(" (%" PRIu64 " stream objects not written)", streams);
    std::printf("\n");
    if (o.verbose) {
        dsmcc_host::PlayerStats st = session.player().stats();
        std::fprintf(stderr,
                     "played %" PRIu64 " bytes (%" PRIu64 " passes), %" PRIu64 " sections (%" PRIu64
                     " bytes) delivered, %" PRIu64 " CRC errors, %" PRIu64 " continuity breaks\n",
                     st.bytesPlayed, st.passes, st.sectionsDelivered, st.sectionBytesDelivered,
                     st.demux.crcErrors, st.demux.ccBreaks);
    }
    if (problems)
        throw Failure(std::to_string(problems) + " objects could not be extracted (see warnings)");
    return 0;
}

int cmdEvents(CommonOptions o, std::string url, const std::vector<std::string>& names,
              const std::vector<std::string>& byId, int count) {
    if (byId.empty() && names.empty()) throw Failure("name at least one event (or use --id)");
    if (byId.empty() && url.empty()) throw Failure("give the dvb:// URL of a stream-event object");
    uint16_t sid = 1;
    if (!o.pids.empty() && !byId.empty()) {
        // A PID of stream events only: the made-up stream gets the tag of --id.
        if (o.tag < 0) o.tag = static_cast<int>(parseNumber(byId[1], "component tag", 0xFF));
        if (o.carouselId < 0) o.carouselId = 0;
    }
    if (!o.pids.empty()) prepare(o, url);
    if (!byId.empty()) {
        if (byId.size() != 4) throw Failure("--id takes SERVICE TAG EVENTID NAME");
        sid = static_cast<uint16_t>(parseNumber(byId[0], "service id", 0xFFFF));
    } else if (!url.empty()) {
        sid = serviceIdOfUrl(url);
    }
    Session session(o, sid);
    if (!byId.empty()) {
        const uint8_t tag = static_cast<uint8_t>(parseNumber(byId[1], "component tag", 0xFF));
        const uint16_t eventId = static_cast<uint16_t>(parseNumber(byId[2], "event id", 0xFFFF));
        dsmcc_xml_stream_event_subscribe(byId[3].c_str(), eventId, sid, tag, nullptr, handleOf(1),
                                         handleOf(1));
    } else {
        for (size_t i = 0; i < names.size(); ++i)
            if (dsmcc_stream_event_subscribe(url.c_str(), names[i].c_str(), nullptr,
                                             handleOf(i + 1), handleOf(1)) == 1)
                throw Failure("the library refused the subscription to " + names[i]);
    }
    int seen = 0;
    while (count <= 0 || seen < count) {
        Event e;
        Session::Next n = session.next(e);
        if (n != Session::Next::Event) break;
        if (e.type != DSMCC_EVENT_STREAM_EVENT) continue;
        json j;
        j["name"] = e.name;
        j["status"] = e.status;
        j["data"] = e.data;
        j["text"] = e.text;
        std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        std::fflush(stdout);
        ++seen;
    }
    if (count > 0 && seen < count)
        throw Failure("incomplete: " + std::to_string(seen) + " of " + std::to_string(count) +
                      " events before " +
                      (session.player().finished() ? "the stream ended" : "the time limit"));
    return 0;
}

int cmdSame(const CommonOptions& o, const std::string& url1, const std::string& url2) {
    Session session(o, serviceIdOfUrl(url1));
    int result = 0;
    if (dsmcc_same_carousel(url1.c_str(), url2.c_str(), &result) != 0)
        throw Failure("the library could not compare the URLs");
    std::printf("%s\n", result ? "true" : "false");
    return 0;
}

// --rate, --tag and --carousel-id as given, checked by checkCommon.
struct RawNumbers {
    std::string rate, tag, carouselId;
};

void addCommon(CLI::App* app, CommonOptions& o, RawNumbers& raw, bool withPid) {
    app->add_option("--timeout", o.timeout, "Give up after this many seconds")
        ->capture_default_str();
    app->add_flag("--loop", o.loop, "Play the file again and again until done or the time limit");
    app->add_option("--rate", raw.rate,
                    "Play at this many bits per second (default: as fast as possible)");
    app->add_flag("-v,--verbose", o.verbose, "Say more on stderr");
    if (withPid) {
        app->add_option(
            "--pid", o.pids,
            "A carousel on a PID without PAT/PMT; again as PID:TAG for a further stream "
            "(for example stream events)");
        app->add_option("--tag", raw.tag,
                        "Component tag of the --pid carousel, 0..255 (default: from its DSI)");
        app->add_option("--carousel-id", raw.carouselId,
                        "Carousel id of the --pid carousel (default: from its DSI)");
    }
}

// The common numbers of the subcommand that was given, checked.
void checkCommon(const CLI::App* sub, CommonOptions& o, const RawNumbers& raw) {
    // A year: far beyond any capture, and the deadline stays representable.
    constexpr double kMaxTimeout = 86400.0 * 365;
    if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > kMaxTimeout)
        throw Failure("--timeout must be a number of seconds above 0, at most " +
                      std::to_string(static_cast<long>(kMaxTimeout)));
    if (sub->count("--rate")) {
        o.rate = parseNumber(raw.rate, "--rate (bits per second)", ~0UL);
        if (o.rate == 0) throw Failure("--rate must be above 0 bits per second");
    }
    if (sub->get_option_no_throw("--tag") && sub->count("--tag"))
        o.tag = static_cast<int>(parseNumber(raw.tag, "--tag (0..255)", 0xFF));
    if (sub->get_option_no_throw("--carousel-id") && sub->count("--carousel-id"))
        o.carouselId = static_cast<int64_t>(
            parseNumber(raw.carouselId, "--carousel-id (0..0xFFFFFFFF)", 0xFFFFFFFFUL));
}

// A URL given on the command line: refused at once when it is not a dvb://
// URL or names an object path the library cannot look up.
void checkObjectUrl(const std::string& url) {
    checkUrl(url);
    checkObjectPath(url);
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"DSM-CC object carousels and stream events of MPEG-2 transport-stream files"};
    app.require_subcommand(1);
    CommonOptions o;
    RawNumbers raw;

    auto* info = app.add_subcommand("info", "Services, streams and carousel URLs of a stream");
    bool asJson = false;
    info->add_option("FILE", o.file, "Transport-stream file")->required();
    info->add_flag("--json", asJson, "Print JSON");

    std::string url, url2, outDir;
    auto* ls = app.add_subcommand("ls", "Names in a directory of a carousel");
    ls->add_option("FILE", o.file, "Transport-stream file")->required();
    ls->add_option("URL", url, "dvb:// URL of a directory (default with --pid: the root)");
    addCommon(ls, o, raw, true);

    auto* cat = app.add_subcommand("cat", "Bytes of a file on standard output");
    cat->add_option("FILE", o.file, "Transport-stream file")->required();
    cat->add_option("URL", url, "dvb:// URL of a file")->required();
    addCommon(cat, o, raw, true);

    auto* extract = app.add_subcommand("extract", "Write the tree below a URL to a directory");
    extract->add_option("FILE", o.file, "Transport-stream file")->required();
    extract->add_option("URL", url, "dvb:// URL (default: the root of the first carousel)");
    extract->add_option("-o,--output", outDir, "Directory to write to")->required();
    addCommon(extract, o, raw, true);

    std::vector<std::string> eventArgs, byId;
    int count = 0;
    auto* events = app.add_subcommand("events", "Print stream events as JSON lines");
    events->add_option("FILE", o.file, "Transport-stream file")->required();
    events->add_option("ARGS", eventArgs, "URL of a stream-event object, then event names");
    events->add_option("--id", byId, "Subscribe by event id: SERVICE TAG EVENTID NAME")
        ->expected(4);
    events->add_option("--count", count, "Stop after this many events");
    addCommon(events, o, raw, true);

    auto* same = app.add_subcommand("same", "Whether two URLs lie in the same carousel");
    same->add_option("FILE", o.file, "Transport-stream file")->required();
    same->add_option("URL1", url, "First dvb:// URL")->required();
    same->add_option("URL2", url2, "Second dvb:// URL")->required();
    addCommon(same, o, raw, false);

    MakeOptions mk;
    auto* make = app.add_subcommand(
        "make", "Write a transport stream with an object carousel of a directory");
    addMakeOptions(make, mk);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help answers 0 with the help text; any other parse error is a
        // usage error: one line, exit status 1.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::string message = e.what();
        message = message.substr(0, message.find('\n'));
        std::fprintf(stderr, "dsmcc: %s\n", message.c_str());
        return 1;
    }
    try {
        if (info->parsed()) return cmdInfo(o, asJson);
        for (CLI::App* sub : {ls, cat, extract, events, same})
            if (sub->parsed()) checkCommon(sub, o, raw);
        if (ls->parsed() || cat->parsed() || extract->parsed())
            if (!url.empty()) checkObjectUrl(url);
        if (ls->parsed()) return cmdLs(o, url);
        if (cat->parsed()) return cmdCat(o, url);
        if (extract->parsed()) return cmdExtract(o, url, outDir);
        if (events->parsed()) {
            std::string eventsUrl;
            std::vector<std::string> names = eventArgs;
            if (byId.empty() && !names.empty()) {
                eventsUrl = names[0];
                names.erase(names.begin());
                checkObjectUrl(eventsUrl);
            } else if (!byId.empty() && !names.empty()) {
                throw Failure("--id takes no URL or further names");
            }
            return cmdEvents(o, eventsUrl, names, byId, count);
        }
        if (same->parsed()) {
            checkUrl(url);
            checkUrl(url2);
            return cmdSame(o, url, url2);
        }
        if (make->parsed()) return runMake(mk);
    } catch (const Failure& f) {
        std::fprintf(stderr, "dsmcc: %s\n", f.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dsmcc: %s\n", e.what());
        return 1;
    }
    return 1;
}

}  // namespace dsmcc_tool

int main(int argc, char** argv) { return dsmcc_tool::run(argc, argv); }
