// Quorvel::BitVector: the value of a digital event, one 0/1 byte per channel,
// as the event writers and readers take and give it (quorvel/events.h). A
// host builds and reads it with the constructor, at and size; a vector that a
// reader resizes is grown with the global operator new, which host and
// library share. The two persisted byte forms the library writes into pages
// are members as well: the plain form carries its own length (key records);
// the delta form is relative to the previous value of the same length (delta
// records). Both are written and read straight at a cursor into a page,
// bounded by the end pointer given.
#pragma once

#include <cstdint>
#include <vector>

namespace Quorvel {

class BitVector {
public:
    BitVector() = default;
    explicit BitVector(uint16_t n) : bits_(n, 0), w_(IndexWidth(n)) {}

    uint8_t* at(uint16_t i) { return &bits_[i]; }
    const uint8_t* at(uint16_t i) const { return &bits_[i]; }
    uint16_t size() const { return static_cast<uint16_t>(bits_.size()); }
    // Bits per channel index in the change-list form.
    uint16_t indexWidth() const { return w_; }

    // The byte forms below are the library's own (its writers and readers
    // call them); they are defined inside it and not exported to hosts.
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
    // The bit length of n - 1; 0 below 3 channels.
    static uint16_t IndexWidth(uint16_t n)
    {
        if (n < 3)
            return 0;
        uint16_t width = 0;
        for (uint32_t v = n - 1u; v != 0; v >>= 1)
            ++width;
        return width;
    }

    // w always follows the length: a vector resized by unpack or decodeDelta
    // must read and write indexes of its new width.
    void resize(uint16_t n);

    std::vector<uint8_t> bits_;
    uint16_t w_ = 0;
};

} // namespace Quorvel
