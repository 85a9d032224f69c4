// The bit packer and the 16-bit arithmetic coder of own method 6, and the adaptive order-0
// coder of its run-length side stream.
//
// The coder keeps a 16-bit low end and a range of 32769..65536 after each step. Bits that a
// later carry could still change are held back as a count: a 0 followed by count - 1 ones.
// Totals handed to it are below 32768.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace q9::ppm {

// A coding step that cannot be done: an interval of zero width on the packing side, a
// symbol that cannot be found on the unpacking side, an arena with nothing left to recycle.
// `text` is what the user is shown after " Error : ".
struct CodingStop {
    const char* text;
};

// Bits into a byte area, most significant bit of each byte first. Bytes that would go past
// the area's end are dropped and counted as an overflow.
class BitWriter {
public:
    BitWriter(std::uint8_t* start, std::size_t capacity) : start_(start), cur_(start), end_(start + capacity) {}
    void put(unsigned bit) {
        acc_ = acc_ * 2 + bit;
        if (acc_ >= 256) {
            if (cur_ < end_) *cur_++ = static_cast<std::uint8_t>(acc_);
            else overflow_ = true;
            acc_ = 1;
        }
    }
    // Pads the last byte with zeros; returns the stream's length.
    std::size_t close() {
        if (acc_ != 1) {
            while (acc_ < 256) acc_ *= 2;
            if (cur_ < end_) *cur_++ = static_cast<std::uint8_t>(acc_);
            else overflow_ = true;
            acc_ = 1;
        }
        return static_cast<std::size_t>(cur_ - start_);
    }
    bool overflow() const { return overflow_; }

private:
    std::uint8_t* start_;
    std::uint8_t* cur_;
    std::uint8_t* end_;
    std::uint32_t acc_ = 1;
    bool overflow_ = false;
};

// Bits from a byte range; past its end every bit is 0.
class BitReader {
public:
    // A sound stream is read at most a few bytes past its end (the decoder's look-ahead);
    // one that would take more than kPastEnd zero bytes is damaged, and its member stops
    // there (CodingStop) instead of decoding zeros up to the size its header claims.
    static constexpr unsigned kPastEnd = 16;
    BitReader(const std::uint8_t* data, const std::uint8_t* end) : cur_(data), end_(end) { acc_ = next() + 256u; }
    unsigned get() {
        const unsigned bit = (acc_ >> 7) & 1u;
        acc_ *= 2;
        if (acc_ >= 65536) acc_ = next() + 256u;
        return bit;
    }

private:
    unsigned next() {
        if (cur_ < end_) return *cur_++;
        if (++past_ > kPastEnd) throw CodingStop{"PPMcoder_DecodeArray failed!"};
        return 0u;
    }
    const std::uint8_t* cur_;
    const std::uint8_t* end_;
    std::uint32_t acc_;
    unsigned past_ = 0;
};

inline constexpr std::uint32_t kCountLimit = 0x7E00;  // totals at which models halve counts

class RangeEncoder {
public:
    explicit RangeEncoder(BitWriter& out) : out_(out) {}
    // Codes [lo, hi) of total. An empty interval cannot be coded: it stops the member.
    void encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total);
    void finish();
    std::uint32_t held_bits() const { return pending_; }

private:
    void put_held(unsigned first);
    BitWriter& out_;
    std::uint32_t pending_ = 0;
    std::uint32_t range_ = 65536;
    std::uint32_t low_ = 0;
};

class RangeDecoder {
public:
    explicit RangeDecoder(BitReader& in);
    // The count that the next symbol's interval holds, clamped to total - 1.
    std::uint32_t count(std::uint32_t total) const {
        if (total == 0) throw CodingStop{"PPMcoder_DecodeArray failed!"};
        const std::uint32_t t = ((low_ + 1) * total - 1) / range_;
        return t < total ? t : total - 1;
    }
    // Takes [lo, hi) of total out of the code value. An empty interval (only damaged data
    // leads there) stops the member rather than loop.
    void remove(std::uint32_t lo, std::uint32_t hi, std::uint32_t total);

private:
    BitReader& in_;
    std::uint32_t range_ = 65536;
    std::uint32_t low_ = 0;
};

// The side stream's model: 65 symbols with an escape to a uniform choice among the symbols
// not seen yet; counts are halved when their sum passes 10000.
class SideModel {
public:
    static constexpr unsigned kSymbols = 65;
    static constexpr std::uint32_t kLimit = 10000;
    void encode(RangeEncoder& c, unsigned s);
    unsigned decode(RangeDecoder& c);
    std::uint32_t count(unsigned s) const { return counts_[s]; }
    std::uint32_t total() const { return total_; }
    std::uint32_t escape() const { return escape_; }

private:
    void update(unsigned s);
    unsigned unseen_below(unsigned s) const;
    std::array<std::uint32_t, kSymbols> counts_{};
    std::uint32_t total_ = 0;
    std::uint32_t escape_ = 1;
};

}  // namespace q9::ppm
