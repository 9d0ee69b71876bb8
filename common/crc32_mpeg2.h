// crc32_mpeg2.h - CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, initial
// value 0xFFFFFFFF, no reflection, no final XOR), as ISO/IEC 13818-1 Annex A
// defines it for section CRC_32 and EN 301 192 for the CRC32 descriptor.
//
// One implementation for the whole project: the library's module and section
// checks, the reference host's demultiplexer and the tool all use it. A
// section that ends with its own CRC_32 gives 0 over all its bytes.
#ifndef DSMCC_COMMON_CRC32_MPEG2_H
#define DSMCC_COMMON_CRC32_MPEG2_H

#include <cstddef>
#include <cstdint>

namespace dsmcc_common {

constexpr uint32_t kCrc32Mpeg2Init = 0xFFFFFFFFu;

// Continues a CRC over `length` more bytes (null data leaves it unchanged).
// Folds with carry-less multiplication where the processor has it (x86
// PCLMULQDQ, checked once at run time), else the tables below.
uint32_t crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length);
// The same through the tables alone (slicing-by-8), whatever the processor.
uint32_t crc32Mpeg2UpdateTable(uint32_t crc, const uint8_t* data, size_t length);
// Whether crc32Mpeg2Update folds on this processor.
bool crc32Mpeg2Folds();

inline uint32_t crc32Mpeg2(const uint8_t* data, size_t length) {
    return crc32Mpeg2Update(kCrc32Mpeg2Init, data, length);
}

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_CRC32_MPEG2_H
