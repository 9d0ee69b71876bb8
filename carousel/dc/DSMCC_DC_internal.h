// DSMCC_DC_internal.h - functions shared by the sources of the data-carousel
// layer and its unit tests; not part of the layer's interface.
#ifndef DSMCC_DSMCC_DC_INTERNAL_H
#define DSMCC_DSMCC_DC_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DII.h"

// --- handle memory ------------------------------------------------------------

// DSM-CC message ids (ISO/IEC 13818-6 table 7-4).
#define DSMCC_MSG_DII 0x1002
#define DSMCC_MSG_DDB 0x1003
#define DSMCC_MSG_DSI 0x1006

// The largest blockSize a DII may announce (what one DDB section can carry);
// a DII announcing more is malformed.
constexpr uint32_t DSMCCDC_MAX_BLOCK_SIZE = static_cast<uint32_t>(dsmcc_common::kMaxDdbBlockSize);

// The deadline DSMCCDC_GetTimeout gives without a clock.
constexpr uint32_t DSMCCDC_NO_CLOCK_DEADLINE = 0xBAADF00Du;

// --- a data carousel of its own (one-layer or two-layer, no object layer) ----
// Allocates a handle (null allocation functions: malloc and free) and
// starts it; null when the record cannot be allocated.
DSMCCDC_HANDLE* DSMCCDC_StartDownload(uint32_t carouselId, DSMCCDC_ALLOC_FUNC allocFunc,
                                      DSMCCDC_FREE_FUNC freeFunc);
void DSMCCDC_StopDownload(DSMCCDC_HANDLE* handle);
void DSMCCDC_SetState(DSMCCDC_HANDLE* handle, uint32_t state);
// A DSMCCDC_DEBUG_PRINT_FUNC that prints nothing.
int DSMCCDC_DummyDebugFunc(const char* format, ...);

// --- DSI and DII processing (DSMCC_DC_DSI.cpp, DSMCC_DC_DII.cpp) -------------
// False when the dsiInfoParser refused the stored DSI (another carousel's
// DSI on a shared PID, or one it cannot read): the caller then puts the
// previous DSI back, so the refused one is not taken for this carousel's as
// "seen".
bool DSMCCDC_ProcessDSI(DSMCCDC_HANDLE* handle, const uint8_t* previousSection,
                        uint32_t previousLength);
// The default dsiInfoParser: the DSI's privateData is a data carousel's
// GroupInfoIndication, each of whose groups' DII is asked for.
bool DSMCCDC_DSIInfoParser(void* hookContext, const uint8_t* groups, uint32_t groupsLength,
                           const uint8_t* previousGroups, uint32_t previousGroupsLength);
// True when the DII was in the table and went, with its modules.
bool DSMCCDC_RemoveDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId);
void DSMCCDC_ProcessDII(DSMCCDC_HANDLE* handle, uint32_t transactionId, const uint8_t* body,
                        uint16_t bodyLength, const uint8_t* section, uint16_t sectionLength);
void DSMCCDC_ProcessDIIUpdate(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                              const uint8_t* previousBody, uint16_t previousLength,
                              const uint8_t* body, uint16_t bodyLength);
void DSMCCDC_AddModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                        uint16_t bodyLength);
// True when the module at `position` of the DII body was read and added.
bool DSMCCDC_AddModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t position,
                       const uint8_t* body, uint16_t bodyLength);
// The default moduleInfoParser: takes every module, active.
bool DSMCCDC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo,
                              uint8_t moduleInfoLength, DSMCCDC_MODULE* module);
void DSMCCDC_RemoveModuleByIndex(DSMCCDC_HANDLE* handle, uint32_t index);
void DSMCCDC_RemoveModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId);
void DSMCCDC_RemoveModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex);

// --- module acquisition (DSMCC_DC_Module.cpp) ----------------------------------
// A DDB is routed to the first module entry of its downloadId and moduleId
// (index lookup) and its block placed at blockNumber * blockSize, in any
// order; a block already placed is counted in duplicateBlockCount. A module
// whose acquisition does not fit its budget is refused: nothing allocated,
// refusedModuleCount, the refusal hook; DSMCCDC_StartModuleDownload lets it
// try again.
void DSMCCDC_ProcessDDB(DSMCCDC_HANDLE* handle, uint32_t downloadId, const uint8_t* body,
                        uint16_t bodyLength);
// Places one block of a module whose acquisition has started (assembly
// buffer and block map allocated): checked against its place, counted when
// already there; the module is checked, inflated and published when whole.
void DSMCCDC_ProcessValidNextBlock(DSMCCDC_HANDLE* handle, uint16_t blockNumber,
                                   uint32_t moduleIndex, const uint8_t* blockData,
                                   uint16_t blockLength);
// The tick `timeout` microseconds from now; DSMCCDC_NO_CLOCK_DEADLINE
// without a clock.
uint32_t DSMCCDC_GetTimeout(DSMCCDC_HANDLE* handle, uint32_t timeout);
void DSMCCDC_SetDDBBit(DSMCCDC_MODULE* module, uint32_t blockNumber);
bool DSMCCDC_GetDDBBit(const DSMCCDC_MODULE* module, uint32_t blockNumber);
void DSMCCDC_DumpModuleList(DSMCCDC_HANDLE* handle);

// --- memory budget of a handle ---------------------------------------------------
// Sets both limits and clears the counters of a shared budget.
void DSMCCDC_InitBudget(DSMCCDC_BUDGET* budget, uint64_t perCarouselLimit, uint64_t totalLimit);
// The handle's own limit, used while no shared budget is set.
void DSMCCDC_SetMemoryLimit(DSMCCDC_HANDLE* handle, uint64_t perCarouselLimit);

// Copies size bytes into memory from the handle's allocator, or null. The
// copy (a DSI or DII section) counts as the handle's overhead until
// DSMCCDC_FreeCopy gives it back with the same size.
inline uint8_t* DSMCCDC_CopyBytes(DSMCCDC_HANDLE* handle, const uint8_t* bytes, uint32_t size) {
    uint8_t* copy = static_cast<uint8_t*>(DSMCCDC_Alloc(handle, size ? size : 1));
    if (copy && size) memcpy(copy, bytes, size);
    if (copy) DSMCCDC_CountOverhead(handle, size ? size : 1);
    return copy;
}

inline void DSMCCDC_FreeCopy(DSMCCDC_HANDLE* handle, uint8_t* copy, uint32_t size) {
    if (!copy) return;
    DSMCCDC_CountOverhead(handle, -static_cast<int64_t>(size ? size : 1));
    handle->freeFunc(copy);
}

// The timeout of a DII request that never times out.
constexpr uint32_t DSMCCDC_NO_TIMEOUT = 0xFFFFFFFFu;

enum class DSMCCDC_InflateResult {
    Ended,       // the stream ended (Z_STREAM_END)
    Stopped,     // inflation stopped before the end: corrupt or truncated input, or no room
    InitFailed,  // the inflater could not be initialised
};
// Inflates the zlib stream (RFC 1950) of sourceLength bytes at source into
// destination. *destinationLength gives the room in destination and, when
// the stream ended, receives the number of bytes produced. zlib's memory
// comes from the handle's allocation functions.
DSMCCDC_InflateResult DSMCCDC_Inflate(DSMCCDC_HANDLE* handle, uint8_t* destination,
                                      uint32_t* destinationLength, const uint8_t* source,
                                      uint32_t sourceLength);

// The message body of a whole DSM-CC section (table_id to CRC_32): the bytes
// after the dsmccAdaptationHeader, messageLength - adaptationLength long.
// Returns false, writing nothing, when the section is shorter than the
// message header, when adaptationLength exceeds messageLength, or when the
// message does not end before the section's CRC_32.
bool DSMCCDC_LocateBody(const uint8_t* section, uint32_t length, const uint8_t** body,
                        uint16_t* bodyLength);

// --- memory budget (DSMCC_DC_Budget.cpp) -----------------------------------

// Counts bytes more for module m against the handle's limit and the shared
// budget; false, counting nothing, when either would be exceeded.
bool DSMCCDC_Reserve(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint64_t bytes);
// Gives back bytes (at most what m has counted).
void DSMCCDC_Release(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint64_t bytes);
// Frees the module's data index, if any, and gives its bytes back.
void DSMCCDC_DropDataIndex(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m);
// Drops the data index of every module of the handle; true when one was there.
bool DSMCCDC_DropDataIndexes(DSMCCDC_HANDLE* handle);
// A module whose acquisition did not fit: counted, marked, and its waiters
// told through the refusal hook (or, without one, the module time-out hook:
// the outcome of a module that does not arrive).
void DSMCCDC_RefuseModule(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);

// --- module index (DSMCC_DC_ModuleTable.cpp) ---------------------------------

// Records the entry at index (just added at the end of the table).
void DSMCCDC_IndexAdd(DSMCCDC_HANDLE* handle, uint32_t index);
// Entries were renumbered: the index is rebuilt before its next use.
void DSMCCDC_IndexStale(DSMCCDC_HANDLE* handle);
// The first entry (lowest index) with moduleId, and with downloadId too
// when matchDownloadId; DSMCCDC_NO_MODULE when there is none.
uint32_t DSMCCDC_IndexFind(DSMCCDC_HANDLE* handle, uint16_t moduleId, bool matchDownloadId,
                           uint32_t downloadId);

// Gives the entries of diiIndex with moduleId the downloadId of their DII.
void DSMCCDC_SetDownloadId(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId,
                           uint32_t downloadId);

// --- module table (DSMCC_DC_ModuleTable.cpp) ---------------------------------

// Moves an entry; a block map kept inside its entry moves with the entry.
void DSMCCDC_MoveModuleEntry(DSMCCDC_MODULE* to, const DSMCCDC_MODULE* from);
// Releases what an entry owns (block map, buffers, its count in the budget).
void DSMCCDC_ReleaseModule(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m);

// Removes in one pass every entry for which remove(entry) is true: each is
// released and the others move down, keeping their order. Returns how many
// went. One pass over the table however many are removed, where removing
// them one at a time would move the rest of the table each time.
template <typename Remove>
uint32_t DSMCCDC_CompactModules(DSMCCDC_HANDLE* handle, Remove remove) {
    uint32_t write = 0;
    const uint32_t count = handle->moduleCount;
    for (uint32_t read = 0; read < count; ++read) {
        DSMCCDC_MODULE* m = &handle->moduleTable[read];
        if (remove(*m)) {
            DSMCCDC_ReleaseModule(handle, m);
            continue;
        }
        if (write != read) DSMCCDC_MoveModuleEntry(&handle->moduleTable[write], m);
        ++write;
    }
    if (write == count) return 0;
    memset(&handle->moduleTable[write], 0, (count - write) * sizeof(DSMCCDC_MODULE));
    handle->moduleCount = write;
    DSMCCDC_IndexStale(handle);
    return count - write;
}

enum class DSMCCDC_AddResult { Added, Rejected };

// Room in the module table for `more` entries beyond those in use (as many as
// DSMCCDC_MAX_MODULES allows); false, and nothing changed, when the memory is
// not there.
bool DSMCCDC_ReserveModules(DSMCCDC_HANDLE* handle, uint32_t more);
// Adds one module entry of a DII (read by the caller) at the end of the
// table.
DSMCCDC_AddResult DSMCCDC_AddModuleEntry(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                                         uint32_t downloadId, uint16_t blockSize,
                                         const DSMCCDII_MODULE_ENTRY& e);
// Adds every module of a DII body, reading the body once.
void DSMCCDC_AddAllModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                           uint16_t bodyLength);

// Bytes of an entry's assembly buffer: a module of size 0 still gets a
// small buffer, so that "allocated" and "empty" stay apart.
inline uint32_t DSMCCDC_AssemblySize(const DSMCCDC_MODULE* m) {
    return m->moduleSize ? m->moduleSize : 16u;
}
// Bytes of an entry's published data buffer.
inline uint32_t DSMCCDC_DataAllocSize(const DSMCCDC_MODULE* m) {
    return m->compressed ? m->originalSize : DSMCCDC_AssemblySize(m);
}

#endif  // DSMCC_DSMCC_DC_INTERNAL_H
