// crc32_mpeg2_test.cpp - CRC-32/MPEG-2 in each of its forms (folded where the
// processor folds, tables everywhere) against the bitwise definition: every
// length up to a few hundred bytes, every start within 16 bytes (alignment),
// several initial values, and the residue of a whole section.
#include "common/crc32_mpeg2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using dsmcc_common::crc32Mpeg2Update;
using dsmcc_common::crc32Mpeg2UpdateTable;

uint32_t Bitwise(uint32_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t x = 0x12345678u;
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace

TEST(Crc32Mpeg2, EveryFormMatchesTheBitwiseDefinitionAtEveryLength) {
    const size_t kLongest = 700;
    const std::vector<uint8_t> noise = Noise(kLongest + 16);
    for (uint32_t init : {0xFFFFFFFFu, 0u, 0x8000001Fu}) {
        for (size_t start = 0; start < 16; ++start) {
            for (size_t n = 0; n <= kLongest; ++n) {
                // Exactly n bytes of their own, so a read past them is caught
                // by the address sanitizer.
                const std::vector<uint8_t> bytes(noise.begin() + start, noise.begin() + start + n);
                const uint32_t want = Bitwise(init, bytes.data(), n);
                ASSERT_EQ(want, crc32Mpeg2Update(init, bytes.data(), n))
                    << "length " << n << " start " << start << " init " << init;
                ASSERT_EQ(want, crc32Mpeg2UpdateTable(init, bytes.data(), n))
                    << "length " << n << " start " << start << " init " << init;
            }
        }
    }
    // The standard check value, and null data.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x0376E6E7u, crc32Mpeg2Update(0xFFFFFFFFu, check, sizeof check));
    EXPECT_EQ(0xABCDu, crc32Mpeg2Update(0xABCDu, nullptr, 100));
}

// Long inputs split anywhere continue to the same value (a section gathered
// in pieces), and a block followed by its own CRC leaves zero.
TEST(Crc32Mpeg2, SplitsAndResidue) {
    std::vector<uint8_t> bytes = Noise(4096);
    const uint32_t whole = crc32Mpeg2Update(0xFFFFFFFFu, bytes.data(), bytes.size());
    EXPECT_EQ(Bitwise(0xFFFFFFFFu, bytes.data(), bytes.size()), whole);
    for (size_t split : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4095u}) {
        const uint32_t first = crc32Mpeg2Update(0xFFFFFFFFu, bytes.data(), split);
        EXPECT_EQ(whole, crc32Mpeg2Update(first, bytes.data() + split, bytes.size() - split))
            << split;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(whole >> shift));
    EXPECT_EQ(0u, crc32Mpeg2Update(0xFFFFFFFFu, bytes.data(), bytes.size()));
}
