// carousel_watch.cpp - the DSM-CC sections the tool plays, read again.
#include "tools/carousel_watch.h"

#include <cstdio>

#include "common/ByteReader.h"

namespace dsmcc_tool {

namespace {

constexpr uint8_t kTableUnMessage = 0x3B;     // DSI, DII (ISO/IEC 13818-6 table 9-3)
constexpr uint8_t kTableDownloadData = 0x3C;  // DDB
constexpr uint8_t kTableStreamDescriptor = 0x3D;
constexpr uint16_t kMessageDii = 0x1002;
constexpr uint16_t kMessageDdb = 0x1003;
constexpr uint16_t kMessageDsi = 0x1006;
constexpr uint8_t kStreamEventDescriptorTag = 0x1A;

// A long-form section's body between its 8-byte header and its CRC_32
// (the demultiplexer has checked the CRC_32).
bool sectionBody(const uint8_t* section, size_t length, ByteReader& body) {
    ByteReader r(section, length);
    r.u8();  // table_id
    const uint16_t section_length = r.u16() & 0x0FFF;
    if (!r.ok() || section_length < 9 || section_length > r.remaining()) return false;
    ByteReader s = r.sub(section_length);
    s.skip(5);  // table_id_extension, version byte, section_number, last_section_number
    body = s.sub(section_length - 5 - 4);
    return body.ok();
}

std::string hex(unsigned long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*lx", width, v);
    return b;
}

}  // namespace

bool readStreamEventSection(const uint8_t* section, size_t length, StreamEventSection& out) {
    ByteReader head(section, length);
    if (head.u8() != kTableStreamDescriptor) return false;
    head.u16();
    out.tableIdExtension = head.u16();
    out.versionByte = head.u8();
    ByteReader body;
    if (!head.ok() || !sectionBody(section, length, body)) return false;
    out.events.clear();
    // stream_event_descriptor: eventId, reserved (31), eventNPT (33), privateDataByte.
    while (body.ok() && body.remaining() >= 2) {
        const uint8_t tag = body.u8();
        ByteReader d = body.sub(body.u8());
        if (!body.ok()) return false;
        if (tag != kStreamEventDescriptorTag) continue;
        StreamEventDescriptor e;
        e.eventId = d.u16();
        d.skip(8);
        const size_t n = d.remaining();
        const uint8_t* data = d.bytes(n);
        if (!d.ok()) return false;
        e.privateData.assign(reinterpret_cast<const char*>(data), n);
        out.events.push_back(std::move(e));
    }
    return true;
}

void CarouselWatch::onSection(uint16_t pid, const uint8_t* section, size_t length) {
    if (length < 1 || (section[0] != kTableUnMessage && section[0] != kTableDownloadData)) return;
    ByteReader body;
    if (!sectionBody(section, length, body)) return;
    // dsmccMessageHeader / dsmccDownloadDataHeader (table 2-1, 7-3)
    body.u8();  // protocolDiscriminator
    body.u8();  // dsmccType
    const uint16_t messageId = body.u16();
    const uint32_t transactionOrDownloadId = body.u32();
    body.u8();  // reserved
    const uint8_t adaptationLength = body.u8();
    ByteReader msg = body.sub(body.u16());
    msg.skip(adaptationLength);
    if (!msg.ok()) return;
    if (section[0] == kTableDownloadData) {
        if (messageId != kMessageDdb) return;
        const uint16_t moduleId = msg.u16();
        const uint8_t moduleVersion = msg.u8();
        msg.u8();  // reserved
        const uint16_t blockNumber = msg.u16();
        // CRC_32 (or checksum): the last four bytes of the section.
        // (section_length is at least 9: sectionBody checked it.)
        ByteReader tail(section, length);
        tail.u8();  // table_id
        tail.skip((tail.u16() & 0x0FFF) - 4);
        const uint32_t digest = tail.u32();
        if (msg.ok() && tail.ok()) onDdb(pid, moduleId, moduleVersion, blockNumber, digest);
        return;
    }
    if (messageId == kMessageDsi) {
        onDsi(pid, transactionOrDownloadId);
        return;
    }
    if (messageId != kMessageDii) return;
    // DownloadInfoIndication (table 7-6)
    Dii dii;
    dii.transactionId = transactionOrDownloadId;
    msg.u32();  // downloadId
    dii.blockSize = msg.u16();
    msg.skip(1 + 1 + 4 + 4);  // windowSize, ackPeriod, tCDownloadWindow, tCDownloadScenario
    msg.skip(msg.u16());      // compatibilityDescriptor
    const uint16_t numberOfModules = msg.u16();
    for (uint16_t i = 0; i < numberOfModules && msg.ok(); ++i) {
        const uint16_t moduleId = msg.u16();
        Module m;
        m.size = msg.u32();
        m.version = msg.u8();
        m.blockSize = dii.blockSize;
        msg.skip(msg.u8());  // moduleInfo
        if (msg.ok()) dii.modules[moduleId] = m;
    }
    if (msg.ok()) onDii(pid, transactionOrDownloadId, std::move(dii));
}

void CarouselWatch::noteTransaction(std::map<std::pair<uint16_t, uint16_t>, uint32_t>& last,
                                    uint16_t pid, uint32_t transactionId) {
    // ISO/IEC 13818-6 transactionId: identification in bits 1..15, version
    // in bits 16..29 (TR 101 202 4.6.6).
    const std::pair<uint16_t, uint16_t> key(pid, (transactionId & 0xFFFE) >> 1);
    auto it = last.find(key);
    if (it != last.end() && ((it->second ^ transactionId) & 0x3FFF0000) != 0) ++generation_;
    last[key] = transactionId;
}

void CarouselWatch::onDsi(uint16_t pid, uint32_t transactionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seenMessages_.size() < kMaxKeys &&
        seenMessages_.emplace(std::make_tuple(pid, 'S', transactionId), true).second)
        ++novelty_;
    noteTransaction(dsi_, pid, transactionId);
}

void CarouselWatch::onDii(uint16_t pid, uint32_t transactionId, Dii dii) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seenMessages_.size() < kMaxKeys &&
        seenMessages_.emplace(std::make_tuple(pid, 'D', transactionId), true).second)
        ++novelty_;
    noteTransaction(diiIds_, pid, transactionId);
    dii_[{pid, static_cast<uint16_t>((transactionId & 0xFFFE) >> 1)}] = std::move(dii);
}

bool CarouselWatch::announced(uint16_t pid, uint16_t moduleId, uint8_t version) const {
    for (auto it = dii_.lower_bound({pid, 0}); it != dii_.end() && it->first.first == pid; ++it) {
        auto m = it->second.modules.find(moduleId);
        if (m != it->second.modules.end() && m->second.version == version) return true;
    }
    return false;
}

void CarouselWatch::onDdb(uint16_t pid, uint16_t moduleId, uint8_t version, uint16_t blockNumber,
                          uint32_t digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    {
        // A block that comes again with other bytes under the same version
        // is content changed without a version. The digest is the section's
        // own CRC_32 (or checksum), over its header (key fields included)
        // and the block: no byte is read again for it.
        const BlockKey key(pid, moduleId, version);
        auto it = digests_.find(key);
        const size_t held = it == digests_.end() ? 0 : it->second.digest.size();
        const size_t grow = blockNumber < held ? 0 : blockNumber + 1u - held;
        if (grow == 0 || digestSlots_ + grow <= kMaxDigests) {
            if (it == digests_.end()) it = digests_.emplace(key, BlockDigests()).first;
            BlockDigests& d = it->second;
            if (grow) {
                d.digest.resize(blockNumber + 1u, 0);
                d.have.resize(blockNumber + 1u, false);
                digestSlots_ += grow;
            }
            if (!d.have[blockNumber]) {
                d.have[blockNumber] = true;
                d.digest[blockNumber] = digest;
            } else if (d.digest[blockNumber] != digest && changed_.size() < kMaxKeys) {
                changed_.emplace(key, blockNumber);
            }
        }
    }
    // Only blocks of modules a DII announced count (the library takes no
    // other), and only so many module versions: a stream that makes up new
    // ones without end costs a bounded amount here.
    if (!announced(pid, moduleId, version)) return;
    const BlockKey key(pid, moduleId, version);
    auto it = blocks_.find(key);
    if (it == blocks_.end()) {
        if (blocks_.size() >= kMaxKeys) return;
        it = blocks_.emplace(key, std::vector<bool>()).first;
    }
    std::vector<bool>& seen = it->second;  // at most 65,536 bits (blockNumber is 16 bits)
    if (seen.size() <= blockNumber) seen.resize(blockNumber + 1u, false);
    if (seen[blockNumber]) {
        if (++repeatsSinceCycle_ >= distinctBlocks_) {
            ++cycles_;
            repeatsSinceCycle_ = 0;
        }
        return;
    }
    seen[blockNumber] = true;
    ++distinctBlocks_;
    ++novelty_;
}

uint64_t CarouselWatch::cycles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cycles_;
}

uint64_t CarouselWatch::novelty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return novelty_;
}

uint64_t CarouselWatch::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

std::string CarouselWatch::versionText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& d : dsi_) out += (out.empty() ? "DSI " : ", DSI ") + hex(d.second, 8);
    for (const auto& d : diiIds_) out += (out.empty() ? "DII " : ", DII ") + hex(d.second, 8);
    return out.empty() ? "no DSI or DII seen" : out;
}

size_t CarouselWatch::seenBlocks(const BlockKey& key) const {
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return 0;
    size_t n = 0;
    for (bool b : it->second) n += b ? 1 : 0;
    return n;
}

std::vector<std::string> CarouselWatch::unversionedChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : changed_) {
        if (out.size() == 8) {
            out.push_back("and " + std::to_string(changed_.size() - 8) + " more modules");
            break;
        }
        out.push_back("module " + hex(std::get<1>(c.first), 4) + " version " +
                      std::to_string(std::get<2>(c.first)) + " on PID " +
                      hex(std::get<0>(c.first), 4) + " (block " + std::to_string(c.second) +
                      " first)");
    }
    return out;
}

std::vector<std::string> CarouselWatch::missingModules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    if (dsi_.empty()) out.push_back("no DSI went by");
    if (dii_.empty()) out.push_back("no DII went by");
    for (const auto& d : dii_) {
        for (const auto& m : d.second.modules) {
            const Module& mod = m.second;
            const size_t needed =
                mod.blockSize ? (mod.size + mod.blockSize - 1u) / mod.blockSize : 0;
            const size_t seen = seenBlocks(BlockKey(d.first.first, m.first, mod.version));
            if (needed == 0 || seen >= needed) continue;
            out.push_back("module " + hex(m.first, 4) + " version " + std::to_string(mod.version) +
                          " (" + std::to_string(mod.size) + " bytes): " + std::to_string(seen) +
                          " of " + std::to_string(needed) + " blocks seen");
        }
    }
    return out;
}

std::pair<size_t, size_t> CarouselWatch::moduleCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t complete = 0, announced = 0;
    for (const auto& d : dii_)
        for (const auto& m : d.second.modules) {
            const Module& mod = m.second;
            const size_t needed =
                mod.blockSize ? (mod.size + mod.blockSize - 1u) / mod.blockSize : 0;
            ++announced;
            complete +=
                needed > 0 && seenBlocks(BlockKey(d.first.first, m.first, mod.version)) >= needed;
        }
    return {complete, announced};
}

}  // namespace dsmcc_tool
