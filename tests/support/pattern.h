// pattern.h - reproducible pseudo-random bytes for test data (header only,
// standard library only, so the tests of any layer can use it).
#ifndef DSMCC_TESTS_PATTERN_H
#define DSMCC_TESTS_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsmcc_test {

// `size` bytes of a linear congruential sequence started from `seed`: the
// same seed gives the same bytes, different seeds different ones.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

}  // namespace dsmcc_test

#endif  // DSMCC_TESTS_PATTERN_H
