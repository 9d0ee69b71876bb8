// std_cursor.h - the checking reader's own byte cursor and CRC.
//
// The writer's tests read what the writer produced with a reader that shares
// nothing with the library: if the library's cursor or CRC had a fault, a
// reader built on them could agree with a writer that has the same fault.
// So this one is deliberately plain: a [begin, end) window, big-endian fields
// assembled one byte at a time, a sticky failure flag, and the CRC computed
// bit by bit from the polynomial's definition (ISO/IEC 13818-1 Annex A).
#ifndef DSMCC_TESTS_WRITER_STD_CURSOR_H
#define DSMCC_TESTS_WRITER_STD_CURSOR_H

#include <cstddef>
#include <cstdint>

namespace std_reader {

class Cursor {
  public:
    Cursor() = default;
    Cursor(const uint8_t* data, size_t size) : cur_(data), end_(data ? data + size : data) {
        good_ = data != nullptr || size == 0;
    }

    bool ok() const { return good_; }
    size_t size() const { return good_ ? static_cast<size_t>(end_ - cur_) + used_ : 0; }
    size_t pos() const { return used_; }
    size_t remaining() const { return good_ ? static_cast<size_t>(end_ - cur_) : 0; }
    bool atEnd() const { return good_ && cur_ == end_; }

    uint8_t u8() { return static_cast<uint8_t>(field(1)); }
    uint16_t u16() { return static_cast<uint16_t>(field(2)); }
    uint32_t u24() { return static_cast<uint32_t>(field(3)); }
    uint32_t u32() { return static_cast<uint32_t>(field(4)); }

    bool skip(size_t n) {
        take(n);
        return good_;
    }

    const uint8_t* bytes(size_t n) { return take(n); }

    Cursor sub(size_t n) {
        const uint8_t* p = take(n);
        if (!good_) return failed();
        return Cursor(p, n);
    }

    Cursor rest() const {
        if (!good_) return failed();
        return Cursor(cur_, remaining());
    }

  private:
    static Cursor failed() {
        Cursor c;
        c.good_ = false;
        return c;
    }

    // Hands out the next n bytes, or fails for good when fewer are left.
    const uint8_t* take(size_t n) {
        if (!good_ || static_cast<size_t>(end_ - cur_) < n) {
            good_ = false;
            return nullptr;
        }
        const uint8_t* p = cur_;
        cur_ += n;
        used_ += n;
        return p;
    }

    uint64_t field(size_t width) {
        const uint8_t* p = take(width);
        uint64_t v = 0;
        if (p == nullptr) return 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
        return v;
    }

    const uint8_t* cur_ = nullptr;
    const uint8_t* end_ = nullptr;
    size_t used_ = 0;
    bool good_ = true;
};

// CRC-32/MPEG-2 straight from its definition: the register starts at all
// ones, each message bit (most significant first) is shifted in, and the
// polynomial 0x04C11DB7 is subtracted whenever a one falls out at the top.
inline uint32_t crc32ByBits(const uint8_t* data, size_t length) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1u) != 0;
            const bool top = (reg & 0x80000000u) != 0;
            reg <<= 1;
            if (in != top) reg ^= 0x04C11DB7u;
        }
    }
    return reg;
}

}  // namespace std_reader

#endif  // DSMCC_TESTS_WRITER_STD_CURSOR_H
