// DSMCC_DC.cpp - the data-carousel handle, section intake, DSI and DII
// processing and the module table (ISO/IEC 13818-6 clause 7.3, ETSI EN 301
// 192 clause 8, ETSI TR 101 202 clause 4.7).
//
// Module acquisition from DDB blocks lives in DSMCC_DC_Module.cpp.
#include "carousel/dc/DSMCC_DC.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "common/ByteReader.h"

namespace {

constexpr uint8_t kTableIdDsiDii = 0x3B;
constexpr uint8_t kTableIdDdb = 0x3C;
constexpr uint8_t kProtocolDiscriminator = 0x11;
constexpr uint32_t kSectionHeaderLength = 8;
constexpr uint32_t kCrcLength = 4;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// The fixed part of a DSM-CC section: private section header and
// dsmccMessageHeader / dsmccDownloadDataHeader (ISO/IEC 13818-6 table 2-1).
struct SectionHeader {
    uint8_t table_id;
    uint8_t protocolDiscriminator;
    uint16_t messageId;
    uint32_t transactionId;  // downloadId in a DDB
    uint8_t adaptationLength;
    uint16_t messageLength;
    const uint8_t* body;
    uint16_t bodyLength;
};

// Reads the headers and locates the message body. False when the section
// is shorter than its headers, when adaptationLength exceeds messageLength,
// or when the message would run into (or past) the CRC_32.
bool ReadSectionHeader(const uint8_t* section, uint32_t length, SectionHeader* h) {
    ByteReader r(section, length);
    h->table_id = r.u8();
    r.skip(kSectionHeaderLength - 1);
    h->protocolDiscriminator = r.u8();
    r.skip(1);  // dsmccType
    h->messageId = r.u16();
    h->transactionId = r.u32();
    r.skip(1);  // reserved
    h->adaptationLength = r.u8();
    h->messageLength = r.u16();
    if (!r.ok()) return false;
    if (h->adaptationLength > h->messageLength) return false;
    // The message must end before the section's CRC_32.
    if (!r.has(static_cast<size_t>(h->messageLength) + kCrcLength)) return false;
    r.skip(h->adaptationLength);  // dsmccAdaptationHeader
    h->bodyLength = static_cast<uint16_t>(h->messageLength - h->adaptationLength);
    h->body = r.bytes(h->bodyLength);
    return r.ok();
}

void* Alloc(DSMCCDC_HANDLE* handle, size_t size) { return handle->allocFunc(size); }

void Free(DSMCCDC_HANDLE* handle, void* p) {
    if (p) handle->freeFunc(p);
}

// Copies size bytes into memory from the handle's allocator, or null.
uint8_t* CopyBytes(DSMCCDC_HANDLE* handle, const uint8_t* bytes, uint32_t size) {
    uint8_t* copy = static_cast<uint8_t*>(Alloc(handle, size ? size : 1));
    if (copy && size) memcpy(copy, bytes, size);
    return copy;
}

// --- group list of a data-carousel DSI (ISO/IEC 13818-6 table 7-12:
// GroupInfoIndication, carried as the DSI's privateData) ---------------

struct GroupInfo {
    uint32_t groupId;
    uint32_t groupSize;
    uint16_t groupInfoLength;
};

// Walks the groups of a group list in order: at most numberOfGroups, and a
// group is taken only when it lies wholly inside the list.
class GroupList {
  public:
    GroupList(const uint8_t* groups, uint32_t length) : reader_(groups, length) {
        numberOfGroups_ = reader_.u16();
        if (!reader_.ok()) numberOfGroups_ = 0;
    }

    bool next(GroupInfo* group) {
        if (taken_ >= numberOfGroups_) return false;
        GroupInfo g{};
        g.groupId = reader_.u32();
        g.groupSize = reader_.u32();
        uint16_t compatibilityDescriptorLength = reader_.u16();
        reader_.skip(compatibilityDescriptorLength);
        g.groupInfoLength = reader_.u16();
        ByteReader groupInfo = reader_.sub(g.groupInfoLength);
        if (!reader_.ok()) {
            numberOfGroups_ = 0;
            return false;
        }
        // groupInfo holds descriptors (tag, length, data); none of them
        // changes what this layer does, so they are only stepped over.
        while (groupInfo.remaining() >= 2) {
            groupInfo.u8();  // descriptor_tag
            if (!groupInfo.skip(groupInfo.u8())) break;
        }
        ++taken_;
        *group = g;
        return true;
    }

  private:
    ByteReader reader_;
    uint32_t numberOfGroups_ = 0;
    uint32_t taken_ = 0;
};

// First group of the list with the same identification as groupId.
bool FindGroup(const uint8_t* groups, uint32_t length, uint32_t groupId, GroupInfo* found) {
    if (!groups) return false;
    GroupList list(groups, length);
    GroupInfo g{};
    while (list.next(&g)) {
        if (DSMCC_SameIdentification(g.groupId, groupId)) {
            *found = g;
            return true;
        }
    }
    return false;
}

// --- module table ---------------------------------------------------------

// A block map kept inside its entry moves with the entry.
void MoveModuleEntry(DSMCCDC_MODULE* to, const DSMCCDC_MODULE* from) {
    *to = *from;
    if (from->blockMap == from->inlineBlockMap) to->blockMap = to->inlineBlockMap;
}

// Releases what an entry owns (block map, buffers, its count in the budget).
void ReleaseModule(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m) {
    if (m->complete) --handle->completeCount;
    if (m->blockMap != m->inlineBlockMap) Free(handle, m->blockMap);
    Free(handle, m->assemblyBuffer);
    Free(handle, m->data);
    DSMCCDC_Release(handle, m, m->budgetBytes);
}

// Removes in one pass every entry for which remove(entry) is true: each is
// released and the others move down, keeping their order. Returns how many
// went. One pass over the table however many are removed, where removing
// them one at a time would move the rest of the table each time.
template <typename Remove>
uint32_t CompactModules(DSMCCDC_HANDLE* handle, Remove remove) {
    uint32_t write = 0;
    const uint32_t count = handle->moduleCount;
    for (uint32_t read = 0; read < count; ++read) {
        DSMCCDC_MODULE* m = &handle->moduleTable[read];
        if (remove(*m)) {
            ReleaseModule(handle, m);
            continue;
        }
        if (write != read) MoveModuleEntry(&handle->moduleTable[write], m);
        ++write;
    }
    if (write == count) return 0;
    memset(&handle->moduleTable[write], 0, (count - write) * sizeof(DSMCCDC_MODULE));
    handle->moduleCount = write;
    DSMCCDC_IndexStale(handle);
    return count - write;
}

// Every entry of diiIndex (and, when matchModuleId, of that moduleId) is
// removed; removeModuleCallback then hears of each, in table order.
void RemoveMatchingModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, bool matchModuleId,
                           uint16_t moduleId) {
    auto matches = [&](const DSMCCDC_MODULE& m) {
        return m.diiIndex == diiIndex && (!matchModuleId || m.moduleId == moduleId);
    };
    uint32_t n = 0;
    for (uint32_t i = 0; i < handle->moduleCount; ++i) n += matches(handle->moduleTable[i]);
    if (n == 0) return;
    uint16_t* ids = static_cast<uint16_t*>(Alloc(handle, n * sizeof(uint16_t)));
    if (!ids) {
        // No room to note the ids: one at a time, as slow as it is.
        uint32_t i = 0;
        while (i < handle->moduleCount) {
            if (matches(handle->moduleTable[i])) {
                DSMCCDC_RemoveModuleByIndex(handle, i);
            } else {
                ++i;
            }
        }
        return;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (matches(handle->moduleTable[i])) ids[k++] = handle->moduleTable[i].moduleId;
    }
    CompactModules(handle, matches);
    if (handle->removeModuleCallback) {
        for (uint32_t i = 0; i < n; ++i) handle->removeModuleCallback(handle->hookContext, ids[i]);
    }
    Free(handle, ids);
}

// The largest expansion a deflate stream can encode.
constexpr uint64_t kMaxDeflateRatio = 1032;

enum class AddResult { Added, Rejected };

// Adds one module entry of a DII (read by the caller) at the end of the
// table. A block map of more than 8 bytes is allocated with the module's
// first block (DSMCC_DC_Module.cpp), so a module that is never
// acquired holds no memory.
AddResult AddModuleEntry(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint32_t downloadId,
                         uint16_t blockSize, const DSMCCDII_MODULE_ENTRY& e) {
    if (handle->moduleCount >= DSMCCDC_MAX_MODULES || diiIndex >= handle->diiCount) {
        return AddResult::Rejected;
    }
    DSMCCDC_MODULE* m = &handle->moduleTable[handle->moduleCount];
    memset(m, 0, sizeof(*m));
    m->moduleId = e.moduleId;
    m->moduleSize = e.moduleSize;
    m->moduleVersion = e.moduleVersion;
    handle->diiTable[diiIndex].blockSize = blockSize;

    // blockNumber is 16 bits (ISO/IEC 13818-6 table 7-9), so a module larger
    // than 65536 blocks of the DII's blockSize can never be completed. Such a
    // size only comes from a broken or hostile DII; it is not taken, so that
    // no assembly buffer is ever sized by it.
    if (static_cast<uint64_t>(m->moduleSize) > static_cast<uint64_t>(blockSize) * 65536u) {
        memset(m, 0, sizeof(*m));
        return AddResult::Rejected;
    }

    // One bit per block: (moduleSize / blockSize) / 8 + 1 bytes cover block
    // numbers 0 .. ceil(moduleSize / blockSize) - 1.
    m->blockMapSize = blockSize == 0 ? 1 : (m->moduleSize / blockSize) / 8 + 1;
    m->diiIndex = diiIndex;
    m->downloadId = downloadId;

    DSMCCDC_MODULE_INFO_PARSER parser =
        handle->moduleInfoParser ? handle->moduleInfoParser : DSMCCDC_ModuleInfoParser;
    if (!parser(handle->hookContext, e.moduleInfo, e.moduleInfoLength, m)) {
        memset(m, 0, sizeof(*m));
        return AddResult::Rejected;
    }
    // deflate cannot expand data more than 1032 times (zlib's documented
    // limit), so an original_size beyond that can never be inflated to; the
    // module is not taken rather than having an output buffer sized by it.
    if (m->compressed && static_cast<uint64_t>(m->originalSize) >
                             (static_cast<uint64_t>(m->moduleSize) + 1) * kMaxDeflateRatio) {
        memset(m, 0, sizeof(*m));
        return AddResult::Rejected;
    }
    // The parser sees the entry, not the map: keep the map as decided.
    if (m->blockMapSize <= sizeof(m->inlineBlockMap)) {
        m->blockMap = m->inlineBlockMap;
    } else {
        m->blockMap = nullptr;
    }
    if (handle->streamRequestFunc)
        handle->streamRequestFunc(handle->userContext, m->associationTag);
    if (!m->compressed) m->originalSize = m->moduleSize;
    DSMCCDC_IndexAdd(handle, handle->moduleCount);
    ++handle->moduleCount;
    return AddResult::Added;
}

// Adds every module of a DII body, reading the body once. Nothing is
// allocated for a module until its first block, so no addition fails for
// want of memory.
void AddAllModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                   uint16_t bodyLength) {
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    const uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
    DSMCCDII_ModuleWalk walk(body, bodyLength);
    DSMCCDII_MODULE_ENTRY e{};
    // Once one entry cannot be read, no later one can: the walk ends there.
    while (walk.next(&e)) AddModuleEntry(handle, diiIndex, downloadId, blockSize, e);
}

// A DII whose blockSize no DDB section can carry (or whose fixed part is cut
// short, the 0xFFFF sentinel) is malformed.
bool WellFormedDii(const uint8_t* body, uint16_t bodyLength) {
    return DSMCCDII_GetBlockSize(body, bodyLength) <= DSMCCDC_MAX_BLOCK_SIZE;
}

enum class UpdateResult { Done, NoMemory };

UpdateResult UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
                           uint16_t previousLength, const uint8_t* body, uint16_t bodyLength);

}  // namespace

bool DSMCCDC_LocateBody(const uint8_t* section, uint32_t length, const uint8_t** body,
                        uint16_t* bodyLength) {
    SectionHeader h{};
    if (!ReadSectionHeader(section, length, &h)) return false;
    *body = h.body;
    *bodyLength = h.bodyLength;
    return true;
}

// --- handle -----------------------------------------------------------------

DSMCCDC_HANDLE* DSMCCDC_StartDownload(uint32_t carouselId, DSMCCDC_ALLOC_FUNC allocFunc,
                                      DSMCCDC_FREE_FUNC freeFunc) {
    if (!allocFunc) allocFunc = malloc;
    if (!freeFunc) freeFunc = free;
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(allocFunc(sizeof(DSMCCDC_HANDLE)));
    if (!handle) return nullptr;
    DSMCCDC_StartDownload2(handle, carouselId, allocFunc, freeFunc);
    return handle;
}

void DSMCCDC_StartDownload2(DSMCCDC_HANDLE* handle, uint32_t carouselId,
                            DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc) {
    if (!handle) return;
    memset(handle, 0, sizeof(*handle));
    DSMCCDC_SetState(handle, DSMCCDCDL_NODATA);
    handle->allowOneLayer = 1;
    handle->allocFunc = allocFunc ? allocFunc : malloc;
    handle->freeFunc = freeFunc ? freeFunc : free;
    handle->carouselId = carouselId;
    handle->hookContext = handle;
    handle->dsiInfoParser = DSMCCDC_DSIInfoParser;
    handle->moduleInfoParser = DSMCCDC_ModuleInfoParser;
    handle->debugPrintFunc = DSMCCDC_DummyDebugFunc;
    handle->budgetLimit = DSMCCDC_DEFAULT_CAROUSEL_BUDGET;
}

void DSMCCDC_StopDownload2(DSMCCDC_HANDLE* handle) {
    if (!handle) return;
    for (uint32_t d = 0; d < handle->diiCount; ++d) {
        DSMCCDC_RemoveModules(handle, d);
        Free(handle, handle->diiTable[d].section);
        handle->diiTable[d].section = nullptr;
        handle->diiTable[d].sectionLength = 0;
    }
    // Entries that name no DII cannot arise; release them all the same.
    while (handle->moduleCount > 0) DSMCCDC_RemoveModuleByIndex(handle, handle->moduleCount - 1);
    handle->diiCount = 0;
    Free(handle, handle->dsiSection);
    handle->dsiSection = nullptr;
    handle->dsiSectionLength = 0;
}

void DSMCCDC_StopDownload(DSMCCDC_HANDLE* handle) {
    if (!handle) return;
    DSMCCDC_StopDownload2(handle);
    DSMCCDC_FREE_FUNC freeFunc = handle->freeFunc;
    memset(handle, 0, sizeof(*handle));
    freeFunc(handle);
}

void DSMCCDC_SetState(DSMCCDC_HANDLE* handle, uint32_t state) {
    if (!handle) return;
    if (handle->stateChangeFunc) handle->stateChangeFunc(handle->userContext, state);
    handle->state = state;
}

void DSMCCDC_SetCallbacks(DSMCCDC_HANDLE* handle, void* userContext,
                          DSMCCDC_STATE_CHANGE_FUNC stateChangeFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc) {
    if (!handle) return;
    handle->userContext = userContext;
    handle->stateChangeFunc = stateChangeFunc;
    handle->streamRequestFunc = streamRequestFunc;
    handle->clockTickFunc = clockTickFunc;
}

void DSMCCDC_SetDebugPrintFunc(DSMCCDC_HANDLE* handle, DSMCCDC_DEBUG_PRINT_FUNC func) {
    if (!handle) return;
    handle->debugPrintFunc = func ? func : DSMCCDC_DummyDebugFunc;
}

int DSMCCDC_DummyDebugFunc(const char* /*format*/, ...) { return 0; }

// --- section intake -----------------------------------------------------------

void DSMCCDC_DropSection(DSMCCDC_HANDLE* handle, const uint8_t* section, uint16_t length) {
    if (!handle) return;
    ByteReader r(section, length);
    r.u8();  // table_id
    uint16_t section_length = r.u16() & 0x0FFF;
    if (!r.ok() || length != section_length + 3u) return;

    if (handle->state == DSMCCDCDL_NODATA) DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORDSI);

    SectionHeader h{};
    if (section[0] != kTableIdDsiDii && section[0] != kTableIdDdb) return;
    if (!ReadSectionHeader(section, length, &h)) return;
    if (h.protocolDiscriminator != kProtocolDiscriminator) return;

    if (h.table_id == kTableIdDdb) {
        if (h.messageId != DSMCC_MSG_DDB) return;
        ++handle->ddbSectionCount;
        DSMCCDC_ProcessDDB(handle, h.transactionId, h.body, h.bodyLength);
        return;
    }

    if (h.messageId == DSMCC_MSG_DII) {
        // A one-layer data carousel has no DSI: its DII (identification 0 or
        // 1 by EN 301 192 clause 8.1.2) starts the download by itself.
        if (handle->allowOneLayer == 1 && handle->dsiSection == nullptr && handle->diiCount == 0 &&
            (h.transactionId & 0xFFFFu) <= 1) {
            DSMCCDC_RequestDII(handle, 0, h.transactionId, kNoTimeout);
        }
        DSMCCDC_ProcessDII(handle, h.transactionId, h.body, h.bodyLength, section, length);
    } else if (h.messageId == DSMCC_MSG_DSI) {
        if (handle->dsiSection && handle->dsiTransactionId == h.transactionId) return;
        uint8_t* previous = handle->dsiSection;
        uint32_t previousLength = handle->dsiSectionLength;
        handle->dsiTransactionId = h.transactionId;
        handle->dsiSection = CopyBytes(handle, section, length);
        handle->dsiSectionLength = handle->dsiSection ? length : 0;
        if (handle->dsiSection) DSMCCDC_ProcessDSI(handle, previous, previousLength);
        Free(handle, previous);
    }
}

// --- DSI ----------------------------------------------------------------------

void DSMCCDC_ProcessDSI(DSMCCDC_HANDLE* handle, const uint8_t* previousSection,
                        uint32_t previousLength) {
    if (!handle || !handle->dsiSection) return;
    const uint8_t* previousData = nullptr;
    uint32_t previousDataLength = 0;
    if (previousSection && DSMCCDSI_GetPrivateDataLen(previousSection, previousLength) != 0) {
        if (!DSMCCDSI_GetPrivateData(previousSection, previousLength, &previousData,
                                     &previousDataLength)) {
            previousData = nullptr;
            previousDataLength = 0;
        }
    }
    if (DSMCCDSI_GetPrivateDataLen(handle->dsiSection, handle->dsiSectionLength) == 0) return;
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    if (!DSMCCDSI_GetPrivateData(handle->dsiSection, handle->dsiSectionLength, &data,
                                 &dataLength)) {
        return;
    }
    if (handle->dsiInfoParser) {
        handle->dsiInfoParser(handle->hookContext, data, dataLength, previousData,
                              previousDataLength);
    }
}

int DSMCCDC_DSIInfoParser(void* hookContext, const uint8_t* groups, uint32_t groupsLength,
                          const uint8_t* previousGroups, uint32_t previousGroupsLength) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(hookContext);
    if (!handle) return 1;
    if (handle->state == DSMCCDCDL_WAITFORDSI) DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORDII);

    GroupInfo g{};
    if (previousGroups) {
        GroupList previous(previousGroups, previousGroupsLength);
        GroupInfo p{};
        while (previous.next(&p)) {
            if (!FindGroup(groups, groupsLength, p.groupId, &g)) {
                DSMCCDC_RemoveDII(handle, 0, p.groupId);
                continue;
            }
            bool changed = !DSMCC_SameVersion(p.groupId, g.groupId) ||
                           !DSMCC_SameUpdateFlag(p.groupId, g.groupId) ||
                           p.groupInfoLength != g.groupInfoLength || p.groupSize != g.groupSize;
            if (!changed) continue;
            // Same groupId with another size: the group was rebuilt without a
            // version change, so its DII and modules are dropped and asked
            // for again.
            if (p.groupId == g.groupId && p.groupSize != g.groupSize) {
                DSMCCDC_RemoveDII(handle, 0, p.groupId);
            }
            DSMCCDC_RequestDII(handle, 0, g.groupId, kNoTimeout);
        }
    }
    if (groups) {
        GroupList current(groups, groupsLength);
        while (current.next(&g)) {
            GroupInfo p{};
            if (!FindGroup(previousGroups, previousGroupsLength, g.groupId, &p)) {
                DSMCCDC_RequestDII(handle, 0, g.groupId, kNoTimeout);
            }
        }
    }
    return 1;
}

// --- DII table ------------------------------------------------------------------

int DSMCCDC_RequestDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId,
                       uint32_t timeout) {
    if (!handle) return 0;
    if (handle->streamRequestFunc) handle->streamRequestFunc(handle->userContext, associationTag);
    for (uint32_t i = 0; i < handle->diiCount; ++i) {
        const DSMCCDC_DII& d = handle->diiTable[i];
        if (d.associationTag == associationTag &&
            DSMCC_SameIdentification(d.transactionId, transactionId)) {
            return 0;
        }
    }
    if (handle->diiCount >= DSMCCDC_MAX_DII) return 0;
    DSMCCDC_DII& d = handle->diiTable[handle->diiCount];
    d.associationTag = associationTag;
    d.transactionId = transactionId;
    d.section = nullptr;
    d.sectionLength = 0;
    d.blockSize = 0;
    d.deadline = DSMCCDC_GetTimeout(handle, timeout);
    ++handle->diiCount;
    return 1;
}

int DSMCCDC_RemoveDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId) {
    if (!handle) return 0;
    uint32_t r = 0;
    while (r < handle->diiCount &&
           !(handle->diiTable[r].associationTag == associationTag &&
             DSMCC_SameIdentification(handle->diiTable[r].transactionId, transactionId))) {
        ++r;
    }
    if (r == handle->diiCount) return 0;

    DSMCCDC_RemoveModules(handle, r);
    Free(handle, handle->diiTable[r].section);
    for (uint32_t i = r; i + 1 < handle->diiCount; ++i) {
        handle->diiTable[i] = handle->diiTable[i + 1];
    }
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (handle->moduleTable[i].diiIndex > r) --handle->moduleTable[i].diiIndex;
    }
    --handle->diiCount;
    memset(&handle->diiTable[handle->diiCount], 0, sizeof(DSMCCDC_DII));
    return 1;
}

void DSMCCDC_ProcessDII(DSMCCDC_HANDLE* handle, uint32_t transactionId, const uint8_t* body,
                        uint16_t bodyLength, const uint8_t* section, uint16_t sectionLength) {
    if (!handle) return;
    if (handle->state == DSMCCDCDL_WAITFORDII) DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORMODULES);

    uint32_t index = 0;
    while (index < handle->diiCount &&
           !DSMCC_SameIdentification(handle->diiTable[index].transactionId, transactionId)) {
        ++index;
    }
    if (index == handle->diiCount) return;  // not requested
    if (!section || !body) return;

    DSMCCDC_DII* entry = &handle->diiTable[index];
    bool firstReception = entry->section == nullptr;
    if (!firstReception && DSMCC_SameVersion(entry->transactionId, transactionId) &&
        DSMCC_SameUpdateFlag(entry->transactionId, transactionId)) {
        return;  // the DII stored already
    }
    if (!WellFormedDii(body, bodyLength)) {
        ++handle->malformedDiiCount;
        return;
    }

    // The copy is made before anything changes: if it fails, the entry and
    // its modules stay as they were and the next repetition tries again.
    uint8_t* copy = CopyBytes(handle, section, sectionLength);
    if (!copy) return;

    if (!firstReception) {
        const uint8_t* storedBody = nullptr;
        uint16_t storedLength = 0;
        if (DSMCCDC_LocateBody(entry->section, entry->sectionLength, &storedBody, &storedLength)) {
            if (UpdateModules(handle, index, storedBody, storedLength, body, bodyLength) ==
                UpdateResult::NoMemory) {
                // Nothing was changed: the next repetition tries again.
                Free(handle, copy);
                return;
            }
        } else {
            // Cannot arise (the stored copy passed the same test); start the
            // DII's modules over from the new body.
            DSMCCDC_RemoveModules(handle, index);
            firstReception = true;
        }
        if (handle->state == DSMCCDCDL_COMPLETE) {
            DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORMODULES);
        }
        entry = &handle->diiTable[index];
        Free(handle, entry->section);
    }
    entry->transactionId = transactionId;
    entry->section = copy;
    entry->sectionLength = sectionLength;
    if (firstReception) AddAllModules(handle, index, body, bodyLength);
    if (handle->diiCallback)
        handle->diiCallback(handle->hookContext, transactionId, body, bodyLength);
}

void DSMCCDC_ProcessDIIUpdate(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                              const uint8_t* previousBody, uint16_t previousLength,
                              const uint8_t* body, uint16_t bodyLength) {
    if (!handle) return;
    UpdateModules(handle, diiIndex, previousBody, previousLength, body, bodyLength);
}

namespace {

// The module entries of one DII body, read once, with their positions
// ordered by (moduleId, position) for lookups by moduleId.
class ParsedDii {
  public:
    explicit ParsedDii(DSMCCDC_HANDLE* handle) : handle_(handle) {}
    ~ParsedDii() {
        Free(handle_, entries_);
        Free(handle_, byId_);
    }
    ParsedDii(const ParsedDii&) = delete;
    ParsedDii& operator=(const ParsedDii&) = delete;

    // False when the arrays cannot be allocated.
    bool read(const uint8_t* body, uint16_t length) {
        DSMCCDII_ModuleWalk walk(body, length);
        // Every entry takes at least 8 bytes of the body.
        uint32_t capacity = walk.count();
        if (capacity > length / 8u) capacity = length / 8u;
        if (capacity == 0) return true;
        entries_ = static_cast<DSMCCDII_MODULE_ENTRY*>(
            Alloc(handle_, capacity * sizeof(DSMCCDII_MODULE_ENTRY)));
        byId_ = static_cast<uint16_t*>(Alloc(handle_, capacity * sizeof(uint16_t)));
        if (!entries_ || !byId_) return false;
        while (count_ < capacity && walk.next(&entries_[count_])) {
            byId_[count_] = static_cast<uint16_t>(count_);
            ++count_;
        }
        const DSMCCDII_MODULE_ENTRY* e = entries_;
        std::sort(byId_, byId_ + count_, [e](uint16_t a, uint16_t b) {
            return e[a].moduleId != e[b].moduleId ? e[a].moduleId < e[b].moduleId : a < b;
        });
        return true;
    }

    uint32_t count() const { return count_; }
    const DSMCCDII_MODULE_ENTRY& at(uint32_t position) const { return entries_[position]; }

    // The positions that carry moduleId, in increasing order: [*first, *last).
    void positionsOf(uint16_t moduleId, const uint16_t** first, const uint16_t** last) const {
        const DSMCCDII_MODULE_ENTRY* e = entries_;
        *first = std::lower_bound(static_cast<const uint16_t*>(byId_),
                                  static_cast<const uint16_t*>(byId_ + count_), moduleId,
                                  [e](uint16_t p, uint16_t id) { return e[p].moduleId < id; });
        *last = std::upper_bound(*first, static_cast<const uint16_t*>(byId_ + count_), moduleId,
                                 [e](uint16_t id, uint16_t p) { return id < e[p].moduleId; });
    }
    bool has(uint16_t moduleId) const {
        const uint16_t *first, *last;
        positionsOf(moduleId, &first, &last);
        return first != last;
    }

  private:
    DSMCCDC_HANDLE* handle_;
    DSMCCDII_MODULE_ENTRY* entries_ = nullptr;
    uint16_t* byId_ = nullptr;
    uint32_t count_ = 0;
};

bool SameModule(const DSMCCDII_MODULE_ENTRY& a, const DSMCCDII_MODULE_ENTRY& b) {
    return a.moduleVersion == b.moduleVersion && a.moduleSize == b.moduleSize &&
           a.moduleInfoLength == b.moduleInfoLength &&
           (a.moduleInfoLength == 0 || memcmp(a.moduleInfo, b.moduleInfo, a.moduleInfoLength) == 0);
}

// Work space of a DII update, from the handle's allocator.
template <typename T>
class Scratch {
  public:
    Scratch(DSMCCDC_HANDLE* handle, uint32_t count)
        : handle_(handle),
          p_(count ? static_cast<T*>(Alloc(handle, count * sizeof(T))) : nullptr),
          ok_(count == 0 || p_ != nullptr) {
        if (p_) memset(p_, 0, count * sizeof(T));
    }
    ~Scratch() { Free(handle_, p_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok() const { return ok_; }
    T& operator[](uint32_t i) { return p_[i]; }
    T* get() { return p_; }

  private:
    DSMCCDC_HANDLE* handle_;
    T* p_;
    bool ok_;
};

enum class Verdict : uint8_t { Same, Changed, Absent };

// Compares the stored DII with the new one: vanished modules are removed,
// unchanged ones kept with their progress, changed ones added afresh and
// new ones added. The outcome is that of a walk over the previous DII's
// positions (absent: remove; same: keep, new downloadId; changed: remove,
// then add every new entry of that moduleId) followed by a walk over the
// new DII's positions (add what the previous one lacks), with the reports
// in that order. It is reached at a cost linear in the two DIIs and the
// module table: each DII is read once and looked up by moduleId, and all
// removals are made in one pass over the table.
// NoMemory: the work space could not be allocated and nothing was changed.
UpdateResult UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
                           uint16_t previousLength, const uint8_t* body, uint16_t bodyLength) {
    ParsedDii previous(handle), current(handle);
    if (!previous.read(previousBody, previousLength) || !current.read(body, bodyLength)) {
        return UpdateResult::NoMemory;
    }
    const uint32_t n = previous.count();
    Scratch<Verdict> verdict(handle, n);
    Scratch<uint16_t> removed(handle, n);  // moduleIds to remove, sorted, unique
    Scratch<uint32_t> removedCount(handle, n);
    Scratch<uint8_t> taken(handle, n);
    Scratch<uint16_t> readded(handle, n);  // changed positions, last first
    if (!verdict.ok() || !removed.ok() || !removedCount.ok() || !taken.ok() || !readded.ok()) {
        return UpdateResult::NoMemory;
    }
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    const uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
    // Blocks are placed at blockNumber * blockSize, and the block map is
    // sized by it: under another blockSize no module keeps its progress.
    const bool sameBlockSize = handle->diiTable[diiIndex].blockSize == blockSize;
    handle->diiTable[diiIndex].blockSize = blockSize;

    uint32_t removedIds = 0;
    for (uint32_t position = 0; position < n; ++position) {
        const DSMCCDII_MODULE_ENTRY& old = previous.at(position);
        const uint16_t *first, *last;
        current.positionsOf(old.moduleId, &first, &last);
        if (first == last) {
            verdict[position] = Verdict::Absent;
        } else if (sameBlockSize && SameModule(current.at(*first), old)) {
            verdict[position] = Verdict::Same;
            continue;
        } else {
            verdict[position] = Verdict::Changed;
        }
        removed[removedIds++] = old.moduleId;
    }
    std::sort(removed.get(), removed.get() + removedIds);
    removedIds = static_cast<uint32_t>(std::unique(removed.get(), removed.get() + removedIds) -
                                       removed.get());
    auto slotOf = [&](uint16_t moduleId) {
        return static_cast<uint32_t>(
            std::lower_bound(removed.get(), removed.get() + removedIds, moduleId) - removed.get());
    };
    auto isRemoved = [&](uint16_t moduleId) {
        uint32_t i = slotOf(moduleId);
        return i < removedIds && removed[i] == moduleId;
    };

    // Every removal at once; each removed moduleId is reported, as often as
    // it had entries, at its first removal in the walk.
    CompactModules(handle, [&](const DSMCCDC_MODULE& m) {
        if (m.diiIndex != diiIndex || !isRemoved(m.moduleId)) return false;
        ++removedCount[slotOf(m.moduleId)];
        return true;
    });
    for (uint32_t position = 0; position < n; ++position) {
        const uint16_t moduleId = previous.at(position).moduleId;
        if (verdict[position] == Verdict::Same) {
            // Kept with its progress and data; its DDBs now carry the new
            // downloadId. Only the entries of this DII are touched: the same
            // moduleId may belong to another DII of the carousel.
            if (!isRemoved(moduleId)) DSMCCDC_SetDownloadId(handle, diiIndex, moduleId, downloadId);
            continue;
        }
        uint32_t& count = removedCount[slotOf(moduleId)];
        for (; count > 0; --count) {
            if (handle->removeModuleCallback)
                handle->removeModuleCallback(handle->hookContext, moduleId);
        }
    }

    // A changed moduleId is added again after its last removal in the walk
    // (an earlier addition would be removed by the later one), so the new
    // entries follow the order of the last changed position of each.
    uint32_t changed = 0;
    for (uint32_t position = n; position-- > 0;) {
        if (verdict[position] != Verdict::Changed) continue;
        uint32_t i = slotOf(previous.at(position).moduleId);
        if (taken[i]) continue;
        taken[i] = 1;
        readded[changed++] = static_cast<uint16_t>(position);
    }
    for (uint32_t k = changed; k-- > 0;) {
        const uint16_t *first, *last;
        current.positionsOf(previous.at(readded[k]).moduleId, &first, &last);
        for (const uint16_t* p = first; p != last; ++p) {
            AddModuleEntry(handle, diiIndex, downloadId, blockSize, current.at(*p));
        }
    }
    for (uint32_t position = 0; position < current.count(); ++position) {
        const DSMCCDII_MODULE_ENTRY& e = current.at(position);
        if (!previous.has(e.moduleId)) AddModuleEntry(handle, diiIndex, downloadId, blockSize, e);
    }
    return UpdateResult::Done;
}

}  // namespace

// --- modules ------------------------------------------------------------------------

void DSMCCDC_AddModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                        uint16_t bodyLength) {
    if (!handle) return;
    AddAllModules(handle, diiIndex, body, bodyLength);
}

int DSMCCDC_AddModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t position,
                      const uint8_t* body, uint16_t bodyLength) {
    if (!handle) return 0;
    DSMCCDII_MODULE_ENTRY e{};
    if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, position, &e.moduleId, &e.moduleSize,
                                       &e.moduleVersion, &e.moduleInfoLength, &e.moduleInfo)) {
        return 0;
    }
    return AddModuleEntry(handle, diiIndex, DSMCCDII_GetDownloadId(body, bodyLength),
                          DSMCCDII_GetBlockSize(body, bodyLength), e) == AddResult::Added
               ? 1
               : 0;
}

int DSMCCDC_ModuleInfoParser(void* /*hookContext*/, const uint8_t* moduleInfo,
                             uint8_t moduleInfoLength, DSMCCDC_MODULE* module) {
    if (!module) return 1;
    module->active = 1;  // a data carousel acquires every module it learns of
    ByteReader r(moduleInfo, moduleInfoLength);
    while (r.remaining() >= 2) {
        uint8_t descriptor_tag = r.u8();
        uint8_t descriptor_length = r.u8();
        ByteReader d = r.sub(descriptor_length);
        if (!r.ok()) break;  // the descriptor does not lie inside moduleInfo
        if (descriptor_tag == 0x05) {
            // CRC32 descriptor (EN 301 192 table 43).
            uint32_t CRC_32 = d.u32();
            if (d.ok()) {
                module->crcPresent = 1;
                module->expectedCrc = CRC_32;
            }
        } else if (descriptor_tag == 0x09) {
            // compressed_module_descriptor (EN 301 192 table 46 / TR 101 202
            // table 4.18): compression_method, original_size.
            uint8_t compression_method = d.u8();
            uint32_t original_size = d.u32();
            if (d.ok() && (compression_method & 0x08) != 0) {
                module->compressed = 1;
                module->originalSize = original_size;
            }
        }
    }
    return 1;
}

void DSMCCDC_RemoveModuleByIndex(DSMCCDC_HANDLE* handle, uint32_t index) {
    if (!handle || index >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[index];
    uint16_t moduleId = m->moduleId;
    ReleaseModule(handle, m);
    for (uint32_t i = index; i + 1 < handle->moduleCount; ++i) {
        MoveModuleEntry(&handle->moduleTable[i], &handle->moduleTable[i + 1]);
    }
    --handle->moduleCount;
    memset(&handle->moduleTable[handle->moduleCount], 0, sizeof(DSMCCDC_MODULE));
    DSMCCDC_IndexStale(handle);
    if (handle->removeModuleCallback) handle->removeModuleCallback(handle->hookContext, moduleId);
}

void DSMCCDC_RemoveModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId) {
    if (!handle) return;
    RemoveMatchingModules(handle, diiIndex, true, moduleId);
}

void DSMCCDC_RemoveModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex) {
    if (!handle) return;
    RemoveMatchingModules(handle, diiIndex, false, 0);
}

uint32_t DSMCCDC_FindModuleIndex(DSMCCDC_HANDLE* handle, uint16_t /*associationTag*/,
                                 uint16_t moduleId) {
    if (!handle) return DSMCCDC_NO_MODULE;
    return DSMCCDC_IndexFind(handle, moduleId, false, 0);
}

// --- module index -------------------------------------------------------------------

namespace {

constexpr uint32_t kSlotCount = 2 * DSMCCDC_MAX_MODULES;  // a power of two: load at most 1/2
static_assert((kSlotCount & (kSlotCount - 1)) == 0, "slot count must be a power of two");

uint32_t HomeSlot(uint16_t moduleId) {
    // Fibonacci hashing: moduleIds are often consecutive; spread them.
    return (static_cast<uint32_t>(moduleId) * 0x9E3779B1u) >> 18;
}
static_assert((1u << (32 - 18)) == kSlotCount, "home slots must cover the table");

void Insert(DSMCCDC_HANDLE* handle, uint32_t index) {
    uint32_t slot = HomeSlot(handle->moduleTable[index].moduleId);
    while (handle->moduleSlots[slot] != 0) slot = (slot + 1) & (kSlotCount - 1);
    handle->moduleSlots[slot] = static_cast<uint16_t>(index + 1);
}

void Rebuild(DSMCCDC_HANDLE* handle) {
    memset(handle->moduleSlots, 0, sizeof(handle->moduleSlots));
    for (uint32_t i = 0; i < handle->moduleCount; ++i) Insert(handle, i);
    handle->moduleSlotsStale = 0;
}

// Calls visit(index) for every entry with moduleId, in no particular order.
template <typename Visit>
void ForEachWithId(DSMCCDC_HANDLE* handle, uint16_t moduleId, Visit visit) {
    if (handle->moduleSlotsStale) Rebuild(handle);
    for (uint32_t slot = HomeSlot(moduleId); handle->moduleSlots[slot] != 0;
         slot = (slot + 1) & (kSlotCount - 1)) {
        uint32_t index = handle->moduleSlots[slot] - 1u;
        if (index < handle->moduleCount && handle->moduleTable[index].moduleId == moduleId) {
            visit(index);
        }
    }
}

}  // namespace

void DSMCCDC_IndexAdd(DSMCCDC_HANDLE* handle, uint32_t index) {
    if (!handle->moduleSlotsStale) Insert(handle, index);
}

void DSMCCDC_IndexStale(DSMCCDC_HANDLE* handle) { handle->moduleSlotsStale = 1; }

uint32_t DSMCCDC_IndexFind(DSMCCDC_HANDLE* handle, uint16_t moduleId, bool matchDownloadId,
                           uint32_t downloadId) {
    uint32_t first = DSMCCDC_NO_MODULE;
    ForEachWithId(handle, moduleId, [&](uint32_t index) {
        if (index < first &&
            (!matchDownloadId || handle->moduleTable[index].downloadId == downloadId)) {
            first = index;
        }
    });
    return first;
}

void DSMCCDC_SetDownloadId(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId,
                           uint32_t downloadId) {
    ForEachWithId(handle, moduleId, [&](uint32_t index) {
        DSMCCDC_MODULE& m = handle->moduleTable[index];
        if (m.diiIndex == diiIndex) m.downloadId = downloadId;
    });
}
