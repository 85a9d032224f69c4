// Multi-symbol arithmetic coder driven by cumulative frequencies, in a 16-bit and a 32-bit
// register width that share one bit packer (encoding). The 32-bit decoder is a class of its
// own, Arith32Decoder, which ArithCoder holds and which a decoding loop may also keep as a
// local variable.
//
// A model codes a symbol as (lo, hi, total): the cumulative frequency below the symbol, the
// cumulative frequency up to and including it, and the total, 0 <= lo < hi <= total.
// Decoding is split in two: arith_decode_target(total) gives a count in 0 .. total-1 which
// the model maps to a symbol, then arith_decode_consume(lo, hi, total) removes it.
//
// Bytes are written through CodecIo::put_byte (the main buffer, handed over every 64512
// bytes and counted in bytes_produced); the finish call hands over what is left. Bytes are
// read through the byte reader (the 32-bit decoder takes eight at a time from its buffer).
// Past the end of the packed data the reader delivers zeros, which the decoder may need for
// its last symbols; overrun() tells how many such bytes were taken.
//
// The streams are stored in archives and are reproduced bit for bit. The one deliberate
// difference from a plain 16-bit implementation is the deferred-bit counter, which is 32
// bits wide: streams are identical while fewer than 65536 bits are deferred, and a longer
// run can no longer corrupt the output.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codecs/common/bit_reader.hpp"
#include "engine/io.hpp"

namespace q9 {

// Division by a divisor d of 2 .. kLimit - 1 through a multiplication: c = ceil(2^64 / d),
// then n / d = floor(c * n / 2^64) for every n below 2^48. Proof: c = (2^64 + e) / d with
// 0 <= e < d, so c * n / 2^64 = n / d + e * n / (d * 2^64), and the last term is below
// 2^48 / 2^64 = 2^-16 < 1 / d; n / d is q + s / d with s <= d - 1, so the sum stays below
// q + 1 and its floor is q. One division makes c; it pays off when two quotients by the
// same d are needed.
//
// The models' totals stay below kTabled (8192), so their constants come from a table made at
// compile time: the division then leaves the divider free for the decoder's own.
class SmallDivisor {
public:
    static constexpr std::uint32_t kLimit = 0x10000;
    static constexpr std::uint32_t kTabled = 0x2000;
    static constexpr std::uint64_t kNumeratorLimit = std::uint64_t{1} << 48;

    explicit SmallDivisor(std::uint32_t d) : c_(d < kTabled ? kTable[d] : constant(d)) {}
    // For d below kTabled.
    static SmallDivisor tabled(std::uint32_t d) { return SmallDivisor(kTable[d], 0); }
    static constexpr std::uint64_t constant(std::uint32_t d) { return ~std::uint64_t{0} / d + 1; }
    std::uint64_t divide(std::uint64_t n) const {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(c_) * n) >> 64);
    }

private:
    SmallDivisor(std::uint64_t c, int) : c_(c) {}
    static const std::array<std::uint64_t, kTabled> kTable;  // constant(d) from d = 2 on
    std::uint64_t c_;
};

// The 32-bit decoder as a value: the interval, the code and a 64-bit window of input bits
// filled eight bytes at a time straight from the byte reader's buffer. A decoding loop keeps
// one in a local variable, so that its state can stay in registers; it reads through the
// byte reader's slow path (refill_byte) only near the end of a chunk, and takes the zero
// bytes beyond the end of the input only when their first bit is needed.
class Arith32Decoder {
public:
    explicit Arith32Decoder(CodecIo& io) : io_(&io), padding_start_(io.padding_delivered()) {}

    // low = 0, high = 0xFFFFFFFF, code = the first four input bytes, big-endian.
    void start() {
        low_ = 0;
        high_ = 0xFFFFFFFFu;
        acc_ = 0;
        count_ = 0;
        padding_start_ = io_->padding_delivered();
        code_ = take(32);
    }

    // The count that identifies the coded symbol, in 0 .. total-1.
    [[gnu::always_inline]] std::uint32_t target(std::uint32_t total) const {
        return static_cast<std::uint32_t>((offset() * total - 1) / range());
    }
    // The target for total, unresolved: below(c) tells whether it is under c with one
    // multiplication, as target(total) < c <=> (code - low + 1) * total <= c * range. A
    // model that compares the target with a few cumulative frequencies (a walk down a
    // tree, the type of a token) needs no division then, and the comparisons along a
    // predicted path do not wait for each other.
    class Scaled {
    public:
        Scaled(std::uint64_t scaled, std::uint64_t range) : scaled_(scaled), range_(range) {}
        [[gnu::always_inline]] bool below(std::uint32_t c) const { return scaled_ <= std::uint64_t{c} * range_; }

    private:
        std::uint64_t scaled_, range_;
    };
    [[gnu::always_inline]] Scaled scaled_target(std::uint32_t total) const { return {offset() * total, range()}; }
    // target() for the total 2^shift.
    [[gnu::always_inline]] std::uint32_t target_pow2(unsigned shift) const {
        return static_cast<std::uint32_t>(((offset() << shift) - 1) / range());
    }

    // Removes the symbol (lo, hi) of total from the interval and takes in the next bits.
    [[gnu::always_inline]] void consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        const std::uint64_t r = range();
        if (total - 2 < SmallDivisor::kTabled - 2) {
            // The usual case: the reciprocal from the table serves both bounds.
            const SmallDivisor d = SmallDivisor::tabled(total);
            narrow(d.divide(r * lo), d.divide(r * hi));
        } else if (total - 2 < SmallDivisor::kLimit - 2) {
            const SmallDivisor d(total);
            narrow(d.divide(r * lo), d.divide(r * hi));
        } else {
            narrow(r * lo / total, r * hi / total);
        }
    }
    // consume() for the total 2^shift.
    [[gnu::always_inline]] void consume_pow2(std::uint32_t lo, std::uint32_t hi, unsigned shift) {
        const std::uint64_t r = range();
        narrow((r * lo) >> shift, (r * hi) >> shift);
    }

    // Zero bytes taken beyond the end of the input since the start.
    std::uint64_t overrun() const { return io_->padding_delivered() - padding_start_; }

private:
    std::uint64_t range() const { return std::uint64_t{high_} - low_ + 1; }
    std::uint64_t offset() const { return std::uint64_t{static_cast<std::uint32_t>(code_ - low_)} + 1; }

    // The new interval is low + below .. low + upto - 1. The leading bits on which its ends
    // agree are settled (n of them); then the run of underflow steps (low = 01...,
    // high = 10...) each drops the second bit (k of them). Both runs shift the interval by
    // n + k bits at once, low taking in zeros and high ones; the code takes in the same
    // number of input bits, and the underflow steps only flip its top bit, once.
    [[gnu::always_inline]] void narrow(std::uint64_t below, std::uint64_t upto) {
        const auto low = static_cast<std::uint32_t>(low_ + below);
        const auto high = static_cast<std::uint32_t>(low_ + upto - 1);
        if (low == high) [[unlikely]] {  // only with totals beyond what a model can reach
            renormalise_slowly(low, high);
            return;
        }
        // low < high: after the n settled bits low has a 0 and high a 1 in front; the
        // underflow run is where low has 1s and high 0s behind it, and there is one when
        // the first bit behind is such a pair.
        const auto n = static_cast<unsigned>(__builtin_clz(low ^ high));
        const auto behind = static_cast<std::uint32_t>(std::uint64_t{low & ~high} << (n + 1));
        const auto k = static_cast<unsigned>(__builtin_clz(~behind));  // ~behind has bit 0 set
        const unsigned m = n + k;
        if (m > 32) [[unlikely]] {
            renormalise_slowly(low, high);
            return;
        }
        low_ = static_cast<std::uint32_t>(std::uint64_t{low} << m) & 0x7FFFFFFFu;
        high_ = static_cast<std::uint32_t>(~(std::uint64_t{~high} << m)) | 0x80000000u;
        code_ = static_cast<std::uint32_t>((std::uint64_t{code_} << m) | take(m)) ^ (behind & 0x80000000u);
    }
    // The input bits not used yet: left-aligned in acc, count of them.
    struct Bits {
        std::uint64_t acc;
        unsigned count;
    };
    // The rare paths take and return values rather than the decoder itself: a decoder in
    // a local variable then never has its address taken and can live in registers.
    struct Renormalised {
        Bits bits;
        std::uint32_t low, high, code;
    };

    // One run after the other, bit by bit, for the intervals that narrow() does not cover
    // (more than 32 bits at once).
    [[gnu::always_inline]] void renormalise_slowly(std::uint32_t low, std::uint32_t high) {
        const Renormalised r = renormalised_slowly(*io_, {acc_, count_}, low, high, code_);
        acc_ = r.bits.acc;
        count_ = r.bits.count;
        low_ = r.low;
        high_ = r.high;
        code_ = r.code;
    }
    static Renormalised renormalised_slowly(CodecIo& io, Bits bits, std::uint32_t low, std::uint32_t high,
                                            std::uint32_t code);

    // The next n (0..32) input bits, most significant first.
    [[gnu::always_inline]] std::uint32_t take(unsigned n) {
        if (count_ < n) fill(n);
        const auto v = static_cast<std::uint32_t>((acc_ >> 1) >> (63 - n));
        acc_ <<= n;
        count_ -= n;
        return v;
    }
    [[gnu::always_inline]] static std::uint32_t take(Bits& b, unsigned n) {
        const auto v = static_cast<std::uint32_t>((b.acc >> 1) >> (63 - n));
        b.acc <<= n;
        b.count -= n;
        return v;
    }
    // Eight bytes at once while the reader's buffer has them: the bytes wholly inside the
    // window are taken, the bits of the next one that entered it are the same that its own
    // turn adds again. Near the end of a chunk the bytes come one by one, only as many as
    // asked for.
    [[gnu::always_inline]] void fill(unsigned n) {
        if (io_->buffered_count() >= 8) {
            std::uint64_t w;
            std::memcpy(&w, io_->buffered(), 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            acc_ |= w >> count_;
            const unsigned bytes = (64 - count_) >> 3;
            io_->take_buffered(bytes);
            count_ += 8 * bytes;
            return;
        }
        const Bits b = filled_bytewise(*io_, {acc_, count_}, n);
        acc_ = b.acc;
        count_ = b.count;
    }
    static Bits filled_bytewise(CodecIo& io, Bits b, unsigned n);

    CodecIo* io_;
    std::uint64_t padding_start_;
    std::uint32_t low_ = 0, high_ = 0xFFFFFFFFu, code_ = 0;
    std::uint64_t acc_ = 0;  // input bits not used yet, left-aligned
    unsigned count_ = 0;     // how many
};

class ArithCoder {
public:
    explicit ArithCoder(CodecIo& io) : io_(io), in_(io), dec32_(io) {}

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
        wide_decoding_ = false;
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
        wide_decoding_ = true;
        dec32_.start();
    }
    [[gnu::always_inline]] std::uint32_t arith32_decode_target(std::uint32_t total) const { return dec32_.target(total); }
    [[gnu::always_inline]] void arith32_decode_consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        dec32_.consume(lo, hi, total);
    }
    // The 32-bit decoder itself, for loops that keep a copy of it in a local variable.
    Arith32Decoder& decoder32() { return dec32_; }

    // Two raw bits v (0..3) ahead of the arithmetic code: call right after the encoder's
    // start. The decoder reads them back with arith_decode_target(4) and
    // arith_decode_consume(0, 1, 4) right after its start.
    void set_leading_bits(unsigned v) { bitbuf_ = 4 + (v & 3); }

    // Zero bytes the decoder took from the byte reader beyond the end of its input (counted
    // from the decoder's start; the 32-bit decoder counts its own).
    std::uint64_t overrun() const { return wide_decoding_ ? dec32_.overrun() : in_.padding_bytes(); }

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
    void finish(std::uint32_t bit);
    void hand_over_output();

    // The next n (1..32) input bits, most significant first. Bytes are taken only when
    // their first bit is needed.
    std::uint32_t get_bits(unsigned n) { return in_.get(n); }

    CodecIo& io_;
    std::uint32_t low16_ = 0, high16_ = 0xFFFF, code16_ = 0;
    std::uint32_t low32_ = 0, high32_ = 0xFFFFFFFFu;  // the 32-bit encoder's interval
    std::uint32_t pending_ = 0;  // deferred opposite bits, shared by both widths
    std::uint32_t bitbuf_ = 1;   // output bits behind a sentinel 1
    MsbBitReader in_;  // the 16-bit decoder's input
    Arith32Decoder dec32_;
    bool wide_decoding_ = false;  // which of the two decoders was started
};

}  // namespace q9
