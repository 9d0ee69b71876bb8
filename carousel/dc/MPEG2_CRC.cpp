// MPEG2_CRC.cpp - CRC-32/MPEG-2 (ISO/IEC 13818-1 Annex A), table driven.
//
// The byte-at-a-time form is crc = (crc << 8) ^ T[(crc >> 24) ^ b]. Four
// bytes at a time use three more tables derived from it (slicing-by-4):
// T_k[i] is the CRC register after T[i] has been shifted through k more zero
// bytes, so one 32-bit word folds in with four lookups. Both forms give the
// same value for every input.
#include "carousel/dc/MPEG2_CRC.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

struct CrcTables {
    uint32_t t[4][256];
};

constexpr CrcTables MakeTables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : (c << 1);
        }
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 4; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev << 8) ^ tables.t[0][prev >> 24];
        }
    }
    return tables;
}

constexpr CrcTables kTables = MakeTables();

}  // namespace

uint32_t Calc_Incremental_MPEG2_CRC(uint32_t crc, const uint8_t* data, uint32_t length) {
    if (data == nullptr) return crc;
    const uint32_t(&t)[4][256] = kTables.t;
    while (length >= 4) {
        crc ^= (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
               (static_cast<uint32_t>(data[2]) << 8) | data[3];
        crc = t[3][crc >> 24] ^ t[2][(crc >> 16) & 0xFFu] ^ t[1][(crc >> 8) & 0xFFu] ^
              t[0][crc & 0xFFu];
        data += 4;
        length -= 4;
    }
    while (length-- > 0) {
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ *data++) & 0xFFu];
    }
    return crc;
}

uint32_t Calc_MPEG2_CRC(const uint8_t* data, uint32_t length) {
    return Calc_Incremental_MPEG2_CRC(0xFFFFFFFFu, data, length);
}
