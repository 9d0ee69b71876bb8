// cmd_extract.cpp - `dsmcc extract`: the whole tree below a URL written to a
// directory, as the browser interface gives it (one request per object).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "host/event_queue.h"
#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/urls.h"
#include "tools/write_at.h"

namespace dsmcc_tool {

namespace {

struct ExtractArgs {
    CommonArgs common;
    std::string url, outDir;
};

// One object below the URL, to be requested or waited for.
struct Job {
    std::string path;  // below the URL, "" for the URL itself
    std::string name;  // last component ("" for the URL itself)
    DirFd parent;      // where it is written
};

class Extractor {
  public:
    Extractor(Session& session, const std::string& url, const std::string& outDir, DirFd root)
        : session_(session), url_(url), outDir_(outDir) {
        base_ = url;
        if (!base_.empty() && base_.back() != '/') base_ += '/';
        basePathLength_ = objectPathLength(base_);
        pending_.push_back({"", "", std::move(root)});
    }
    void run();
    void printSummary(bool verbose);
    uint64_t problems() const { return problems_; }

  private:
    void openPending();
    [[noreturn]] void failIncomplete(Session::Next n);
    void onOutcome(const dsmcc_host::Event& e);
    void onDirectory(const Job& job, bool haveData, const std::string& data);
    void queueChildren(const Job& job, const DirFd& here, const std::string& listing);
    void onFile(const Job& job, const std::string& data);
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string shown(const Job& job) const {
        return job.path.empty() ? url_ : printable(job.path);
    }

    // The object-carousel layer has a pool of 100 object requests.
    static constexpr size_t kMaxOpen = 32;

    Session& session_;
    std::string url_, outDir_, base_;
    size_t basePathLength_ = 0;
    std::deque<Job> pending_;
    std::map<uintptr_t, Job> opened_;
    uintptr_t nextHandle_ = 1;
    uint64_t files_ = 0, bytes_ = 0, dirs_ = 0, streams_ = 0, problems_ = 0;
    const bool progress_ = ::isatty(2);
};

void Extractor::warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "%swarning: ", progress_ ? "\n" : "");
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    ++problems_;
}

void Extractor::openPending() {
    while (opened_.size() < kMaxOpen && !pending_.empty()) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        uintptr_t h = nextHandle_++;
        std::string objectUrl = job.path.empty() ? url_ : base_ + job.path;
        if (dsmcc_get_file(objectUrl.c_str(), handleOf(h)) == 1)
            throw Failure("the library refused " + objectUrl);
        opened_.emplace(h, std::move(job));
    }
}

void Extractor::failIncomplete(Session::Next n) {
    std::string missing;
    for (auto& kv : opened_) {
        if (!missing.empty()) missing += ", ";
        missing += kv.second.path.empty() ? url_ : printable(kv.second.path);
        if (missing.size() > 200) {
            missing += ", ...";
            break;
        }
    }
    if (progress_) std::fprintf(stderr, "\n");
    throw Failure(
        "incomplete: " + std::to_string(opened_.size() + pending_.size()) + " objects missing (" +
        missing + ") " +
        (n == Session::Next::Ended ? "when the stream ended (try --loop)" : "at the time limit"));
}

void Extractor::run() {
    while (!pending_.empty() || !opened_.empty()) {
        openPending();
        dsmcc_host::Event e;
        Session::Next n = session_.next(e);
        if (n != Session::Next::Event) failIncomplete(n);
        if (e.type != DSMCC_EVENT_OBJECT_ACQUIRED && e.type != DSMCC_EVENT_OBJECT_FAILED) continue;
        onOutcome(e);
    }
    if (progress_) std::fprintf(stderr, "\n");
}

void Extractor::onOutcome(const dsmcc_host::Event& e) {
    auto it = opened_.find(reinterpret_cast<uintptr_t>(e.handle));
    if (it == opened_.end()) return;
    Job job = std::move(it->second);
    void* h = e.handle;
    opened_.erase(it);
    if (e.type == DSMCC_EVENT_OBJECT_FAILED) {
        warn("%s: does not exist in the carousel", shown(job).c_str());
        dsmcc_close_file(h);
        return;
    }
    const unsigned long kind = kindOf(h);
    std::string data;
    const bool haveData = readData(h, data);
    dsmcc_close_file(h);
    if (isDirectoryKind(kind)) {
        onDirectory(job, haveData, data);
    } else if (kind == kKindSte || kind == kKindStr) {
        ++streams_;  // stream and stream-event objects carry no file data
    } else {
        onFile(job, data);
    }
    if (progress_)
        std::fprintf(stderr, "\r%" PRIu64 " files, %" PRIu64 " bytes, %zu waiting   ", files_,
                     bytes_, opened_.size() + pending_.size());
}

void Extractor::onDirectory(const Job& job, bool haveData, const std::string& data) {
    DirFd here = job.parent;
    if (!job.path.empty()) {
        std::string why;
        int fd = openDirAt(*job.parent, job.name, why);
        if (fd < 0) {
            warn("%s/%s: %s; its contents are skipped", outDir_.c_str(), shown(job).c_str(),
                 why.c_str());
            return;
        }
        here = makeDirFd(fd);
        ++dirs_;
    }
    if (!haveData || data.empty()) return;  // an empty directory
    queueChildren(job, here, data);
}

void Extractor::queueChildren(const Job& job, const DirFd& here, const std::string& listing) {
    const std::string where = job.path.empty() ? "the root" : shown(job);
    // The library joins the binding names of a directory with ",": a name
    // holding "," cannot be told from two names in that listing (ls shows it
    // as two). A name listed twice would write over its twin, so every
    // occurrence of it is skipped.
    const std::vector<std::string> names = splitListing(listing);
    std::map<std::string, int> occurrences;
    for (const std::string& name : names) ++occurrences[name];
    for (const std::string& name : names) {
        std::string childPath = job.path.empty() ? name : job.path + "/" + name;
        if (!safeName(name)) {
            warn("skipping unsafe name '%s' in %s", printable(name).c_str(), where.c_str());
            continue;
        }
        int& listed = occurrences[name];
        if (listed < 0) continue;  // a repeated name, warned about
        if (listed > 1) {
            warn("skipping '%s' in %s: the name is listed %d times", printable(name).c_str(),
                 where.c_str(), listed);
            listed = -1;
            continue;
        }
        if (basePathLength_ + childPath.size() > kMaxObjectPath) {
            warn("skipping %s: object path longer than %zu bytes", printable(childPath).c_str(),
                 kMaxObjectPath);
            continue;
        }
        pending_.push_back({childPath, name, here});
    }
}

void Extractor::onFile(const Job& job, const std::string& data) {
    if (job.path.empty()) throw Failure(url_ + ": not a directory (use cat)");
    const std::string why = writeFileAt(*job.parent, job.name, data, outDir_ + "/" + shown(job));
    if (!why.empty()) {
        warn("%s/%s: %s; not written", outDir_.c_str(), shown(job).c_str(), why.c_str());
        return;
    }
    ++files_;
    bytes_ += data.size();
}

void Extractor::printSummary(bool verbose) {
    std::printf("%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " bytes in %.2f s", files_,
                dirs_, bytes_, session_.elapsed());
    if (streams_) std::printf(" (%" PRIu64 " stream objects not written)", streams_);
    std::printf("\n");
    if (!verbose) return;
    dsmcc_host::PlayerStats st = session_.player().stats();
    std::fprintf(stderr,
                 "played %" PRIu64 " bytes (%" PRIu64 " passes), %" PRIu64 " sections (%" PRIu64
                 " bytes) delivered, %" PRIu64 " CRC errors, %" PRIu64 " continuity breaks\n",
                 st.bytesPlayed, st.passes, st.sectionsDelivered, st.sectionBytesDelivered,
                 st.demux.crcErrors, st.demux.ccBreaks);
}

// The output root, made when missing.
DirFd openOutputRoot(const std::string& outDir) {
    if (::mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST)
        throw Failure(outDir + ": " + std::strerror(errno));
    int rootFd = ::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) throw Failure(outDir + ": " + std::strerror(errno));
    return makeDirFd(rootFd);
}

int runExtract(CommonOptions o, std::string url, const std::string& outDir) {
    {
        // FILE first: DIR is not made for a run that cannot start.
        int fd = ::open(o.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw Failure(o.file + ": " + std::strerror(errno));
        ::close(fd);
    }
    prepare(o, url);
    DirFd root = openOutputRoot(outDir);
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, url);
    Extractor extractor(session, url, outDir, root);
    extractor.run();
    extractor.printSummary(o.verbose);
    if (extractor.problems())
        throw Failure(std::to_string(extractor.problems()) +
                      " objects could not be extracted (see warnings)");
    return 0;
}

}  // namespace

Command addExtractCommand(CLI::App& app) {
    auto args = std::make_shared<ExtractArgs>();
    CLI::App* extract = app.add_subcommand("extract", "Write the tree below a URL to a directory");
    extract->add_option("FILE", args->common.options.file, "Transport-stream file")->required();
    extract->add_option("URL", args->url, "dvb:// URL (default: the root of the first carousel)");
    extract->add_option("-o,--output", args->outDir, "Directory to write to")->required();
    addCommon(extract, args->common, true);
    return {extract, [args, extract] {
                checkCommon(extract, args->common);
                if (!args->url.empty()) checkObjectUrl(args->url);
                return runExtract(args->common.options, args->url, args->outDir);
            }};
}

}  // namespace dsmcc_tool
