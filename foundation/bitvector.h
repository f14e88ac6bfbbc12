// BitVector: the value of a digital event, one 0/1 byte per channel, with its
// two persisted byte forms. The plain form carries its own length (key
// records); the delta form is relative to the previous value of the same
// length (delta records). Both are written and read straight at a cursor into
// a page, bounded by the end pointer given.
#pragma once

#include <cstdint>
#include <vector>

namespace Quorvel {

class BitVector {
public:
    BitVector() = default;
    explicit BitVector(uint16_t n);

    uint8_t* at(uint16_t i) { return &bits_[i]; }
    const uint8_t* at(uint16_t i) const { return &bits_[i]; }
    uint16_t size() const { return static_cast<uint16_t>(bits_.size()); }
    // Bits per channel index in the change-list form.
    uint16_t indexWidth() const { return w_; }

    uint32_t packedSize() const;
    // False, with nothing written, when fewer than packedSize() bytes remain.
    bool pack(uint8_t** cursor, uint8_t* end) const;
    // Takes the length of the form; false when the form does not fit before
    // end.
    bool unpack(uint8_t** cursor, uint8_t* end);

    uint32_t deltaSize(const BitVector& previous) const;
    // previous has this vector's length. The precision is not used.
    bool encodeDelta(const BitVector& previous, BitVector* copyTo, uint16_t precision, uint8_t** cursor,
                     uint8_t* end) const;
    // Never reads at or past end. A full form cut short by end leaves the
    // channels whose bits are missing 0; a change list that names a channel
    // outside the vector is refused (false, cursor unmoved). previous may be
    // this vector.
    bool decodeDelta(const BitVector& previous, uint16_t precision, uint8_t** cursor, uint8_t* end);

    uint32_t changeListBytes(uint32_t changes) const;
    uint32_t fullBytes() const;
    uint8_t getByte(uint32_t k) const;
    void setByte(uint8_t byte, uint32_t k);
    uint32_t countChanges(const BitVector& previous) const;
    // The count field of the change-list form: ones one-bits, then a zero-bit,
    // from stream bit 0 of out; returns the number of bits written. The bytes
    // it touches are overwritten, their unused high bits 0.
    static uint32_t writeUnaryCount(uint32_t ones, uint8_t* out);
    // The number of one-bits before the first zero-bit; false when end comes
    // first.
    static bool readUnaryCount(const uint8_t* begin, const uint8_t* end, uint32_t* ones);

private:
    // w always follows the length: a vector resized by unpack or decodeDelta
    // must read and write indexes of its new width.
    void resize(uint16_t n);

    std::vector<uint8_t> bits_;
    uint16_t w_ = 0;
};

} // namespace Quorvel
