// DSMCC_DC_internal.h - functions shared by the sources of the data-carousel
// layer and its unit tests; not part of the layer's interface.
#ifndef DSMCC_DSMCC_DC_INTERNAL_H
#define DSMCC_DSMCC_DC_INTERNAL_H

#include <cstdint>

#include "carousel/dc/DSMCC_DC.h"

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
// A module whose acquisition did not fit: counted, marked, and its waiters
// told through the refusal hook (or, without one, the module time-out hook:
// the outcome of a module that does not arrive).
void DSMCCDC_RefuseModule(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);

// --- module index (DSMCC_DC.cpp) --------------------------------------------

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
