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

// Inflates the zlib stream (RFC 1950) of sourceLength bytes at source into
// destination. *destinationLength gives the room in destination and, on
// result 1, receives the number of bytes produced. Results: 1 the stream
// ended (Z_STREAM_END); 0 inflation stopped before the end (corrupt or
// truncated input, or not enough room); a negative zlib error code when the
// inflater cannot be initialised. zlib's memory comes from the handle's
// allocation functions.
int zlib_uncompress(DSMCCDC_HANDLE* handle, uint8_t* destination, uint32_t* destinationLength,
                    const uint8_t* source, uint32_t sourceLength);

// zlib allocators over the handle (opaque) given to zlib_uncompress's stream.
void* DSMCCOC_zalloc(void* opaque, unsigned int items, unsigned int size);
void DSMCCOC_zfree(void* opaque, void* address);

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
