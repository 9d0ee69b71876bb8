// crc32_mpeg2.cpp - CRC-32/MPEG-2: folded with carry-less multiplication
// where the processor has it (x86 PCLMULQDQ, chosen at run time), table
// driven eight bytes at a time everywhere else.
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

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define DSMCC_CRC_FOLDING 1
#include <immintrin.h>
#endif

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

uint32_t crc32Mpeg2UpdateTable(uint32_t crc, const uint8_t* data, size_t length) {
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

#if DSMCC_CRC_FOLDING

// Folding. The register after n message bits is (I·x^n + M(x))·x^32 mod P
// for initial value I and message polynomial M (first bit highest), so I can
// be added into the first 32 bits of the message, and any A(x) congruent to
// the message modulo P gives the same CRC: the CRC, from 0, of A's bytes.
// The message is read 16 bytes at a time as a 128-bit polynomial A; the next
// 16 bytes C fold in as A·x^128 + C, where A·x^128 = A_hi·x^192 + A_lo·x^128
// is reduced to A_hi·(x^192 mod P) + A_lo·(x^128 mod P): two 64 x 32-bit
// carry-less products, 95 bits at most. Four such values run side by side
// over 64 bytes at a time, each folding over the 512 bits of all four
// (x^576 and x^512 mod P), so that the products of one do not wait for
// another's; then they fold into one, which goes on 16 bytes at a time.
// What is left, A and the last bytes short of 16, goes through the tables.

namespace {

// x^n mod P, P = x^32 + kPolynomial.
constexpr uint64_t XPowMod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x100000000ull | kPolynomial;
    }
    return r;
}

constexpr uint64_t kXPow192 = XPowMod(192);
constexpr uint64_t kXPow128 = XPowMod(128);
constexpr uint64_t kXPow576 = XPowMod(576);
constexpr uint64_t kXPow512 = XPowMod(512);

// 16 bytes as a 128-bit polynomial, the first byte highest.
__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const uint8_t* at, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
}

// a·x^n + next, reduced with by = (x^(n+64) mod P, x^n mod P).
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i a, __m128i by, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, by, 0x11), _mm_clmulepi64_si128(a, by, 0x00)), next);
}

__attribute__((target("pclmul,ssse3"))) uint32_t FoldedUpdate(uint32_t crc, const uint8_t* data,
                                                              size_t length) {
    // Byte 0 of the 16 becomes the highest-order byte of the 128-bit value.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k =
        _mm_set_epi64x(static_cast<long long>(kXPow192), static_cast<long long>(kXPow128));
    const __m128i k4 =
        _mm_set_epi64x(static_cast<long long>(kXPow576), static_cast<long long>(kXPow512));
    // At least 64 bytes (kFoldFrom).
    __m128i a0 = _mm_xor_si128(Load(data, reverse), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i a1 = Load(data + 16, reverse), a2 = Load(data + 32, reverse),
            a3 = Load(data + 48, reverse);
    data += 64;
    length -= 64;
    while (length >= 64) {
        a0 = Fold(a0, k4, Load(data, reverse));
        a1 = Fold(a1, k4, Load(data + 16, reverse));
        a2 = Fold(a2, k4, Load(data + 32, reverse));
        a3 = Fold(a3, k4, Load(data + 48, reverse));
        data += 64;
        length -= 64;
    }
    __m128i a = Fold(Fold(Fold(a0, k, a1), k, a2), k, a3);
    while (length >= 16) {
        a = Fold(a, k, Load(data, reverse));
        data += 16;
        length -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a, reverse));
    return crc32Mpeg2UpdateTable(crc32Mpeg2UpdateTable(0, rest, 16), data, length);
}

bool ProcessorFolds() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

// Below this the tables are as quick as setting up the fold.
constexpr size_t kFoldFrom = 64;

}  // namespace

bool crc32Mpeg2Folds() {
    static const bool folds = ProcessorFolds();
    return folds;
}

uint32_t crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length) {
    if (data == nullptr) return crc;
    if (length >= kFoldFrom && crc32Mpeg2Folds()) return FoldedUpdate(crc, data, length);
    return crc32Mpeg2UpdateTable(crc, data, length);
}

#else

bool crc32Mpeg2Folds() { return false; }

uint32_t crc32Mpeg2Update(uint32_t crc, const uint8_t* data, size_t length) {
    return crc32Mpeg2UpdateTable(crc, data, length);
}

#endif

}  // namespace dsmcc_common
