// MPEG2_CRC.cpp - the data carousel's CRC-32/MPEG-2 entry points, over the
// project's one implementation.
#include "carousel/dc/MPEG2_CRC.h"

#include "common/crc32_mpeg2.h"

uint32_t Calc_Incremental_MPEG2_CRC(uint32_t crc, const uint8_t* data, uint32_t length) {
    return dsmcc_common::crc32Mpeg2Update(crc, data, length);
}

uint32_t Calc_MPEG2_CRC(const uint8_t* data, uint32_t length) {
    return dsmcc_common::crc32Mpeg2(data, length);
}
