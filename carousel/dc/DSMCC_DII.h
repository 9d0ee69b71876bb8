// DSMCC_DII.h - bounded accessors of a DownloadInfoIndication body
// (ISO/IEC 13818-6 clause 7.3.2; from downloadId on, messageLength -
// adaptationLength bytes).
#ifndef DSMCC_DSMCC_DII_H
#define DSMCC_DSMCC_DII_H

#include <cstdint>

uint32_t DSMCCDII_GetDownloadId(const uint8_t* body, uint32_t length);       // 0xFFFFFFFF
uint16_t DSMCCDII_GetBlockSize(const uint8_t* body, uint32_t length);        // 0xFFFF
uint16_t DSMCCDII_GetNumberOfModules(const uint8_t* body, uint32_t length);  // 0xFFFF
// 1 when the module at position index was reached; every out-argument may be null.
int DSMCCDII_GetModuleInfoByIndex(const uint8_t* body, uint32_t length, int index,
                                  uint16_t* moduleId, uint32_t* moduleSize, uint8_t* moduleVersion,
                                  uint8_t* moduleInfoLength, const uint8_t** moduleInfo);
int DSMCCDII_GetModuleInfoByModuleId(const uint8_t* body, uint32_t length, uint16_t moduleId,
                                     uint32_t* moduleSize, uint8_t* moduleVersion,
                                     uint8_t* moduleInfoLength, const uint8_t** moduleInfo);

#endif  // DSMCC_DSMCC_DII_H
