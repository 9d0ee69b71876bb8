// cmd_extract.cpp - `dsmcc extract`: the whole tree below a URL written to a
// directory, one version of the carousel, every entry made relative to a
// directory reached from the output root at that moment.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/tree_walk.h"
#include "tools/urls.h"
#include "tools/write_at.h"

namespace dsmcc_tool {

namespace {

struct ExtractArgs {
    CommonArgs common;
    std::string url, outDir, manifest, version = "first";
    bool force = false;
};

std::string sha256Hex(std::string_view data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string out;
    char b[3];
    for (uint8_t byte : digest) {
        std::snprintf(b, sizeof b, "%02x", byte);
        out += b;
    }
    return out;
}

// Writes what the walk hands on below the output root.
class TreeWriter : public WalkVisitor {
  public:
    TreeWriter(int rootFd, const std::string& outDir, const std::string& url, bool digests)
        : rootFd_(rootFd), outDir_(outDir), url_(url), digests_(digests) {}
    void setWalk(TreeWalk* walk) { walk_ = walk; }

    bool directory(const WalkEntry& e) override;
    void leaf(const WalkEntry& e) override;
    void restart() override;

    void printSummary(Session& session, bool verbose) const;
    // Empty, or why the manifest could not be written.
    std::string writeManifest(const std::string& file) const;

    ~TreeWriter() { forgetFolder(); }
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

  private:
    // The directory e lies in, as it is at this moment below the root; -1
    // (warned) when gone. The descriptor stays the writer's.
    int parentOf(const WalkEntry& e);
    void forgetFolder();
    std::string where(const WalkEntry& e) const { return outDir_ + "/" + printable(e.path); }

    int rootFd_;
    std::string outDir_, url_;
    bool digests_;  // SHA-256 of each file, for --manifest
    TreeWalk* walk_ = nullptr;
    uint64_t files_ = 0, dirs_ = 0, bytes_ = 0, streams_ = 0;
    // What this run made (removed again when the version changes) and the
    // manifest: path -> "size\tsha256" or "<ste>".
    // One buffer of entries, each a letter, a path or name, a zero byte:
    // 'd' a directory (its path), 'F' the folder of the files that follow
    // (its path, written when it changes: the files of one folder come
    // together), 'f' a file (its name). Some 5 bytes a file.
    std::string made_;
    std::string madeFolder_;  // the folder of the last 'F' entry
    bool madeInFolder_ = false;
    void noteDirectory(const std::string& path) {
        made_ += 'd';
        made_ += path;
        made_ += '\0';
    }
    void noteFile(const WalkEntry& e) {
        const std::string_view folder = std::string_view(e.path).substr(
            0, e.path.size() - std::min(e.path.size(), e.name.size() + 1));
        if (!madeInFolder_ || folder != madeFolder_) {
            madeFolder_.assign(folder);
            madeInFolder_ = true;
            made_ += 'F';
            made_ += madeFolder_;
            made_ += '\0';
        }
        made_ += 'f';
        made_ += e.name;
        made_ += '\0';
    }
    std::map<std::string, std::string> manifest_;
    // The folder written into last (files of one folder come together),
    // kept open with what it was when opened, so that the next file there
    // costs one look at the path instead of opening every component again.
    std::string folderPath_;
    int folderFd_ = -1;
    dev_t folderDev_ = 0;
    ino_t folderIno_ = 0;
};

void TreeWriter::forgetFolder() {
    if (folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = -1;
    folderPath_.clear();
}

int TreeWriter::parentOf(const WalkEntry& e) {
    const size_t slash = e.path.rfind('/');
    if (slash == std::string::npos) return rootFd_;
    const std::string folder = e.path.substr(0, slash);
    if (folderFd_ >= 0 && folder == folderPath_) {
        // Still the directory that was opened, at the same place? (Reached
        // through whatever is there now; only the directory this run opened
        // is ever written into.)
        struct stat st;
        if (::fstatat(rootFd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_dev == folderDev_ && st.st_ino == folderIno_) {
            return folderFd_;
        }
    }
    forgetFolder();
    std::string why;
    const int fd = openPathAt(rootFd_, folder, why);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        walk_->warn(where(e) + ": " + why + "; not written");
        return -1;
    }
    if (fd < 0) {
        walk_->warn(where(e) + ": " + why + "; not written");
        return -1;
    }
    folderPath_ = folder;
    folderFd_ = fd;
    folderDev_ = st.st_dev;
    folderIno_ = st.st_ino;
    return fd;
}

bool TreeWriter::directory(const WalkEntry& e) {
    if (e.path.empty()) return true;  // the output root itself
    const int parent = parentOf(e);
    if (parent < 0) return false;
    struct stat st;
    const bool existed = ::fstatat(parent, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string why;
    const int fd = openDirAt(parent, e.name, why);
    if (fd < 0) {
        walk_->warn(where(e) + ": " + why + "; its contents are skipped");
        return false;
    }
    ::close(fd);
    if (!existed) noteDirectory(e.path);
    manifest_[e.path + "/"] = "0\t" + sha256Hex("");
    ++dirs_;
    return true;
}

void TreeWriter::leaf(const WalkEntry& e) {
    if (e.kind == kKindSte || e.kind == kKindStr) {
        ++streams_;  // stream and stream-event objects carry no file data
        if (e.kind == kKindSte) manifest_[e.path] = "<ste>";
        return;
    }
    if (e.path.empty()) throw NotFound(url_ + ": not a directory (use cat)");
    if (!e.haveData) {
        walk_->warn(where(e) + ": arrived without its data; not written");
        return;
    }
    const int parent = parentOf(e);
    if (parent < 0) return;
    const std::string why = writeFileAt(parent, e.name, e.data, [&] { return where(e); });
    if (!why.empty()) {
        walk_->warn(where(e) + ": " + why + "; not written");
        return;
    }
    noteFile(e);
    if (digests_) manifest_[e.path] = std::to_string(e.data.size()) + "\t" + sha256Hex(e.data);
    ++files_;
    bytes_ += e.data.size();
    if (Progress* p = currentProgress()) p->count("files written", files_);
}

// A new version of the carousel: what was written of the old one goes.
void TreeWriter::restart() {
    forgetFolder();
    // Last made first, so that a directory is empty when its turn comes:
    // each entry's start, and for a file the start of its folder's entry.
    std::vector<std::pair<size_t, size_t>> entries;
    size_t folder = std::string::npos;
    for (size_t at = 0; at < made_.size(); at = made_.find('\0', at) + 1) {
        if (made_[at] == 'F')
            folder = at;
        else
            entries.emplace_back(at, folder);
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const char* text = made_.c_str() + it->first + 1;
        if (made_[it->first] == 'd') {
            removeAt(rootFd_, text, true);
            continue;
        }
        const std::string parent(it->second == std::string::npos ? ""
                                                                 : made_.c_str() + it->second + 1);
        removeAt(rootFd_, parent.empty() ? std::string(text) : parent + "/" + text, false);
    }
    made_.clear();
    madeFolder_.clear();
    madeInFolder_ = false;
    manifest_.clear();
    files_ = dirs_ = bytes_ = streams_ = 0;
    std::fprintf(stderr, "dsmcc: the carousel changed version; extracting again\n");
}

void TreeWriter::printSummary(Session& session, bool verbose) const {
    std::printf("%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " bytes in %.2f s", files_,
                dirs_, bytes_, session.elapsed());
    if (streams_) std::printf(" (%" PRIu64 " stream objects not written)", streams_);
    // The version written, and whether a later one went by meanwhile (the
    // player holds it back until the walk has taken what the old one gives).
    std::printf("; carousel version %s", walk_->version().c_str());
    if (session.watch().generation() != session.generation())
        std::printf(" (a later one went by: %s)", session.watch().versionText().c_str());
    std::printf("\n");
    std::fflush(stdout);
    for (const std::string& change : session.watch().unversionedChanges())
        std::fprintf(stderr,
                     "warning: content changed without a new version: %s; a file written from "
                     "it may hold either content\n",
                     change.c_str());
    if (!verbose) return;
    const dsmcc_host::PlayerStats st = session.player().stats();
    std::fprintf(
        stderr, "carousel version: %s%s\n", walk_->version().c_str(),
        walk_->restarts()
            ? (" (after " + std::to_string(walk_->restarts()) + " changes of version)").c_str()
            : "");
    std::fprintf(stderr,
                 "played %" PRIu64 " bytes (%s), %" PRIu64 " sections (%" PRIu64
                 " bytes) delivered, %" PRIu64 " CRC errors, %" PRIu64 " continuity breaks\n",
                 st.bytesPlayed, session.passesText().c_str(), st.sectionsDelivered,
                 st.sectionBytesDelivered, st.demux.crcErrors, st.demux.ccBreaks);
}

// One line per object written: path, tab, size, tab, SHA-256 (a directory's
// path ends with "/"; a stream-event object has "<ste>"), in byte order.
std::string TreeWriter::writeManifest(const std::string& file) const {
    std::string text;
    for (const auto& kv : manifest_) text += kv.first + "\t" + kv.second + "\n";
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return file + ": cannot write the manifest: " + std::strerror(errno);
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const int writeError = errno;
    const bool closed = std::fclose(out) == 0;
    if (written && closed) return "";
    const int err = written ? errno : writeError;
    return file + ": cannot write the manifest" +
           (err ? std::string(": ") + std::strerror(err) : "");
}

// The output root, made with its parents when missing. One that already
// holds something is written into only with --force: the files of this run
// would otherwise mix silently with what was there.
int openOutputRoot(const std::string& outDir, bool force) {
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) throw Failure(outDir + ": " + ec.message());
    const int fd = ::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(outDir + ": " + std::strerror(errno));
    if (!force && !std::filesystem::is_empty(outDir, ec)) {
        ::close(fd);
        throw Failure(outDir +
                      ": the folder is not empty (--force writes into it, replacing "
                      "files of the same names and leaving the others)");
    }
    return fd;
}

int runExtract(CommonOptions o, std::string url, const std::string& outDir,
               const std::string& manifest, bool force, bool lastVersion) {
    // From here on SIGINT and SIGTERM end the run in order (DIR is made later).
    watchTerminationSignals();
    openInputOnce(o);  // FILE first: DIR is not made for a run that cannot start
    prepare(o, url);
    const int rootFd = openOutputRoot(outDir, force);
    std::unique_ptr<int, void (*)(int*)> closeRoot(new int(rootFd), [](int* p) {
        ::close(*p);
        delete p;
    });
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, url);
    TreeWriter writer(rootFd, outDir, url, !manifest.empty());
    TreeWalk walk(session, url, writer);
    walk.refuseControlNames();
    writer.setWalk(&walk);
    // Whatever ends the walk (a full disk too), the summary and the
    // manifest of what was written.
    auto finish = [&]() {
        writer.printSummary(session, o.verbose);
        return manifest.empty() ? std::string() : writer.writeManifest(manifest);
    };
    Session::Next n = Session::Next::Event;
    try {
        n = walk.run();
        if (lastVersion && n != Session::Next::Interrupted) {
            n = walk.followNewVersions();
            if (n != Session::Next::Interrupted) n = Session::Next::Event;
        }
    } catch (const Failure&) {
        const std::string why = finish();
        if (!why.empty()) std::fprintf(stderr, "dsmcc: %s\n", why.c_str());
        throw;
    }
    const std::string manifestFailure = finish();
    if (!manifestFailure.empty()) throw Failure(manifestFailure);
    if (n == Session::Next::Interrupted) {
        const int sig = terminationSignal();
        std::fprintf(stderr, "dsmcc: interrupted by %s; %zu objects not extracted\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM", walk.waiting());
        return 128 + sig;
    }
    if (walk.problems())
        throw Failure(std::to_string(walk.problems()) +
                      " objects could not be extracted (see warnings)");
    return 0;
}

}  // namespace

Command addExtractCommand(CLI::App& app) {
    auto args = std::make_shared<ExtractArgs>();
    CLI::App* extract = app.add_subcommand(
        "extract", "Write the tree below a URL to a directory (one whole version of the carousel)");
    extract->footer(
        "Write the tree below a URL to a directory: one whole version of the carousel. When the "
        "version changes meanwhile, the old one is finished from what is at hand, or what was "
        "written of it is removed and the new version extracted. A directory bound twice is "
        "written once (status 1); a name that is empty, '.', '..', or holds '/' or a control byte "
        "(below 0x20, or 0x7F) is skipped with a warning (status 1); SIGINT/SIGTERM leave no "
        "temporary file (status 130/143).");
    addFileArgument(extract, args->common.options.file);
    extract->add_option("URL", args->url, "dvb:// URL (default: the root of the first carousel)");
    extract->add_option("-o,--output", args->outDir, "Directory to write to")->required();
    extract->add_option("--manifest", args->manifest,
                        "Also write path, size and SHA-256 of every object written to this file "
                        "(also when the run fails: what was written)");
    extract
        ->add_option("--version", args->version,
                     "first: the first version that completes (the default: a version that goes "
                     "by meanwhile waits until the one under way is written); last: play the "
                     "input once to its end (a live input to the time limit) and write the last "
                     "version, extracting again at each change")
        ->type_name("WHICH")
        ->check(CLI::IsMember({"first", "last"}));
    extract->add_flag("--force", args->force,
                      "Write into a folder that already holds something (without it, refused)");
    addCommon(extract, args->common, true);
    return {extract, [args, extract] {
                checkCommon(extract, args->common);
                const bool last = args->version == "last";
                // Played again from its start, a file would go back to its
                // first version: the last is looked for in one pass.
                if (last && args->common.options.loop)
                    throw UsageError("--version last plays the input once; it takes no --loop");
                args->common.options.replay = !last;
                // Each file is written once; the last version walks again
                // at every change, and takes what is held then.
                args->common.options.releaseReadFiles = !last;
                if (!args->url.empty()) args->url = checkObjectUrl(args->url);
                return runExtract(args->common.options, args->url, args->outDir, args->manifest,
                                  args->force, last);
            }};
}

}  // namespace dsmcc_tool
