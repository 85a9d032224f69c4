// Method 6's bit packer, 16-bit arithmetic coder and side-stream model on hand-worked
// sequences: the exact bits, and the decoder reading them back.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {
namespace {

struct Step {
    std::uint32_t lo, hi, total;
};

std::vector<std::uint8_t> encode_steps(const std::vector<Step>& steps, std::uint32_t* held_at_finish = nullptr) {
    std::vector<std::uint8_t> buf(64);
    BitWriter bits(buf.data(), buf.size());
    RangeEncoder enc(bits);
    for (const auto& s : steps) enc.encode(s.lo, s.hi, s.total);
    if (held_at_finish) *held_at_finish = enc.held_bits();
    enc.finish();
    buf.resize(bits.close());
    return buf;
}

void expect_decodes(const std::vector<std::uint8_t>& stream, const std::vector<Step>& steps) {
    BitReader bits(stream.data(), stream.data() + stream.size());
    RangeDecoder dec(bits);
    for (const auto& s : steps) {
        const std::uint32_t t = dec.count(s.total);
        EXPECT_GE(t, s.lo);
        EXPECT_LT(t, s.hi);
        dec.remove(s.lo, s.hi, s.total);
    }
}

TEST(PpmArithCoder, HandWorkedSequences) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        // Nothing coded: low 0 at the finish writes no bits at all.
        {"empty", {}, {}},
        // low 0 with one held 0: the held bit alone, padded.
        {"finish with low 0", {{0, 1, 2}}, {0x00}},
        // Two steps hold 0 1 1; the third carries into them: 1 0 0, then the finish adds 0 1.
        {"carry into held bits", {{1, 2, 3}, {1, 2, 3}, {2, 3, 3}}, {0x88}},
        // Intervals that straddle the middle hold 32 bits by the finish: a 0, 31 ones, then
        // all 16 bits of low (0).
        {"32 held bits at the finish",
         {{16383, 16384, 32767}, {21844, 21845, 32767}, {1, 2, 2}, {1, 2, 2}, {1, 2, 2}},
         {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        // One step fewer holds 31 bits: below 32 the finish writes the held 0 and 30 ones, and
        // low 0 adds nothing.
        {"31 held bits at the finish",
         {{16383, 16384, 32767}, {21844, 21845, 32767}, {1, 2, 2}, {1, 2, 2}},
         {0x7F, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> got = encode_steps(c.steps);
        EXPECT_EQ(got, c.bytes);
        expect_decodes(got, c.steps);
    }
    std::uint32_t held = 0;
    encode_steps({{16383, 16384, 32767}, {21844, 21845, 32767}, {1, 2, 2}, {1, 2, 2}, {1, 2, 2}}, &held);
    EXPECT_EQ(held, 32u);
}

TEST(PpmArithCoder, EmptyIntervalsStopInsteadOfLooping) {
    std::vector<std::uint8_t> buf(8);
    BitWriter bits(buf.data(), buf.size());
    RangeEncoder enc(bits);
    EXPECT_THROW(enc.encode(3, 3, 10), CodingStop);
    EXPECT_THROW(enc.encode(0, 11, 10), CodingStop);
    const std::uint8_t zeros[2] = {0, 0};
    BitReader in(zeros, zeros + 2);
    RangeDecoder dec(in);
    EXPECT_THROW(dec.remove(5, 5, 10), CodingStop);
    EXPECT_THROW((void)dec.count(0), CodingStop);
}

TEST(PpmBitStream, ReadsZerosPastTheEndAndWritesMostSignificantFirst) {
    std::vector<std::uint8_t> buf(2, 0xEE);
    BitWriter w(buf.data(), 1);
    for (unsigned b : {1u, 0u, 1u}) w.put(b);
    EXPECT_EQ(w.close(), 1u);
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(buf[1], 0xEE);  // the capacity is kept
    for (int k = 0; k < 9; ++k) w.put(1);
    EXPECT_TRUE(w.overflow());
    const std::uint8_t one = 0x81;
    BitReader r(&one, &one + 1);
    std::vector<unsigned> got;
    for (int k = 0; k < 24; ++k) got.push_back(r.get());
    std::vector<unsigned> want(24, 0);
    want[0] = want[7] = 1;
    EXPECT_EQ(got, want);
    // The reader fetches a byte ahead: the call that would fetch the zero byte after the
    // allowance stops the stream.
    BitReader cut(&one, &one + 1);
    unsigned delivered = 0;
    try {
        for (; delivered < 1000; ++delivered) cut.get();
    } catch (const CodingStop& stop) {
        EXPECT_STREQ(stop.text, "PPMcoder_DecodeArray failed!");
    }
    EXPECT_EQ(delivered, 8 * (1 + BitReader::kPastEnd) - 1);
}

TEST(PpmSideModel, EscapesThenCountsAndHalvesAtTenThousand) {
    std::vector<std::uint8_t> buf(4096);
    BitWriter bits(buf.data(), buf.size());
    RangeEncoder enc(bits);
    SideModel m;
    std::vector<unsigned> symbols = {5, 5, 64, 0};
    m.encode(enc, 5);  // new: the escape, then 5 among 65 unseen symbols
    EXPECT_EQ(m.count(5), 1u);
    EXPECT_EQ(m.escape(), 2u);
    m.encode(enc, 5);  // seen with count 1: the escape weight drops back
    EXPECT_EQ(m.count(5), 2u);
    EXPECT_EQ(m.escape(), 1u);
    m.encode(enc, 64);
    m.encode(enc, 0);
    EXPECT_EQ(m.escape(), 3u);
    for (int k = 0; k < 9996; ++k) {
        m.encode(enc, 0);
        symbols.push_back(0);
    }
    EXPECT_EQ(m.total(), 10000u);
    m.encode(enc, 0);  // the total passes 10000: every count halves, the escape stays
    symbols.push_back(0);
    EXPECT_EQ(m.count(0), 4999u);
    EXPECT_EQ(m.count(5), 1u);
    EXPECT_EQ(m.count(64), 0u);
    EXPECT_EQ(m.total(), 5000u);
    EXPECT_EQ(m.escape(), 2u);  // 3, less one when symbol 0 was seen a second time
    enc.finish();
    const std::size_t n = bits.close();

    BitReader in(buf.data(), buf.data() + n);
    RangeDecoder dec(in);
    SideModel back;
    for (unsigned s : symbols) ASSERT_EQ(back.decode(dec), s);
}

// A damaged stream can leave the code value above the range; the count handed to the models
// is then clamped to total - 1, so that every walk over their counts ends on a symbol.
TEST(PpmArithCoder, CountsAreClampedBelowTheTotal) {
    const std::uint8_t ones[2] = {0xFF, 0xFF};
    BitReader in(ones, ones + 2);
    RangeDecoder dec(in);
    EXPECT_EQ(dec.count(3), 2u);
    // [0, 1) of 3 leaves a range of 21845, doubled to 43690, under a code value of 65534.
    dec.remove(0, 1, 3);
    EXPECT_EQ(dec.count(3), 2u);  // unclamped: 4
    EXPECT_EQ(dec.count(30000), 29999u);
    EXPECT_EQ(dec.count(1), 0u);
}

}  // namespace
}  // namespace q9::ppm
