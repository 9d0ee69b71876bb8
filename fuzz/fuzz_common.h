// fuzz_common.h - helpers shared by the fuzz targets.
//
// Every target keeps the bytes it hands to the library in allocations of
// exactly their size, so AddressSanitizer sees a read one byte past the end.
// FUZZ_CHECK is the targets' soft assertion: it is fatal in every build (the
// libFuzzer run and the CTest replay alike), so a broken invariant stops the
// run with the input that caused it.
#ifndef DSMCC_FUZZ_COMMON_H
#define DSMCC_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace dsmcc_fuzz {

// Takes an input apart front to back. Past the end every read gives zeros and
// an empty record, so a target needs no length checks of its own.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>((hi << 8) | u8());
    }

    // The next record: a big-endian 16-bit length, then that many bytes (fewer
    // when the input ends first).
    std::vector<uint8_t> record() {
        size_t n = u16();
        if (n > remaining()) n = remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

    // Everything that is left.
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> out(data_ + pos_, data_ + size_);
        pos_ = size_;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Rewrites section_length (bytes 1-2, low 12 bits) to fit the bytes, so the
// fuzzer's mutations reach past the length check.
inline void FixSectionLength(std::vector<uint8_t>& s) {
    if (s.size() < 3 || s.size() > 0x0FFF + 3) return;
    size_t sectionLength = s.size() - 3;
    s[1] = static_cast<uint8_t>((s[1] & 0xF0) | ((sectionLength >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(sectionLength & 0xFF);
}

// Writes a correct CRC_32 over everything before the last four bytes.
void FixCrc(std::vector<uint8_t>& s);

}  // namespace dsmcc_fuzz

#endif  // DSMCC_FUZZ_COMMON_H
