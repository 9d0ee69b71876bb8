// DSMCC_DC.h - the data-carousel layer: one handle record per carousel,
// section intake, DSI/DII processing and module acquisition from DDB blocks
// (ISO/IEC 13818-6 chapter 7, ETSI EN 301 192 clause 8).
//
// Procedural code: the DII table and the module index are fixed arrays inside
// the handle; the module table grows with the modules the DIIs announce (up to
// DSMCCDC_MAX_MODULES entries), so a carousel of a few modules holds a few
// entries. All memory comes from the handle's two allocation functions, and
// the layer reports to its owner only through the callbacks and hooks stored
// in the handle. No locks, no threads: the owner serialises every call on a
// handle.
//
// This header holds what the layers above call: the object-carousel layer
// (which embeds the handle record in its own) and the owner (which feeds
// sections, sets the budget and reads the statistics). The layer's other
// functions are in DSMCC_DC_internal.h.
#ifndef DSMCC_DSMCC_DC_H
#define DSMCC_DSMCC_DC_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "carousel/dc/DSMCC_DC_Log.h"

#define DSMCCDC_MAX_DII 256
#define DSMCCDC_MAX_MODULES 8192
// The module index that names no entry.
constexpr uint32_t DSMCCDC_NO_MODULE = 0xFFFFFFFFu;
// The carouselId that accepts any carousel.
constexpr uint32_t DSMCCDC_ANY_CAROUSEL = 0xFFFFFFFFu;

// Module memory budgets, in bytes. A set-top box gives the browser process a
// few hundred MB at most; HbbTV application carousels hold a few MB, the
// largest seen on air (fonts, video clips) about ten. 16 MiB per carousel
// takes any of them with room for a compressed module's transient output;
// 64 MiB in all lets four such carousels (two services of a multiplex, each
// with a second carousel for data) be held at once.
#define DSMCCDC_DEFAULT_CAROUSEL_BUDGET (16u * 1024u * 1024u)
#define DSMCCDC_DEFAULT_TOTAL_BUDGET (64u * 1024u * 1024u)

// Tick comparison that survives the wrap of the 32-bit millisecond clock
// (every 49.7 days): a is before b when b lies less than 2^31 ms after it.
inline bool DSMCCDC_TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

typedef enum {
    DSMCCDCDL_NODATA = 0,
    DSMCCDCDL_WAITFORDSI = 1,
    DSMCCDCDL_WAITFORDII = 2,
    DSMCCDCDL_WAITFORMODULES = 3,
    DSMCCDCDL_COMPLETE = 4
} DSMCCDCDL_STATE;

struct DSMCCDC_MODULE;

// A memory budget shared by carousel handles, for instance every carousel of
// one library instance. Handles may be fed from different threads, so the
// counters are atomic, and of the machine's word size so that they are
// lock-free on 32-bit targets too; the limits may be changed at any time and
// apply to the next reservation.
typedef struct DSMCCDC_BUDGET {
    std::atomic<size_t> perCarouselLimit{DSMCCDC_DEFAULT_CAROUSEL_BUDGET};  // one handle
    std::atomic<size_t> totalLimit{DSMCCDC_DEFAULT_TOTAL_BUDGET};           // all handles together
    std::atomic<size_t> held{0};                                            // bytes held now
    std::atomic<uint32_t> refusedModules{0};  // dsmcc_common::DropKind::RefusedModule
} DSMCCDC_BUDGET;

typedef void* (*DSMCCDC_ALLOC_FUNC)(size_t size);
typedef void (*DSMCCDC_FREE_FUNC)(void* p);
typedef int (*DSMCCDC_STREAM_REQUEST_FUNC)(void* userContext, uint16_t associationTag);
typedef uint32_t (*DSMCCDC_CLOCK_TICK_FUNC)(void);
typedef void (*DSMCCDC_STATE_CHANGE_FUNC)(void* userContext, uint32_t state);
typedef int (*DSMCCDC_DEBUG_PRINT_FUNC)(const char* format, ...);

// Hooks: the first argument is the handle's hookContext. The DSI parser
// answers false when it refuses the DSI (the previous one stays stored), the
// module-info parser false when it rejects the module.
typedef bool (*DSMCCDC_DSI_INFO_PARSER)(void* hookContext, const uint8_t* privateData,
                                        uint32_t privateLength, const uint8_t* previousData,
                                        uint32_t previousLength);
typedef bool (*DSMCCDC_MODULE_INFO_PARSER)(void* hookContext, const uint8_t* moduleInfo,
                                           uint8_t moduleInfoLength, DSMCCDC_MODULE* module);
typedef void (*DSMCCDC_REMOVE_MODULE_CALLBACK)(void* hookContext, uint16_t moduleId);
typedef void (*DSMCCDC_DII_CALLBACK)(void* hookContext, uint32_t transactionId,
                                     const uint8_t* diiBody, uint16_t diiLength);
typedef void (*DSMCCDC_MODULE_TIMEOUT_CALLBACK)(void* hookContext, uint16_t moduleId);
typedef void (*DSMCCDC_MODULE_COMPLETED_CALLBACK)(void* hookContext, uint32_t diiIndex,
                                                  uint32_t downloadId, uint16_t moduleId,
                                                  uint32_t moduleIndex);

// One requested DII.
typedef struct DSMCCDC_DII {
    uint32_t transactionId;   // asked for; after reception the stored DII's
    uint16_t associationTag;  // stream that carries the DII (0: requested by this layer)
    uint8_t* section;         // owned copy of the last DII section, or null
    uint32_t sectionLength;
    uint16_t blockSize;    // blockSize of the DII
    uint32_t deadline;     // tick until which the DII is awaited (recorded only)
    uint8_t takenGoingBy;  // 1: taken as it went by (takeEveryDii), not asked for yet
} DSMCCDC_DII;

// One module with its acquisition state and, once complete, its data. The
// fields are grouped by size, widest first, so the entry carries no padding
// (up to DSMCCDC_MAX_MODULES of them in a handle's table).
typedef struct DSMCCDC_MODULE {
    uint8_t* assemblyBuffer;  // owned, moduleSize bytes (16 for an empty module)
    uint8_t* blockMap;        // inlineBlockMap of this entry, or owned
    uint8_t* data;            // owned, dataSize bytes
    // Owned; what the layer above derives from `data` (the object layer's
    // index of its messages and bindings), freed with the data it describes.
    uint8_t* dataIndex;
    uint32_t diiIndex;
    uint32_t downloadId;
    uint32_t moduleSize;  // as transmitted (compressed size when compressed)
    uint32_t originalSize;
    uint32_t expectedCrc;
    uint32_t computedCrc;
    uint32_t moduleTimeout;  // microseconds
    uint32_t deadline;       // tick; 0 none
    uint32_t blockTimeout;   // microseconds
    uint32_t completionTick;
    uint32_t bytesReceived;  // bytes of the blocks placed so far
    uint32_t blockMapSize;
    uint32_t dataSize;
    uint32_t budgetBytes;  // bytes of this module counted against the budgets
    uint32_t dataIndexBytes;
    uint16_t moduleId;
    uint16_t associationTag;
    uint16_t nextBlockNumber;      // lowest block number not placed yet
    uint16_t sequenceBlockNumber;  // one more than the last block number seen
    uint8_t inlineBlockMap[8];
    uint8_t active;
    uint8_t moduleVersion;
    uint8_t compressed;
    uint8_t crcPresent;
    uint8_t complete;
    uint8_t dataVersion;
    uint8_t refused;  // 1: its acquisition did not fit the budget (until restarted)
} DSMCCDC_MODULE;

// The data-carousel part of the carousel handle. Its layout is visible
// because the object-carousel layer embeds it in its record and the owner
// reads the statistics; the layer above reads and sets everything else
// through the functions below.
typedef struct DSMCCDC_HANDLE {
    uint32_t state;  // DSMCCDCDL_STATE
    uint8_t allowOneLayer;
    uint32_t carouselId;  // DSMCCDC_ANY_CAROUSEL accepts any
    uint32_t dsiTransactionId;
    uint8_t* dsiSection;
    uint32_t dsiSectionLength;
    DSMCCDC_DII diiTable[DSMCCDC_MAX_DII];
    uint32_t diiCount;
    // moduleCount entries in use of moduleCapacity allocated (null while 0).
    // Entries move when the table grows or an entry is removed: hold an
    // index, never a pointer, across anything that may add or remove one.
    DSMCCDC_MODULE* moduleTable;
    uint32_t moduleCapacity;
    uint32_t moduleCount;
    DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc;
    DSMCCDC_ALLOC_FUNC allocFunc;
    DSMCCDC_FREE_FUNC freeFunc;
    void* userContext;
    DSMCCDC_CLOCK_TICK_FUNC clockTickFunc;
    DSMCCDC_STATE_CHANGE_FUNC stateChangeFunc;
    void* hookContext;
    DSMCCDC_DSI_INFO_PARSER dsiInfoParser;
    DSMCCDC_MODULE_INFO_PARSER moduleInfoParser;
    DSMCCDC_REMOVE_MODULE_CALLBACK removeModuleCallback;
    DSMCCDC_DII_CALLBACK diiCallback;
    DSMCCDC_MODULE_TIMEOUT_CALLBACK moduleTimeoutCallback;
    DSMCCDC_MODULE_COMPLETED_CALLBACK moduleCompletedCallback;
    // Statistics: every count but the first counts one kind of
    // common/drop_counters.h (dsmcc_common::DropKind, named beside it).
    uint32_t ddbSectionCount;          // DDB sections handed to module acquisition
    uint32_t moduleCrcErrorCount;      // DropKind::ModuleCrc
    uint32_t blockSequenceErrorCount;  // DropKind::BlockSequenceError
    DSMCCDC_DEBUG_PRINT_FUNC debugPrintFunc;
    uint32_t duplicateBlockCount;  // DropKind::DuplicateBlock
    uint32_t refusedModuleCount;   // DropKind::RefusedModule
    uint32_t malformedDiiCount;    // DropKind::MalformedDii
    uint32_t inflationErrorCount;  // DropKind::Inflation
    uint64_t budgetHeld;           // bytes this handle holds for modules
    uint64_t budgetLimit;          // per-handle limit when no shared budget is set
    DSMCCDC_BUDGET* budget;        // shared budget, or null
    // Hook: a module's acquisition was refused for want of budget (argument
    // the moduleId). Empty: the refusal is reported as a module time-out.
    DSMCCDC_MODULE_TIMEOUT_CALLBACK moduleRefusedCallback;
    // Module table index by moduleId: open addressing with linear probing,
    // each slot the entry's index + 1 (0 free). Rebuilt after removals
    // (which renumber entries), extended on additions.
    uint16_t moduleSlots[2 * DSMCCDC_MAX_MODULES];
    uint8_t moduleSlotsStale;
    uint32_t completeCount;  // entries of moduleTable that are complete
    // 1: a DII is taken only when its downloadId is carouselId. An object
    // carousel's DIIs and DDBs carry its carousel_id as downloadId (ETSI TR
    // 101 202 clause 4.7.5), and carousels sharing a PID may use the same
    // transactionIds: the downloadId tells their DIIs apart.
    uint8_t diiDownloadIdIsCarouselId;
    // 1: every DII of this carousel is taken as it goes by, asked for or not
    // (DSMCCDC_SetTakeEveryDii).
    uint8_t takeEveryDii;
    uint32_t dataIndexCount;  // modules of the table with a data index
    // Bytes the handle holds besides its modules (the DSI and DII copies,
    // the module table, the owner's records it counts with
    // DSMCCDC_CountOverhead): counted in the shared budget's total, not
    // against the carousel limit, and never refused.
    uint64_t overheadHeld;
} DSMCCDC_HANDLE;

// --- what the object-carousel layer reads and sets -------------------------
// The layer above embeds the handle in its own record and reads the tables
// through these, never through the fields.

// The hooks an owner installs in place of the data-carousel defaults; every
// one gets hookContext first. moduleInfoParser must be set; the others may
// be empty.
typedef struct DSMCCDC_HOOKS {
    DSMCCDC_DSI_INFO_PARSER dsiInfoParser;
    DSMCCDC_MODULE_INFO_PARSER moduleInfoParser;
    DSMCCDC_REMOVE_MODULE_CALLBACK removeModuleCallback;
    DSMCCDC_DII_CALLBACK diiCallback;
    DSMCCDC_MODULE_TIMEOUT_CALLBACK moduleTimeoutCallback;
    DSMCCDC_MODULE_COMPLETED_CALLBACK moduleCompletedCallback;
    DSMCCDC_MODULE_TIMEOUT_CALLBACK moduleRefusedCallback;
} DSMCCDC_HOOKS;
void DSMCCDC_SetHooks(DSMCCDC_HANDLE* handle, void* hookContext, const DSMCCDC_HOOKS* hooks);
// allowOneLayer: whether a DII may start the download without a DSI.
// downloadIdIsCarouselId: whether a DII is taken only when its downloadId is
// the handle's carouselId (diiDownloadIdIsCarouselId).
void DSMCCDC_SetLayering(DSMCCDC_HANDLE* handle, bool allowOneLayer, bool downloadIdIsCarouselId);

inline uint32_t DSMCCDC_GetCarouselId(const DSMCCDC_HANDLE* handle) { return handle->carouselId; }
inline void* DSMCCDC_GetUserContext(const DSMCCDC_HANDLE* handle) { return handle->userContext; }
// The handle's clock, 0 without one.
inline uint32_t DSMCCDC_GetClockTick(const DSMCCDC_HANDLE* handle) {
    return handle->clockTickFunc ? handle->clockTickFunc() : 0;
}
// Asks the owner for the stream of associationTag; nothing without a stream
// request function.
inline void DSMCCDC_RequestStream(DSMCCDC_HANDLE* handle, uint16_t associationTag) {
    if (handle->streamRequestFunc) handle->streamRequestFunc(handle->userContext, associationTag);
}
// The handle's debug output (a silent one when none is set).
DSMCCDC_DEBUG_PRINT_FUNC DSMCCDC_GetDebugPrintFunc(const DSMCCDC_HANDLE* handle);

// Memory from the handle's allocation functions. DSMCCDC_Free takes null.
inline void* DSMCCDC_Alloc(DSMCCDC_HANDLE* handle, size_t size) { return handle->allocFunc(size); }
inline void DSMCCDC_Free(DSMCCDC_HANDLE* handle, void* p) {
    if (p) handle->freeFunc(p);
}

// The module table: DSMCCDC_GetModuleCount entries, each valid until an
// entry is added or removed (hold an index, never a pointer, across that).
// Null past the end.
inline uint32_t DSMCCDC_GetModuleCount(const DSMCCDC_HANDLE* handle) { return handle->moduleCount; }
inline DSMCCDC_MODULE* DSMCCDC_GetModule(DSMCCDC_HANDLE* handle, uint32_t index) {
    return index < handle->moduleCount ? &handle->moduleTable[index] : nullptr;
}
inline const DSMCCDC_MODULE* DSMCCDC_GetModule(const DSMCCDC_HANDLE* handle, uint32_t index) {
    return index < handle->moduleCount ? &handle->moduleTable[index] : nullptr;
}
// True when a DII of transactionId's identification was asked for and is in.
bool DSMCCDC_HasDII(const DSMCCDC_HANDLE* handle, uint32_t transactionId);
// True when every DII asked for is in.
bool DSMCCDC_AllDIIsReceived(const DSMCCDC_HANDLE* handle);
// Removes every DII and its modules, the last asked for first.
void DSMCCDC_RemoveAllDIIs(DSMCCDC_HANDLE* handle);
// Releases the owner's record of recordSize bytes that holds the handle,
// after DSMCCDC_StopDownload2: what the handle still counts as overhead is
// given back, the record zeroed and freed with the handle's free function.
void DSMCCDC_ReleaseRecord(DSMCCDC_HANDLE* handle, void* record, size_t recordSize);

// --- handle and section intake ---------------------------------------------
// The object-carousel layer initialises the data-carousel part of its own
// record with DSMCCDC_StartDownload2 and releases what it holds with
// DSMCCDC_StopDownload2 (then DSMCCDC_ReleaseRecord).
void DSMCCDC_StartDownload2(DSMCCDC_HANDLE* handle, uint32_t carouselId,
                            DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc);
void DSMCCDC_StopDownload2(DSMCCDC_HANDLE* handle);
void DSMCCDC_SetCallbacks(DSMCCDC_HANDLE* handle, void* userContext,
                          DSMCCDC_STATE_CHANGE_FUNC stateChangeFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc);
void DSMCCDC_SetDebugPrintFunc(DSMCCDC_HANDLE* handle, DSMCCDC_DEBUG_PRINT_FUNC func);
void DSMCCDC_DropSection(DSMCCDC_HANDLE* handle, const uint8_t* section, uint16_t length);

// --- DIIs ------------------------------------------------------------------
// True when the DII was added to the table, false when one of that
// association tag and identification is there already, or the table is full.
bool DSMCCDC_RequestDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId,
                        uint32_t timeout);
// With `take` true, a DII of this carousel that nobody asked for is taken as
// it goes by (its modules acquired like those of any DII, within the
// budget), so an owner who keeps what completes (cached reads) has every
// module of a cycle from that cycle, instead of learning of a DII only from
// a binding and waiting a cycle for it. "Of this carousel": its downloadId
// is the carousel_id (when the handle has one), else that of a DII stored
// already; and a DII must have been asked for first (the service gateway's,
// after the DSI). Such a DII answers a later DSMCCDC_RequestDII for it.
void DSMCCDC_SetTakeEveryDii(DSMCCDC_HANDLE* handle, bool take);

// --- module acquisition ----------------------------------------------------
// The first entry (lowest index) with moduleId, DSMCCDC_NO_MODULE when there
// is none. associationTag is not compared.
uint32_t DSMCCDC_FindModuleIndex(DSMCCDC_HANDLE* handle, uint16_t associationTag,
                                 uint16_t moduleId);
// Asks for the module's acquisition (a module that is active or complete
// only gets a new deadline).
void DSMCCDC_StartModuleDownload(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);
// Returns a complete module to its initial acquisition state, keeping its
// data readable until the new acquisition completes.
void DSMCCDC_RestartModule(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);
// Gives back the data (and its index) of a complete module that the owner
// will not read again: the entry goes back to the state of a module never
// acquired, idle until DSMCCDC_StartModuleDownload asks for it again, and its
// bytes leave the budgets. False, changing nothing, for a module that is not
// complete.
bool DSMCCDC_ReleaseModuleData(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);
// Reports every active, incomplete module whose deadline has passed through
// the module time-out hook.
void DSMCCDC_CheckTimeouts(DSMCCDC_HANDLE* handle);

// --- derived data of a module ----------------------------------------------
// Room for `bytes` of the layer above's index of a complete module's data
// (null: no data, or the budgets or the allocator refuse it; the caller then
// does without). An index allocated before is freed first. The room counts
// against the budgets like the module's data and is freed when the data is
// replaced by a new version or the module leaves the table. Module data comes
// first: an acquisition that does not fit the budget drops the indexes of
// the handle's modules before it is refused.
uint8_t* DSMCCDC_AllocDataIndex(DSMCCDC_HANDLE* handle, uint32_t moduleIndex, uint32_t bytes);

// --- memory budget ---------------------------------------------------------
// Counts the handle against budget (null: only the handle's own limit,
// DSMCCDC_SetMemoryLimit). What the handle holds already moves with it.
void DSMCCDC_SetBudget(DSMCCDC_HANDLE* handle, DSMCCDC_BUDGET* budget);
// Bytes held outside any handle (the copies an owner keeps of acquired
// objects) against the shared total only: true when they fit and are now
// counted; DSMCCDC_GiveBudget returns them.
bool DSMCCDC_TakeBudget(DSMCCDC_BUDGET* budget, size_t bytes);
void DSMCCDC_GiveBudget(DSMCCDC_BUDGET* budget, size_t bytes);
// Counts bytes the handle (or its owner, for the handle's record) allocated
// besides modules, or gives them back (a negative count).
void DSMCCDC_CountOverhead(DSMCCDC_HANDLE* handle, int64_t bytes);

#endif  // DSMCC_DSMCC_DC_H
