// dvb_host.cpp - the reference host's DVB layer over a transport-stream file.
#include "host/dvb_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/ByteReader.h"
#include "carousel/oc/BIOP.h"
#include "dsmcc/dsmcc.h"

namespace dsmcc_host {

namespace {

std::atomic<Player*> g_player{nullptr};

constexpr uint16_t kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kDsmccUnTableId = 0x3B;  // DSI and DII (ISO/IEC 13818-6 table 9-3)
constexpr uint16_t kDsiMessageId = 0x1006;
// Requests are served between chunks: small enough that a PMT asked for
// reaches the library (and its filters start) within a few packets.
constexpr size_t kReadChunk = 188 * 8;

}  // namespace

Player* currentPlayer() { return g_player.load(); }

// ---------------------------------------------------------------------------
// Sections the player writes

std::vector<uint8_t> buildPmtSection(uint16_t programNumber, uint8_t version,
                                     const std::vector<PmtStreamEntry>& streams) {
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
        s.push_back(static_cast<uint8_t>(0xE0 | ((e.pid >> 8) & 0x1F)));
        s.push_back(static_cast<uint8_t>(e.pid));
        s.push_back(static_cast<uint8_t>(0xF0 | ((e.descriptors.size() >> 8) & 0x0F)));
        s.push_back(static_cast<uint8_t>(e.descriptors.size()));
        s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
    }
    const size_t section_length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
    const uint32_t crc = crc32Mpeg2(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
    return s;
}

bool readDsiServiceGateway(const uint8_t* section, size_t length, uint32_t* carouselId,
                           uint16_t* associationTag) {
    ByteReader head(section, length);
    const uint8_t table_id = head.u8();
    const size_t section_length = head.u16() & 0x0FFF;
    if (!head.ok() || table_id != kDsmccUnTableId || section_length < 9 ||
        section_length > length - 3)
        return false;
    // Everything between the section header and the CRC_32.
    ByteReader r(section + 8, section_length - 5 - 4);
    // dsmccMessageHeader (ISO/IEC 13818-6 table 2-1)
    const uint8_t protocolDiscriminator = r.u8();
    const uint8_t dsmccType = r.u8();
    const uint16_t messageId = r.u16();
    r.u32();  // transactionId
    r.u8();   // reserved
    const uint8_t adaptationLength = r.u8();
    const uint16_t messageLength = r.u16();
    if (!r.ok() || protocolDiscriminator != 0x11 || dsmccType != 0x03 || messageId != kDsiMessageId)
        return false;
    ByteReader msg = r.sub(messageLength);
    msg.skip(adaptationLength);
    // DownloadServerInitiate (table 7-10)
    msg.skip(20);  // serverId
    const uint16_t compatibilityDescriptorLength = msg.u16();
    msg.skip(compatibilityDescriptorLength);
    const uint16_t privateDataLength = msg.u16();
    const uint8_t* privateData = msg.bytes(privateDataLength);
    if (!msg.ok()) return false;
    // ServiceGatewayInfo begins with the service gateway's IOR (TR 101 202 table 4.15).
    OBJECTADDRESS address;
    std::memset(&address, 0, sizeof address);
    uint32_t timeout = 0;
    if (IOR_ParseProfileBody(privateData, privateDataLength, nullptr, &address, &timeout) != 1)
        return false;
    if (address.external) return false;
    *carouselId = address.carouselId;
    *associationTag = address.associationTag;
    return true;
}

// ---------------------------------------------------------------------------
// Player

Player::Player(PlayerOptions options)
    : options_(std::move(options)), filtered_(8192), psiPid_(8192) {
    demux_ = std::make_unique<TsDemux>(
        [this](uint16_t pid) { return wanted(pid); },
        [this](uint16_t pid, const uint8_t* s, size_t n) { onSection(pid, s, n); });
    if (!options_.synthetic.empty()) {
        const SyntheticStream& first = options_.synthetic.front();
        if (first.componentTag >= 0 && first.carouselId >= 0)
            buildSyntheticPmt(static_cast<uint8_t>(first.componentTag),
                              static_cast<uint32_t>(first.carouselId));
    }
    g_player.store(this);
}

Player::~Player() {
    stop();
    Player* self = this;
    g_player.compare_exchange_strong(self, nullptr);
}

bool Player::start() {
    if (thread_.joinable()) return true;
    int fd = ::open(options_.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = options_.file + ": " + std::strerror(errno);
        finished_ = true;
        return false;
    }
    stopRequested_ = false;
    finished_ = false;
    thread_ = std::thread([this, fd] {
        if (options_.waitForFirstRequest) {
            std::unique_lock<std::mutex> lock(startMutex_);
            startCv_.wait(lock, [this] { return requested_ || stopRequested_.load(); });
        }
        paceStart_ = std::chrono::steady_clock::now();
        pacedBytes_ = 0;
        uint64_t passes = 0;
        do {
            playOnce(fd);
            {
                std::lock_guard<std::mutex> lock(statsMutex_);
                passes = ++stats_.passes;
            }
        } while (options_.loop && !stopRequested_ &&
                 (!options_.onPassEnd || options_.onPassEnd(passes)));
        ::close(fd);
        finished_ = true;
        if (options_.onProgress) options_.onProgress();
    });
    return true;
}

void Player::stop() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        stopRequested_ = true;
    }
    startCv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PlayerStats Player::stats() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    PlayerStats s = stats_;
    return s;
}

void Player::playOnce(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        error_ = std::string("seek: ") + std::strerror(errno);
        stopRequested_ = true;
        return;
    }
    passStartPacket_ = demux_->counters().packets;
    std::vector<uint8_t> chunk(kReadChunk);
    while (!stopRequested_) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = std::string("read: ") + std::strerror(errno);
            stopRequested_ = true;
            break;
        }
        if (n == 0) break;
        deliverPendingPmts();
        demux_->push(chunk.data(), static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> lock(statsMutex_);
            stats_.bytesPlayed += static_cast<uint64_t>(n);
            stats_.demux = demux_->counters();
        }
        deliverPendingPmts();
        pacedBytes_ += static_cast<uint64_t>(n);
        pace();
    }
    // The end of the file: the next pass starts afresh, as after a jump.
    demux_->flush();
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.demux = demux_->counters();
}

void Player::pace() {
    if (options_.bitRate == 0) return;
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
    if (pid == kPatPid || psiPid_[pid].load(std::memory_order_relaxed) ||
        filtered_[pid].load(std::memory_order_relaxed))
        return true;
    if (!options_.synthetic.empty() && pid == options_.synthetic.front().pid) {
        std::lock_guard<std::mutex> lock(syntheticMutex_);
        return syntheticPmt_.empty();
    }
    return false;
}

void Player::onSection(uint16_t pid, const uint8_t* section, size_t length) {
    const uint8_t table_id = section[0];
    if (pid == kPatPid && table_id == kPatTableId) onPat(section, length);
    if (table_id == kPmtTableId && psiPid_[pid].load()) onPmt(section, length);
    if (table_id == kDsmccUnTableId && !options_.synthetic.empty() &&
        pid == options_.synthetic.front().pid)
        onSyntheticDsi(section, length);
    if (filtered_[pid].load() && !shutdown_.load()) {
        {
            std::lock_guard<std::mutex> lock(statsMutex_);
            ++stats_.sectionsDelivered;
            stats_.sectionBytesDelivered += length;
        }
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
    ByteReader r(section, length);
    r.u8();  // table_id
    const size_t section_length = r.u16() & 0x0FFF;
    ByteReader body = r.sub(section_length);
    body.u16();  // transport_stream_id
    const uint8_t versionByte = body.u8();
    body.u16();  // section_number, last_section_number
    if (!body.ok() || body.remaining() < 4 || !(versionByte & 0x01)) return;
    ByteReader loop = body.sub(body.remaining() - 4);
    std::map<uint16_t, uint16_t> programs;
    while (loop.ok() && loop.remaining() >= 4) {
        const uint16_t program_number = loop.u16();
        const uint16_t pid = loop.u16() & 0x1FFF;
        if (program_number != 0) programs[program_number] = pid;  // 0: network_PID
    }
    if (!loop.ok()) return;
    const int version = (versionByte >> 1) & 0x1F;
    if (version != patVersion_) {
        for (auto& pp : programPid_) psiPid_[pp.second].store(0);
        programPid_.clear();
        patVersion_ = version;
    }
    for (auto& pp : programs) {
        programPid_[pp.first] = pp.second;
        psiPid_[pp.second].store(1);
    }
}

void Player::onPmt(const uint8_t* section, size_t length) {
    if (length < 12) return;
    const uint16_t program_number = static_cast<uint16_t>((section[3] << 8) | section[4]);
    if (!(section[5] & 0x01)) return;  // not yet applicable
    if (!options_.synthetic.empty() && program_number == options_.syntheticServiceId) return;
    std::vector<uint8_t>& cached = pmtCache_[program_number];
    cached.assign(section, section + length);
    bool requested;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        requested = pmtRequests_.count(program_number) != 0;
    }
    if (!requested) return;
    auto delivered = pmtDelivered_.find(program_number);
    if (delivered != pmtDelivered_.end() && delivered->second == cached) return;
    deliverPmt(program_number, cached);
}

void Player::onSyntheticDsi(const uint8_t* section, size_t length) {
    {
        std::lock_guard<std::mutex> lock(syntheticMutex_);
        if (!syntheticPmt_.empty()) return;
    }
    uint32_t carouselId = 0;
    uint16_t associationTag = 0;
    if (!readDsiServiceGateway(section, length, &carouselId, &associationTag)) return;
    const SyntheticStream& first = options_.synthetic.front();
    uint8_t tag = first.componentTag >= 0 ? static_cast<uint8_t>(first.componentTag)
                                          : static_cast<uint8_t>(associationTag & 0xFF);
    if (first.carouselId >= 0) carouselId = static_cast<uint32_t>(first.carouselId);
    buildSyntheticPmt(tag, carouselId);
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (pmtRequests_.count(options_.syntheticServiceId))
            newPmtRequests_.insert(options_.syntheticServiceId);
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
            e.descriptors = {0x52, 0x01,
                             static_cast<uint8_t>(s.componentTag < 0 ? 0 : s.componentTag)};
        }
        entries.push_back(std::move(e));
    }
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
    if (syntheticPmt_.empty()) return false;
    if (componentTag) *componentTag = syntheticTag_;
    if (carouselId) *carouselId = syntheticCarouselId_;
    return true;
}

void Player::deliverPendingPmts() {
    std::set<uint16_t> fresh;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (newPmtRequests_.empty()) return;
        fresh.swap(newPmtRequests_);
    }
    for (uint16_t service : fresh) {
        pmtDelivered_.erase(service);  // a new request gets the table again
        if (!options_.synthetic.empty() && service == options_.syntheticServiceId) {
            std::vector<uint8_t> pmt = syntheticPmt();
            if (!pmt.empty()) deliverPmt(service, pmt);
            continue;
        }
        auto cached = pmtCache_.find(service);
        if (cached != pmtCache_.end()) deliverPmt(service, cached->second);
    }
}

void Player::deliverPmt(uint16_t serviceId, const std::vector<uint8_t>& section) {
    if (shutdown_.load()) return;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        if (!pmtRequests_.count(serviceId)) return;
    }
    pmtDelivered_[serviceId] = section;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        ++stats_.pmtsDelivered;
    }
    std::vector<uint8_t> copy = section;
    dvb_pmt_changed(serviceId, copy.data(), static_cast<int>(copy.size()));
}

// Requests from the library: they run with its table mutex held, so they
// record and return; the player thread acts on them.
void Player::onInit() { shutdown_ = false; }

void Player::onShutdown() {
    shutdown_ = true;
    for (auto& f : filtered_) f.store(0);
    std::lock_guard<std::mutex> lock(requestMutex_);
    pmtRequests_.clear();
    newPmtRequests_.clear();
}

// Signalling the player thread is all a request may do from inside the library.
void Player::noteRequest() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (requested_) return;
        requested_ = true;
    }
    startCv_.notify_all();
}

void Player::startFilter(uint16_t pid) {
    filtered_[pid & 0x1FFF].store(1);
    noteRequest();
}

void Player::stopFilter(uint16_t pid) { filtered_[pid & 0x1FFF].store(0); }

void Player::startPmtRequest(uint16_t serviceId) {
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        pmtRequests_.insert(serviceId);
        newPmtRequests_.insert(serviceId);
    }
    noteRequest();
}

void Player::stopPmtRequest(uint16_t serviceId) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    pmtRequests_.erase(serviceId);
    newPmtRequests_.erase(serviceId);
}

}  // namespace dsmcc_host

// ---------------------------------------------------------------------------
// The imported DVB functions of include/dsmcc/dsmcc.h.

using dsmcc_host::currentPlayer;

extern "C" int dvb_init(void) {
    if (auto* p = currentPlayer()) p->onInit();
    return 0;
}

extern "C" int dvb_shutdown(void) {
    if (auto* p = currentPlayer()) p->onShutdown();
    return 0;
}

extern "C" int dvb_start_filter_pid(unsigned short pid) {
    if (auto* p = currentPlayer()) p->startFilter(pid);
    return 0;
}

extern "C" int dvb_stop_filter_pid(unsigned short pid) {
    if (auto* p = currentPlayer()) p->stopFilter(pid);
    return 0;
}

extern "C" int dvb_start_pmt_request(unsigned short serviceId) {
    if (auto* p = currentPlayer()) p->startPmtRequest(serviceId);
    return 0;
}

extern "C" int dvb_stop_pmt_request(unsigned short serviceId) {
    if (auto* p = currentPlayer()) p->stopPmtRequest(serviceId);
    return 0;
}
