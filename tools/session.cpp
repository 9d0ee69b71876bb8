// session.cpp - the library over a file, driven through its C interface.
#include "tools/session.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dsmcc/dsmcc.h"

namespace dsmcc_tool {

using dsmcc_host::EventQueue;

namespace {

std::atomic<int> g_signal{0};
std::mutex g_inputMutex;
std::weak_ptr<dsmcc_host::InputSource> g_input;  // interrupted by a termination signal

void interruptInput() {
    std::lock_guard<std::mutex> lock(g_inputMutex);
    if (std::shared_ptr<dsmcc_host::InputSource> input = g_input.lock()) input->interrupt();
}

// The clock of a file's first PCRs: read until two have come on one PID, or
// for 4 MiB at most.
dsmcc_host::StreamClock previewClock(const std::string& file) {
    dsmcc_host::StreamClock clock;
    std::string error;
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(file, error);
    if (!input || !input->seekable()) return clock;
    dsmcc_host::TsDemux demux([](uint16_t) { return false; }, nullptr);
    demux.setPacketObserver([&clock](const uint8_t* p, uint64_t i) { clock.packet(p, i); });
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    uint64_t read = 0;
    dsmcc_host::pump(*input, buffer, dsmcc_host::noDeadline(), [&](const uint8_t* data, size_t n) {
        demux.push(data, n);
        read += n;
        return !clock.fromPcr() && read < (4u << 20);
    });
    return clock;
}

}  // namespace

unsigned long parseNumber(const std::string& text, const char* what, unsigned long max) {
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    bool ok = !digits.empty();
    for (char c : digits)
        ok = ok &&
             (isHex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9'));
    unsigned long v = 0;
    if (ok) {
        errno = 0;
        v = std::strtoul(digits.c_str(), nullptr, isHex ? 16 : 10);
        ok = errno == 0 && v <= max;
    }
    if (!ok) {
        char limit[64];
        std::snprintf(limit, sizeof limit, "%lu (0x%lX)", max, max);
        throw UsageError(std::string("bad ") + what + ": '" + text +
                         "' (a decimal or 0x-prefixed hexadecimal number, at most " + limit + ")");
    }
    return v;
}

void watchTerminationSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            int none = 0;
            g_signal.compare_exchange_strong(none, sig);
            interruptInput();
            EventQueue::instance().wake();
        }
    }).detach();
}

int terminationSignal() { return g_signal.load(); }

void interruptOnSignal(const std::shared_ptr<dsmcc_host::InputSource>& input) {
    {
        std::lock_guard<std::mutex> lock(g_inputMutex);
        g_input = input;
    }
    // The signal thread sets the signal before it looks for the input.
    if (terminationSignal()) interruptInput();
}

void failIfSignalled() {
    const int sig = terminationSignal();
    if (sig)
        throw Failure(std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"),
                      128 + sig);
}

Session::Session(const CommonOptions& options, uint16_t syntheticServiceId)
    : options_(options), syntheticServiceId_(syntheticServiceId) {
    dsmcc_host::PlayerOptions po;
    po.file = options_.file;
    po.input = options_.input;
    if (!po.input) {
        std::string error;
        po.input = dsmcc_host::openInput(options_.file, error);
        if (!po.input) throw Failure(error);
    }
    interruptOnSignal(po.input);
    // An explicit --loop of a live input fails at start, saying so.
    po.loop = options_.loop || (options_.replay && po.input->seekable());
    po.bitRate = options_.rate;
    po.syntheticServiceId = syntheticServiceId_;
    for (size_t i = 0; i < options_.pids.size(); ++i) {
        const std::string& pidArg = options_.pids[i];
        dsmcc_host::SyntheticStream s;
        size_t colon = pidArg.find(':');
        s.pid = static_cast<uint16_t>(parseNumber(pidArg.substr(0, colon), "PID", 0x1FFE));
        if (colon != std::string::npos)
            s.componentTag =
                static_cast<int>(parseNumber(pidArg.substr(colon + 1), "component tag", 0xFF));
        if (i == 0) {
            if (options_.tag >= 0) s.componentTag = options_.tag;
            if (options_.carouselId >= 0) s.carouselId = options_.carouselId;
        } else if (s.componentTag < 0) {
            throw UsageError("a further --pid needs its component tag: --pid PID:TAG");
        }
        po.synthetic.push_back(s);
    }
    // Nothing is read before the command first waits for an event: every
    // request it makes first (a file, subscriptions on several PIDs) is
    // in place before the first section goes by.
    po.holdUntilReleased = true;
    po.onProgress = [] { EventQueue::instance().wake(); };
    po.onSection = [this](uint16_t pid, const uint8_t* s, size_t n, uint64_t packet) {
        onSection(pid, s, n, packet);
    };
    clock_ = dsmcc_host::StreamClock(options_.rate);
    if (options_.markStreamEvents && po.input->seekable()) preview_ = previewClock(options_.file);
    po.onPacket = [this](const uint8_t* p, uint64_t index) {
        lastPacket_ = index;
        clock_.packet(p, index);
    };
    if (options_.replay && !options_.loop && po.input->seekable())
        po.onPassEnd = [this](uint64_t) { return holdPlayer(Hold::PassEnd); };
    struct stat st;
    if (::stat(options_.file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        fileSize_ = static_cast<uint64_t>(st.st_size);
    EventQueue::instance().clear();
    player_ = std::make_unique<dsmcc_host::Player>(po);
    start_ = options_.start != std::chrono::steady_clock::time_point{}
                 ? options_.start
                 : std::chrono::steady_clock::now();
    deadline_ = options_.deadline != std::chrono::steady_clock::time_point{}
                    ? options_.deadline
                    : start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(options_.timeout));
    dsmcc_start();
    started_ = true;
    if (options_.cachedReads) dsmcc_set_cached_reads(1);
    dsmcc_set_memory_budget(options_.memoryBudget, options_.memoryBudget);
    if (!player_->start()) {
        // The destructor does not run for a constructor that throws.
        const std::string error = player_->error();
        player_->stop();
        dsmcc_stop();
        started_ = false;
        EventQueue::instance().clear();
        throw Failure(error);
    }
}

Session::~Session() {
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        closing_ = true;
    }
    gateCv_.notify_all();
    // The player first: its thread may be waiting inside a DVB callback for
    // the library's mutex, which dsmcc_stop holds while it calls dvb_shutdown.
    player_->stop();
    if (started_) dsmcc_stop();
    EventQueue::instance().clear();
}

std::optional<double> Session::streamSeconds(uint64_t packet) const {
    if (!clock_.fromPcr() && preview_.fromPcr()) return preview_.secondsAt(packet);
    return clock_.secondsAt(packet);
}

void Session::onSection(uint16_t pid, const uint8_t* section, size_t length, uint64_t packet) {
    const bool unMessage = length > 0 && section[0] == 0x3B;  // DSI or DII
    const uint64_t before = unMessage ? watch_.generation() : 0;
    const std::string beforeText = unMessage ? watch_.versionText() : std::string();
    watch_.onSection(pid, section, length);
    if (unMessage && watch_.generation() != before) {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            heldVersionText_ = beforeText;
        }
        holdPlayer(Hold::NewVersion);
    }
    if (options_.markStreamEvents && length > 0 && section[0] == 0x3D) {
        dsmcc_host::Event marker;
        marker.type = kStreamSectionMarker;
        marker.data.assign(reinterpret_cast<const char*>(section), length);
        marker.text = std::to_string(packet);
        marker.name = std::to_string(pid);
        if (const std::optional<double> t = streamSeconds(lastPacket_)) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.6f", *t);
            marker.status = seconds;
        }
        EventQueue::instance().push(std::move(marker));
    }
}

// Player thread: after a pass, or before a section that changes the
// carousel's version, until the tool has taken what it could.
bool Session::holdPlayer(Hold kind) {
    std::unique_lock<std::mutex> lock(gateMutex_);
    if (closing_) return false;
    holdKind_ = kind;
    const uint64_t id = ++holdId_;
    EventQueue::instance().wake();
    gateCv_.wait(lock, [&] { return closing_ || answeredId_ == id; });
    return !closing_ && again_;
}

void Session::answerHold() {
    for (;;) {
        Hold kind;
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            if (holdId_ == answeredId_) return;
            kind = holdKind_;
        }
        if (EventQueue::instance().size() != 0) return;
        // New requests may be answered at once (an event then waits) or
        // only by data still to come: ask again until nothing is left to ask.
        if (idle_ && idle_()) continue;
        // Another pass only when this one showed something not seen before.
        const uint64_t novelty = watch_.novelty() + progress_;
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            if (kind == Hold::PassEnd) {
                again_ = novelty != noveltyAtLastPass_;
                noveltyAtLastPass_ = novelty;
            } else {
                again_ = true;
            }
            generation_ = watch_.generation();
            answeredId_ = holdId_;
        }
        gateCv_.notify_all();
        return;
    }
}

uint64_t Session::generation() const {
    std::lock_guard<std::mutex> lock(gateMutex_);
    return generation_;
}

std::string Session::versionText() const {
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        if (holdId_ != answeredId_ && holdKind_ == Hold::NewVersion) return heldVersionText_;
    }
    return watch_.versionText();
}

uint64_t Session::passesStarted() const {
    const dsmcc_host::PlayerStats st = player_->stats();
    uint64_t begun = st.passes;
    if (fileSize_ > 0) begun = std::max(begun, (st.bytesPlayed + fileSize_ - 1) / fileSize_);
    // The bytes of a chunk are counted once it has been played: sections of
    // the first one may have gone to the library before any byte is counted.
    if (begun == 0 && st.sectionsDelivered > 0) begun = 1;
    return begun;
}

double Session::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Session::Next Session::next(dsmcc_host::Event& event) {
    play();
    for (;;) {
        if (terminationSignal()) return Next::Interrupted;
        // The deadline before every event, not only when none waits: input
        // that keeps the queue full (a file played in a loop) must not
        // outlast it.
        if (std::chrono::steady_clock::now() >= deadline_) return Next::TimedOut;
        answerHold();
        switch (EventQueue::instance().wait(event, deadline_)) {
            case EventQueue::Wait::Event:
                return Next::Event;
            case EventQueue::Wait::TimedOut:
                return Next::TimedOut;
            case EventQueue::Wait::Woken:
                if (terminationSignal()) return Next::Interrupted;
                if (player_->finished() && EventQueue::instance().size() == 0) {
                    if (!player_->error().empty()) throw Failure(player_->error());
                    return Next::Ended;
                }
                break;
        }
    }
}

std::string Session::syntheticRootUrl() {
    uint8_t tag = 0;
    while (!player_->syntheticReady(&tag, nullptr)) {
        dsmcc_host::Event e;
        Next n = next(e);
        if (n == Next::Ended)
            throw Incomplete("no DSI with a service gateway on PID " + options_.pids[0] +
                             " in the stream (give --tag and --carousel-id)");
        if (n == Next::TimedOut)
            throw Incomplete("no DSI on PID " + options_.pids[0] + " before the time limit");
        if (n == Next::Interrupted) {
            failIfSignalled();
            throw Failure("interrupted");
        }
    }
    char url[64];
    std::snprintf(url, sizeof url, "dvb://1.1.%x.%x/", syntheticServiceId_, tag);
    return url;
}

}  // namespace dsmcc_tool
