// dii_ddb_reader.h - the fields of DownloadInfoIndication and
// DownloadDataBlock bodies (ISO/IEC 13818-6 clause 7.3.2 table 7-6 and
// clause 7.3.3 table 7-7), from downloadId or moduleId on: the bytes after
// the message header and its adaptation header.
//
// Read the one way the data-carousel layer and the tool's carousel probe
// read them; what each makes of the fields (module tables, block maps,
// reports) is its own. Syntax only, through ByteReader: nothing outside the
// bytes given is read.
#ifndef DSMCC_COMMON_DII_DDB_READER_H
#define DSMCC_COMMON_DII_DDB_READER_H

#include <cstddef>
#include <cstdint>

#include "common/ByteReader.h"

namespace dsmcc_common {

constexpr uint8_t kDdbTableId = 0x3C;  // DDB sections (13818-6 table 9-3); DII: kDsmccUnTableId
constexpr uint16_t kDiiMessageId = 0x1002;
constexpr uint16_t kDdbMessageId = 0x1003;

// The largest blockSize a DII may announce: the block data one DDB section
// can carry. A private section is at most 4096 bytes (section_length <= 4093,
// ISO/IEC 13818-1 2.4.4.11); of these, 8 are the section header up to
// last_section_number, 12 the dsmccDownloadDataHeader without adaptation
// header (ISO/IEC 13818-6 table 7-3), 6 the DownloadDataBlock fields before
// blockDataByte (moduleId, moduleVersion, reserved, blockNumber; table 7-7)
// and 4 the CRC_32: 4096 - 8 - 12 - 6 - 4 = 4066 (EN 301 192 clause 9.2.2,
// TR 101 202 clause 4.7.4). A DII announcing more is malformed.
constexpr uint16_t kMaxDdbBlockSize = 4066;

// A DII body up to the module loop: downloadId, blockSize, windowSize,
// ackPeriod, tCDownloadWindow, tCDownloadScenario, compatibilityDescriptor,
// numberOfModules.
struct DiiFixedFields {
    uint32_t downloadId = 0;
    uint16_t blockSize = 0;
    uint16_t numberOfModules = 0;
};
// Reads it from r, leaving r on the first module entry. False (r failed)
// when the body is too short for it.
bool readDiiFixedFields(ByteReader& r, DiiFixedFields& out);

// One module entry; moduleInfo points into the body.
struct DiiModuleEntry {
    uint16_t moduleId;
    uint32_t moduleSize;
    uint8_t moduleVersion;
    uint8_t moduleInfoLength;
    const uint8_t* moduleInfo;
};
enum class DiiEntryRead {
    Whole,    // every field and the moduleInfo bytes
    InfoCut,  // moduleId to moduleInfoLength are in the entry, the moduleInfo bytes do not fit
    Cut,      // the entry's fixed fields do not fit; the entry is untouched
};
// Reads the module entry at r's position; r moves past it (r fails when it
// does not fit).
DiiEntryRead readDiiModuleEntry(ByteReader& r, DiiModuleEntry& out);

// A DDB body: moduleId, moduleVersion, reserved, blockNumber, and the
// block's bytes (all that follows, which may be none).
struct DdbBlock {
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    uint16_t blockNumber = 0;
    const uint8_t* blockData = nullptr;
    size_t blockLength = 0;
};
// False when the body is shorter than the six bytes before blockData.
bool readDdb(const uint8_t* body, size_t length, DdbBlock& out);

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_DII_DDB_READER_H
