/*
 * Carries the slower paths of the arithmetic coder. When encoding, deferred bits pass through the
 * sentinel-marked bitbuf_ into the main buffer, and either finish call empties both. When
 * decoding, the interval and input window travel by value through the bitwise renormalisation,
 * which refills the window a byte at a time.
 */
#include "codecs/arith/arith_coder.hpp"

namespace q9 {

constinit const std::array<std::uint64_t, SmallDivisor::kTabled> SmallDivisor::kTable = [] {
    std::array<std::uint64_t, kTabled> t{};
    // Starts at 2 because constant(0) would divide by zero and constant(1) would wrap to 0.
    for (std::uint32_t d = 2; d < kTabled; ++d) t[d] = constant(d);
    return t;
}();

void ArithCoder::put_pending(std::uint32_t bit) {
    std::uint32_t n = pending_;
    pending_ = 0;
    // Complete the byte under construction bit by bit, then whole bytes at once.
    while (n != 0 && bitbuf_ != 1) {
        put_bit(bit);
        --n;
    }
    const std::uint8_t fill = bit ? 0xFF : 0x00;
    for (; n >= 8; n -= 8) io_.put_byte(fill);
    while (n != 0) {
        put_bit(bit);
        --n;
    }
}

Arith32Decoder::Renormalised Arith32Decoder::renormalised_slowly(CodecIo& io, Bits bits, std::uint32_t low,
                                                                 std::uint32_t high, std::uint32_t code) {
    auto bit = [&] {
        if (bits.count == 0) bits = filled_bytewise(io, bits, 1);
        return take(bits, 1);
    };
    while (((low ^ high) & 0x80000000u) == 0) {
        low <<= 1;
        high = (high << 1) | 1;
        code = (code << 1) | bit();
    }
    while ((low & 0x40000000u) != 0 && (high & 0x40000000u) == 0) {
        low = (low << 1) & 0x7FFFFFFFu;
        high = (high << 1) | 0x80000001u;
        code = ((code << 1) ^ 0x80000000u) | bit();
    }
    return {bits, low, high, code};
}

Arith32Decoder::Bits Arith32Decoder::filled_bytewise(CodecIo& io, Bits b, unsigned n) {
    do {
        // The shift stays valid because count is below n, at most 32, on every pass.
        b.acc |= std::uint64_t{io.get_byte()} << (56 - b.count);
        b.count += 8;
    } while (b.count < n);
    return b;
}

void ArithCoder::finish(std::uint32_t bit) {
    ++pending_;
    put_settled_bit(bit);
    // Zeros fill the last byte until the sentinel reaches bit 8: 0b101, holding bits 01, becomes
    // 0x140 and writes 0x40.
    if (bitbuf_ != 1) {
        while ((bitbuf_ & 0x100) == 0) bitbuf_ <<= 1;
        io_.put_byte(static_cast<std::uint8_t>(bitbuf_));
        bitbuf_ = 1;
    }
    hand_over_output();
}

void ArithCoder::arith_encode_finish_zero_byte() {
    pending_ += 16;
    put_settled_bit((low16_ >> 14) & 1);
    // Drops at most seven bits, all copies of the opposite bit, since at least 16 of those came
    // last.
    bitbuf_ = 1;
    io_.put_byte(0);
    hand_over_output();
}

void ArithCoder::hand_over_output() {
    if (io_.main_fill > 0) {
        std::size_t n = io_.main_fill;
        io_.bytes_produced += n;
        io_.main_fill = 0;
        io_.write(io_.main_buf(), n);
    }
}

}  // namespace q9
