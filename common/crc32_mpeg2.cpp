// crc32_mpeg2.cpp - CRC-32/MPEG-2, table driven eight bytes at a time.
//
// The byte-at-a-time form is crc = (crc << 8) ^ T[(crc >> 24) ^ b]. Eight
// bytes at a time use seven more tables derived from it (slicing-by-8): T_k[i]
// is the CRC register after T[i] has been shifted through k more zero bytes,
// so the first four bytes fold into the register and the next four are looked
// up on their own, eight lookups for eight bytes. Every form gives the same
// value for every input; the tests check it against the bitwise definition.
//
// The tables are built on the first call, not stored in the file: 8 KB less
// of libdsmcc.so on the box's flash for the same 8 KB of memory once a CRC
// has been taken (the initialisation of a local static is thread safe).
#include "common/crc32_mpeg2.h"

namespace dsmcc_common {

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

struct CrcTables {
    uint32_t t[8][256];
};

CrcTables MakeTables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : (c << 1);
        }
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev << 8) ^ tables.t[0][prev >> 24];
        }
    }
    return tables;
}

const CrcTables& Tables() {
    static const CrcTables tables = MakeTables();
    return tables;
}

inline uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

uint32_t crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length) {
    if (data == nullptr) return crc;
    const uint32_t(&t)[8][256] = Tables().t;
    while (length >= 8) {
        const uint32_t hi = crc ^ be32(data);
        const uint32_t lo = be32(data + 4);
        crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFFu] ^ t[5][(hi >> 8) & 0xFFu] ^
              t[4][hi & 0xFFu] ^ t[3][lo >> 24] ^ t[2][(lo >> 16) & 0xFFu] ^
              t[1][(lo >> 8) & 0xFFu] ^ t[0][lo & 0xFFu];
        data += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ *data++) & 0xFFu];
    }
    return crc;
}

}  // namespace dsmcc_common
