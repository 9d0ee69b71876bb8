// carousel_probe.cpp - section intake of the carousel probe: DSI,
// DII and DDB messages (ISO/IEC 13818-6 clause 7, as EN 301 192 clause 8 and
// TR 101 202 clause 4.7 use them), module acquisition in any block order, and
// the stream descriptors of table 0x3D.
#include "analysis/carousel_probe.h"

#include <algorithm>
#include <map>

#include "analysis/probe_readers.h"
#include "analysis/probe_state.h"
#include "common/ByteReader.h"
#include "common/biop_kinds.h"
#include "common/crc32_mpeg2.h"
#include "common/dii_ddb_reader.h"
#include "common/dsi_reader.h"

namespace dsmcc_analysis {

using dsmcc_common::kDdbMessageId;
using dsmcc_common::kDdbTableId;
using dsmcc_common::kDiiMessageId;
using dsmcc_common::kDsiMessageId;
using dsmcc_common::kDsmccUnTableId;
using probe::Carousel;
using probe::Dii;
using probe::Ior;
using probe::Message;
using probe::Module;
using probe::ModuleInfo;
using probe::ModuleKey;
using probe::ModuleObjects;
using probe::noteVersion;
using probe::Pending;

namespace {

constexpr uint8_t kTableStreamDescriptors = 0x3D;
constexpr uint8_t kStreamEventDescriptor = 0x1A;
using dsmcc_common::kMaxDdbBlockSize;
constexpr uint32_t kMaxBlocks = 65536;  // blockNumber is 16 bits
// Caps the groups kept in a DSI report. Groups beyond it are still stepped over but not stored.
constexpr size_t kMaxGroups = 256;

// Same identification of two transactionIds (bits 15..1, TR 101 202 4.7.5).
uint16_t identification(uint32_t transactionId) { return transactionId & 0xFFFE; }

}  // namespace

// Finds the PID's entry or makes one. At the limit a new PID gets nullptr and a count in
// drops.overLimits, while PIDs already known are still served. Callers parse their message first,
// so a malformed DSI or DII creates no entry.
Carousel* CarouselProbe::State::carousel(uint16_t pid) {
    auto it = carousels.find(pid);
    if (it != carousels.end()) return &it->second;
    if (carousels.size() >= limits.maxCarousels) {
        ++drops.overLimits;
        return nullptr;
    }
    return &carousels[pid];
}

// The section header (13818-6 table 9-2) has been checked; the message
// header (dsmccMessageHeader / dsmccDownloadDataHeader, tables 2-1 and 7-3)
// follows it and the body follows the dsmccAdaptationHeader.
bool CarouselProbe::State::readMessage(const uint8_t* data, size_t length, Message& out) {
    // Eight bytes of section header come before the message and four of CRC_32 after it, which is
    // why the caller has to guarantee 12 bytes: with fewer, remaining() - 4 would wrap around.
    ByteReader section(data, length);
    section.skip(8);
    ByteReader r = section.sub(section.remaining() - 4);  // the caller saw 12 bytes or more
    const uint8_t protocolDiscriminator = r.u8();
    const uint8_t dsmccType = r.u8();
    out.messageId = r.u16();
    out.transactionId = r.u32();
    r.u8();  // reserved
    const uint8_t adaptationLength = r.u8();
    // The message length counts the adaptation header as well, so that header is skipped inside
    // the sub-reader and not before it. An adaptation length larger than the message fails the
    // reader and with it the whole message.
    ByteReader message = r.sub(r.u16());
    message.skip(adaptationLength);
    out.body = message.rest();
    return message.ok() && protocolDiscriminator == 0x11 && dsmccType == 0x03;
}

void CarouselProbe::State::dsi(uint16_t pid, const Message& m) {
    // DownloadServerInitiate (13818-6 table 7-10): serverId,
    // compatibilityDescriptor, privateData.
    ByteReader body = m.body;
    // serverId is 20 bytes long. The compatibility descriptor and the private data that follow
    // each carry a 16-bit length.
    body.skip(20);
    body.skip(body.u16());
    ByteReader privateData = body.sub(body.u16());
    if (!body.ok()) {
        ++drops.malformedSections;
        return;
    }
    Carousel* c = carousel(pid);
    if (!c) return;
    // Arrivals are noted before the repetition test, since the repetitions are what the timing is
    // made of.
    c->dsiArrivals.note(packet);
    if (c->dsi && c->dsi->transactionId == m.transactionId) return;  // a repetition
    if (c->dsi && changes.size() < limits.maxVersions)
        changes.push_back("PID " + probe::hexNumber(pid, 4) + ": DSI transactionId " +
                          probe::hexNumber(c->dsi->transactionId, 8) + " -> " +
                          probe::hexNumber(m.transactionId, 8));
    DsiReport d;
    // The report is built from scratch, so groups or gateway fields of the former DSI can't
    // linger. Only the list of transactionIds seen is carried over.
    d.transactionIdsSeen = c->dsi ? c->dsi->transactionIdsSeen : std::vector<uint32_t>{};
    d.transactionId = m.transactionId;
    noteVersion(d.transactionIdsSeen, m.transactionId, limits.maxVersions);
    // An object carousel's privateData is a ServiceGatewayInfo that opens
    // with the gateway's IOR (TR 101 202 4.7.4); a two-layer data carousel's
    // is a GroupInfoIndication (EN 301 192 clause 8.1.1).
    ByteReader ior = privateData;
    // readIor works on a copy of the cursor. When it finds no service gateway, privateData still
    // stands at its start and can be read as a group list.
    Ior gateway;
    if (readIor(ior, gateway) && gateway.typeId == BIOP_KIND_SRG) {
        d.objectCarousel = true;
        // Without a BIOP profile the carousel is still reported as an object carousel, but the
        // gateway's ids keep their defaults.
        if (gateway.biopProfile) {
            d.carouselId = gateway.carouselId;
            d.gatewayModuleId = gateway.moduleId;
            d.gatewayObjectKey = probe::hexBytes(gateway.objectKey);
            d.gatewayAssociationTag = gateway.associationTag;
            d.gatewayDiiTransactionId = gateway.transactionId;
        }
    } else {
        const unsigned numberOfGroups = privateData.u16();
        for (unsigned i = 0; i < numberOfGroups && privateData.ok(); ++i) {
            GroupReport g;
            g.groupId = privateData.u32();
            g.groupSize = privateData.u32();
            privateData.skip(privateData.u16());  // groupCompatibility
            privateData.skip(privateData.u16());  // groupInfo
            // A group that is cut short is dropped and ends the list; the groups before it are
            // kept, and the DSI still counts as received.
            if (!privateData.ok()) break;
            if (d.groups.size() < kMaxGroups) d.groups.push_back(g);
        }
    }
    c->dsi = d;
}

void CarouselProbe::State::dii(uint16_t pid, const Message& m) {
    // DownloadInfoIndication (13818-6 table 7-6), parsed whole before
    // anything is changed.
    ByteReader body = m.body;
    dsmcc_common::DiiFixedFields fixed;
    std::vector<dsmcc_common::DiiModuleEntry> entries;
    bool whole = dsmcc_common::readDiiFixedFields(body, fixed);
    // The loop ends at the first entry that isn't whole, and the message is then dropped before
    // the carousel or its modules are touched.
    for (unsigned i = 0; whole && i < fixed.numberOfModules; ++i) {
        dsmcc_common::DiiModuleEntry e{};
        whole = dsmcc_common::readDiiModuleEntry(body, e) == dsmcc_common::DiiEntryRead::Whole;
        entries.push_back(e);
    }
    if (!whole) {
        ++drops.malformedSections;
        return;
    }
    DiiReport d;
    d.transactionId = m.transactionId;
    d.downloadId = fixed.downloadId;
    d.blockSize = fixed.blockSize;
    d.numberOfModules = fixed.numberOfModules;
    Carousel* c = carousel(pid);
    if (!c) return;
    // DIIs are filed under bits 15..1 of the transactionId, so an update finds its predecessor:
    // 0x80000002 and 0x80010003 both give key 0x0002. The full ids are compared below to tell a
    // repetition from a new version.
    auto it = c->diis.find(identification(m.transactionId));
    if (it == c->diis.end()) {
        if (c->diis.size() >= limits.maxDiisPerCarousel) {
            ++drops.overLimits;
            return;
        }
        it = c->diis.emplace(identification(m.transactionId), Dii()).first;
        it->second.firstPacket = packet;
    } else if (it->second.r.transactionId == m.transactionId) {
        it->second.arrivals.note(packet);
        return;  // a repetition
    } else if (changes.size() < limits.maxVersions) {
        changes.push_back("PID " + probe::hexNumber(pid, 4) + ": DII transactionId " +
                          probe::hexNumber(it->second.r.transactionId, 8) + " -> " +
                          probe::hexNumber(m.transactionId, 8));
    }
    Dii& dii = it->second;
    dii.arrivals.note(packet);
    d.transactionIdsSeen = dii.r.transactionIdsSeen;
    noteVersion(d.transactionIdsSeen, m.transactionId, limits.maxVersions);
    dii.r = d;
    // Once a DSI is known it decides how moduleInfo is read for every module. Before that, each
    // module's bytes are judged on their own.
    const bool biopModuleInfo = c->dsi ? c->dsi->objectCarousel : false;
    std::vector<ModuleKey> previous;
    // The old list is set aside and announce() fills dii.modules again. Whatever is in the old
    // list but not in the new one is removed at the end. As the key contains the downloadId, a new
    // downloadId replaces all modules of this DII.
    previous.swap(dii.modules);
    for (const dsmcc_common::DiiModuleEntry& e : entries) {
        const ModuleKey key{pid, d.downloadId, e.moduleId};
        const bool biop = c->dsi ? biopModuleInfo
                                 : probe::looksLikeBiopModuleInfo(e.moduleInfo, e.moduleInfoLength);
        announce(dii, key, e.moduleVersion, e.moduleSize, e.moduleInfo, e.moduleInfoLength, biop);
    }
    // Modules that the new version of the DII no longer lists.
    for (const ModuleKey& key : previous)
        if (std::find(dii.modules.begin(), dii.modules.end(), key) == dii.modules.end())
            remove(key);
}

// Creates or updates one module from its DII entry. A module that hasn't changed keeps its blocks;
// a changed one starts over with its version history. Blocks that came before the DII are taken in
// last, once size, block count and status are set.
void CarouselProbe::State::announce(Dii& dii, const ModuleKey& key, uint8_t version, uint32_t size,
                                    const uint8_t* info, size_t infoLength, bool biopModuleInfo) {
    std::vector<uint8_t> moduleInfo(info, info + infoLength);
    auto it = modules.find(key);
    if (it == modules.end()) {
        if (modules.size() >= limits.maxModules) {
            ++drops.overLimits;
            return;
        }
        it = modules.emplace(key, Module()).first;
        // byId lets ddb() find a module announced on another PID. The PID is added exactly once,
        // when the module is created, and remove() relies on finding it there.
        byId[{key.downloadId, key.moduleId}].push_back(key.pid);
    }
    if (std::find(dii.modules.begin(), dii.modules.end(), key) == dii.modules.end())
        dii.modules.push_back(key);
    Module& mod = it->second;
    ModuleReport& r = mod.r;
    r.diiTransactionId = dii.r.transactionId;
    // An empty history marks a module just created, which has nothing to compare or discard.
    if (!r.versionsSeen.empty()) {
        if (r.version == version && r.size == size && r.blockSize == dii.r.blockSize &&
            mod.moduleInfo == moduleInfo)
            return;  // unchanged: keeps what it has acquired
        // A new version of the module: what was gathered of the old one goes.
        if (r.version != version && changes.size() < limits.maxVersions)
            changes.push_back("PID " + probe::hexNumber(key.pid, 4) + ": module " +
                              probe::hexNumber(key.moduleId, 4) + " version " +
                              std::to_string(r.version) + " -> " + std::to_string(version));
        // The release must come before the report is replaced and the map cleared: it gives the
        // old version's held bytes and bindings back to the totals shared by all modules.
        release(mod);
        ModuleReport fresh;
        fresh.versionsSeen.swap(r.versionsSeen);
        fresh.versionsCompleted.swap(r.versionsCompleted);
        fresh.diiTransactionId = r.diiTransactionId;
        r = fresh;
        // Cleared rather than zeroed, because the new version may have another block count;
        // block() sizes the map again with the first block. The timing fields of mod are left
        // alone, as they cover every version.
        mod.seen.clear();
        // With -1 the next block has no predecessor, so it can't be counted as out of sequence.
        mod.lastBlock = -1;
    }
    r.downloadId = key.downloadId;
    r.moduleId = key.moduleId;
    r.version = version;
    r.size = size;
    r.blockSize = dii.r.blockSize;
    noteVersion(r.versionsSeen, version, limits.maxVersions);
    mod.moduleInfo.swap(moduleInfo);
    ModuleInfo mi;
    probe::readModuleInfo(info, infoLength, biopModuleInfo, mi);
    r.compressed = mi.compressed;
    r.originalSize = mi.compressed ? mi.originalSize : size;
    r.crc32 = mi.crc32;
    // Rounds up: size 10000 with blocks of 4066 gives (10000 + 4065) / 4066 = 3. An empty module
    // still has one block, of length 0. A block size of 0 yields 0 blocks and so an invalid
    // module. The sum is made in 64 bits so that a size near the 32-bit limit can't wrap.
    const uint64_t blocks = r.blockSize == 0 ? 0
                            : size == 0      ? 1
                                             : (uint64_t(size) + r.blockSize - 1) / r.blockSize;
    if (r.blockSize > kMaxDdbBlockSize || blocks == 0 || blocks > kMaxBlocks) {
        r.status = ModuleStatus::Invalid;
    } else {
        r.blocks = static_cast<uint32_t>(blocks);
    }
    adoptPending(mod, key);
}

// Blocks that came before the DII that announces their module.
void CarouselProbe::State::adoptPending(Module& mod, const ModuleKey& key) {
    // The pending key is the module key plus a version, so version 0 is the lower end of this
    // module's range and the loop visits each version that was kept.
    auto p = pending.lower_bound({key, 0});
    while (p != pending.end() && p->first.first == key) {
        // The blocks came first: their sendings are the module's first.
        if (p->second.firstBlock && !mod.firstBlock) {
            // Taken only while the module has no first block, so a second pending version doesn't
            // overwrite the timing of the one before it.
            mod.firstBlock = p->second.firstBlock;
            mod.referenceBlock = p->second.referenceBlock;
            mod.starts = p->second.starts;
        }
        if (p->first.second == mod.r.version && mod.r.status != ModuleStatus::Invalid) {
            for (const auto& b : p->second.blocks)
                block(mod, b.first, b.second.data(), b.second.size(), false);
        } else {
            // ddbs counts every sending, including repetitions that were not stored, so the drop
            // count matches what a module announced in time would have shown.
            drops.blocksWrongVersion += p->second.ddbs;
        }
        // heldBytes is one budget for pending blocks and module blocks alike. The entry's share
        // has to be taken off before the entry goes, or the budget would shrink for good.
        heldBytes -= p->second.bytes;
        p = pending.erase(p);
    }
}

void CarouselProbe::State::ddb(uint16_t pid, const Message& m) {
    // DownloadDataBlock (13818-6 table 7-7).
    dsmcc_common::DdbBlock ddbBlock;
    if (!dsmcc_common::readDdb(m.body.here(), m.body.remaining(), ddbBlock)) {
        ++drops.malformedSections;
        return;
    }
    const uint16_t moduleId = ddbBlock.moduleId;
    const uint8_t moduleVersion = ddbBlock.moduleVersion;
    const uint16_t blockNumber = ddbBlock.blockNumber;
    const uint8_t* data = ddbBlock.blockData;
    const size_t length = ddbBlock.blockLength;
    // In a data block's header the field read as transactionId carries the downloadId, which is
    // why it serves as the second part of the key.
    ModuleKey key{pid, m.transactionId, moduleId};
    auto it = modules.find(key);
    if (it == modules.end()) {
        // The module of another PID's DII (an object carousel may carry its
        // modules on other elementary streams), when exactly one matches.
        auto pids = byId.find({key.downloadId, moduleId});
        if (pids != byId.end() && pids->second.size() == 1)
            it = modules.find({pids->second[0], key.downloadId, moduleId});
    }
    if (it == modules.end()) {
        // Makes the PID known as a carousel even though only blocks have been seen on it. At the
        // carousel limit the block is dropped.
        if (!carousel(pid)) return;
        // No DII announced it yet (a capture that starts mid-cycle): kept
        // for the DII, within the limits.
        const std::pair<ModuleKey, uint8_t> pk{key, moduleVersion};
        auto p = pending.find(pk);
        if (p == pending.end()) {
            if (pending.size() >= limits.maxPending) {
                ++drops.blocksWithoutDii;
                return;
            }
            p = pending.emplace(pk, Pending()).first;
        }
        Pending& pend = p->second;
        ++pend.ddbs;
        if (!pend.firstBlock) pend.firstBlock = packet;
        // The first block number seen serves as the mark of a cycle. If the capture starts at
        // block 7, each later block 7 notes a new start, whatever number the cycle really begins
        // with.
        if (pend.referenceBlock < 0) pend.referenceBlock = blockNumber;
        if (blockNumber == pend.referenceBlock) pend.starts.note(packet);
        if (pend.blocks.count(blockNumber)) return;  // a repetition
        const size_t cost = probe::blockCost(length);
        // A block must fit both the allowance of its module and the total. One that doesn't is
        // dropped, but the entry with its counts and timing stays.
        if (pend.bytes + cost <= limits.maxModuleBytes && heldBytes + cost <= limits.maxHeldBytes) {
            pend.blocks.emplace(blockNumber, std::vector<uint8_t>(data, data + length));
            pend.bytes += cost;
            heldBytes += cost;
        } else {
            ++drops.overLimits;
        }
        return;
    }
    Module& mod = it->second;
    // Timing counts every sending of the module, whatever its version.
    if (!mod.firstBlock) mod.firstBlock = packet;
    if (mod.referenceBlock < 0) mod.referenceBlock = blockNumber;
    if (blockNumber == mod.referenceBlock) mod.starts.note(packet);
    if (mod.r.version != moduleVersion) {
        ++drops.blocksWrongVersion;
        return;
    }
    block(mod, blockNumber, data, length, true);
}

void CarouselProbe::State::block(Module& mod, uint16_t number, const uint8_t* data, size_t length,
                                 bool inOrder) {
    ModuleReport& r = mod.r;
    if (r.status == ModuleStatus::Invalid) {
        ++drops.blocksBadLength;
        return;
    }
    if (inOrder) {
        // A broadcast sends a module's blocks in turn (0 after the last as a
        // new cycle begins); anything else means loss or disorder.
        const bool next =
            number == mod.lastBlock + 1 || (number == 0 && uint32_t(mod.lastBlock) + 1 == r.blocks);
        // A jump is counted but the block is still used, since modules are gathered in any order.
        // The same number twice in a row is dropped here, except in a module of one block, where 0
        // after 0 is simply the next cycle.
        if (mod.lastBlock >= 0 && !next) {
            if (mod.lastBlock == number) {
                ++drops.blocksRepeated;
                return;
            }
            ++drops.blocksOutOfSequence;
        }
        // Set even after a jump, so one gap counts once: after 3, 6, 7 only the 6 is out of
        // sequence.
        mod.lastBlock = number;
    }
    // Every block but the last is full. With size 10000 and three blocks of 4066 the last must
    // have 10000 - 2 * 4066 = 1868 bytes. A number past the end also gets a value here, but the
    // test below refuses it by its number.
    const size_t expected =
        number + 1u < r.blocks ? r.blockSize : r.size - size_t(r.blocks - 1) * r.blockSize;
    if (number >= r.blocks || length != expected) {
        ++drops.blocksBadLength;
        return;
    }
    // Sequence and length are still checked for a finished module, but its data isn't gathered
    // again. The two error states are not listed, so a module that failed its checks goes on
    // collecting.
    if (r.status == ModuleStatus::Complete || r.status == ModuleStatus::Unchecked) return;
    // The block map is made when the first block comes, so that announced
    // modules cost nothing until the stream carries them.
    if (mod.seen.empty()) mod.seen.assign((r.blocks + 7) / 8, 0);
    // One bit per block: block 10 is bit 2 of byte 1, mask 0x04.
    uint8_t& bit = mod.seen[number / 8];
    const uint8_t mask = static_cast<uint8_t>(1u << (number % 8));
    if (bit & mask) return;  // a repetition of the cycle
    bit |= mask;
    ++r.blocksSeen;
    // After the first block that doesn't fit, no more data is stored, as the copy can't be
    // assembled any longer. Blocks are still marked as seen, so finish() is reached and can report
    // the module as Unchecked.
    if (!mod.notHeld && mod.heldBytes + length <= limits.maxModuleBytes &&
        heldBytes + length <= limits.maxHeldBytes) {
        mod.held.emplace(number, std::vector<uint8_t>(data, data + length));
        mod.heldBytes += length;
        heldBytes += length;
    } else {
        if (!mod.notHeld) ++drops.overLimits;
        mod.notHeld = true;
    }
    if (r.blocksSeen == r.blocks) finish(mod);
}

// Every block of the module is in: CRC32 descriptor, inflation, objects.
void CarouselProbe::State::finish(Module& mod) {
    ModuleReport& r = mod.r;
    // The blocks stay marked as seen and the status keeps block() from storing more, so the module
    // isn't tried again until a DII changes it.
    if (mod.notHeld) {
        release(mod);
        r.status = ModuleStatus::Unchecked;
        return;
    }
    std::vector<uint8_t> data;
    data.reserve(mod.heldBytes);
    // held is ordered by block number, so joining its parts restores the module whatever the order
    // of arrival.
    for (const auto& b : mod.held) data.insert(data.end(), b.second.begin(), b.second.end());
    release(mod);
    // The CRC32 is taken over the module as it was sent, before any inflation.
    if (r.crc32 && dsmcc_common::crc32Mpeg2(data.data(), data.size()) != *r.crc32) {
        ++drops.moduleCrcErrors;
        r.status = ModuleStatus::CrcError;
        restart(mod);
        return;
    }
    if (r.compressed) {
        // Tested on the announced size, before memory is spent on the output.
        if (r.originalSize > limits.maxInflatedBytes) {
            r.status = ModuleStatus::Unchecked;
            return;
        }
        std::vector<uint8_t> inflated;
        if (!probe::inflateExactly(data.data(), data.size(), r.originalSize, &inflated)) {
            ++drops.inflationErrors;
            r.status = ModuleStatus::InflateError;
            restart(mod);
            return;
        }
        data.swap(inflated);
    }
    r.status = ModuleStatus::Complete;
    noteVersion(r.versionsCompleted, r.version, limits.maxVersions);
    mod.objects = ModuleObjects();
    // Bindings are limited across all modules: with a limit of 100 and 70 in use, this module may
    // add 30. The comparison keeps the unsigned difference from wrapping.
    const size_t room = limits.maxBindings > bindings ? limits.maxBindings - bindings : 0;
    probe::readModuleObjects(r.moduleId, data.data(), data.size(), room,
                             limits.maxStreamEventObjects, mod.objects, &drops.overLimits);
    bindings += mod.objects.bindings.size();
    r.objects = mod.objects.messages;
}

// A whole copy failed its checks: gather the module again from the next
// repetition of the cycle.
void CarouselProbe::State::restart(Module& mod) {
    release(mod);
    // The bits are zeroed and the map keeps its size, as the block count is unchanged. blocksSeen
    // must go to 0 with them, because finish() is triggered by that count. The error status stays
    // visible until a later copy is judged.
    std::fill(mod.seen.begin(), mod.seen.end(), 0);
    mod.r.blocksSeen = 0;
}

// Gives back what the module holds and takes it off the shared totals. Safe to repeat, since the
// module's own counts are zero afterwards. The seen map and the status are not touched, so a
// finished module remains finished.
void CarouselProbe::State::release(Module& mod) {
    heldBytes -= mod.heldBytes;
    mod.held.clear();
    mod.heldBytes = 0;
    mod.notHeld = false;
    bindings -= std::min(bindings, mod.objects.bindings.size());
    mod.objects = ModuleObjects();
}

void CarouselProbe::State::remove(const ModuleKey& key) {
    auto it = modules.find(key);
    if (it == modules.end()) return;
    // Erasing alone would free the memory but leave the module's bytes and bindings in the totals.
    release(it->second);
    modules.erase(it);
    auto pids = byId.find({key.downloadId, key.moduleId});
    if (pids == byId.end()) return;
    pids->second.erase(std::find(pids->second.begin(), pids->second.end(), key.pid));
    if (pids->second.empty()) byId.erase(pids);
}

void CarouselProbe::State::streamDescriptorSection(uint16_t pid, ByteReader body) {
    auto it = streamDescriptors.find(pid);
    if (it == streamDescriptors.end()) {
        // The carousel limit is applied here to a separate map, so PIDs with stream descriptors
        // don't use up places for carousels.
        if (streamDescriptors.size() >= limits.maxCarousels) {
            ++drops.overLimits;
            return;
        }
        it = streamDescriptors.emplace(pid, StreamDescriptorReport()).first;
        it->second.pid = pid;
    }
    StreamDescriptorReport& s = it->second;
    ++s.sections;
    // Stream descriptors (13818-6 clause 8.3) up to the CRC_32.
    while (body.ok() && body.remaining() > 0) {
        const uint8_t tag = body.u8();
        ByteReader d = body.sub(body.u8());
        // The body has already moved past the descriptor, so skipping to the next one needs no
        // further step.
        if (tag != kStreamEventDescriptor) continue;
        const uint16_t eventId = d.u16();
        if (!d.ok()) continue;
        // eventIds is kept sorted and free of duplicates: with {1, 5}, a 3 goes in before the 5
        // and another 5 is skipped. The limit is tested after the duplicate check, so known ids
        // don't count as drops once the list is full.
        auto pos = std::lower_bound(s.eventIds.begin(), s.eventIds.end(), eventId);
        if (pos != s.eventIds.end() && *pos == eventId) continue;
        if (s.eventIds.size() >= limits.maxEventIds) {
            ++drops.overLimits;
            continue;
        }
        s.eventIds.insert(pos, eventId);
    }
}

CarouselProbe::CarouselProbe(const ProbeLimits& limits) : state_(new State) {
    state_->limits = limits;
}

CarouselProbe::~CarouselProbe() = default;

// Only the pointer is stored, so the clock must stay alive for as long as the probe may use it.
void CarouselProbe::setClock(const dsmcc_host::StreamClock* clock) { state_->clock = clock; }

std::pair<size_t, size_t> CarouselProbe::moduleCounts() const {
    size_t complete = 0;
    // Adds 1 for each complete module. Modules that are Unchecked, Invalid or failed count only in
    // the total.
    for (const auto& m : state_->modules) complete += m.second.r.status == ModuleStatus::Complete;
    return {complete, state_->modules.size()};
}

std::vector<std::string> CarouselProbe::takeChanges() {
    std::vector<std::string> out;
    // Swapping empties the list, which also makes room again: messages are recorded only while it
    // holds fewer than maxVersions.
    out.swap(state_->changes);
    return out;
}

void CarouselProbe::section(uint16_t pid, const uint8_t* data, size_t length, uint64_t packet) {
    State& s = *state_;
    // Stored before anything is dispatched, because the handlers take the current position for
    // arrivals and cycle starts from here.
    s.packet = packet;
    ByteReader r(data, length);
    const uint8_t table_id = r.u8();
    if (table_id != kDsmccUnTableId && table_id != kDdbTableId &&
        table_id != kTableStreamDescriptors)
        return;
    const uint16_t section_length = r.u16() & 0x0FFF;
    // The buffer must be exactly one section. The minimum of 12 bytes, header plus CRC_32, is what
    // makes the subtractions here and in readMessage() valid.
    if (!r.ok() || size_t(section_length) + 3 != length || length < 12) {
        ++s.drops.malformedSections;
        return;
    }
    if (table_id == kTableStreamDescriptors) {
        ByteReader body(data + 8, length - 12);
        s.streamDescriptorSection(pid, body);
        return;
    }
    Message m;
    if (!s.readMessage(data, length, m)) {
        ++s.drops.malformedSections;
        return;
    }
    // The message id must fit the table it came in: DSI and DII share one table_id and DDB has its
    // own. Any other pairing counts as malformed.
    if (table_id == kDsmccUnTableId && m.messageId == kDsiMessageId)
        s.dsi(pid, m);
    else if (table_id == kDsmccUnTableId && m.messageId == kDiiMessageId)
        s.dii(pid, m);
    else if (table_id == kDdbTableId && m.messageId == kDdbMessageId)
        s.ddb(pid, m);
    else
        ++s.drops.malformedSections;
}

}  // namespace dsmcc_analysis
