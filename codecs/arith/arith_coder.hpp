// Multi-symbol arithmetic coder driven by cumulative frequencies, in a 16-bit and a 32-bit
// register width that share one bit packer (encoding) and bit reader (decoding).
//
// A model codes a symbol as (lo, hi, total): the cumulative frequency below the symbol, the
// cumulative frequency up to and including it, and the total, 0 <= lo < hi <= total.
// Decoding is split in two: arith_decode_target(total) gives a count in 0 .. total-1 which
// the model maps to a symbol, then arith_decode_consume(lo, hi, total) removes it.
//
// Bytes are written through CodecIo::put_byte (the main buffer, handed over every 64512
// bytes and counted in bytes_produced); the finish call hands over what is left. Bytes are
// read through the byte reader. Past the end
// of the packed data the reader delivers zeros, which the decoder may need for its last
// symbols; overrun() tells how many such bytes were taken.
//
// The streams are stored in archives and are reproduced bit for bit. The one deliberate
// difference from a plain 16-bit implementation is the deferred-bit counter, which is 32
// bits wide: streams are identical while fewer than 65536 bits are deferred, and a longer
// run can no longer corrupt the output.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>

#include "codecs/common/bit_reader.hpp"
#include "engine/io.hpp"

namespace q9 {

// Division by a divisor d of 2 .. kLimit - 1 through a multiplication: c = ceil(2^64 / d),
// then n / d = floor(c * n / 2^64) for every n below 2^48. Proof: c = (2^64 + e) / d with
// 0 <= e < d, so c * n / 2^64 = n / d + e * n / (d * 2^64), and the last term is below
// 2^48 / 2^64 = 2^-16 < 1 / d; n / d is q + s / d with s <= d - 1, so the sum stays below
// q + 1 and its floor is q. One division makes c; it pays off when two quotients by the
// same d are needed.
class SmallDivisor {
public:
    static constexpr std::uint32_t kLimit = 0x10000;
    static constexpr std::uint64_t kNumeratorLimit = std::uint64_t{1} << 48;

    explicit SmallDivisor(std::uint32_t d) : c_(~std::uint64_t{0} / d + 1) {}
    std::uint64_t divide(std::uint64_t n) const {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(c_) * n) >> 64);
    }

private:
    std::uint64_t c_;
};

class ArithCoder {
public:
    explicit ArithCoder(CodecIo& io) : io_(io), in_(io) {}

    // ---- 16-bit coder ------------------------------------------------------------------
    void arith_encode_start() {
        low16_ = 0;
        high16_ = 0xFFFF;
        pending_ = 0;
        bitbuf_ = 1;
    }
    void arith_encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        std::uint32_t r = high16_ - low16_ + 1;
        std::uint32_t low = low16_;
        std::uint32_t high = (low + r * hi / total - 1) & 0xFFFF;
        low = (low + r * lo / total) & 0xFFFF;
        while (((low ^ high) & 0x8000) == 0) {
            put_settled_bit(low >> 15);
            low = (low << 1) & 0xFFFF;
            high = ((high << 1) | 1) & 0xFFFF;
        }
        while ((low & 0x4000) != 0 && (high & 0x4000) == 0) {
            ++pending_;
            low = (low << 1) & 0x7FFF;
            high = ((high << 1) | 0x8001) & 0xFFFF;
        }
        low16_ = low;
        high16_ = high;
    }
    void arith_encode_finish() { finish((low16_ >> 14) & 1); }
    // The ending of the HAP method: bit 14 of low, then the opposite bit (pending + 16)
    // times, then one zero byte; the partly filled bit byte is dropped.
    void arith_encode_finish_zero_byte();

    void arith_decode_start() {
        low16_ = 0;
        high16_ = 0xFFFF;
        in_.reset();
        code16_ = in_.get(16);
    }
    std::uint32_t arith_decode_target(std::uint32_t total) const {
        std::uint32_t r = high16_ - low16_ + 1;
        return ((code16_ - low16_ + 1) * total - 1) / r;
    }
    void arith_decode_consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        std::uint32_t r = high16_ - low16_ + 1;
        std::uint32_t low = low16_;
        std::uint32_t high = (low + r * hi / total - 1) & 0xFFFF;
        low = (low + r * lo / total) & 0xFFFF;
        std::uint32_t code = code16_;
        // All leading bits on which low and high agree are settled at once.
        const unsigned n = static_cast<unsigned>(std::countl_zero(static_cast<std::uint16_t>(low ^ high)));
        if (n != 0) {
            low = (low << n) & 0xFFFF;
            high = ((high << n) | ((1u << n) - 1)) & 0xFFFF;
            code = ((code << n) | get_bits(n)) & 0xFFFF;
        }
        // Then the run of underflow steps (low = 01..., high = 10...), each shifting out
        // the second bit.
        const unsigned k = std::min(std::countl_one(static_cast<std::uint16_t>(low << 1)),
                                    std::countl_zero(static_cast<std::uint16_t>(high << 1)));
        if (k != 0) {
            low = (low << k) & 0x7FFF;
            high = ((high << k) | 0x8000 | ((1u << k) - 1)) & 0xFFFF;
            code = (((code << k) ^ 0x8000) | get_bits(k)) & 0xFFFF;
        }
        low16_ = low;
        high16_ = high;
        code16_ = code;
    }

    // ---- 32-bit coder ------------------------------------------------------------------
    void arith32_encode_start() {
        low32_ = 0;
        high32_ = 0xFFFFFFFFu;
        pending_ = 0;
        bitbuf_ = 1;
    }
    void arith32_encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        std::uint64_t r = std::uint64_t{high32_} - low32_ + 1;
        std::uint32_t low = low32_;
        std::uint32_t high = static_cast<std::uint32_t>(low + r * hi / total - 1);
        low = static_cast<std::uint32_t>(low + r * lo / total);
        while (((low ^ high) & 0x80000000u) == 0) {
            put_settled_bit(low >> 31);
            low <<= 1;
            high = (high << 1) | 1;
        }
        while ((low & 0x40000000u) != 0 && (high & 0x40000000u) == 0) {
            ++pending_;
            low = (low << 1) & 0x7FFFFFFFu;
            high = (high << 1) | 0x80000001u;
        }
        low32_ = low;
        high32_ = high;
    }
    void arith32_encode_finish() { finish((low32_ >> 30) & 1); }

    void arith32_decode_start() {
        low32_ = 0;
        high32_ = 0xFFFFFFFFu;
        in_.reset();
        code32_ = in_.get(32);
    }
    // The two decoding calls are inlined into the models' symbol loops: they run several
    // times per byte, and their operands are often constants there.
    [[gnu::always_inline]] std::uint32_t arith32_decode_target(std::uint32_t total) const {
        std::uint64_t r = std::uint64_t{high32_} - low32_ + 1;
        std::uint64_t offset = std::uint64_t{static_cast<std::uint32_t>(code32_ - low32_)} + 1;
        return static_cast<std::uint32_t>((offset * total - 1) / r);
    }
    [[gnu::always_inline]] void arith32_decode_consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        const std::uint64_t r = std::uint64_t{high32_} - low32_ + 1;
        std::uint64_t below, upto;
        if (total - 2 < SmallDivisor::kLimit - 2) {
            // The usual case: one division gives the reciprocal that serves both bounds.
            const SmallDivisor d(total);
            below = d.divide(r * lo);
            upto = d.divide(r * hi);
        } else {
            below = r * lo / total;
            upto = r * hi / total;
        }
        std::uint32_t low = static_cast<std::uint32_t>(low32_ + below);
        std::uint32_t high = static_cast<std::uint32_t>(low32_ + upto - 1);
        // The leading bits on which low and high agree are settled; then the run of
        // underflow steps (low = 01..., high = 10...) each drops the second bit. The code
        // takes in the bits of both runs with one read: the underflow steps only flip its
        // top bit, once.
        const unsigned n = static_cast<unsigned>(std::countl_zero(low ^ high));
        if (n >= 32) {  // only with totals beyond what a model can reach
            arith32_renormalise_slowly(low, high);
            return;
        }
        low <<= n;
        high = static_cast<std::uint32_t>((std::uint64_t{high} << n) | ((std::uint32_t{1} << n) - 1));
        const unsigned k = static_cast<unsigned>(
            std::min(std::countl_one(low << 1), std::countl_zero(high << 1)));
        const unsigned m = n + k;
        std::uint32_t code = code32_;
        if (m != 0) {
            if (m > 32) {
                arith32_renormalise_slowly(low32_ + static_cast<std::uint32_t>(below),
                                           static_cast<std::uint32_t>(low32_ + upto - 1));
                return;
            }
            code = static_cast<std::uint32_t>((std::uint64_t{code} << m) | get_bits(m));
            if (k != 0) {
                low = (low << k) & 0x7FFFFFFFu;
                high = static_cast<std::uint32_t>((std::uint64_t{high} << k) | ((std::uint32_t{1} << k) - 1)) |
                       0x80000000u;
                code ^= 0x80000000u;
            }
        }
        low32_ = low;
        high32_ = high;
        code32_ = code;
    }

    // Two raw bits v (0..3) ahead of the arithmetic code: call right after the encoder's
    // start. The decoder reads them back with arith_decode_target(4) and
    // arith_decode_consume(0, 1, 4) right after its start.
    void set_leading_bits(unsigned v) { bitbuf_ = 4 + (v & 3); }

    // Zero bytes the decoder took from the byte reader beyond the end of its input (counted
    // from the decoder's start).
    std::uint64_t overrun() const { return in_.padding_bytes(); }

private:
    void put_bit(std::uint32_t bit) {
        bitbuf_ = (bitbuf_ << 1) | bit;
        if (bitbuf_ & 0x100) {
            io_.put_byte(static_cast<std::uint8_t>(bitbuf_));
            bitbuf_ = 1;
        }
    }
    // A settled bit followed by the deferred opposite bits.
    void put_settled_bit(std::uint32_t bit) {
        put_bit(bit);
        if (pending_ != 0) put_pending(bit ^ 1);
    }
    void put_pending(std::uint32_t bit);
    // Renormalisation of the 32-bit decoder one run after the other, for the intervals
    // that the single-read path above does not cover (more than 32 bits at once).
    void arith32_renormalise_slowly(std::uint32_t low, std::uint32_t high);
    void finish(std::uint32_t bit);
    void hand_over_output();

    // The next n (1..32) input bits, most significant first. Bytes are taken only when
    // their first bit is needed.
    std::uint32_t get_bits(unsigned n) { return in_.get(n); }

    CodecIo& io_;
    std::uint32_t low16_ = 0, high16_ = 0xFFFF, code16_ = 0;
    std::uint32_t low32_ = 0, high32_ = 0xFFFFFFFFu, code32_ = 0;
    std::uint32_t pending_ = 0;  // deferred opposite bits, shared by both widths
    std::uint32_t bitbuf_ = 1;   // output bits behind a sentinel 1
    MsbBitReader in_;  // the decoder's input
};

}  // namespace q9
