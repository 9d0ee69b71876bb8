// DSMCC_DC.cpp - the data-carousel handle, section intake, DSI and DII
// processing and the module table (ISO/IEC 13818-6 clause 7.3, ETSI EN 301
// 192 clause 8, ETSI TR 101 202 clause 4.7).
//
// Module acquisition from DDB blocks lives in DSMCC_DC_Module.cpp.
#include "carousel/dc/DSMCC_DC.h"

#include <cstdlib>
#include <cstring>

#include "common/ByteReader.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"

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

// Every entry of diiIndex (and, when matchModuleId, of that moduleId) is
// removed, looking again at the same index after each removal.
void RemoveMatchingModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, bool matchModuleId,
                           uint16_t moduleId) {
    uint32_t i = 0;
    while (i < handle->moduleCount) {
        const DSMCCDC_MODULE& m = handle->moduleTable[i];
        if (m.diiIndex == diiIndex && (!matchModuleId || m.moduleId == moduleId)) {
            DSMCCDC_RemoveModuleByIndex(handle, i);
        } else {
            ++i;
        }
    }
}

// The largest expansion a deflate stream can encode.
constexpr uint64_t kMaxDeflateRatio = 1032;

enum class AddResult { Added, Rejected, Unreadable, NoMemory };

// Adds the module at position of a DII body. Unreadable: the entry at that
// position (and so at every later one) cannot be read; NoMemory: its block
// map could not be allocated.
AddResult AddModuleEntry(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t position,
                         const uint8_t* body, uint16_t bodyLength) {
    if (handle->moduleCount >= DSMCCDC_MAX_MODULES || diiIndex >= handle->diiCount) {
        return AddResult::Rejected;
    }
    DSMCCDC_MODULE* m = &handle->moduleTable[handle->moduleCount];
    memset(m, 0, sizeof(*m));

    uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    uint8_t moduleInfoLength = 0;
    const uint8_t* moduleInfo = nullptr;
    if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, position, &m->moduleId, &m->moduleSize,
                                       &m->moduleVersion, &moduleInfoLength, &moduleInfo)) {
        memset(m, 0, sizeof(*m));
        return AddResult::Unreadable;
    }
    uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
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
    if (m->blockMapSize <= sizeof(m->inlineBlockMap)) {
        m->blockMap = m->inlineBlockMap;
    } else {
        m->blockMap = static_cast<uint8_t*>(Alloc(handle, m->blockMapSize));
        if (!m->blockMap) {
            memset(m, 0, sizeof(*m));
            return AddResult::NoMemory;
        }
    }
    memset(m->blockMap, 0, m->blockMapSize);
    m->diiIndex = diiIndex;
    m->downloadId = downloadId;

    DSMCCDC_MODULE_INFO_PARSER parser =
        handle->moduleInfoParser ? handle->moduleInfoParser : DSMCCDC_ModuleInfoParser;
    if (!parser(handle->hookContext, moduleInfo, moduleInfoLength, m)) {
        if (m->blockMap != m->inlineBlockMap) Free(handle, m->blockMap);
        memset(m, 0, sizeof(*m));
        return AddResult::Rejected;
    }
    // deflate cannot expand data more than 1032 times (zlib's documented
    // limit), so an original_size beyond that can never be inflated to; the
    // module is not taken rather than having an output buffer sized by it.
    if (m->compressed && static_cast<uint64_t>(m->originalSize) >
                             (static_cast<uint64_t>(m->moduleSize) + 1) * kMaxDeflateRatio) {
        if (m->blockMap != m->inlineBlockMap) Free(handle, m->blockMap);
        memset(m, 0, sizeof(*m));
        return AddResult::Rejected;
    }
    if (handle->streamRequestFunc)
        handle->streamRequestFunc(handle->userContext, m->associationTag);
    if (!m->compressed) m->originalSize = m->moduleSize;
    ++handle->moduleCount;
    return AddResult::Added;
}

// Adds every module of a DII body; true when one was left out for want of
// memory.
bool AddAllModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                   uint16_t bodyLength) {
    uint16_t count = DSMCCDII_GetNumberOfModules(body, bodyLength);
    if (count == 0xFFFF) return false;
    bool noMemory = false;
    for (uint16_t position = 0; position < count; ++position) {
        AddResult result = AddModuleEntry(handle, diiIndex, position, body, bodyLength);
        // Once one entry cannot be read, no later one can: stop there.
        if (result == AddResult::Unreadable) break;
        if (result == AddResult::NoMemory) noMemory = true;
    }
    return noMemory;
}

bool UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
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

    // The copy is made before anything changes: if it fails, the entry and
    // its modules stay as they were and the next repetition tries again.
    uint8_t* copy = CopyBytes(handle, section, sectionLength);
    if (!copy) return;

    bool noMemory = false;
    if (!firstReception) {
        const uint8_t* storedBody = nullptr;
        uint16_t storedLength = 0;
        if (DSMCCDC_LocateBody(entry->section, entry->sectionLength, &storedBody, &storedLength)) {
            noMemory = UpdateModules(handle, index, storedBody, storedLength, body, bodyLength);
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
    if (firstReception) noMemory = AddAllModules(handle, index, body, bodyLength);

    if (noMemory) {
        // A module of the DII could not be added. The entry goes back to its
        // requested state (no modules, no stored section), so the next
        // repetition of the DII is taken as a first reception and adds them
        // all again, instead of leaving that module out for good.
        DSMCCDC_RemoveModules(handle, index);
        entry = &handle->diiTable[index];
        Free(handle, entry->section);
        entry->section = nullptr;
        entry->sectionLength = 0;
        return;
    }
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

// Compares the stored DII with the new one: vanished modules are removed,
// unchanged ones kept with their progress, changed ones added afresh and
// new ones added. True when a module was left out for want of memory.
bool UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
                   uint16_t previousLength, const uint8_t* body, uint16_t bodyLength) {
    uint16_t previousCount = DSMCCDII_GetNumberOfModules(previousBody, previousLength);
    uint16_t count = DSMCCDII_GetNumberOfModules(body, bodyLength);
    if (previousCount == 0xFFFF) previousCount = 0;
    if (count == 0xFFFF) count = 0;
    uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    bool noMemory = false;

    for (uint16_t position = 0; position < previousCount; ++position) {
        uint16_t moduleId = 0;
        uint32_t moduleSize = 0;
        uint8_t moduleVersion = 0, moduleInfoLength = 0;
        const uint8_t* moduleInfo = nullptr;
        if (!DSMCCDII_GetModuleInfoByIndex(previousBody, previousLength, position, &moduleId,
                                           &moduleSize, &moduleVersion, &moduleInfoLength,
                                           &moduleInfo)) {
            break;
        }
        uint32_t newSize = 0;
        uint8_t newVersion = 0, newInfoLength = 0;
        const uint8_t* newInfo = nullptr;
        if (!DSMCCDII_GetModuleInfoByModuleId(body, bodyLength, moduleId, &newSize, &newVersion,
                                              &newInfoLength, &newInfo)) {
            DSMCCDC_RemoveModule(handle, diiIndex, moduleId);
            continue;
        }
        bool same = newVersion == moduleVersion && newSize == moduleSize &&
                    newInfoLength == moduleInfoLength &&
                    (moduleInfoLength == 0 || memcmp(newInfo, moduleInfo, moduleInfoLength) == 0);
        if (same) {
            // Kept with its progress and data; its DDBs now carry the new
            // downloadId. Only the entries of this DII are touched: the same
            // moduleId may belong to another DII of the carousel.
            for (uint32_t i = 0; i < handle->moduleCount; ++i) {
                DSMCCDC_MODULE& m = handle->moduleTable[i];
                if (m.diiIndex == diiIndex && m.moduleId == moduleId) m.downloadId = downloadId;
            }
            continue;
        }
        DSMCCDC_RemoveModule(handle, diiIndex, moduleId);
        for (uint16_t p = 0; p < count; ++p) {
            uint16_t id = 0;
            if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, p, &id, nullptr, nullptr, nullptr,
                                               nullptr)) {
                break;
            }
            if (id == moduleId &&
                AddModuleEntry(handle, diiIndex, p, body, bodyLength) == AddResult::NoMemory) {
                noMemory = true;
            }
        }
    }

    for (uint16_t position = 0; position < count; ++position) {
        uint16_t moduleId = 0;
        if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, position, &moduleId, nullptr, nullptr,
                                           nullptr, nullptr)) {
            break;
        }
        if (!DSMCCDII_GetModuleInfoByModuleId(previousBody, previousLength, moduleId, nullptr,
                                              nullptr, nullptr, nullptr) &&
            AddModuleEntry(handle, diiIndex, position, body, bodyLength) == AddResult::NoMemory) {
            noMemory = true;
        }
    }
    return noMemory;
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
    return AddModuleEntry(handle, diiIndex, position, body, bodyLength) == AddResult::Added ? 1 : 0;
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
    if (m->blockMap != m->inlineBlockMap) Free(handle, m->blockMap);
    Free(handle, m->assemblyBuffer);
    Free(handle, m->data);
    for (uint32_t i = index; i + 1 < handle->moduleCount; ++i) {
        MoveModuleEntry(&handle->moduleTable[i], &handle->moduleTable[i + 1]);
    }
    --handle->moduleCount;
    memset(&handle->moduleTable[handle->moduleCount], 0, sizeof(DSMCCDC_MODULE));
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
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (handle->moduleTable[i].moduleId == moduleId) return i;
    }
    return DSMCCDC_NO_MODULE;
}
