// DSMCC_DII.h - bounded accessors of a DownloadInfoIndication body
// (ISO/IEC 13818-6 clause 7.3.2; from downloadId on, messageLength -
// adaptationLength bytes).
#ifndef DSMCC_DSMCC_DII_H
#define DSMCC_DSMCC_DII_H

#include <cstdint>

#include "common/dii_ddb_reader.h"

// What the accessors answer when the field does not lie inside the body.
constexpr uint32_t DSMCCDII_NO_DOWNLOAD_ID = 0xFFFFFFFFu;
constexpr uint16_t DSMCCDII_NO_BLOCK_SIZE = 0xFFFF;
constexpr uint16_t DSMCCDII_NO_MODULE_COUNT = 0xFFFF;  // never a count

uint32_t DSMCCDII_GetDownloadId(const uint8_t* body, uint32_t length);
uint16_t DSMCCDII_GetBlockSize(const uint8_t* body, uint32_t length);
uint16_t DSMCCDII_GetNumberOfModules(const uint8_t* body, uint32_t length);
// True when the module at position index was reached; every out-argument
// may be null.
bool DSMCCDII_GetModuleInfoByIndex(const uint8_t* body, uint32_t length, int index,
                                   uint16_t* moduleId, uint32_t* moduleSize, uint8_t* moduleVersion,
                                   uint8_t* moduleInfoLength, const uint8_t** moduleInfo);
bool DSMCCDII_GetModuleInfoByModuleId(const uint8_t* body, uint32_t length, uint16_t moduleId,
                                      uint32_t* moduleSize, uint8_t* moduleVersion,
                                      uint8_t* moduleInfoLength, const uint8_t** moduleInfo);

// One module entry of a DII body; moduleInfo points into the body.
using DSMCCDII_MODULE_ENTRY = dsmcc_common::DiiModuleEntry;

// Reads the module entries of a DII body in order, as the lookups above
// visit them: at most numberOfModules, ending at the first entry that does
// not lie wholly inside the body. Count() is 0 when numberOfModules cannot
// be read. One pass over the body, however many entries are taken.
class DSMCCDII_ModuleWalk {
  public:
    DSMCCDII_ModuleWalk(const uint8_t* body, uint32_t length);
    uint16_t count() const { return count_; }
    bool next(DSMCCDII_MODULE_ENTRY* entry);

  private:
    const uint8_t* body_;
    uint32_t length_;
    uint32_t offset_ = 0;
    uint16_t count_ = 0;
    uint16_t taken_ = 0;
};

#endif  // DSMCC_DSMCC_DII_H
