/*
 * Tests the canonical Huffman support: the check of length sets, code assignment, table decoding
 * and the builder that turns frequencies into codes of limited length. The decoding tests assign
 * codes with the library itself, write them as a bit string, read that back through the bit reader
 * and compare symbols, so encoder and decoder must agree on bit order and code assignment. The
 * builder tests compare against fixed lengths and codes, or check general properties on
 * pseudo-random frequencies. Output arrays are filled with marker values before each call, which
 * shows which entries were written and which were left alone.
 */
#include "codecs/common/huffman.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "codecs/common/bit_reader.hpp"
#include "support/memory_io.hpp"

namespace q9 {
namespace {

using huffman::LengthCheck;
using Lengths = std::vector<std::uint8_t>;
using Codes = std::vector<std::uint16_t>;

// MSB-first bit string builder.
struct BitString {
    // Holds just enough bytes for the bits written so far; the unused low bits of the last byte
    // stay 0.
    std::vector<std::uint8_t> bytes;
    unsigned used = 0;
    // Appends the low n bits of v, highest first. On an empty string put(3, 0x6) writes 1, 1, 0,
    // giving the byte 0xC0 and used = 3; the next call goes on at bit 0x10 of that byte. With n =
    // 0 nothing is written.
    void put(unsigned n, std::uint32_t v) {
        for (unsigned i = n; i-- > 0;) {
            if (used % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
            ++used;
        }
    }
};

// The result is matched to lengths by index, so it is given its full size before the codes are
// assigned.
Codes canonical(const Lengths& lengths) {
    Codes codes(lengths.size(), 0xEEEE);
    huffman::assign_canonical_codes(lengths, codes);
    return codes;
}

// Known length sets and their canonical codes (0xEEEE: a symbol without a code keeps its entry).
TEST(HuffmanCodes, CanonicalCodesOfKnownLengthSets) {
    struct Case {
        const char* what;
        Lengths lengths;
        Codes codes;
    } cases[] = {
        // RFC 1951, 3.2.2: A..H with lengths (3, 3, 3, 3, 3, 2, 4, 4).
        {"deflate example", {3, 3, 3, 3, 3, 2, 4, 4}, {0x2, 0x3, 0x4, 0x5, 0x6, 0x0, 0xE, 0xF}},
        {"two symbols", {1, 1}, {0x0, 0x1}},
        {"gaps keep their entries", {0, 1, 0, 3, 0, 2, 3}, {0xEEEE, 0x0, 0xEEEE, 0x6, 0xEEEE, 0x2, 0x7}},
        {"16-bit codes",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16},
         {0x0, 0x2, 0x6, 0xE, 0x1E, 0x3E, 0x7E, 0xFE, 0x1FE, 0x3FE, 0x7FE, 0xFFE, 0x1FFE, 0x3FFE, 0x7FFE,
          0xFFFE, 0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Complete means that the sum of 2^-length over the used symbols is exactly 1. In the gaps
        // case 1/2 + 1/4 + 1/8 + 1/8 = 1, and codes go out by length, then by symbol: 0 for symbol
        // 1, 10 for symbol 5, 110 and 111 for symbols 3 and 6.
        EXPECT_EQ(huffman::check_lengths(c.lengths), LengthCheck::complete);
        EXPECT_EQ(canonical(c.lengths), c.codes);
    }
}

TEST(HuffmanCodes, LengthSetsAreCheckedAgainstTheCodeSpace) {
    struct Case {
        const char* what;
        Lengths lengths;
        LengthCheck expected;
    } cases[] = {
        {"complete", {2, 2, 2, 2}, LengthCheck::complete},
        {"one code of length 1: half the space", {1}, LengthCheck::incomplete},
        {"three codes of length 2", {2, 2, 2}, LengthCheck::incomplete},
        {"no symbol at all", {0, 0, 0}, LengthCheck::incomplete},
        {"empty set", {}, LengthCheck::incomplete},
        {"a 16-bit code missing", Lengths(65535, 16), LengthCheck::incomplete},
        {"three codes of length 1", {1, 1, 1}, LengthCheck::oversubscribed},
        {"five codes of length 2", {2, 2, 2, 2, 2}, LengthCheck::oversubscribed},
        {"one 16-bit code too many", [] {
             // 65536 codes of 16 bits fill the space exactly, so the one added below is the
             // smallest possible excess.
             Lengths l(65536, 16);
             l.push_back(16);
             return l;
         }(), LengthCheck::oversubscribed},
        {"longer than 16 bits", {1, 2, 17, 17}, LengthCheck::too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(huffman::check_lengths(c.lengths), c.expected);
    }
    // The second argument is an inclusive limit: length 3 passes with limit 3.
    EXPECT_EQ(huffman::check_lengths(Lengths{1, 2, 3, 3}, 3), LengthCheck::complete);
    // These lengths fill only 7/8 of the space as well, but a length above the limit is what gets
    // reported.
    EXPECT_EQ(huffman::check_lengths(Lengths{1, 2, 4, 4}, 3), LengthCheck::too_long);
}

// ---- decode table -------------------------------------------------------------------------

// Encodes `symbols` with the canonical code of `lengths`, then decodes them with a table of
// RootBits root bits through the MSB-first reader; returns what came out.
template <unsigned MaxSymbols, unsigned RootBits>
std::vector<unsigned> round_trip(const Lengths& lengths, const std::vector<unsigned>& symbols) {
    // Each entry of symbols must be an index into lengths with a nonzero length. A symbol without
    // a code would add no bits here, yet one decode call is made for it below, which would shift
    // everything after it.
    Codes codes = canonical(lengths);
    BitString bits;
    for (unsigned s : symbols) bits.put(lengths[s], codes[s]);
    bits.put(7, 0x55);  // something behind the last code

    auto table = std::make_unique<huffman::DecodeTable<MaxSymbols, RootBits>>(
        static_cast<unsigned>(lengths.size()));
    // EXPECT is used in this function because gtest's ASSERT macros return without a value and so
    // do not compile in a function that returns one.
    EXPECT_EQ(table->build(lengths), LengthCheck::complete);
    EXPECT_TRUE(table->ready());
    test::MemoryIo m;
    m.setup_unpack(bits.bytes, 0);
    MsbBitReader in(m.io);
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < symbols.size(); ++i) out.push_back(table->decode(in));
    // If a decode took one bit too many or too few, this read would start beside the marker
    // 1010101 and see other bits, even where the symbols came out right.
    EXPECT_EQ(in.get(7), 0x55u) << "each code took exactly its length";
    EXPECT_FALSE(in.past_end());
    return out;
}

// Lists the symbols that have a code in index order, then once more, so the last one is also
// followed by the first. Lengths {0, 1, 0, 3} give 1, 3, 1, 3.
std::vector<unsigned> every_symbol_twice(const Lengths& lengths) {
    std::vector<unsigned> s;
    for (unsigned round = 0; round < 2; ++round)
        for (unsigned i = 0; i < lengths.size(); ++i)
            if (lengths[i]) s.push_back(i);
    return s;
}

TEST(HuffmanDecodeTable, DecodesKnownCodesWithAnyRootSize) {
    const Lengths longest = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
    const Lengths with_gaps = {0, 3, 3, 0, 3, 3, 3, 2, 0, 4, 4};
    // With 256 codes of 8 bits each symbol's code is its own value.
    const Lengths flat(256, 8);
    struct Case {
        const char* what;
        const Lengths* lengths;
    } cases[] = {{"lengths 1 to 16", &longest}, {"gaps", &with_gaps}, {"flat 8-bit", &flat}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned> symbols = every_symbol_twice(*c.lengths);
        // Root tables narrower than the longest code walk the tree below their entries.
        EXPECT_EQ((round_trip<256, 1>(*c.lengths, symbols)), symbols) << "root 1";
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's argument.
        EXPECT_EQ((round_trip<256, 4>(*c.lengths, symbols)), symbols) << "root 4";
        EXPECT_EQ((round_trip<256, 8>(*c.lengths, symbols)), symbols) << "root 8";
        EXPECT_EQ((round_trip<256, 12>(*c.lengths, symbols)), symbols) << "root 12";
        EXPECT_EQ((round_trip<256, 16>(*c.lengths, symbols)), symbols) << "root 16";
    }
}

TEST(HuffmanDecodeTable, LongestCodesOfALargeAlphabet) {
    // The -lh5- literal/length alphabet of 510 symbols: lengths 1 to 8 take 255/256 of the
    // code space, 254 codes of 16 bits and one of 15 the rest; the others do not occur.
    Lengths lengths(510, 0);
    unsigned k = 0;
    for (unsigned l = 1; l <= 8; ++l) lengths[k++] = static_cast<std::uint8_t>(l);
    // The 1/256 left over is 256 units of 2^-16. The 254 codes of 16 bits take one unit each and
    // the 15-bit code takes two, so 263 of the 510 symbols have a code.
    for (unsigned i = 0; i < 254; ++i) lengths[k++] = 16;
    lengths[k++] = 15;
    ASSERT_EQ(huffman::check_lengths(lengths), LengthCheck::complete);
    const std::vector<unsigned> symbols = every_symbol_twice(lengths);
    EXPECT_EQ((round_trip<510, 12>(lengths, symbols)), symbols);
    EXPECT_EQ((round_trip<510, 9>(lengths, symbols)), symbols);
}

TEST(HuffmanDecodeTable, RefusedSetsLeaveTheTableAsItWas) {
    struct Case {
        const char* what;
        Lengths lengths;
        LengthCheck expected;
    } cases[] = {
        {"incomplete", {1, 2, 3, 0}, LengthCheck::incomplete},
        {"all zero", {0, 0, 0, 0}, LengthCheck::incomplete},
        {"oversubscribed", {1, 1, 2, 0}, LengthCheck::oversubscribed},
        {"too long", {1, 2, 17, 17}, LengthCheck::too_long},
    };
    const Lengths good = {2, 2, 2, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A table that was never built must stay unready after a refusal, while one built earlier
        // must go on decoding with its old code.
        huffman::DecodeTable<4, 2> fresh;
        EXPECT_EQ(fresh.build(c.lengths), c.expected);
        EXPECT_FALSE(fresh.ready()) << "nothing to decode with";

        huffman::DecodeTable<4, 2> older;
        ASSERT_EQ(older.build(good), LengthCheck::complete);
        EXPECT_EQ(older.build(c.lengths), c.expected);
        EXPECT_TRUE(older.ready());
        for (unsigned s = 0; s < 4; ++s) {
            EXPECT_EQ(older.length(s), 2u) << "lengths unchanged";
            // lookup takes a 16-bit window with the code in its top bits. Four codes of length 2
            // are 0 to 3 in symbol order, so s << 14 is the code of s followed by zeros.
            EXPECT_EQ(older.lookup(s << 14), s) << "codes unchanged";
        }
    }
}

TEST(HuffmanDecodeTable, SingleSymbolTakesNoBits) {
    huffman::DecodeTable<19, 8> table(5);
    // The alphabet given to the constructor is 5 symbols, so 4 is the last valid one even though
    // the table type has room for 19.
    EXPECT_FALSE(table.set_single(5)) << "outside the alphabet";
    EXPECT_FALSE(table.ready());
    ASSERT_TRUE(table.set_single(3));
    // With a code of no bits the window cannot matter, so the smallest, a middle and the largest
    // value give the same symbol.
    for (std::uint32_t w : {0u, 0x8000u, 0xFFFFu}) EXPECT_EQ(table.lookup(w), 3u);
    EXPECT_EQ(table.length(3), 0u);
}

// ---- length-limited code builder ----------------------------------------------------------

struct Built {
    huffman::BuiltCode shape;
    Lengths lengths;
    Codes codes;
};

Built build(const std::vector<std::uint32_t>& freq, unsigned max_length = 16) {
    // The fillers differ from what the builder should store: an unused symbol must get length 0 in
    // place of 0xAA, while its code entry must still be 0xEEEE.
    Built b{{}, Lengths(freq.size(), 0xAA), Codes(freq.size(), 0xEEEE)};
    b.shape = huffman::build_limited_code(freq, max_length, b.lengths, b.codes);
    return b;
}

// Frequencies that grow this way make the Huffman tree a chain, in which n symbols reach depth n -
// 1; 22 of them reach 21.
std::vector<std::uint32_t> fibonacci(unsigned n) {
    std::vector<std::uint32_t> f(n, 1);
    for (unsigned i = 2; i < n; ++i) f[i] = f[i - 1] + f[i - 2];
    return f;
}

// The codes the -lh5- and ARJ packers have always written (recorded from the builder as it
// was inside the LHA engine): ties, gaps, and sets whose Huffman depth exceeds 16 bits.
TEST(HuffmanBuilder, SameCodesAsTheLhaEngineAlwaysMade) {
    std::vector<std::uint32_t> powers(19);
    // The powers below 2^i add up to 2^i - 1, less than the next weight, so each merge adds one
    // level and 19 symbols reach depth 18.
    for (unsigned i = 0; i < 19; ++i) powers[i] = 1u << i;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> freq;
        Lengths lengths;
        Codes codes;
    } cases[] = {
        {"small", {1, 1, 2, 4}, {3, 3, 2, 1}, {0x6, 0x7, 0x2, 0x0}},
        {"ties", {5, 5, 5, 5, 5, 5}, {3, 3, 2, 2, 3, 3}, {0x4, 0x5, 0x0, 0x1, 0x6, 0x7}},
        {"gaps", {0, 7, 0, 3, 0, 3, 1}, {0, 1, 0, 3, 0, 2, 3}, {0xEEEE, 0x0, 0xEEEE, 0x6, 0xEEEE, 0x2, 0x7}},
        {"fibonacci, depth 21 limited to 16",
         fibonacci(22),
         {16, 16, 16, 16, 16, 16, 16, 16, 14, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {0xFFF8, 0xFFF9, 0xFFFA, 0xFFFB, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF, 0x3FFC, 0x3FFD, 0xFFE,
          0x7FE, 0x3FE, 0x1FE, 0xFE, 0x7E, 0x3E, 0x1E, 0xE, 0x6, 0x2, 0x0}},
        {"powers of two, depth 18 limited to 16",
         powers,
         {16, 16, 16, 16, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF, 0x7FFC, 0x7FFD, 0x1FFE, 0xFFE, 0x7FE, 0x3FE, 0x1FE, 0xFE,
          0x7E, 0x3E, 0x1E, 0xE, 0x6, 0x2, 0x0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = build(c.freq);
        EXPECT_FALSE(b.shape.single);
        // The comparison is exact, not just by total size. With six equal frequencies any two
        // symbols could have the 2-bit codes, but the "ties" case demands that symbols 2 and 3 get
        // them.
        EXPECT_EQ(b.lengths, c.lengths);
        EXPECT_EQ(b.codes, c.codes);
        EXPECT_EQ(huffman::check_lengths(b.lengths), LengthCheck::complete);
    }
}

TEST(HuffmanBuilder, FewerThanTwoSymbolsIsTheSingleForm) {
    struct Case {
        std::vector<std::uint32_t> freq;
        // The only symbol with a nonzero frequency, or 0 if there is none.
        unsigned symbol;
    } cases[] = {{{0, 0, 9, 0}, 2}, {{0, 0, 0}, 0}, {{4}, 0}};
    for (const auto& c : cases) {
        Built b = build(c.freq);
        EXPECT_TRUE(b.shape.single);
        EXPECT_EQ(b.shape.symbol, c.symbol);
        EXPECT_EQ(b.lengths, Lengths(c.freq.size(), 0));
        // The single symbol's code entry is written as 0, so the filler must be gone there.
        EXPECT_EQ(b.codes[c.symbol], 0u);
    }
}

// Random frequencies and limits: the code is always complete, within the limit, and the
// more frequent of two symbols never has the longer code.
TEST(HuffmanBuilder, RandomFrequenciesGiveCompleteLimitedCodes) {
    // The fixed seed gives the same rounds on every run.
    std::mt19937 engine(13);
    auto rng = [&engine] { return static_cast<std::uint32_t>(engine()); };
    for (int round = 0; round < 300; ++round) {
        const unsigned n = 2 + rng() % 600;
        const unsigned limit = 10 + rng() % 7;
        if (n > (1u << limit)) continue;
        std::vector<std::uint32_t> freq(n);
        // About a third of the symbols are unused; the others are split between 1 to 10, which
        // gives many ties, and 1 to 100000, which gives uneven trees.
        for (auto& f : freq) f = rng() % 3 == 0 ? 0 : 1 + (rng() % 2 ? rng() % 10 : rng() % 100000);
        // One symbol in each half gets a nonzero frequency, so two distinct symbols are in use and
        // the single form cannot occur. As n is at least 2, neither modulus is 0.
        freq[rng() % (n / 2)] = 1;
        freq[n / 2 + rng() % (n - n / 2)] = 2;
        SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " limit " << limit);
        Built b = build(freq, limit);
        ASSERT_FALSE(b.shape.single);
        ASSERT_EQ(huffman::check_lengths(b.lengths, limit), LengthCheck::complete);
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(b.lengths[i] == 0, freq[i] == 0) << i;
        std::vector<std::pair<std::uint32_t, unsigned>> by_freq;  // (frequency, length)
        for (unsigned i = 0; i < n; ++i)
            if (freq[i]) by_freq.push_back({freq[i], b.lengths[i]});
        std::sort(by_freq.begin(), by_freq.end());
        unsigned shortest_less_frequent = 99;  // over the symbols of smaller frequency
        // group trails i and stops at the first entry with the same frequency, so the bound covers
        // strictly smaller frequencies and ties may differ in length. For (1,3), (3,2), (3,3),
        // (7,1) the bound is 99, 3, 3 and 2. This relies on the sort by frequency.
        for (std::size_t i = 0, group = 0; i < by_freq.size(); ++i) {
            for (; by_freq[group].first != by_freq[i].first; ++group)
                shortest_less_frequent = std::min(shortest_less_frequent, by_freq[group].second);
            ASSERT_LE(by_freq[i].second, shortest_less_frequent) << "more frequent, yet longer";
        }
        // Both sides start from the same filler, so this also shows that entries of unused symbols
        // were left alone.
        ASSERT_EQ(b.codes, canonical(b.lengths));
    }
}

}  // namespace
}  // namespace q9
