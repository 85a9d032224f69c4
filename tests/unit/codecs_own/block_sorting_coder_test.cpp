#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codecs/own/block_sorting_coder.hpp"
#include "codecs/own/context_sort.hpp"
#include "support/memory_io.hpp"
#include "support/sha256.hpp"

#include "q9_run.hpp"

namespace q9 {
namespace {

using namespace block_sorting;
using test::pack_with;
using test::unpack_with;
using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

Bytes repeated(const Bytes& pattern, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = pattern[i % pattern.size()];
    return b;
}

// Bytes from memory for the pair-run pass.
struct SpanInput {
    const Bytes& data;
    std::size_t pos = 0;
    bool has() const { return pos < data.size(); }
    std::uint8_t peek() const { return data[pos]; }
    std::uint8_t take() { return data[pos++]; }
};

// Bits most significant first, for hand-made streams.
struct BitWriter {
    Bytes out;
    unsigned used = 8;
    void put(std::uint32_t v, unsigned n) {
        while (n-- > 0) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            if ((v >> n) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> used);
            ++used;
        }
    }
    void zero_fill() { put(0, 16 - used % 8); }
};

// One block made of the given pair-run output `s` by the packer's own stages, so that a
// test can hand the unpacker sequences the packer never makes.
void put_block(BitWriter& w, const Bytes& s, const std::vector<std::uint16_t>* symbols_override = nullptr) {
    std::vector<std::uint16_t> symbols = move_to_front(s, sort_by_preceding_context(s));
    if (symbols_override) symbols = *symbols_override;
    Frequencies freq{};
    for (auto x : symbols) ++freq[x];
    freq[kEndOfBlock] = 1;
    const Lengths len = code_lengths(freq);
    const auto codes = canonical_codes(len);
    for (auto nib : length_nibbles(len)) w.put(nib, 4);
    for (auto x : symbols) w.put(codes[x], len[x]);
    w.put(codes[kEndOfBlock], len[kEndOfBlock]);
    w.zero_fill();
}

Bytes round_trip(const Bytes& data, int level, Status* status) {
    const Bytes packed = pack_with(own_m7_pack, data, level);
    return unpack_with(own_m7_unpack, packed, data.size(), status);
}

// ---- pair-run pass --------------------------------------------------------------------------

TEST(BlockSortingPairRun, RunsBecomePairDigitsAndSeparator) {
    // x = 'a' (0x61): x^1 = '`', x^2 = 'c'.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"ab", "ab"},
        {"aa", "aac"},          // pair at the end: no digits, the separator
        {"aaaz", "aaaz"},       // one more: digit 1 (x), then a byte far from x
        {"aaa`", "aaac`"},      // a byte x^1 after the digits gets the separator first
        {"aac", "aacc"},        // so does x^2
        {"aab", "aab"},         // x^3 cannot be read as a digit
        {"aaaaa", "aaaac"},     // ends inside the run: n = 3 is x, x; then the separator
        {"aaaaaaaaz", "aa``z"}, // n = 6: digit 2, digit 2
        {"aabb", "aabb`"},      // the byte ending a run can start the next pair ('b' ^ 2 = '`')
    };
    for (const auto& c : cases) {
        const Bytes in = bytes(c.in);
        SpanInput src{in};
        Bytes out;
        pair_run_block(src, 1000, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.in;
    }
}

TEST(BlockSortingPairRun, BlockEndsAtTheLimitButNotInsideARun) {
    const Bytes in = bytes("abccccz" "zzq");
    SpanInput src{in};
    Bytes out;
    pair_run_block(src, 4, out);  // the fourth symbol makes a pair: its digits and end follow
    EXPECT_EQ(std::string(out.begin(), out.end()), "abccbz");  // n = 2: digit 2 is 'c' ^ 1
    out.clear();
    pair_run_block(src, 4, out);  // a new block has no previous byte: 'z' starts afresh
    EXPECT_EQ(std::string(out.begin(), out.end()), "zzq");
    EXPECT_FALSE(src.has());
}

// ---- move-to-front --------------------------------------------------------------------------

TEST(BlockSortingMoveToFront, ZeroRunsAreDigitsAndTheEndSymbolIsIndex256) {
    // Empty block: the end symbol alone, index 256 -> symbol 257.
    EXPECT_EQ(move_to_front({}, std::vector<std::uint32_t>{0}), (std::vector<std::uint16_t>{257}));
    // "aac": rows output a, a, c, 256 -> 98, (one zero: digit 1 = symbol 0), 100, 257.
    const Bytes s = bytes("aac");
    EXPECT_EQ(move_to_front(s, sort_by_preceding_context(s)), (std::vector<std::uint16_t>{98, 0, 100, 257}));
    // Six zeros (0 starts at the front) then the end symbol: G = 6 -> digits 2, 2 (symbols
    // 1, 1); seven give 1, 1, 1 (symbols 0, 0, 0).
    for (const auto& [n, expect] : {std::pair<std::size_t, std::vector<std::uint16_t>>{6, {1, 1, 257}},
                                    std::pair<std::size_t, std::vector<std::uint16_t>>{7, {0, 0, 0, 257}}}) {
        const Bytes zeros(n, 0);
        std::vector<std::uint32_t> rows(n + 1);
        for (std::uint32_t i = 0; i <= n; ++i) rows[i] = i;
        EXPECT_EQ(move_to_front(zeros, rows), expect) << n;
    }
}

// ---- code lengths, codes and the length table --------------------------------------------

TEST(BlockSortingHuffman, CodeLengthConstruction) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, std::uint64_t>> freq;
        std::vector<std::pair<unsigned, unsigned>> lengths;
    } cases[] = {
        // Equal frequencies: 258 is collected first and stays first, so it gets the deepest leaf.
        {"equal", {{0, 1}, {98, 1}, {100, 1}, {257, 1}, {258, 1}},
         {{258, 3}, {257, 3}, {100, 2}, {98, 2}, {0, 2}}},
        {"two", {{257, 1}, {258, 1}}, {{257, 1}, {258, 1}}},
        {"skewed", {{0, 10}, {1, 3}, {257, 1}, {258, 1}}, {{0, 1}, {1, 2}, {257, 3}, {258, 3}}},
        // Weights above any queue sentinel still merge as leaves.
        {"large", {{5, 200000000}, {258, 1}}, {{5, 1}, {258, 1}}},
    };
    for (const auto& c : cases) {
        Frequencies f{};
        for (auto [s, v] : c.freq) f[s] = v;
        Lengths expect{};
        for (auto [s, l] : c.lengths) expect[s] = static_cast<std::uint8_t>(l);
        EXPECT_EQ(code_lengths(f), expect) << c.name;
    }
}

TEST(BlockSortingHuffman, DeepTreesAreLimitedTo23Bits) {
    // Doubling weights make a chain 40 levels deep.
    Frequencies f{};
    for (unsigned s = 0; s < 40; ++s) f[s] = std::uint64_t{1} << s;
    f[kEndOfBlock] = 1;
    const Lengths len = code_lengths(f);
    double kraft = 0;
    unsigned longest = 0;
    for (unsigned s = 0; s < kSymbols; ++s) {
        if (f[s] == 0) {
            EXPECT_EQ(len[s], 0);
            continue;
        }
        ASSERT_GE(len[s], 1);
        longest = std::max<unsigned>(longest, len[s]);
        kraft += std::ldexp(1.0, -len[s]);
    }
    EXPECT_EQ(longest, kMaxCodeLength);
    EXPECT_EQ(len[kEndOfBlock], kMaxCodeLength);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
}

TEST(BlockSortingHuffman, CanonicalCodesGiveHigherSymbolsSmallerCodes) {
    Lengths len{};
    len[0] = 2;
    len[98] = 2;
    len[100] = 2;
    len[257] = 3;
    len[258] = 3;
    const auto codes = canonical_codes(len);
    EXPECT_EQ(codes[258], 0u);  // the first code of the longest length is 0
    EXPECT_EQ(codes[257], 1u);
    EXPECT_EQ(codes[100], 1u);  // 01: above the 3-bit codes' prefix 00
    EXPECT_EQ(codes[98], 2u);
    EXPECT_EQ(codes[0], 3u);
}

TEST(BlockSortingHuffman, LengthTableNibbles) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> lengths;  // symbol, length
        unsigned fill_from = kSymbols;                         // symbols from here up get fill_len
        unsigned fill_len = 0;
        std::vector<std::uint8_t> nibbles;
    } cases[] = {
        // 257 zeros: zero digits 1, 4, 3, 3 (1 + 16 + 48 + 192); then two repeats of J = 1.
        {"empty block", {{257, 1}, {258, 1}}, kSymbols, 0, {12, 15, 14, 14, 9}},
        // 23 from J = 1 wraps to delta -1 (nibble 3); 1 from 23 wraps to +1 (nibble 5);
        // then 256 zeros (4 + 12 + 48 + 192) and one repeat.
        {"wrapping deltas", {{0, 23}, {1, 1}, {258, 1}}, kSymbols, 0, {3, 5, 15, 14, 14, 14, 8}},
        // 1 -> 5 is delta +4: the escape nibble 4 and 0; then 258 repeats (2 + 16 + 48 + 192).
        {"escape and repeat digits", {}, 0, 5, {4, 0, 9, 11, 10, 10}},
        // The "aac" block of the hand-worked stream below.
        {"aac", {{0, 2}, {98, 2}, {100, 2}, {257, 3}, {258, 3}}, kSymbols, 0,
         {5, 12, 15, 12, 12, 8, 12, 8, 15, 13, 12, 13, 5, 8}},
    };
    for (const auto& c : cases) {
        Lengths len{};
        for (unsigned s = c.fill_from; s < kSymbols; ++s) len[s] = static_cast<std::uint8_t>(c.fill_len);
        for (auto [s, l] : c.lengths) len[s] = static_cast<std::uint8_t>(l);
        EXPECT_EQ(length_nibbles(len), c.nibbles) << c.name;
    }
}

// ---- whole streams, worked out by hand ----------------------------------------------------

TEST(BlockSortingStream, HandWorkedStreams) {
    struct Case {
        const char* name;
        Bytes data;
        int level;
        Bytes packed;
    } cases[] = {
        // Level 2; nibbles C F E E 9; codes 257 = 1, 258 = 0; 6 bits left: 10 zero bits.
        {"empty", {}, -1, {0x02, 0xCF, 0xEE, 0x98, 0x00}},
        // "xx" -> a, a, c; symbols 98, 0, 100, 257, 258 with codes 10 11 01 001 000.
        {"xx", bytes("aa"), -1, {0x02, 0x5C, 0xFC, 0xC8, 0xC8, 0xFD, 0xCD, 0x58, 0xB4, 0x80, 0x00}},
        // Option L 13 is out of range: level 2.
        {"L13", {}, 13, {0x02, 0xCF, 0xEE, 0x98, 0x00}},
        {"L0", {}, 0, {0x00, 0xCF, 0xEE, 0x98, 0x00}},
        {"L12", {}, 12, {0x0C, 0xCF, 0xEE, 0x98, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pack_with(own_m7_pack, c.data, c.level), c.packed) << c.name;
        Status st = Status::damaged;
        EXPECT_EQ(unpack_with(own_m7_unpack, c.packed, c.data.size(), &st), c.data) << c.name;
        EXPECT_EQ(st, Status::ok) << c.name;
    }
}

TEST(BlockSortingStream, BlocksStartOnByteBoundariesAfterTheirZeroFill) {
    // Level 0: R = 163840; input stops after 163790 symbols. Letters without two equal
    // neighbours make one symbol each, so 163791 bytes give a second block holding the last
    // byte alone, packed as a one-byte member is.
    std::mt19937 rng(3);
    Bytes data(163791);
    data[0] = 'a';
    for (std::size_t i = 1; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('a' + (data[i - 1] - 'a' + 1 + rng() % 25) % 26);
    data.back() = 'Q';
    const Bytes packed = pack_with(own_m7_pack, data, 0);
    const Bytes one = pack_with(own_m7_pack, bytes("Q"), 0);
    ASSERT_GT(packed.size(), one.size());
    const std::size_t second = packed.size() - (one.size() - 1);
    EXPECT_TRUE(std::equal(one.begin() + 1, one.end(), packed.begin() + static_cast<std::ptrdiff_t>(second)));
    EXPECT_EQ(packed[second - 1], 0);  // the zero fill ends the first block
    Status st = Status::damaged;
    EXPECT_EQ(unpack_with(own_m7_unpack, packed, data.size(), &st), data);
    EXPECT_EQ(st, Status::ok);
    data.pop_back();
    const Bytes single = pack_with(own_m7_pack, data, 0);
    EXPECT_EQ(unpack_with(own_m7_unpack, single, data.size(), &st), data);
    // One byte less fits one block: the first block of the longer member, level byte included.
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(second)), single);
}

TEST(BlockSortingStream, ZeroBytesBetweenBlocksAreSkipped) {
    BitWriter w;
    w.put(0, 8);  // level 0
    put_block(w, bytes("ab"));
    w.put(0, 24);
    put_block(w, bytes("cddc"));  // a pair of 'd' ended by 'c' ('c' ^ 'd' = 7 is no digit)
    w.put(0, 8);
    Status st = Status::damaged;
    EXPECT_EQ(unpack_with(own_m7_unpack, w.out, 6, &st), bytes("abcddc"));
    EXPECT_EQ(st, Status::ok);
    // The same stream claimed as 5 bytes: output stops at the member's size.
    EXPECT_EQ(unpack_with(own_m7_unpack, w.out, 5, &st).size(), 5u);
    EXPECT_EQ(st, Status::damaged);
}

// ---- damaged streams --------------------------------------------------------------------------

TEST(BlockSortingStream, DamagedStreamsAreRefused) {
    struct Case {
        const char* name;
        Bytes packed;
        std::uint64_t size;
    };
    std::vector<Case> cases;
    {
        // Lengths 257: 1, 258: 2 — one code of length 2 leaves an odd value to halve.
        Lengths len{};
        len[257] = 1;
        len[258] = 2;
        BitWriter w;
        w.put(2, 8);
        for (auto nib : length_nibbles(len)) w.put(nib, 4);
        w.put(0xFFFF, 16);
        cases.push_back({"odd first code", w.out, 10});
    }
    {
        // Every symbol claims 23 bits: far more codes than 23 bits can hold.
        Lengths len{};
        len.fill(23);
        BitWriter w;
        w.put(2, 8);
        for (auto nib : length_nibbles(len)) w.put(nib, 4);
        w.put(0, 32);
        cases.push_back({"all 23 bits", w.out, 10});
    }
    {
        // Twenty zero-run digits of value 2 copy about 2^21 symbols: more than R + 16 at level 0.
        std::vector<std::uint16_t> symbols(20, 1);
        symbols.push_back(257);
        BitWriter w;
        w.put(0, 8);
        put_block(w, {}, &symbols);
        cases.push_back({"too many symbols", w.out, 10000000});
    }
    {
        // No end symbol 256 among the recorded symbols.
        std::vector<std::uint16_t> symbols = {2, 2};
        BitWriter w;
        w.put(2, 8);
        put_block(w, {}, &symbols);
        cases.push_back({"missing end symbol", w.out, 2});
    }
    {
        // 256 recorded twice: its index, then a zero run that copies the front.
        std::vector<std::uint16_t> symbols = {257, 0};
        BitWriter w;
        w.put(2, 8);
        put_block(w, {}, &symbols);
        cases.push_back({"repeated end symbol", w.out, 0});
    }
    {
        // A pair at the end of the block without its separator: the digits reach the end.
        BitWriter w;
        w.put(2, 8);
        put_block(w, bytes("aa"));
        cases.push_back({"digits to the block end", w.out, 2});
    }
    {
        // Level 13 does not exist.
        cases.push_back({"level 13", {0x0D, 0xCF, 0xEE, 0x98, 0x00}, 0});
        cases.push_back({"no level byte", {}, 0});
    }
    {
        // A run of 1000 where the member holds 10: refused before the copies are written.
        Bytes s = bytes("aa");
        for (std::uint64_t n = 1000; n > 0; n = (n - 1) / 2) s.push_back(n & 1 ? 'a' : '`');
        s.push_back('c');
        BitWriter w;
        w.put(2, 8);
        put_block(w, s);
        cases.push_back({"run past the member", w.out, 10});
    }
    for (const auto& c : cases) {
        Status st = Status::ok;
        const Bytes out = unpack_with(own_m7_unpack, c.packed, c.size, &st);
        EXPECT_EQ(st, Status::damaged) << c.name;
        EXPECT_LE(out.size(), c.size) << c.name;
    }
}

// Letters without two equal neighbours: the pair-run pass copies them unchanged.
Bytes letters_without_pairs(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>('a' + (i == 0 ? 0 : (data[i - 1] - 'a' + 1 + rng() % 25) % 26));
    return data;
}

TEST(BlockSortingStream, RowsOutsideTheChainFromRowZeroAreRefused) {
    // Exchanging the symbols of two neighbouring rows keeps every rank but exchanges the rows
    // that the two lead to: the chain from row 0 reaches the end row early and the rows it
    // skips form a loop of their own. The unpacker follows the rows in several walks from rows
    // at equal distances (n / walks apart, one walk per 16,384 rows up to 64), so the cases put
    // the exchange at the start, where the second walk starts, at the end row and at the end.
    for (const std::size_t size : {std::size_t{10000}, std::size_t{200000}}) {
        const Bytes s = letters_without_pairs(size, static_cast<unsigned>(size));
        const std::vector<std::uint32_t> sorted = sort_by_preceding_context(s);
        const std::size_t rows = sorted.size();
        const std::size_t end_row =
            static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), size) - sorted.begin());
        const std::size_t second_walk = rows / std::clamp<std::size_t>(rows / 16384, 1, 64);
        struct Case {
            const char* name;
            std::size_t row;  // exchanged with the row after it; none: the stream as packed
        };
        const std::size_t none = rows;
        const Case cases[] = {{"as packed", none},
                              {"rows 1 and 2", 1},
                              {"first row of the second walk", second_walk - 1},
                              {"end row", end_row == rows - 1 ? end_row - 1 : end_row},
                              {"last two rows", rows - 2}};
        for (const auto& c : cases) {
            if (c.row == 0 || c.row >= rows - 1) continue;  // one walk: no second walk's row
            std::vector<std::uint32_t> order = sorted;
            if (c.row != none) {
                std::size_t r = c.row;
                while (r + 2 < rows && r != end_row && r + 1 != end_row && s[order[r]] == s[order[r + 1]]) ++r;
                std::swap(order[r], order[r + 1]);
            }
            const std::vector<std::uint16_t> symbols = move_to_front(s, order);
            BitWriter w;
            w.put(2, 8);
            put_block(w, s, &symbols);
            // Without the member's size, only the block itself can tell that it ended early.
            for (const std::uint64_t claimed : {std::uint64_t{size}, kUnknownSize}) {
                Status st = Status::ok;
                const Bytes out = unpack_with(own_m7_unpack, w.out, claimed, &st);
                if (c.row == none) {
                    EXPECT_EQ(st, Status::ok) << size << " " << c.name;
                    EXPECT_EQ(out, s) << size << " " << c.name;
                } else {
                    EXPECT_EQ(st, Status::damaged) << size << " " << c.name << " " << claimed;
                    EXPECT_LT(out.size(), size) << size << " " << c.name;
                }
            }
        }
    }
}

TEST(BlockSortingStream, EndRowWhereAWalkStarts) {
    // 40,001 rows make two walks, the second from row 20,000. The block "cadaca...b" holds
    // 19,999 'a' before its only 'b', so the row of its last position, the end row, is
    // 1 + 19,999: where the second walk starts.
    Bytes s(40000);
    for (std::size_t i = 0; i + 1 < s.size(); ++i) s[i] = i % 2 == 1 ? 'a' : (i % 4 == 0 ? 'c' : 'd');
    s.back() = 'b';
    ASSERT_EQ(sort_by_preceding_context(s)[20000], s.size());
    BitWriter w;
    w.put(2, 8);
    put_block(w, s);
    Status st = Status::damaged;
    EXPECT_EQ(unpack_with(own_m7_unpack, w.out, s.size(), &st), s);
    EXPECT_EQ(st, Status::ok);
}

TEST(BlockSortingStream, TruncatedAndFlippedStreamsEndCleanly) {
    const Bytes data = test::read_bytes(std::filesystem::path(Q9_SHARED_DIR) / "corpus" / "alice29.txt");
    const Bytes packed = pack_with(own_m7_pack, Bytes(data.begin(), data.begin() + 30000), 0);
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        Bytes bad = packed;
        if (i % 2 == 0)
            bad.resize(rng() % packed.size());
        else
            bad[1 + rng() % (packed.size() - 1)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        Status st = Status::ok;
        const Bytes out = unpack_with(own_m7_unpack, bad, 30000, &st);
        EXPECT_LE(out.size(), 30000u);
        if (st == Status::ok) {
            EXPECT_EQ(out.size(), 30000u);
        }
    }
}

// ---- round trips ----------------------------------------------------------------------------

TEST(BlockSortingRoundTrip, EdgeInputs) {
    struct Case {
        const char* name;
        Bytes data;
        int level;
    };
    const std::uint64_t r0 = block_size(0);
    std::vector<Case> cases = {
        {"0", {}, 0}, {"1", bytes("z"), 0}, {"2 equal", bytes("zz"), 1}, {"2", bytes("zy"), 2},
        {"3 equal", bytes("zzz"), 3}, {"3", bytes("z{y"), 3}, {"1 byte L12", bytes("q"), 12},
        {"zeros", Bytes(1000, 0), -1}, {"all values", {}, 0},
        {"random", random_bytes(300000, 1), 0},
        {"R-50 exact", random_bytes(r0 - 50, 2), 0}, {"R-51", random_bytes(r0 - 51, 3), 0},
        {"R-49", random_bytes(r0 - 49, 4), 0}, {"several blocks", random_bytes(3 * r0 + 7, 5), 0},
        {"run across the cut", Bytes(r0 + 1000, 'r'), 0},
    };
    for (int v = 0; v < 256; ++v) {
        cases[8].data.push_back(static_cast<std::uint8_t>(v));
        cases[8].data.push_back(static_cast<std::uint8_t>(v));
        cases[8].data.push_back(static_cast<std::uint8_t>(v ^ 1));
    }
    // Runs of every length up to 40 followed by every kind of ending byte.
    Bytes runs;
    for (unsigned n = 1; n < 40; ++n) {
        runs.insert(runs.end(), n, 'm');
        runs.push_back(static_cast<std::uint8_t>('m' ^ (n % 4)));
    }
    cases.push_back({"runs", runs, 0});
    for (const auto& c : cases) {
        Status st = Status::damaged;
        EXPECT_EQ(round_trip(c.data, c.level, &st), c.data) << c.name;
        EXPECT_EQ(st, Status::ok) << c.name;
    }
}

TEST(BlockSortingRoundTrip, MembersOfUnknownSizeAtLowAndHighLevels) {
    // Without the member's size the unpacker must allow for a whole block of the level:
    // from level 6 on a block can pass 2^24 rows, which takes wider table entries.
    const Bytes data = letters_without_pairs(300000, 8);
    const Bytes runs = repeated(bytes("abbcccdddd"), 200000);
    for (const int level : {2, 6, 12}) {
        for (const Bytes* d : {&data, &runs}) {
            Status st = Status::damaged;
            EXPECT_EQ(unpack_with(own_m7_unpack, pack_with(own_m7_pack, *d, level), kUnknownSize, &st), *d) << level;
            EXPECT_EQ(st, Status::ok) << level;
        }
    }
}

// A level 12 block holds up to 1.3 GB: the packer and the unpacker size their areas by the
// member instead, also when the unpacker is not told the member's size. A child process with
// 256 MB of address space above what it already holds packs and unpacks a small member.
TEST(BlockSortingRoundTrip, Level12MemoryFollowsTheMember) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a limit of address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a limit of address space";
#endif
#endif
    const Bytes data = letters_without_pairs(200000, 12);
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        const rlimit as{limit, limit};
        int result = 3;
        if (setrlimit(RLIMIT_AS, &as) == 0) {
            try {
                const Bytes packed = pack_with(own_m7_pack, data, 12);
                Status known = Status::damaged;
                Status unknown = Status::damaged;
                const bool same = packed.size() > 1 && packed[0] == 12 &&
                                  unpack_with(own_m7_unpack, packed, data.size(), &known) == data &&
                                  unpack_with(own_m7_unpack, packed, kUnknownSize, &unknown) == data;
                result = same && known == Status::ok && unknown == Status::ok ? 0 : 1;
            } catch (const std::bad_alloc&) {
                result = 2;
            }
        }
        _exit(result);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: wrong bytes, 2: out of memory, 3: no limit";
}

TEST(BlockSortingRoundTrip, CorpusAtLevels0To3) {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Q9_SHARED_DIR) / "corpus")) {
        const Bytes data = test::read_bytes(e.path());
        for (int level = 0; level <= 3; ++level) {
            Status st = Status::damaged;
            const Bytes packed = pack_with(own_m7_pack, data, level);
            ASSERT_EQ(packed[0], level);
            EXPECT_EQ(unpack_with(own_m7_unpack, packed, data.size(), &st), data) << e.path() << " L" << level;
            EXPECT_EQ(st, Status::ok);
        }
    }
}

// The packed form of every corpus file at the default level, frozen: any change to these
// bytes is a change of the format.
TEST(BlockSortingRoundTrip, CorpusPackedFormIsFrozen) {
    struct Frozen {
        const char* file;
        std::size_t packed_size;
        const char* sha256;
    } table[] = {
        {"alice29.txt", 45742, "32800c174fe407be0dbbe84f2e6b82de58b0ca54c039188dd6cde6eef2f6d11a"},
        {"asyoulik.txt", 42580, "4f020fe8946317efcb20cf793aa5b06ce712758f569fda34d301c12e67325060"},
        {"fireworks.jpeg", 122682, "b54a8a14e58583e13cddd0940bfca4fcb3692487692e37fc13b46a46229c7a17"},
        {"geo.protodata", 14158, "a9e06d994c91d38bd6a755df700253ad9628b28d9b014b128c0272091f9b9f48"},
        {"html", 12941, "dec6d29a0a8fe6c58ea59789d7720881218df5be7ea39cccf3528ae6550cb798"},
        {"kppkn.gtb", 35768, "bd652c6e94f6e7cd49ab65eb097e486a4155ae38e91680945dd1b026b778e85a"},
        {"lcet10.txt", 115211, "b2cc027c0b67f912d615f7fbff2cdfcb52aac1bfd9e050589bfb4f686e111c1a"},
        {"paper-100k.pdf", 83079, "cc58be889f6b3b72715fcab72d07bedaa46c75e3ae33dd3575d5aa9c0482b296"},
        {"plrabn12.txt", 157415, "9cd2884b9e4ae594b89f78fe680838d29314c37dc2025189336396b1a9863fca"},
        {"urls.10K", 170477, "3c298d217b4f9f0e58ad8ab4c74d18971092dfdb2438aa71901f23b15d9befb5"},
    };
    for (const auto& f : table) {
        const Bytes packed = pack_with(own_m7_pack, test::read_bytes(std::filesystem::path(Q9_SHARED_DIR) / "corpus" / f.file));
        EXPECT_EQ(packed.size(), f.packed_size) << f.file;
        EXPECT_EQ(test::sha256_hex(packed), f.sha256) << f.file;
    }
}

// Long runs and short periods pack in time comparable to random data of the same size.
TEST(BlockSortingRoundTrip, RepetitiveInputs) {
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"5 MB of one byte", Bytes(5000000, 'x')},
        {"10 MB of ab", repeated(bytes("ab"), 10000000)},
        {"1000-byte pattern to 10 MB", repeated(random_bytes(1000, 9), 10000000)},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        Status st = Status::damaged;
        const Bytes packed = pack_with(own_m7_pack, c.data, -1);
        EXPECT_EQ(unpack_with(own_m7_unpack, packed, c.data.size(), &st), c.data) << c.name;
        EXPECT_EQ(st, Status::ok) << c.name;
        EXPECT_LT(packed.size(), c.data.size() / 100) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.name;
    }
}

}  // namespace
}  // namespace q9
