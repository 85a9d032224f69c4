#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "codecs/standard/explode.hpp"
#include "support/memory_io.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lengths = std::vector<std::uint8_t>;

// The compact form of a tree: runs of up to 16 equal lengths.
Bytes compact(const Lengths& lengths) {
    Bytes runs;
    for (std::size_t i = 0; i < lengths.size();) {
        std::size_t n = 1;
        while (i + n < lengths.size() && n < 16 && lengths[i + n] == lengths[i]) ++n;
        runs.push_back(static_cast<std::uint8_t>(((n - 1) << 4) | (lengths[i] - 1u)));
        i += n;
    }
    runs.insert(runs.begin(), static_cast<std::uint8_t>(runs.size() - 1));
    return runs;
}

// Codes as the application note assigns them: lengths sorted ascending (stable), codes
// counted up from the end of that order in 16-bit left-aligned form, then bit-reversed so
// that they go out least significant bit first.
std::vector<std::uint16_t> note_codes(const Lengths& lengths) {
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::vector<std::uint16_t> codes(lengths.size());
    unsigned code = 0, increment = 0, last = 0;
    for (std::size_t k = order.size(); k-- > 0;) {
        code += increment;
        if (lengths[order[k]] != last) {
            last = lengths[order[k]];
            increment = 1u << (16 - last);
        }
        unsigned reversed = 0;
        for (unsigned b = 0; b < 16; ++b)
            if (code & (1u << b)) reversed |= 0x8000u >> b;
        codes[order[k]] = static_cast<std::uint16_t>(reversed);
    }
    return codes;
}

class BitWriter {
public:
    void put(unsigned value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            if (value & (1u << i)) cur_ |= static_cast<std::uint8_t>(1u << n_);
            if (++n_ == 8) {
                bytes.push_back(cur_);
                cur_ = 0;
                n_ = 0;
            }
        }
    }
    Bytes finish() {
        if (n_ > 0) bytes.push_back(cur_);
        n_ = 0;
        return bytes;
    }
    Bytes bytes;

private:
    std::uint8_t cur_ = 0;
    unsigned n_ = 0;
};

// A complete code over 64 symbols with lengths 2, 6 and 7 in mixed order.
Lengths mixed64() {
    Lengths l(64, 7);
    l[5] = 2;
    l[40] = 2;
    l[0] = 6;
    l[63] = 6;
    return l;
}
// A complete code over 256 symbols: two of 7 bits, four of 9, the rest 8.
Lengths mixed256() {
    Lengths l(256, 8);
    l['e'] = 7;
    l[' '] = 7;
    l[0] = l[1] = l[200] = l[255] = 9;
    return l;
}

struct Token {
    bool literal;
    unsigned value;     // the byte, or the match length
    unsigned distance;  // 1 = the byte before
};

// Packs tokens the way an imploder would and computes the output they stand for (zeros
// for bytes before the start).
struct Imploded {
    Bytes packed;
    Bytes plain;
};

Imploded implode(std::uint16_t flags, const std::vector<Token>& tokens) {
    const bool big = flags & kImplode8kDictionary;
    const bool lit_tree = flags & kImplodeLiteralTree;
    const unsigned low_bits = big ? 7 : 6;
    const unsigned min_match = lit_tree ? 3 : 2;
    const Lengths lit = mixed256(), len = mixed64(), dist = mixed64();
    const auto lit_codes = note_codes(lit), len_codes = note_codes(len), dist_codes = note_codes(dist);
    Imploded r;
    if (lit_tree) r.packed = compact(lit);
    for (const Lengths* t : {&len, &dist}) {
        const Bytes c = compact(*t);
        r.packed.insert(r.packed.end(), c.begin(), c.end());
    }
    BitWriter w;
    for (const Token& t : tokens) {
        if (t.literal) {
            w.put(1, 1);
            if (lit_tree) w.put(lit_codes[t.value], lit[t.value]);
            else w.put(t.value, 8);
            r.plain.push_back(static_cast<std::uint8_t>(t.value));
            continue;
        }
        w.put(0, 1);
        const unsigned d = t.distance - 1;
        w.put(d & ((1u << low_bits) - 1), low_bits);
        const unsigned high = d >> low_bits;
        w.put(dist_codes[high], dist[high]);
        const unsigned l = t.value - min_match;
        const unsigned code = std::min(l, 63u);
        w.put(len_codes[code], len[code]);
        if (code == 63) w.put(l - 63, 8);
        for (unsigned i = 0; i < t.value; ++i)
            r.plain.push_back(r.plain.size() >= t.distance ? r.plain[r.plain.size() - t.distance] : 0);
    }
    const Bytes bits = w.finish();
    r.packed.insert(r.packed.end(), bits.begin(), bits.end());
    return r;
}

Bytes run_explode(const Bytes& packed, std::uint64_t size, std::uint16_t flags, Status* status) {
    test::MemoryIo m;
    m.setup_unpack(packed, size);
    m.io.method_flags = flags;
    *status = explode(m.io);
    m.io.flush_output();
    return m.output;
}

std::vector<Token> sample_tokens(std::uint16_t flags) {
    const unsigned far = (flags & kImplode8kDictionary) ? 8000 : 4000;
    std::vector<Token> t;
    for (char c : std::string("every tree, every length: the explode test "))
        t.push_back({true, static_cast<unsigned char>(c), 0});
    t.push_back({false, 5, 6});          // a short match
    t.push_back({false, 40, 1});         // a run copying its own output
    t.push_back({false, 200, 30});       // a length past 63 + the shortest match
    t.push_back({false, 66, 100});       // exactly the longest plain length code
    for (unsigned i = 0; i < 300; ++i) t.push_back({true, (i * 37) & 0xFF, 0});  // every tree path
    t.push_back({false, 10, far});       // a distance near the dictionary's size
    return t;
}

class ExplodeFlags : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ExplodeFlags, UnpacksHandBuiltStreams) {
    const std::uint16_t flags = GetParam();
    // Enough bytes first that the far match lies inside the output.
    std::vector<Token> tokens;
    for (unsigned i = 0; i < 8200; ++i) tokens.push_back({true, (i * 7 + i / 13) & 0xFF, 0});
    const auto more = sample_tokens(flags);
    tokens.insert(tokens.end(), more.begin(), more.end());
    const Imploded im = implode(flags, tokens);
    Status s = Status::damaged;
    const Bytes out = run_explode(im.packed, im.plain.size(), flags, &s);
    EXPECT_EQ(s, Status::ok);
    EXPECT_TRUE(out == im.plain);
}

TEST_P(ExplodeFlags, DistanceBeforeTheFirstByteCopiesZeros) {
    const std::uint16_t flags = GetParam();
    const Imploded im = implode(flags, {{true, 'x', 0}, {false, 8, 50}, {true, 'y', 0}, {false, 4, 2}});
    ASSERT_EQ(im.plain, (Bytes{'x', 0, 0, 0, 0, 0, 0, 0, 0, 'y', 0, 'y', 0, 'y'}));
    Status s = Status::damaged;
    EXPECT_TRUE(run_explode(im.packed, im.plain.size(), flags, &s) == im.plain);
    EXPECT_EQ(s, Status::ok);
}

TEST_P(ExplodeFlags, DamagedStreamsEndWithoutOverrun) {
    const std::uint16_t flags = GetParam();
    const Imploded im = implode(flags, sample_tokens(flags));
    const std::size_t tree_bytes = (flags & kImplodeLiteralTree ? compact(mixed256()).size() : 0) +
                                   2 * compact(mixed64()).size();
    Status s = Status::ok;
    // Data that ends early.
    Bytes cut(im.packed.begin(), im.packed.begin() + static_cast<std::ptrdiff_t>(tree_bytes + 10));
    EXPECT_LE(run_explode(cut, im.plain.size(), flags, &s).size(), im.plain.size());
    EXPECT_EQ(s, Status::damaged);
    // The last tree made incomplete: one 7-bit length raised to 8.
    Bytes incomplete = im.packed;
    incomplete[tree_bytes - 1] = static_cast<std::uint8_t>(incomplete[tree_bytes - 1] + 1);
    EXPECT_LE(run_explode(incomplete, im.plain.size(), flags, &s).size(), im.plain.size());
    EXPECT_EQ(s, Status::damaged);
    // Output stops at the member's size.
    EXPECT_EQ(run_explode(im.packed, 20, flags, &s).size(), 20u);
    EXPECT_EQ(s, Status::ok);
}

INSTANTIATE_TEST_SUITE_P(Explode, ExplodeFlags,
                         ::testing::Values(std::uint16_t{0}, kImplode8kDictionary, kImplodeLiteralTree,
                                           std::uint16_t{kImplode8kDictionary | kImplodeLiteralTree}),
                         [](const ::testing::TestParamInfo<std::uint16_t>& p) {
                             return std::string(p.param & kImplode8kDictionary ? "8k" : "4k") +
                                    (p.param & kImplodeLiteralTree ? "_three_trees" : "_two_trees");
                         });

TEST(ExplodeTrees, ExpandsTheCompactForm) {
    struct Case {
        Bytes in;
        std::size_t symbols;
        bool ok;
        Lengths want;
    };
    const Case cases[] = {
        // Each byte after the count: (number of codes - 1) << 4 | (length - 1).
        {{1, 0x21, 0x00}, 4, true, {2, 2, 2, 1}},
        {{0, 0xF3}, 16, true, Lengths(16, 4)},
        {{2, 0xF5, 0xF5, 0x0F}, 33, true, [] { Lengths l(33, 6); l[32] = 16; return l; }()},
        {{1, 0x21, 0x10}, 4, false, {}},  // one length too many
        {{0, 0x11}, 4, false, {}},        // two lengths short
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        Lengths got(c.symbols);
        const bool ok = expand_tree([&] { return pos < c.in.size() ? c.in[pos++] : std::uint8_t{0}; }, got);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(pos, c.in.size());
        }
    }
    // The tests' own encoder gives the same lengths back.
    Lengths back(64);
    const Bytes packed = compact(mixed64());
    std::size_t pos = 0;
    ASSERT_TRUE(expand_tree([&] { return packed[pos++]; }, back));
    EXPECT_EQ(back, mixed64());
}

TEST(ExplodeTrees, RefusesTreesThatAreNoCompletePrefixCode) {
    // Length and distance trees of 64 six-bit codes are complete; 63 of them, or one of
    // length 5 among 6-bit ones, are not.
    const Bytes complete = {3, 0xF5, 0xF5, 0xF5, 0xF5};
    const Bytes oversubscribed = {3, 0xF5, 0xF5, 0xF5, 0xE5, 0x04};
    const Bytes incomplete = {3, 0xF5, 0xF5, 0xF5, 0xE5, 0x06};
    for (const auto& [tree, ok] : {std::pair{complete, true}, {oversubscribed, false}, {incomplete, false}}) {
        Bytes packed = tree;
        packed.insert(packed.end(), complete.begin(), complete.end());
        packed.push_back(0xFF);  // flag bit 1, then the plain literal 0xFF
        packed.push_back(0x01);
        Status s = Status::damaged;
        run_explode(packed, 1, 0, &s);
        EXPECT_EQ(s == Status::ok, ok);
    }
}

}  // namespace
}  // namespace q9
