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
#include <tuple>

#include "common/ByteReader.h"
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
    if (!sig) return;
    const std::string done = currentProgressText();
    throw Failure(std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                      (done.empty() ? "" : " after " + done),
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
    if (options_.releaseReadFiles) {
        const unsigned long bound = std::min(kHoldBackBytes, options_.memoryBudget / 4);
        po.holdBack = [bound] {
            unsigned long held = 0;
            return dsmcc_get_memory_use(&held, nullptr) == 0 && held > bound;
        };
    }
    clock_ = dsmcc_host::StreamClock(options_.rate);
    if (options_.markStreamEvents && po.input->seekable()) preview_ = previewClock(options_.file);
    // The stream's time is what the stream-section markers carry; without
    // them no packet is looked at twice (a per-packet call costs about a
    // tenth of what the whole extract of a large carousel does).
    if (options_.markStreamEvents)
        po.onPacket = [this](const uint8_t* p, uint64_t index) {
            // A new pass (or the start again): the time of the file from its
            // start, as the packet indexes count.
            if (index < lastPacket_) clock_ = dsmcc_host::StreamClock(options_.rate);
            lastPacket_ = index;
            clock_.packet(p, index);
        };
    po.onRestart = [this] {
        if (replay_) replay_();
        dsmcc_host::Event marker;
        marker.type = kReplayMarker;
        EventQueue::instance().push(std::move(marker));
    };
    if (options_.replay && !options_.loop && po.input->seekable())
        po.onPassEnd = [this](uint64_t) { return holdPlayer(Hold::PassEnd); };
    if (options_.holdAtEnd && !options_.loop && po.input->seekable()) {
        po.loop = true;
        po.onPassEnd = [this](uint64_t) {
            holdPlayer(Hold::PassEnd);
            return false;
        };
    }
    struct stat st;
    if (::stat(options_.file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        fileSize_ = static_cast<uint64_t>(st.st_size);
    EventQueue::instance().clear();
    player_ = std::make_unique<dsmcc_host::Player>(po);
    progressLine_ = std::make_unique<Progress>([this] {
        Progress::Figures f;
        f.bytes = player_->stats().bytesPlayed;
        std::tie(f.modulesComplete, f.modulesAnnounced) = watch_.moduleCounts();
        return f;
    });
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
    if (options_.releaseReadFiles) dsmcc_set_release_read_files(1);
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
    // The library has had the section of the version answered last.
    if (versionMarkerDue_.exchange(false)) pushVersionMarker();
    const bool unMessage = length > 0 && section[0] == 0x3B;  // DSI or DII
    const uint64_t cycles = watch_.cycles();
    bool newVersion = false;
    if (unMessage) {
        // Under the gate, so that versionText() never sees the watch ahead
        // of the tool without the text of the version the tool acts on.
        std::lock_guard<std::mutex> lock(gateMutex_);
        const uint64_t before = watch_.generation();
        std::string beforeText = watch_.versionText();
        watch_.onSection(pid, section, length);
        newVersion = watch_.generation() != before;
        if (newVersion) versionTexts_[before] = std::move(beforeText);
    } else {
        watch_.onSection(pid, section, length);
    }
    if (watch_.cycles() != cycles) EventQueue::instance().wake();
    if (newVersion) holdPlayer(Hold::NewVersion);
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
                // The player holds: the watch is where the new section left it.
                answeredGeneration_ = watch_.generation();
            }
            answeredId_ = holdId_;
        }
        // The tool acts on a new version once the library has the section
        // that brought it: the marker goes into the queue before the next
        // section (onSection), or now at a pass end, when the library has
        // had every section played. Answers of the old version queued before
        // it are taken as the old version's.
        if (kind == Hold::NewVersion) {
            versionMarkerDue_ = true;
        } else if (versionMarkerDue_.exchange(false)) {
            pushVersionMarker();
        }
        gateCv_.notify_all();
        return;
    }
}

void Session::pushVersionMarker() {
    dsmcc_host::Event marker;
    marker.type = kVersionMarker;
    {
        std::lock_guard<std::mutex> lock(gateMutex_);
        marker.text = std::to_string(answeredGeneration_);
    }
    EventQueue::instance().push(std::move(marker));
}

void Session::takeVersionMarker(const dsmcc_host::Event& marker) {
    const uint64_t generation = std::strtoull(marker.text.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> lock(gateMutex_);
    if (generation <= generation_) return;
    generation_ = generation;
    versionTexts_.erase(versionTexts_.begin(), versionTexts_.lower_bound(generation_));
}

uint64_t Session::generation() const {
    std::lock_guard<std::mutex> lock(gateMutex_);
    return generation_;
}

std::string Session::versionText() const {
    std::lock_guard<std::mutex> lock(gateMutex_);
    if (watch_.generation() != generation_) {
        const auto it = versionTexts_.find(generation_);
        if (it != versionTexts_.end()) return it->second;
    }
    return watch_.versionText();
}

std::string Session::passesText() const {
    if (fileSize_ == 0 || !player_->seekableInput()) return "a live input";
    const uint64_t bytes = player_->stats().bytesPlayed;
    if (bytes % fileSize_ == 0) {
        const uint64_t whole = bytes / fileSize_;
        return std::to_string(whole) + (whole == 1 ? " pass" : " passes");
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.2f passes",
                  static_cast<double>(bytes) / static_cast<double>(fileSize_));
    return text;
}

double Session::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

std::string hex4(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

std::string hex2(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

// The component tags of a PMT section's streams (stream_identifier_descriptor,
// EN 300 468 clause 6.2.39), ISO/IEC 13818-1 table 2-28.
std::vector<uint8_t> componentTagsOf(const std::vector<uint8_t>& pmt) {
    std::vector<uint8_t> tags;
    ByteReader r(pmt.data(), pmt.size());
    r.u8();
    const uint16_t section_length = r.u16() & 0x0FFF;
    if (!r.ok() || section_length < 13 || section_length > r.remaining()) return tags;
    ByteReader s = r.sub(section_length - 4);
    s.skip(7);  // program_number .. PCR_PID
    s.skip(s.u16() & 0x0FFF);
    while (s.ok() && s.remaining() >= 5) {
        s.skip(3);  // stream_type, elementary_PID
        ByteReader es = s.sub(s.u16() & 0x0FFF);
        while (es.ok() && es.remaining() >= 2) {
            const uint8_t tag = es.u8();
            ByteReader d = es.sub(es.u8());
            if (tag == 0x52 && d.remaining() >= 1) tags.push_back(d.u8());
        }
    }
    return tags;
}

}  // namespace

std::string Session::shortfallText() const {
    if (player_->stats().bytesPlayed == 0) return "; nothing received from " + options_.file;
    if (!synthetic()) {
        if (!player_->patSeen()) return "; no PAT went by";
        if (player_->pmtOf(syntheticServiceId_).empty())
            return "; no PMT of service " + hex4(syntheticServiceId_) + " went by";
    }
    std::string out;
    unsigned long held = 0, refused = 0;
    if (dsmcc_get_memory_use(&held, &refused) == 0 && refused > 0)
        out = "; " + std::to_string(refused) + " module acquisitions refused over --memory-budget";
    for (const std::string& m : watch_.missingModules()) {
        if (out.size() > 400) return out + ", ...";
        out += (out.empty() ? "; " : ", ") + m;
    }
    return out;
}

std::string Session::missingTagText(uint8_t componentTag) const {
    if (synthetic()) return "";
    const std::vector<uint8_t> pmt = player_->pmtOf(syntheticServiceId_);
    if (pmt.empty()) return "";
    const std::vector<uint8_t> tags = componentTagsOf(pmt);
    if (std::find(tags.begin(), tags.end(), componentTag) != tags.end()) return "";
    std::string listed;
    for (uint8_t t : tags) listed += (listed.empty() ? "" : ", ") + hex2(t);
    return "service " + hex4(syntheticServiceId_) + " has no component tag " + hex2(componentTag) +
           " (" + (listed.empty() ? std::string("it has none") : "its tags: " + listed) + ")";
}

// A service the PAT does not list never comes: no need to wait for it.
void Session::failWithoutService() const {
    if (synthetic() || !player_->patSeen() || player_->inPat(syntheticServiceId_)) return;
    std::string listed;
    for (uint16_t s : player_->patServices()) listed += (listed.empty() ? "" : ", ") + hex4(s);
    throw NotFound("service " + hex4(syntheticServiceId_) + " is not in the PAT (" +
                   (listed.empty() ? std::string("it lists no service") : "it lists " + listed) +
                   ")");
}

Session::Next Session::next(dsmcc_host::Event& event) {
    play();
    for (;;) {
        if (terminationSignal()) return Next::Interrupted;
        failWithoutService();
        // The deadline before every event, not only when none waits: input
        // that keeps the queue full (a file played in a loop) must not
        // outlast it.
        if (std::chrono::steady_clock::now() >= deadline_) return Next::TimedOut;
        answerHold();
        progressLine_->tick();
        // While a progress line is drawn, the wait wakes now and then to
        // redraw it.
        const auto until = progressLine_->drawing()
                               ? std::min(deadline_, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(250))
                               : deadline_;
        switch (EventQueue::instance().wait(event, until)) {
            case EventQueue::Wait::Event:
                if (event.type == kVersionMarker) takeVersionMarker(event);
                return Next::Event;
            case EventQueue::Wait::TimedOut:
                if (until != deadline_) break;  // only a redraw of the progress line
                failWithoutService();
                return Next::TimedOut;
            case EventQueue::Wait::Woken:
                if (terminationSignal()) return Next::Interrupted;
                if (cycle_ && watch_.cycles() != cyclesHandled_ &&
                    EventQueue::instance().size() == 0) {
                    cyclesHandled_ = watch_.cycles();
                    cycle_();
                }
                if (player_->finished() && EventQueue::instance().size() == 0) {
                    if (!player_->error().empty()) throw Failure(player_->error());
                    failWithoutService();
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
