#include "codecs/arith/arith_coder.hpp"

namespace q9 {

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

Arith32Decoder Arith32Decoder::renormalised_slowly(Arith32Decoder d, std::uint32_t low, std::uint32_t high) {
    std::uint32_t code = d.code_;
    while (((low ^ high) & 0x80000000u) == 0) {
        low <<= 1;
        high = (high << 1) | 1;
        code = (code << 1) | d.take(1);
    }
    while ((low & 0x40000000u) != 0 && (high & 0x40000000u) == 0) {
        low = (low << 1) & 0x7FFFFFFFu;
        high = (high << 1) | 0x80000001u;
        code = ((code << 1) ^ 0x80000000u) | d.take(1);
    }
    d.low_ = low;
    d.high_ = high;
    d.code_ = code;
    return d;
}

Arith32Decoder Arith32Decoder::filled_bytewise(Arith32Decoder d, unsigned n) {
    do {
        d.acc_ |= std::uint64_t{d.io_->get_byte()} << (56 - d.count_);
        d.count_ += 8;
    } while (d.count_ < n);
    return d;
}

void ArithCoder::finish(std::uint32_t bit) {
    ++pending_;
    put_settled_bit(bit);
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
