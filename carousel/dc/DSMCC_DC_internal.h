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

#endif  // DSMCC_DSMCC_DC_INTERNAL_H
