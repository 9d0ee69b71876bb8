// dvb_host.cpp - the reference host's DVB layer over a transport-stream file.
#include "host/dvb_host.h"

#include <algorithm>
#include <chrono>

#include "common/ByteReader.h"
#include "common/dsi_reader.h"
#include "common/psi_reader.h"
#include "dsmcc/dsmcc.h"
#include "host/event_queue.h"

namespace dsmcc_host {

namespace {

// Plays a transport stream on one thread and acts as the receiver for the library. Input chunks
// pass through feed in slices to the demultiplexer, whose sections come back to onSection; there
// the PAT and PMT are tracked and filtered sections go on to the library. Requests come the other
// way, through the dvb_ functions at the end, which find the player through this pointer and leave
// flags and sets behind. The player thread picks those up between slices in deliverPendingPmts.
// Each group of state read by several threads has its own mutex or is atomic, and the library is
// called with none of these mutexes held.
std::atomic<Player*> g_player{nullptr};

using dsmcc_common::kDsmccUnTableId;
using dsmcc_common::kPatPid;
using dsmcc_common::kPatTableId;
using dsmcc_common::kPmtTableId;
// The input is read in large chunks (kInputChunk) and fed to the
// demultiplexer in slices of this size, with requests served between them:
// a PMT asked for reaches the library (and its filters start) within a few
// packets.
constexpr size_t kServeEvery = 188 * 8;

}  // namespace

Player* currentPlayer() { return g_player.load(); }

// ---------------------------------------------------------------------------
// Sections the player writes

std::vector<uint8_t> buildPmtSection(uint16_t programNumber, uint8_t version,
                                     const std::vector<PmtStreamEntry>& streams) {
    // The fixed 12 bytes before the stream loop. Bytes 1 and 2 stay zero until the size is known.
    // Byte 5 holds two reserved bits, the version and current_next_indicator set to 1: version 3
    // gives 0xC7.
    std::vector<uint8_t> s = {kPmtTableId,
                              0,
                              0,  // section_length below
                              static_cast<uint8_t>(programNumber >> 8),
                              static_cast<uint8_t>(programNumber),
                              static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)),
                              0x00,
                              0x00,  // section_number, last_section_number
                              0xFF,
                              0xFF,  // reserved, PCR_PID 0x1FFF (none)
                              0xF0,
                              0x00};  // program_info_length 0
    for (const PmtStreamEntry& e : streams) {
        s.push_back(e.streamType);
        // The PID takes 13 bits under three reserved ones: PID 0x1234 becomes 0xF2 0x34.
        s.push_back(static_cast<uint8_t>(0xE0 | ((e.pid >> 8) & 0x1F)));
        s.push_back(static_cast<uint8_t>(e.pid));
        s.push_back(static_cast<uint8_t>(0xF0 | ((e.descriptors.size() >> 8) & 0x0F)));
        s.push_back(static_cast<uint8_t>(e.descriptors.size()));
        s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
    }
    // Counts what follows the length field: the three leading bytes go out, the four CRC bytes
    // still to come go in. One stream with 10 descriptor bytes makes s 27 bytes long, so the
    // length is 28 and the finished section 31 bytes.
    const size_t section_length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
    // The CRC covers the length bytes too, so it is computed after they are filled in, and
    // appended high byte first.
    const uint32_t crc = crc32Mpeg2(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

// ---------------------------------------------------------------------------
// Player

Player::Player(PlayerOptions options)
    : options_(std::move(options)), filtered_(8192), psiPid_(8192) {
    // Both callbacks run inside push and flush, so on the player thread. wanted indexes the two
    // per-PID tables, which have 8192 slots for the 13-bit PID range.
    demux_ = std::make_unique<TsDemux>(
        [this](uint16_t pid) { return wanted(pid); },
        [this](uint16_t pid, const uint8_t* s, size_t n) { onSection(pid, s, n); });
    // The demultiplexer counts packets across passes; subtracting the count at the start of the
    // pass makes the index begin again at 0.
    if (options_.onPacket)
        demux_->setPacketObserver([this](const uint8_t* p, uint64_t index) {
            options_.onPacket(p, index - passStartPacket_);
        });
    // With both values given there is nothing to learn from a DSI, so the table is ready before
    // the first byte is read.
    if (!options_.synthetic.empty()) {
        const SyntheticStream& first = options_.synthetic.front();
        if (first.componentTag >= 0 && first.carouselId >= 0)
            buildSyntheticPmt(static_cast<uint8_t>(first.componentTag),
                              static_cast<uint32_t>(first.carouselId));
    }
    // Published last, so that a DVB function never reaches a half-built player.
    g_player.store(this);
}

Player::~Player() {
    stop();
    Player* self = this;
    // Clears the pointer only if it still names this player; one constructed later keeps its
    // place.
    g_player.compare_exchange_strong(self, nullptr);
}

bool Player::start() {
    // A thread that has ended but was not joined still counts as started; stop() has to come first
    // to play again.
    if (thread_.joinable()) return true;
    source_ = options_.input;
    if (!source_) source_ = openInput(options_.file, error_);
    if (source_ && options_.loop && !source_->seekable())
        error_ = source_->name() +
                 ": a live input (standard input, pipe, FIFO, UDP) cannot be played again (loop)";
    // finished_ is set on failure as well, so an owner that polls finished() does not wait for a
    // thread that was never started.
    if (!source_ || !error_.empty()) {
        source_.reset();
        finished_ = true;
        return false;
    }
    // Cleared before the thread exists: a flag left by an earlier stop() would end the new
    // playback at once.
    stopRequested_ = false;
    finished_ = false;
    thread_ = std::thread([this] {
        {
            std::unique_lock<std::mutex> lock(startMutex_);
            // Asked and released must both hold, each only if its option demands it. A stop
            // request also ends the wait, or stop() could not join a player that was never asked
            // for anything.
            startCv_.wait(lock, [this] {
                const bool asked = requested_ || !options_.waitForFirstRequest;
                const bool free = released_ || !options_.holdUntilReleased;
                return (asked && free) || stopRequested_.load();
            });
        }
        // The clock starts after the wait, so the time spent waiting is not made up by a burst. It
        // is not reset between passes: looped playback keeps one continuous schedule.
        paceStart_ = std::chrono::steady_clock::now();
        pacedBytes_ = 0;
        uint64_t passes = 0;
        for (;;) {
            playOnce();
            // exchange takes the request and clears it in one step. The jump back skips the pass
            // count and onPassEnd.
            if (!stopRequested_ && restartRequested_.exchange(false)) {
                // Played again from its start, as if the pass had not begun.
                if (options_.onRestart) options_.onRestart();
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(statsMutex_);
                passes = ++stats_.passes;
            }
            // Without onPassEnd a loop goes on until stop() or an input error.
            const bool again = options_.loop && !stopRequested_ &&
                               (!options_.onPassEnd || options_.onPassEnd(passes));
            // The owner may have asked for the start again while it held the
            // player at the end.
            if (!again && !stopRequested_ && restartRequested_.exchange(false)) {
                if (options_.onRestart) options_.onRestart();
                continue;
            }
            if (!again) break;
        }
        // Set before the callback, so that an owner woken by it already sees finished() as true.
        finished_ = true;
        if (options_.onProgress) options_.onProgress();
    });
    return true;
}

bool Player::restartFromStart() {
    if (!source_ || !source_->seekable()) return false;
    // Only records the wish: feed leaves its loop at the next slice, and the thread's main loop
    // rewinds through playOnce.
    restartRequested_ = true;
    return true;
}

void Player::release() {
    {
        // The flag changes under the mutex of the wait. Otherwise the change and its notify could
        // fall between the thread's check and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(startMutex_);
        released_ = true;
    }
    startCv_.notify_all();
}

void Player::stop() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        stopRequested_ = true;
    }
    startCv_.notify_all();
    // A thread cannot join itself, so a call from the player thread only leaves the request. A
    // joinable thread also means that start() succeeded and source_ is set.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        source_->interrupt();  // a read waiting for live input returns
        thread_.join();
        source_->resume();  // an input shared with the owner stays readable
    }
}

PlayerStats Player::stats() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    PlayerStats s = stats_;
    return s;
}

void Player::playOnce() {
    // A file plays from its start on every pass; a live source goes on.
    if (source_->seekable() && !source_->rewind()) {
        error_ = source_->error();
        stopRequested_ = true;
        return;
    }
    // Taken before the first packet of the pass, as the base for the indexes given to onPacket and
    // onSection.
    passStartPacket_ = demux_->counters().packets;
    const PumpResult result =
        pump(*source_, chunk_, noDeadline(), [this](const uint8_t* data, size_t length) {
            feed(data, length);
            return !stopRequested_ && !restartRequested_;
        });
    // Setting stopRequested_ keeps the main loop from trying a failed input again.
    if (result == PumpResult::Error) {
        error_ = source_->error();
        stopRequested_ = true;
    }
    // The end of the input: the next pass starts afresh, as after a jump.
    demux_->flush();
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.demux = demux_->counters();
}

void Player::feed(const uint8_t* data, size_t length) {
    // Both flags are checked before each slice, so a stop or restart takes effect within 1504
    // bytes. A full chunk of 65536 bytes gives 43 such slices and a last one of 864.
    for (size_t done = 0; done < length && !stopRequested_ && !restartRequested_;) {
        const size_t n = std::min(kServeEvery, length - done);
        {
            // Counted slice by slice, as each goes to the demultiplexer: an
            // answer from its sections never comes before its bytes count.
            std::lock_guard<std::mutex> lock(statsMutex_);
            stats_.bytesPlayed += n;
        }
        // Serves requests made since the last slice before more sections go by. The second call,
        // after push, answers those the library made while handling this slice, without waiting
        // through pace().
        deliverPendingPmts();
        demux_->push(data + done, n);
        deliverPendingPmts();
        done += n;
        pacedBytes_ += n;
        {
            std::lock_guard<std::mutex> lock(statsMutex_);
            stats_.demux = demux_->counters();
        }
        pace();
    }
}

void Player::pace() {
    if (options_.bitRate == 0) return;
    // The due time follows from all bytes since paceStart_, not from the last slice, so delays do
    // not add up. At 10 Mbit/s, 1,250,000 bytes are due after one second; a late player does not
    // sleep until it has caught up.
    const double seconds =
        static_cast<double>(pacedBytes_) * 8.0 / static_cast<double>(options_.bitRate);
    auto due = paceStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
    // Sleep in short steps so that stop() is answered promptly.
    while (!stopRequested_ && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
}

bool Player::wanted(uint16_t pid) const {
    // Relaxed loads are enough: each flag stands alone and announces no other data.
    if (pid == kPatPid || psiPid_[pid].load(std::memory_order_relaxed) ||
        filtered_[pid].load(std::memory_order_relaxed))
        return true;
    // The carousel's PID is read without a filter only until its DSI has produced the made-up
    // table; from then on the library's filter decides.
    if (!options_.synthetic.empty() && pid == options_.synthetic.front().pid) {
        std::lock_guard<std::mutex> lock(syntheticMutex_);
        return syntheticPmt_.empty();
    }
    return false;
}

void Player::onSection(uint16_t pid, const uint8_t* section, size_t length) {
    ByteReader r(section, length);
    const uint8_t table_id = r.u8();
    if (!r.ok()) return;
    // The branches are not exclusive: a section can update the player's own tables and still be
    // delivered below if its PID is filtered.
    if (pid == kPatPid && table_id == kPatTableId) onPat(section, length);
    // The table id alone is not enough; the PID must also be one the PAT names for a PMT.
    if (table_id == kPmtTableId && psiPid_[pid].load()) onPmt(section, length);
    if (table_id == kDsmccUnTableId && !options_.synthetic.empty() &&
        pid == options_.synthetic.front().pid)
        onSyntheticDsi(section, length);
    if (filtered_[pid].load() && !shutdown_.load()) {
        // Outside the library's mutex: the events of this section wait for
        // room in the queue, which the owner drains on its own thread.
        if (!EventQueue::instance().waitForRoom([this] { return stopRequested_.load(); },
                                                options_.holdBack))
            return;
        {
            std::lock_guard<std::mutex> lock(statsMutex_);
            ++stats_.sectionsDelivered;
            stats_.sectionBytesDelivered += length;
        }
        // The packet that ended the section is already counted, hence the minus 1. With 1000
        // packets before the pass and 1005 now, the index is 4.
        if (options_.onSection)
            options_.onSection(pid, section, length,
                               demux_->counters().packets - 1 - passStartPacket_);
        // The library reads the section during the call only; the bytes are
        // the demultiplexer's copy.
        dvb_drop_section(pid, const_cast<unsigned char*>(section), static_cast<int>(length));
    }
}

// program_association_section (ISO/IEC 13818-1 table 2-25).
void Player::onPat(const uint8_t* section, size_t length) {
    dsmcc_common::Pat pat;
    if (!dsmcc_common::readPat(section, length, pat) || !pat.current_next_indicator) return;
    // A new version drops the old PMT PIDs before the new ones are marked. Sections of the same
    // version add to the map, so a PAT split over several sections builds up its full list. The
    // initial -1 matches no version, so the first PAT counts as new.
    if (pat.version_number != patVersion_) {
        for (auto& pp : programPid_) psiPid_[pp.second].store(0);
        programPid_.clear();
        patVersion_ = pat.version_number;
    }
    for (const dsmcc_common::PatProgram& p : pat.programs) {
        programPid_[p.program_number] = p.program_map_PID;
        psiPid_[p.program_map_PID].store(1);
    }
    std::vector<uint16_t> programs;
    // The map yields program numbers in ascending order, so the comparison below does not depend
    // on their order in the PAT.
    for (const auto& pp : programPid_) programs.push_back(pp.first);
    bool news;
    {
        std::lock_guard<std::mutex> lock(psiMutex_);
        news = !patSeen_ || programs != patPrograms_;
        patSeen_ = true;
        patPrograms_ = programs;
    }
    // Called after psiMutex_ is released: the owner may call patServices() or inPat() from here,
    // and they take the same mutex.
    if (news && options_.onProgress) options_.onProgress();  // the owner may be waiting on it
}

bool Player::patSeen() const {
    std::lock_guard<std::mutex> lock(psiMutex_);
    return patSeen_;
}

bool Player::inPat(uint16_t serviceId) const {
    std::lock_guard<std::mutex> lock(psiMutex_);
    return std::find(patPrograms_.begin(), patPrograms_.end(), serviceId) != patPrograms_.end();
}

std::vector<uint16_t> Player::patServices() const {
    std::lock_guard<std::mutex> lock(psiMutex_);
    return patPrograms_;
}

std::vector<uint8_t> Player::pmtOf(uint16_t serviceId) const {
    std::lock_guard<std::mutex> lock(psiMutex_);
    auto it = pmtSeen_.find(serviceId);
    return it == pmtSeen_.end() ? std::vector<uint8_t>() : it->second;
}

// TS_program_map_section (ISO/IEC 13818-1 table 2-28): the PMT model reads
// it; here only program_number and current_next_indicator.
void Player::onPmt(const uint8_t* section, size_t length) {
    // The fixed part up to program_info_length takes 12 bytes; anything shorter cannot be a PMT.
    if (length < 12) return;
    ByteReader r(section, length);
    r.skip(3);  // table_id, section_length
    const uint16_t program_number = r.u16();
    const bool current_next_indicator = r.u8() & 0x01;
    if (!r.ok() || !current_next_indicator) return;  // not yet applicable
    // The made-up service takes precedence over a real program with the same number.
    if (!options_.synthetic.empty() && program_number == options_.syntheticServiceId) return;
    std::vector<uint8_t>& cached = pmtCache_[program_number];
    // Cached even when nobody asked, so that a later request is served at once and need not wait
    // for the next repetition.
    cached.assign(section, section + length);
    {
        std::lock_guard<std::mutex> lock(psiMutex_);
        pmtSeen_[program_number] = cached;
    }
    bool requested;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        requested = pmtRequests_.count(program_number) != 0;
    }
    if (!requested) return;
    auto delivered = pmtDelivered_.find(program_number);
    // A PMT repeats all the time in the stream; the library hears of it again only when its bytes
    // differ from the last delivery.
    if (delivered != pmtDelivered_.end() && delivered->second == cached) return;
    deliverPmt(program_number, cached);
}

void Player::onSyntheticDsi(const uint8_t* section, size_t length) {
    {
        std::lock_guard<std::mutex> lock(syntheticMutex_);
        // The first usable DSI decides; later ones change nothing.
        if (!syntheticPmt_.empty()) return;
    }
    dsmcc_common::BiopLocation gateway;
    if (!dsmcc_common::readDsiServiceGateway(section, length, gateway)) return;
    const SyntheticStream& first = options_.synthetic.front();
    // The carousel's stream: the one whose component tag is the (low byte
    // of the) association tag of the service gateway's tap.
    uint8_t tag = first.componentTag >= 0 ? static_cast<uint8_t>(first.componentTag)
                                          : static_cast<uint8_t>(gateway.associationTag & 0xFF);
    uint32_t carouselId = gateway.carouselId;
    if (first.carouselId >= 0) carouselId = static_cast<uint32_t>(first.carouselId);
    buildSyntheticPmt(tag, carouselId);
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // A request made before the table existed was taken from the new set without an answer. It
        // is put back now that the table is built, and the next deliverPendingPmts serves it.
        if (pmtRequests_.count(options_.syntheticServiceId)) {
            newPmtRequests_.insert(options_.syntheticServiceId);
            pmtRequestsWaiting_.store(true, std::memory_order_release);
        }
    }
    if (options_.onProgress) options_.onProgress();
}

void Player::buildSyntheticPmt(uint8_t tag, uint32_t carouselId) {
    std::vector<PmtStreamEntry> entries;
    for (size_t i = 0; i < options_.synthetic.size(); ++i) {
        const SyntheticStream& s = options_.synthetic[i];
        PmtStreamEntry e;
        e.pid = s.pid;
        if (i == 0) {
            e.streamType = 0x0B;  // DSM-CC U-N messages
            e.descriptors = {0x52,
                             0x01,
                             tag,  // stream_identifier_descriptor
                             0x13,
                             0x05,  // carousel_identifier_descriptor
                             static_cast<uint8_t>(carouselId >> 24),
                             static_cast<uint8_t>(carouselId >> 16),
                             static_cast<uint8_t>(carouselId >> 8),
                             static_cast<uint8_t>(carouselId),
                             0x00};  // FormatID 0
        } else {
            e.streamType = 0x0C;  // DSM-CC stream descriptors
            // A stream without a tag of its own gets 0, as the DSI describes only the carousel's
            // stream.
            e.descriptors = {0x52, 0x01,
                             static_cast<uint8_t>(s.componentTag < 0 ? 0 : s.componentTag)};
        }
        entries.push_back(std::move(e));
    }
    // The table, tag and carousel id change under one lock, so syntheticReady never reports values
    // from different states.
    std::lock_guard<std::mutex> lock(syntheticMutex_);
    syntheticPmt_ = buildPmtSection(options_.syntheticServiceId, 0, entries);
    syntheticTag_ = tag;
    syntheticCarouselId_ = carouselId;
}

std::vector<uint8_t> Player::syntheticPmt() const {
    std::lock_guard<std::mutex> lock(syntheticMutex_);
    return syntheticPmt_;
}

bool Player::syntheticReady(uint8_t* componentTag, uint32_t* carouselId) const {
    std::lock_guard<std::mutex> lock(syntheticMutex_);
    // While nothing is known the output arguments stay untouched; a caller may pass null for a
    // value it does not need.
    if (syntheticPmt_.empty()) return false;
    if (componentTag) *componentTag = syntheticTag_;
    if (carouselId) *carouselId = syntheticCarouselId_;
    return true;
}

void Player::deliverPendingPmts() {
    // Twice for every slice of input: the lock only when a request waits.
    if (!pmtRequestsWaiting_.load(std::memory_order_acquire)) return;
    std::set<uint16_t> fresh;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // Cleared under the mutex that also covers setting it: a request that comes later raises
        // it again and is not lost.
        pmtRequestsWaiting_.store(false, std::memory_order_relaxed);
        if (newPmtRequests_.empty()) return;
        // The set is taken out whole so that deliveries run without requestMutex_. The library may
        // make or withdraw requests during a delivery, and those calls take the same mutex.
        fresh.swap(newPmtRequests_);
    }
    for (uint16_t service : fresh) {
        pmtDelivered_.erase(service);  // a new request gets the table again
        if (!options_.synthetic.empty() && service == options_.syntheticServiceId) {
            std::vector<uint8_t> pmt = syntheticPmt();
            // An unfinished table is passed over here; onSyntheticDsi repeats the request once it
            // is built.
            if (!pmt.empty()) deliverPmt(service, pmt);
            continue;
        }
        auto cached = pmtCache_.find(service);
        // If no PMT has gone by yet, nothing is sent; the service stays in pmtRequests_ and onPmt
        // delivers the section when it arrives.
        if (cached != pmtCache_.end()) deliverPmt(service, cached->second);
    }
}

void Player::deliverPmt(uint16_t serviceId, const std::vector<uint8_t>& section) {
    if (shutdown_.load()) return;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // Checked again because the library may have withdrawn the request since the caller
        // looked.
        if (!pmtRequests_.count(serviceId)) return;
    }
    pmtDelivered_[serviceId] = section;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++stats_.pmtsDelivered;
    }
    // The library's function takes a writable pointer; the copy keeps the cached section out of
    // its reach.
    std::vector<uint8_t> copy = section;
    dvb_pmt_changed(serviceId, copy.data(), static_cast<int>(copy.size()));
}

// Requests from the library: they run with its table mutex held, so they
// record and return; the player thread acts on them.
void Player::onInit() { shutdown_ = false; }

void Player::onShutdown() {
    shutdown_ = true;
    // pmtDelivered_ belongs to the player thread and is left alone; a new request erases its entry
    // there anyway.
    for (auto& f : filtered_) f.store(0);
    std::lock_guard<std::mutex> lock(requestMutex_);
    pmtRequests_.clear();
    newPmtRequests_.clear();
}

// Signalling the player thread is all a request may do from inside the library.
void Player::noteRequest() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        // The first request opens the gate for good: requested_ is not reset, so a later start()
        // does not wait for another.
        if (requested_) return;
        requested_ = true;
    }
    startCv_.notify_all();
}

void Player::startFilter(uint16_t pid) {
    // The mask keeps the index within the 8192 slots: 0x2064 selects 0x0064. The flag is set
    // before the thread is woken, so the first packets already count as wanted.
    filtered_[pid & 0x1FFF].store(1);
    noteRequest();
}

void Player::stopFilter(uint16_t pid) { filtered_[pid & 0x1FFF].store(0); }

void Player::startPmtRequest(uint16_t serviceId) {
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // pmtRequests_ is the standing subscription that onPmt checks for later changes;
        // newPmtRequests_ asks for one delivery from the cache.
        pmtRequests_.insert(serviceId);
        newPmtRequests_.insert(serviceId);
        pmtRequestsWaiting_.store(true, std::memory_order_release);
    }
    noteRequest();
}

void Player::stopPmtRequest(uint16_t serviceId) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    pmtRequests_.erase(serviceId);
    // pmtRequestsWaiting_ may stay set; deliverPendingPmts then finds the set empty and returns.
    newPmtRequests_.erase(serviceId);
}

}  // namespace dsmcc_host

// ---------------------------------------------------------------------------
// The imported DVB functions of include/dsmcc/dsmcc.h.

using dsmcc_host::currentPlayer;
using dsmcc_host::Player;

namespace {

// Hands a call on to the player in charge, if there is one; the DVB
// functions always answer 0.
template <typename... Args>
int toPlayer(void (Player::*call)(Args...), Args... args) {
    // Runs on the library's thread and does not hold the player alive, so the player has to
    // outlive the call; without a player the request is dropped.
    if (Player* p = currentPlayer()) (p->*call)(args...);
    return 0;
}

}  // namespace

extern "C" int dvb_init(void) { return toPlayer(&Player::onInit); }
extern "C" int dvb_shutdown(void) { return toPlayer(&Player::onShutdown); }
extern "C" int dvb_start_filter_pid(unsigned short pid) {
    return toPlayer(&Player::startFilter, pid);
}
extern "C" int dvb_stop_filter_pid(unsigned short pid) {
    return toPlayer(&Player::stopFilter, pid);
}
extern "C" int dvb_start_pmt_request(unsigned short serviceId) {
    return toPlayer(&Player::startPmtRequest, serviceId);
}
extern "C" int dvb_stop_pmt_request(unsigned short serviceId) {
    return toPlayer(&Player::stopPmtRequest, serviceId);
}
