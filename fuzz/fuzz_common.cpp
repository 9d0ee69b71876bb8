// fuzz_common.cpp - the helpers of fuzz_common.h that need the library.
#include "fuzz/fuzz_common.h"

#include "carousel/dc/MPEG2_CRC.h"

namespace dsmcc_fuzz {

void FixCrc(std::vector<uint8_t>& s) {
    if (s.size() < 4) return;
    uint32_t n = static_cast<uint32_t>(s.size() - 4);
    uint32_t crc = Calc_MPEG2_CRC(s.data(), n);
    s[n] = static_cast<uint8_t>(crc >> 24);
    s[n + 1] = static_cast<uint8_t>(crc >> 16);
    s[n + 2] = static_cast<uint8_t>(crc >> 8);
    s[n + 3] = static_cast<uint8_t>(crc);
}

}  // namespace dsmcc_fuzz
