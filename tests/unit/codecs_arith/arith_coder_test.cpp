#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/arith/arith_coder.hpp"
#include "support/memory_io.hpp"

namespace q9 {
namespace {

using test::MemoryIo;

struct Step {
    std::uint32_t lo, hi, total;
};

// Encodes the steps with the 16-bit (wide = false) or 32-bit coder; returns the stream.
std::vector<std::uint8_t> encode(const std::vector<Step>& steps, bool wide, int leading = -1) {
    MemoryIo m;
    m.setup_pack({});
    ArithCoder c(m.io);
    if (wide)
        c.arith32_encode_start();
    else
        c.arith_encode_start();
    if (leading >= 0) c.set_leading_bits(static_cast<unsigned>(leading));
    for (const Step& s : steps) {
        if (wide)
            c.arith32_encode(s.lo, s.hi, s.total);
        else
            c.arith_encode(s.lo, s.hi, s.total);
    }
    if (wide)
        c.arith32_encode_finish();
    else
        c.arith_encode_finish();
    EXPECT_EQ(m.io.main_fill, 0u);
    EXPECT_EQ(m.io.bytes_produced, m.output.size());
    return m.output;
}

// Decodes with the same totals; checks every target falls in its step's range and
// returns how many bytes the decoder read beyond the stream.
std::uint64_t decode_and_check(const std::vector<std::uint8_t>& stream, const std::vector<Step>& steps,
                               bool wide, int leading = -1) {
    MemoryIo m;
    m.setup_unpack(stream, 0);
    ArithCoder c(m.io);
    if (wide)
        c.arith32_decode_start();
    else
        c.arith_decode_start();
    if (leading >= 0) {
        EXPECT_EQ(c.arith_decode_target(4), static_cast<std::uint32_t>(leading));
        c.arith_decode_consume(0, 1, 4);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        std::uint32_t t = wide ? c.arith32_decode_target(s.total) : c.arith_decode_target(s.total);
        if (t < s.lo || t >= s.hi) {
            ADD_FAILURE() << "step " << i << ": target " << t << " outside [" << s.lo << ", " << s.hi << ")";
            return c.overrun();
        }
        if (wide)
            c.arith32_decode_consume(s.lo, s.hi, s.total);
        else
            c.arith_decode_consume(s.lo, s.hi, s.total);
    }
    return c.overrun();
}

TEST(ArithCoder, KnownStreamsFromTheStartState) {
    EXPECT_EQ(encode({{256, 257, 257}}, false), (std::vector<std::uint8_t>{0xFF, 0x40}));
    EXPECT_EQ(encode({{80, 81, 81}}, false), (std::vector<std::uint8_t>{0xFD}));
    // A finish right after the start writes the bits 0 and 1 padded with zeros.
    EXPECT_EQ(encode({}, false), (std::vector<std::uint8_t>{0x40}));
    EXPECT_EQ(encode({}, true), (std::vector<std::uint8_t>{0x40}));
}

TEST(ArithCoder, LeadingBitsPrecedeTheCode) {
    for (int v = 0; v < 4; ++v) {
        std::vector<Step> steps = {{3, 7, 10}, {0, 1, 2}, {500, 900, 1000}};
        auto stream = encode(steps, false, v);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream[0] >> 6, v);
        decode_and_check(stream, steps, false, v);
    }
}

// Random models and symbols, with skewed and flat distributions, through both widths.
TEST(ArithCoder, RandomSymbolsRoundTripInBothWidths) {
    std::mt19937 rng(1234);
    for (bool wide : {false, true}) {
        for (int run = 0; run < 20; ++run) {
            std::vector<Step> steps;
            const int n = 1 + static_cast<int>(rng() % 3000);
            for (int i = 0; i < n; ++i) {
                std::uint32_t total = 1 + static_cast<std::uint32_t>(rng() % 16000);
                std::uint32_t lo = static_cast<std::uint32_t>(rng() % total);
                std::uint32_t width = 1 + static_cast<std::uint32_t>(rng() % (run % 2 ? 3 : total - lo));
                std::uint32_t hi = std::min(total, lo + width);
                steps.push_back({lo, hi, total});
            }
            auto stream = encode(steps, wide);
            std::uint64_t overrun = decode_and_check(stream, steps, wide);
            EXPECT_LE(overrun, 5u);
        }
    }
}

// Totals beyond 16 bits take the decoder's exact divisions, and totals near the range
// (2^30) leave intervals of a few units, whose renormalisation shifts in 30 or more bits.
TEST(ArithCoder, WideCoderWithLargeTotals) {
    std::mt19937 rng(99);
    std::vector<Step> steps;
    for (int i = 0; i < 4000; ++i) {
        const std::uint32_t total =
            i % 4 == 0 ? (std::uint32_t{1} << 30) : 0x10000 + static_cast<std::uint32_t>(rng() % (1u << 29));
        const std::uint32_t lo = static_cast<std::uint32_t>(rng() % total);
        const std::uint32_t hi = i % 2 ? lo + 1 : lo + 1 + static_cast<std::uint32_t>(rng() % (total - lo));
        steps.push_back({lo, hi, total});
    }
    auto stream = encode(steps, true);
    EXPECT_LE(decode_and_check(stream, steps, true), 5u);
}

// The 32-bit decoder's shortcuts must agree with its plain target: the comparison with a
// bound that needs no division, and the forms for totals that are powers of two, which must
// also leave the interval as the general consume does (or the later targets go astray).
TEST(ArithCoder, WideDecoderShortcutsAgreeWithTheTarget) {
    std::mt19937 rng(21);
    auto roll = [&](std::uint32_t m) { return static_cast<std::uint32_t>(rng() % m); };
    std::vector<Step> steps;
    std::vector<unsigned> shifts;
    for (int i = 0; i < 6000; ++i) {
        const unsigned shift = i % 3 == 0 ? 1 + roll(16) : 0;
        const std::uint32_t total = shift != 0 ? std::uint32_t{1} << shift : 2 + roll(i % 2 ? 7000 : 200000);
        const std::uint32_t lo = roll(total);
        const std::uint32_t hi = i % 4 == 1 ? lo + 1 : lo + 1 + roll(total - lo);
        steps.push_back({lo, hi, total});
        shifts.push_back(shift);
    }
    const auto stream = encode(steps, true);
    MemoryIo m;
    m.setup_unpack(stream, 0);
    Arith32Decoder dec(m.io);
    dec.start();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const std::uint32_t t = dec.target(s.total);
        ASSERT_TRUE(t >= s.lo && t < s.hi) << "step " << i << ": target " << t;
        const auto scaled = dec.scaled_target(s.total);
        for (std::uint32_t c : {0u, s.lo, s.lo + 1, s.hi - 1, s.hi, t, t + 1, s.total})
            ASSERT_EQ(scaled.below(c), t < c) << "step " << i << " bound " << c;
        if (shifts[i] != 0) {
            ASSERT_EQ(dec.target_pow2(shifts[i]), t) << "step " << i;
            dec.consume_pow2(s.lo, s.hi, shifts[i]);
        } else {
            dec.consume(s.lo, s.hi, s.total);
        }
    }
    EXPECT_LE(dec.overrun(), 5u);
}

// The decoder divides by totals below 2^16 through a reciprocal; it must give the exact
// quotient for every numerator the coder forms (below 2^48).
TEST(ArithCoder, ReciprocalDivisionIsExact) {
    std::mt19937_64 rng(5);
    const std::uint64_t top = SmallDivisor::kNumeratorLimit - 1;
    std::vector<std::uint32_t> divisors{2, 3, 7, 255, 256, 257, 1000, 6041, 8191, 8192, 8193, 32768, 65521, 65534, 65535};
    for (int i = 0; i < 2000; ++i) divisors.push_back(2 + static_cast<std::uint32_t>(rng() % 65534));
    for (std::uint32_t d : divisors) {
        const SmallDivisor div(d);
        std::vector<std::uint64_t> numerators{0, 1, d - 1, d, top, top - 1, top / d * d, top / d * d - 1};
        for (int j = 0; j < 200; ++j) {
            const std::uint64_t n = rng() >> 16;  // below 2^48
            numerators.push_back(n);
            numerators.push_back(n / d * d);      // a multiple of d ...
            if (n >= d) numerators.push_back(n / d * d - 1);  // ... and the number before it
        }
        for (std::uint64_t n : numerators) {
            if (div.divide(n) != n / d) {
                ADD_FAILURE() << n << " / " << d << ": " << div.divide(n) << " instead of " << n / d;
                return;
            }
        }
    }
}

// Symbols that keep the interval around the midpoint defer one bit each; a run longer
// than a 16-bit counter can hold must still come out right.
TEST(ArithCoder, LongRunsOfDeferredBits) {
    for (bool wide : {false, true}) {
        for (std::size_t run : {std::size_t{9}, std::size_t{70000}}) {
            std::vector<Step> steps(run, Step{1, 3, 4});
            steps.push_back({0, 1, 4});
            steps.push_back({3, 4, 4});
            auto stream = encode(steps, wide);
            decode_and_check(stream, steps, wide);
        }
    }
    // After n deferrals, a settled 0 bit is followed by the n deferred 1 bits at once:
    // 0, twenty ones, then the finish bits 0 and 1.
    std::vector<Step> steps(20, Step{1, 3, 4});
    steps.push_back({0, 1, 2});
    EXPECT_EQ(encode(steps, false), (std::vector<std::uint8_t>{0x7F, 0xFF, 0xFA}));
}

TEST(ArithCoder, WideCoderWithTheFullRange) {
    // Top symbols keep high at all ones; a stream of 0xFF bytes decodes to the top count.
    std::vector<Step> steps(50, Step{99, 100, 100});
    auto stream = encode(steps, true);
    decode_and_check(stream, steps, true);

    std::vector<std::uint8_t> ones(4, 0xFF);
    MemoryIo m;
    m.setup_unpack(ones, 0);
    ArithCoder c(m.io);
    c.arith32_decode_start();
    EXPECT_EQ(c.arith32_decode_target(12345), 12344u);
    EXPECT_EQ(c.overrun(), 0u);
    c.arith32_decode_consume(1, 2, 2);  // settles one bit: a fifth byte is read
    EXPECT_EQ(c.overrun(), 1u);
}

TEST(ArithCoder, OutputHandedOverInFullChunks) {
    // Enough flat symbols to pass the 64512-byte hand-over point of the main buffer.
    std::mt19937 rng(7);
    std::vector<Step> steps;
    for (int i = 0; i < 150000; ++i) {
        std::uint32_t b = rng() & 0xFF;
        steps.push_back({b, b + 1, 256});
    }
    MemoryIo m;
    m.setup_pack({});
    std::vector<std::size_t> writes;
    m.io.sink = [&](const std::uint8_t* buf, std::size_t len) {
        writes.push_back(len);
        m.output.insert(m.output.end(), buf, buf + len);
    };
    ArithCoder c(m.io);
    c.arith_encode_start();
    for (const Step& s : steps) c.arith_encode(s.lo, s.hi, s.total);
    c.arith_encode_finish();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], 64512u);
    EXPECT_EQ(writes[1], 64512u);
    EXPECT_EQ(m.io.bytes_produced, m.output.size());
    decode_and_check(m.output, steps, false);
}

}  // namespace
}  // namespace q9
