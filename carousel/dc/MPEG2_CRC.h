// MPEG2_CRC.h - CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, initial
// value 0xFFFFFFFF, no reflection, no final XOR), as ISO/IEC 13818-1 Annex A
// defines it for section CRC_32 and EN 301 192 for the CRC32 descriptor.
#ifndef DSMCC_MPEG2_CRC_H
#define DSMCC_MPEG2_CRC_H

#include <cstdint>

uint32_t Calc_MPEG2_CRC(const uint8_t* data, uint32_t length);
uint32_t Calc_Incremental_MPEG2_CRC(uint32_t crc, const uint8_t* data, uint32_t length);

#endif  // DSMCC_MPEG2_CRC_H
