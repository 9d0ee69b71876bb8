// DSMCC_DC.cpp - the data-carousel handle: start and stop, state, callbacks
// and section intake.
//
// DSI processing lives in DSMCC_DC_DSI.cpp, DII processing in
// DSMCC_DC_DII.cpp, the module table and its index in
// DSMCC_DC_ModuleTable.cpp and module acquisition from DDB blocks in
// DSMCC_DC_Module.cpp.
#include "carousel/dc/DSMCC_DC.h"

#include <cstdlib>
#include <cstring>

#include "carousel/dc/DSMCC_DC_internal.h"
#include "common/ByteReader.h"

namespace {

constexpr uint8_t kTableIdDsiDii = 0x3B;
constexpr uint8_t kTableIdDdb = 0x3C;
constexpr uint8_t kProtocolDiscriminator = 0x11;
constexpr uint32_t kSectionHeaderLength = 8;
constexpr uint32_t kCrcLength = 4;

// The fixed part of a DSM-CC section: private section header and
// dsmccMessageHeader / dsmccDownloadDataHeader.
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
    DSMCCDC_CountOverhead(handle, static_cast<int64_t>(sizeof(DSMCCDC_HANDLE)));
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
    // Through the library's log, at debug level (silent unless the host
    // asked for it).
    handle->debugPrintFunc = DSMCCDC_LogDebugPrint;
    handle->budgetLimit = DSMCCDC_DEFAULT_CAROUSEL_BUDGET;
}

void DSMCCDC_StopDownload2(DSMCCDC_HANDLE* handle) {
    if (!handle) return;
    for (uint32_t d = 0; d < handle->diiCount; ++d) {
        DSMCCDC_RemoveModules(handle, d);
        DSMCCDC_FreeCopy(handle, handle->diiTable[d].section, handle->diiTable[d].sectionLength);
        handle->diiTable[d].section = nullptr;
        handle->diiTable[d].sectionLength = 0;
    }
    // Entries that name no DII cannot arise; release them all the same.
    while (handle->moduleCount > 0) DSMCCDC_RemoveModuleByIndex(handle, handle->moduleCount - 1);
    DSMCCDC_Free(handle, handle->moduleTable);
    DSMCCDC_CountOverhead(handle, -static_cast<int64_t>(handle->moduleCapacity) *
                                      static_cast<int64_t>(sizeof(DSMCCDC_MODULE)));
    handle->moduleTable = nullptr;
    handle->moduleCapacity = 0;
    handle->diiCount = 0;
    DSMCCDC_FreeCopy(handle, handle->dsiSection, handle->dsiSectionLength);
    handle->dsiSection = nullptr;
    handle->dsiSectionLength = 0;
}

void DSMCCDC_StopDownload(DSMCCDC_HANDLE* handle) {
    if (!handle) return;
    DSMCCDC_StopDownload2(handle);
    DSMCCDC_ReleaseRecord(handle, handle, sizeof(*handle));
}

void DSMCCDC_ReleaseRecord(DSMCCDC_HANDLE* handle, void* record, size_t recordSize) {
    DSMCCDC_CountOverhead(handle, -static_cast<int64_t>(handle->overheadHeld));
    DSMCCDC_FREE_FUNC freeFunc = handle->freeFunc;
    memset(record, 0, recordSize);
    freeFunc(record);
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
    handle->debugPrintFunc = func ? func : DSMCCDC_LogDebugPrint;
}

int DSMCCDC_DummyDebugFunc(const char* /*format*/, ...) { return 0; }

DSMCCDC_DEBUG_PRINT_FUNC DSMCCDC_GetDebugPrintFunc(const DSMCCDC_HANDLE* handle) {
    return handle->debugPrintFunc ? handle->debugPrintFunc : DSMCCDC_DummyDebugFunc;
}

void DSMCCDC_SetHooks(DSMCCDC_HANDLE* handle, void* hookContext, const DSMCCDC_HOOKS* hooks) {
    if (!handle || !hooks) return;
    handle->hookContext = hookContext;
    handle->dsiInfoParser = hooks->dsiInfoParser;
    handle->moduleInfoParser = hooks->moduleInfoParser;
    handle->removeModuleCallback = hooks->removeModuleCallback;
    handle->diiCallback = hooks->diiCallback;
    handle->moduleTimeoutCallback = hooks->moduleTimeoutCallback;
    handle->moduleCompletedCallback = hooks->moduleCompletedCallback;
    handle->moduleRefusedCallback = hooks->moduleRefusedCallback;
}

void DSMCCDC_SetLayering(DSMCCDC_HANDLE* handle, bool allowOneLayer, bool downloadIdIsCarouselId) {
    if (!handle) return;
    handle->allowOneLayer = allowOneLayer ? 1 : 0;
    handle->diiDownloadIdIsCarouselId = downloadIdIsCarouselId ? 1 : 0;
}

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
        // 1) starts the download by itself.
        if (handle->allowOneLayer == 1 && handle->dsiSection == nullptr && handle->diiCount == 0 &&
            (h.transactionId & 0xFFFFu) <= 1) {
            DSMCCDC_RequestDII(handle, 0, h.transactionId, DSMCCDC_NO_TIMEOUT);
        }
        DSMCCDC_ProcessDII(handle, h.transactionId, h.body, h.bodyLength, section, length);
    } else if (h.messageId == DSMCC_MSG_DSI) {
        // A repetition of the stored DSI changes nothing. Carousels that
        // share a PID may send DSIs with the same transactionId: only the
        // same bytes make a repetition.
        if (handle->dsiSection && handle->dsiTransactionId == h.transactionId &&
            handle->dsiSectionLength == length && memcmp(handle->dsiSection, section, length) == 0)
            return;
        uint8_t* previous = handle->dsiSection;
        uint32_t previousLength = handle->dsiSectionLength;
        const uint32_t previousTransactionId = handle->dsiTransactionId;
        handle->dsiTransactionId = h.transactionId;
        handle->dsiSection = DSMCCDC_CopyBytes(handle, section, length);
        handle->dsiSectionLength = handle->dsiSection ? length : 0;
        if (handle->dsiSection && !DSMCCDC_ProcessDSI(handle, previous, previousLength)) {
            // Not this carousel's DSI: the one stored before stays stored.
            DSMCCDC_FreeCopy(handle, handle->dsiSection, length);
            handle->dsiSection = previous;
            handle->dsiSectionLength = previousLength;
            handle->dsiTransactionId = previousTransactionId;
            return;
        }
        DSMCCDC_FreeCopy(handle, previous, previousLength);
    }
}
