// session.h - one run of the library over a transport-stream file, as a
// browser drives it: the reference host's player and event queue around
// dsmcc_start / dsmcc_stop.
#ifndef DSMCC_TOOLS_SESSION_H
#define DSMCC_TOOLS_SESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/dvb_host.h"
#include "host/event_queue.h"
#include "host/stream_clock.h"
#include "tools/carousel_watch.h"
#include "tools/progress.h"

namespace dsmcc_tool {

// Exit statuses of the tool (docs/tool.md, --help).
enum ExitStatus {
    kExitOk = 0,
    kExitError = 1,       // anything else: input or output unreadable, objects not written
    kExitUsage = 2,       // the command line
    kExitNotFound = 3,    // no such object or event, or not of the kind asked for
    kExitIncomplete = 4,  // the input ended or the time limit passed first
};

// A failure that ends the command: one line on stderr, and its exit status.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& what, int exitStatus = kExitError)
        : std::runtime_error(what), status(exitStatus) {}
    int status;
};
struct UsageError : Failure {
    explicit UsageError(const std::string& what) : Failure(what, kExitUsage) {}
};
struct NotFound : Failure {
    explicit NotFound(const std::string& what) : Failure(what, kExitNotFound) {}
};
struct Incomplete : Failure {
    explicit Incomplete(const std::string& what)
        : Failure("incomplete: " + what, kExitIncomplete) {}
};

// Memory the tool lets the library hold (bytes): 1 GiB.
constexpr unsigned long kToolMemoryBudget = 1UL << 30;
// With CommonOptions::releaseReadFiles: the bytes the library may hold before
// the player waits for the tool to take the events it has, or a quarter of
// --memory-budget when that is less (room for the module being received and
// the file being written besides). A module larger than this still comes
// in, once the tool has caught up.
constexpr unsigned long kHoldBackBytes = 16UL << 20;

struct CommonOptions {
    // FILE: a path, "-" (standard input) or "udp://ADDRESS:PORT" (host/input_source.h).
    std::string file;
    // FILE once opened (dsmcc_host::openInput), when something read its start
    // before the session (a PSI scan puts back what it read): the session
    // plays this instead of opening FILE again, which a pipe or UDP cannot.
    std::shared_ptr<dsmcc_host::InputSource> input;
    double timeout = 60;
    // The run's one time limit and when the run began (checkCommon sets
    // both as the command line has been read): every wait of the run, the
    // look into the input's start as the playing after it, ends by the same
    // deadline. Unset: the session sets them when it starts.
    std::chrono::steady_clock::time_point start{}, deadline{};
    bool loop = false;
    // Play the file again only while a pass still brings something new (the
    // default of ls, cat and extract); without it the file is played once.
    // A live input (pipe, FIFO, UDP) is never played again: it goes on.
    bool replay = false;
    // A file is held at its end until the tool has taken every event, so
    // that it can still ask for it again from its start (replayFromStart).
    bool holdAtEnd = false;
    bool cachedReads = true;  // dsmcc_set_cached_reads(1)
    // For a command that takes each file once and keeps it (extract): the
    // library gives a module back once all its files were read
    // (dsmcc_set_release_read_files), and the player holds the input back
    // while the library holds over kHoldBackBytes and events wait, so that
    // the modules held follow the files not written yet instead of the
    // whole carousel.
    bool releaseReadFiles = false;
    // dsmcc_set_memory_budget for the carousel and in all. The library's
    // defaults suit a set-top box; the tool, which keeps every module of a
    // carousel while it extracts it, allows a whole large carousel.
    unsigned long memoryBudget = kToolMemoryBudget;
    uint64_t rate = 0;
    std::vector<std::string> pids;  // --pid PID or PID:TAG
    int tag = -1;                   // --tag
    int64_t carouselId = -1;        // --carousel-id
    bool verbose = false;
    bool markStreamEvents = false;  // queue a marker before each 0x3D section
};

// A number as 0x-prefixed hexadecimal or decimal, at most max; throws
// UsageError naming `what`.
unsigned long parseNumber(const std::string& text, const char* what, unsigned long max);

// Event type of the marker queued before each stream descriptor section when
// CommonOptions::markStreamEvents is set: the events the library posts for
// that section follow it. Its data holds the section, its text the index of
// the packet that ended it, its status the time of that packet in the
// stream (seconds from the first PCR, or by --rate; empty when unknown), its
// name the PID.
constexpr int kStreamSectionMarker = -0x3D;
// Event type of the marker queued when playback begins again at the start of
// the file (Session::replayFromStart): what follows it comes from there.
constexpr int kReplayMarker = -0x3E;
// Event type of the marker queued once the tool may act on a new version of
// the carousel and the library has the section that brought it; next()
// moves generation() on when it hands the marker out.
constexpr int kVersionMarker = -0x3F;

class Session {
  public:
    // syntheticServiceId: the made-up service of --pid (ignored without it).
    explicit Session(const CommonOptions& options, uint16_t syntheticServiceId = 1);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class Next { Event, Ended, TimedOut, Interrupted };
    // The next event. The player reads nothing before the first call: what
    // the command asks for before it (files, subscriptions) misses nothing.
    // Ended once the input was played to its end (without
    // --loop: once, or as long as passes brought something new) and every
    // event of it has been taken; TimedOut at the deadline; Interrupted once
    // SIGINT or SIGTERM arrived (see watchTerminationSignals).
    Next next(dsmcc_host::Event& event);
    // Lets the player read without waiting for an event (next() does it
    // first): for a call of the library that itself waits for sections.
    void play() { player_->release(); }
    // A file: plays it again from its start (the marker kReplayMarker
    // queued first), false for a live input.
    bool replayFromStart() { return player_->restartFromStart(); }
    // Called on the player thread as the replay begins, before its first
    // byte and before the marker: requests made here see it all.
    void setReplayHandler(std::function<void()> handler) { replay_ = std::move(handler); }
    // Something new the sections cannot show (an object answered for the
    // first time): the pass it happened in is worth playing again.
    void noteProgress() { ++progress_; }
    // Asked, with no event waiting, before a pass ends the replay: true when
    // it made new requests (whose answers are then waited for first).
    void setIdleHandler(std::function<bool()> handler) { idle_ = std::move(handler); }
    // Called on the tool's thread, with no event waiting, each time about
    // one more cycle of the carousel went by (CarouselWatch::cycles): on a
    // live input or in a loop, where no pass ends to ask the idle handler.
    void setCycleHandler(std::function<void()> handler) { cycle_ = std::move(handler); }

    bool synthetic() const { return !options_.pids.empty(); }
    // Why what was asked for has not come, as "; ..." to go after a message:
    // nothing received, no PAT, no PMT of the service, or the modules not
    // wholly seen.
    std::string shortfallText() const;
    // Empty, or why the service has no stream of that component tag ("service
    // 0x0001 has no component tag 0x05 (its tags: 0x01, 0x02)"), from the PMT
    // that went by.
    std::string missingTagText(uint8_t componentTag) const;
    // --pid: waits for the first DSI and answers the made-up service's root URL.
    std::string syntheticRootUrl();
    // Seconds since the run began (CommonOptions::start).
    double elapsed() const;
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    dsmcc_host::Player& player() { return *player_; }
    const CarouselWatch& watch() const { return watch_; }
    // The progress line of the run (and the words of its summary when a
    // signal ends it): commands add what they have written.
    Progress& progressLine() { return *progressLine_; }
    // Whole passes played so far.
    uint64_t passes() const { return player_->stats().passes; }
    // How much of the input was played, for a person: "1 pass", "2 passes",
    // "0.50 passes" for half a file; "a live input" for one that is not a file.
    std::string passesText() const;

    // The carousel version the tool may act on: a change seen in a section
    // counts only once the tool has taken every answer the old version gave
    // (the player waits before it hands the library the new DSI or DII) and
    // then the version marker, which follows the library's intake of that
    // section; versionText() names that version.
    uint64_t generation() const;
    std::string versionText() const;

  private:
    enum class Hold { PassEnd, NewVersion };
    // Player thread: waits until the tool has answered the hold.
    bool holdPlayer(Hold kind);
    // Tool thread: answers a hold once no event waits and the idle handler
    // has nothing more to ask for.
    void answerHold();
    // Player or tool thread: queues the marker of answeredGeneration_.
    void pushVersionMarker();
    // Tool thread: the marker came out of the queue; generation_ moves on.
    void takeVersionMarker(const dsmcc_host::Event& marker);
    void onSection(uint16_t pid, const uint8_t* section, size_t length, uint64_t packet);
    // Throws NotFound once a PAT went by that does not list the service.
    void failWithoutService() const;

    CommonOptions options_;
    uint16_t syntheticServiceId_;
    uint64_t fileSize_ = 0;  // 0: unknown
    CarouselWatch watch_;
    // Player thread: the stream's time, by its PCRs (or --rate); for a file,
    // until the stream itself has shown two PCRs, by the first two that a
    // look into its start found (so that the events at its very start have
    // their time too).
    dsmcc_host::StreamClock clock_, preview_;
    uint64_t lastPacket_ = 0;
    std::optional<double> streamSeconds(uint64_t packet) const;
    std::unique_ptr<dsmcc_host::Player> player_;
    std::unique_ptr<Progress> progressLine_;
    std::chrono::steady_clock::time_point start_, deadline_;
    bool started_ = false;
    std::function<bool()> idle_;
    std::function<void()> cycle_;
    std::function<void()> replay_;
    std::atomic<bool> versionMarkerDue_{false};
    uint64_t cyclesHandled_ = 0;
    uint64_t progress_ = 0;

    mutable std::mutex gateMutex_;
    std::condition_variable gateCv_;
    uint64_t holdId_ = 0, answeredId_ = 0;
    Hold holdKind_ = Hold::PassEnd;
    bool again_ = false, closing_ = false;
    uint64_t noveltyAtLastPass_ = 0;
    uint64_t generation_ = 0;          // as the tool sees it: enacted by its marker
    uint64_t answeredGeneration_ = 0;  // the last new version the tool let in
    // The watch's version text as each generation ended, from generation_ on.
    std::map<uint64_t, std::string> versionTexts_;
};

// Blocks SIGINT and SIGTERM in this and every later thread and takes them on
// a thread of their own: the run then ends in order (Next::Interrupted).
// Call before the first Session. SIGXFSZ is ignored, so that a file over
// RLIMIT_FSIZE fails with EFBIG instead of killing the process.
void watchTerminationSignals();
// The signal that arrived (SIGINT, SIGTERM), 0 when none.
int terminationSignal();
// The input a termination signal interrupts (its waiting read, and every
// later one, answers Interrupted): a read of the input's start before the
// session (a PSI scan, the search for the first DSI) ends at once. At once
// when the signal has already arrived. The last one given counts.
void interruptOnSignal(const std::shared_ptr<dsmcc_host::InputSource>& input);
// After a read that failed: when a termination signal ended it, throws the
// Failure of an interrupted run (status 128 + the signal), which says how far
// the run got (the current Progress).
void failIfSignalled();

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SESSION_H
