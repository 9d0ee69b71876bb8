// DSMCC_DSI.h - bounded accessors of a DownloadServerInitiate section
// (ISO/IEC 13818-6 clause 7.3.6; whole section, table_id to CRC_32).
// Each returns its failure value (0 or null) when a field lies outside length.
#ifndef DSMCC_DSMCC_DSI_H
#define DSMCC_DSMCC_DSI_H

#include <cstdint>

uint32_t DSMCCDSI_GetTransactionId(const uint8_t* section, uint32_t length);
const uint8_t* DSMCCDSI_GetServerId(const uint8_t* section, uint32_t length);
uint16_t DSMCCDSI_GetPrivateDataLen(const uint8_t* section, uint32_t length);
// True with data and dataLength written; false (nothing written) on failure.
bool DSMCCDSI_GetPrivateData(const uint8_t* section, uint32_t length, const uint8_t** data,
                             uint32_t* dataLength);

// transactionId masks (ISO/IEC 13818-6 clause 7.2.2.1, EN 301 192 clause 8.1.2).
inline bool DSMCC_SameIdentification(uint32_t a, uint32_t b) { return ((a ^ b) & 0xFFFEu) == 0; }
inline bool DSMCC_SameVersion(uint32_t a, uint32_t b) { return ((a ^ b) & 0x3FFF0000u) == 0; }
inline bool DSMCC_SameUpdateFlag(uint32_t a, uint32_t b) { return ((a ^ b) & 1u) == 0; }

#endif  // DSMCC_DSMCC_DSI_H
