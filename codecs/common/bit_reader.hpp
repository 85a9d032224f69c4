// Bit readers over the byte reader of CodecIo, for the packed streams of the codecs:
//   MsbBitReader - the first bit of a byte is its most significant one (-lh1-, -lh5-, ARJ,
//                  RAR 1.5, the arithmetic coders);
//   LsbBitReader - the first bit is the least significant one (shrink, implode, LZW,
//                  squeeze).
//
// Both take a byte from io.get_byte() only when one of its bits is needed, so a decoder
// never takes more bytes than it has looked at. peek(n) shows the next n bits without using
// them, skip(n) uses them, get(n) does both; n is 0 to 32; consume(n) is skip(n) for bits
// that a peek has buffered already (no check: the table decoders' fast path). Past the end
// of the input the byte reader delivers zeros (and sets io.end_of_input), so the bits read
// as 0; past_end() tells that a bit used so far lay beyond the end (peeking alone does not
// count), and padding_bytes() how many zero bytes the reader has taken beyond it.
//
// Values: MSB-first, get(n) returns the n bits with the first one as the most significant
// bit of the value; LSB-first, with the first one as the least significant bit.
#pragma once
#include <cstdint>

#include "engine/io.hpp"

namespace q9 {

namespace bit_reader_detail {

// What both bit orders share: the byte source, the count of buffered bits and the padding
// bookkeeping.
class BitSource {
public:
    explicit BitSource(CodecIo& io) : io_(&io), padding_start_(io.padding_delivered()) {}

    // Zero bytes taken beyond the end of the input since the reader started (or reset).
    std::uint64_t padding_bytes() const { return io_->padding_delivered() - padding_start_; }
    // True once a bit beyond the end of the input was used: the padding taken is more
    // than what is still buffered.
    bool past_end() const { return padding_bytes() * 8 > count_; }
    // Bits buffered: taken from the byte reader but not used yet.
    unsigned buffered() const { return count_; }

protected:
    std::uint8_t next_byte() { return io_->get_byte(); }
    void restart() {
        count_ = 0;
        padding_start_ = io_->padding_delivered();
    }

    CodecIo* io_;
    std::uint64_t padding_start_;
    unsigned count_ = 0;
};

}  // namespace bit_reader_detail

// Most significant bit first. The buffer holds its bits left-aligned in a 64-bit word.
class MsbBitReader : public bit_reader_detail::BitSource {
public:
    explicit MsbBitReader(CodecIo& io) : BitSource(io) {}

    std::uint32_t peek(unsigned n) {
        if (count_ < n) fill(n);
        return static_cast<std::uint32_t>((acc_ >> 1) >> (63 - n));  // n = 0 gives 0
    }
    void skip(unsigned n) {
        if (count_ < n) fill(n);
        consume(n);
    }
    // skip(n) right after a peek of at least n bits: they are buffered already.
    void consume(unsigned n) {
        acc_ <<= n;
        count_ -= n;
    }
    std::uint32_t get(unsigned n) {
        std::uint32_t v = peek(n);
        consume(n);
        return v;
    }
    // Skips to the next byte boundary of the input.
    void align_to_byte() { skip(count_ % 8); }
    // Forgets the buffered bits: the next bit is the first of the next input byte.
    void reset() {
        acc_ = 0;
        restart();
    }

private:
    void fill(unsigned n) {
        do {
            acc_ |= std::uint64_t{next_byte()} << (56 - count_);
            count_ += 8;
        } while (count_ < n);
    }
    std::uint64_t acc_ = 0;
};

// Least significant bit first. The buffer holds its bits right-aligned in a 64-bit word.
class LsbBitReader : public bit_reader_detail::BitSource {
public:
    explicit LsbBitReader(CodecIo& io) : BitSource(io) {}

    std::uint32_t peek(unsigned n) {
        if (count_ < n) fill(n);
        return static_cast<std::uint32_t>(acc_ & ((std::uint64_t{1} << n) - 1));
    }
    void skip(unsigned n) {
        if (count_ < n) fill(n);
        consume(n);
    }
    // skip(n) right after a peek of at least n bits: they are buffered already.
    void consume(unsigned n) {
        acc_ >>= n;
        count_ -= n;
    }
    std::uint32_t get(unsigned n) {
        std::uint32_t v = peek(n);
        consume(n);
        return v;
    }
    void align_to_byte() { skip(count_ % 8); }
    void reset() {
        acc_ = 0;
        restart();
    }

private:
    void fill(unsigned n) {
        do {
            acc_ |= std::uint64_t{next_byte()} << count_;
            count_ += 8;
        } while (count_ < n);
    }
    std::uint64_t acc_ = 0;
};

}  // namespace q9
