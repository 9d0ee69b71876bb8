// ByteReader.h - the one bounded cursor under every parser of the project.
//
// A reader holds a pointer, a size and a position. Every read names its width
// (u8, u16, u24, u32, all big-endian) and fails when the field does not lie
// wholly inside the bytes given. The error is sticky: after the first failure
// the position stays where it was and every later read fails too, so a parser
// can read a whole syntax table and check ok() once at the end. A sub-reader
// scopes a *_length field, so a descriptor or a message cannot read the bytes
// of its neighbour. Bounds are compared as "wanted <= remaining", never as
// "pos + n <= size", so that no count read from the air can overflow.
#ifndef DSMCC_BYTE_READER_H
#define DSMCC_BYTE_READER_H

#include <cstddef>
#include <cstdint>

class ByteReader {
  public:
    ByteReader() : data_(nullptr), size_(0), pos_(0), ok_(false) {}
    ByteReader(const uint8_t* data, size_t size)
        : data_(data), size_(data ? size : 0), pos_(0), ok_(data != nullptr || size == 0) {}

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t size() const { return size_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool atEnd() const { return ok_ && pos_ == size_; }
    // Pointer to the current position (valid while ok(); may equal the end).
    const uint8_t* here() const { return ok_ ? data_ + pos_ : nullptr; }
    const uint8_t* base() const { return data_; }

    // Marks the reader failed (a parser found a value it cannot accept).
    void fail() { ok_ = false; }

    bool has(size_t n) const { return ok_ && n <= size_ - pos_; }

    uint8_t u8() {
        if (!has(1)) return fail0();
        return data_[pos_++];
    }
    uint16_t u16() {
        if (!has(2)) return fail0();
        uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t u24() {
        if (!has(3)) return fail0();
        uint32_t v = (static_cast<uint32_t>(data_[pos_]) << 16) |
                     (static_cast<uint32_t>(data_[pos_ + 1]) << 8) | data_[pos_ + 2];
        pos_ += 3;
        return v;
    }
    uint32_t u32() {
        if (!has(4)) return fail0();
        uint32_t v = (static_cast<uint32_t>(data_[pos_]) << 24) |
                     (static_cast<uint32_t>(data_[pos_ + 1]) << 16) |
                     (static_cast<uint32_t>(data_[pos_ + 2]) << 8) | data_[pos_ + 3];
        pos_ += 4;
        return v;
    }
    // Steps over n bytes; fails (and stays) when fewer remain.
    bool skip(size_t n) {
        if (!has(n)) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    // Returns a pointer to the next n bytes and steps over them, or null.
    const uint8_t* bytes(size_t n) {
        if (!has(n)) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // A reader over the next n bytes; this reader steps over them. When fewer
    // remain, both this reader and the returned one are failed.
    ByteReader sub(size_t n) {
        const uint8_t* p = bytes(n);
        if (!p) return ByteReader();
        return ByteReader(p, n);
    }
    // A reader over everything that remains (this reader is left as it is).
    ByteReader rest() const {
        if (!ok_) return ByteReader();
        return ByteReader(data_ + pos_, size_ - pos_);
    }
    // Moves to an absolute offset inside the bytes given.
    bool seek(size_t offset) {
        if (!ok_ || offset > size_) {
            ok_ = false;
            return false;
        }
        pos_ = offset;
        return true;
    }

  private:
    uint8_t fail0() {
        ok_ = false;
        return 0;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    bool ok_;
};

// Plain big-endian readers for callers that have already bounded the bytes.
inline unsigned int U8GetByte(const uint8_t* p) { return p[0]; }
inline unsigned int U16GetShort(const uint8_t* p) {
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}
// Bits first..last (0 = most significant) of the big-endian 16-bit word at p,
// right-aligned. Callers give 0 <= first <= last <= 15.
inline unsigned int U16GetBits(const uint8_t* p, unsigned int first, unsigned int last) {
    unsigned int word = U16GetShort(p);
    return ((word << first) & 0xFFFFu) >> (15u - (last - first));
}

#endif  // DSMCC_BYTE_READER_H
