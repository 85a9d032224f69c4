#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codecs/arith/lz77_arith.hpp"
#include "support/memory_io.hpp"

#include "q9_run.hpp"

namespace q9 {
namespace {

using test::MemoryIo;
using test::pack_with;
using test::unpack_with;
using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

struct Method {
    const char* name;
    MethodFn pack;
    MethodFn unpack;
    unsigned window;
    bool wide;
    unsigned max_len;   // longest match the method's parser takes
    unsigned farthest;  // largest distance (match start farthest + 1 bytes back)
    bool swd;           // parsed with the sliding-window dictionary
};

const Method kOwnM1{"own_m1", own_m1_pack, own_m1_unpack, kOwnM1Window, true, 786, kOwnM1Window - 1, true};
const Method kHaM1{"ha_m1", ha_m1_pack, ha_lz_unpack, kHaLzWindow, false, 786, kHaLzWindow - 1, true};
const Method kHaM3{"ha_m3", ha_m3_pack, ha_lz_unpack, kHaLzWindow, false, kHaM3MaxMatch, kHaLzWindow - 2, false};
const Method kMethods[] = {kOwnM1, kHaM1, kHaM3};

// Text-like data with many repeats at short and long distances.
Bytes texty(std::size_t n, std::uint32_t seed) {
    static const char* words[] = {"the ", "archive ", "of ", "member ", "window ", "and ", "data ",
                                  "coder ", "\n", "match ", "literal ", "a ", "byte "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// A random block repeated: every match reaches back exactly `period` bytes.
Bytes periodic(std::size_t period, std::size_t n, std::uint32_t seed) {
    Bytes block = random_bytes(period, seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = block[i % period];
    return b;
}

void expect_round_trip(const Method& m, const Bytes& data) {
    Bytes packed = pack_with(m.pack, data);
    Status st = Status::damaged;
    Bytes out = unpack_with(m.unpack, packed, data.size(), &st);
    EXPECT_EQ(st, Status::ok) << m.name << " size " << data.size();
    ASSERT_EQ(out.size(), data.size()) << m.name;
    EXPECT_TRUE(out == data) << m.name << " size " << data.size();
}

// ---- tokens as the decoder sees them -------------------------------------------------

struct Token {
    LzToken kind;
    unsigned a = 0, b = 0;  // literal: byte; match: distance, length
};

std::vector<Token> decode_tokens(const Method& m, const Bytes& packed) {
    MemoryIo mem;
    mem.setup_unpack(packed, 0);
    ArithCoder coder(mem.io);
    std::vector<Token> out;
    auto run = [&](auto& model, auto start) {
        start();
        model.model_init();
        for (int i = 0; i < 10'000'000; ++i) {
            Token t{};
            t.kind = model.decode_token(t.a, t.b);
            out.push_back(t);
            if (t.kind == LzToken::end || t.kind == LzToken::damaged) return;
        }
    };
    if (m.wide) {
        LzArithModel<true> model(coder, m.window);
        run(model, [&] { coder.arith32_decode_start(); });
    } else {
        LzArithModel<false> model(coder, m.window);
        run(model, [&] { coder.arith_decode_start(); });
    }
    return out;
}

// ---- frequency trees -----------------------------------------------------------------

struct CountBelow {
    std::uint32_t count;
    bool below(std::uint32_t c) const { return count < c; }
};

// Every way of finding a symbol must give the one whose cumulative range holds the count,
// and the walks that add on the way must leave the tree as find() followed by add() would.
TEST(FreqTree, WalksAgreeWithTheCumulativeRanges) {
    std::mt19937 rng(17);
    auto roll = [&](std::uint32_t m) { return static_cast<std::uint32_t>(rng() % m); };
    for (unsigned n : {16u, 17u, 64u, 256u}) {
        for (int round = 0; round < 30; ++round) {
            FreqTree tree;
            tree.init(n, 0);
            for (unsigned k = 0; k < n; ++k)
                if (roll(3) != 0) tree.add(k, 1 + roll(round < 15 ? 5 : 400));
            if (round % 5 == 0) tree.halve();
            if (tree.total() == 0) tree.add(n - 1, 1);
            for (int probe = 0; probe < 60; ++probe) {
                const std::uint32_t count = roll(tree.total());
                std::uint32_t cum = 0;
                const unsigned k = tree.find(count, cum);
                ASSERT_LT(k, n);
                EXPECT_EQ(cum, tree.cum(k)) << "n " << n;
                EXPECT_LE(cum, count) << "n " << n;
                EXPECT_LT(count, cum + tree.leaf(k)) << "n " << n << " symbol " << k;

                const std::uint32_t step = 1 + roll(24);
                FreqTree expect = tree;
                expect.add(k, step);
                const bool flat = (n & (n - 1)) == 0 && probe % 2 == 1;  // 2^depth leaves only
                std::uint32_t c2 = 0, f2 = 0;
                const unsigned k2 = flat ? tree.find_add_flat(count, step, c2, f2)
                                         : tree.find_add(CountBelow{count}, step, c2, f2);
                EXPECT_EQ(k2, k) << "n " << n << (flat ? " flat" : "");
                EXPECT_EQ(c2, cum);
                EXPECT_EQ(f2, expect.leaf(k) - step);
                ASSERT_EQ(tree.total(), expect.total());
                for (unsigned j = 0; j < n; ++j) {
                    ASSERT_EQ(tree.leaf(j), expect.leaf(j)) << "n " << n << " leaf " << j;
                    ASSERT_EQ(tree.cum(j), expect.cum(j)) << "n " << n << " cum " << j;
                }
            }
        }
    }
}

// Adding 1 to the non-zero leaves of a run, up to a number of them, is adding 1 to each in
// turn.
TEST(FreqTree, RunOfAdditionsToNonzeroLeaves) {
    std::mt19937 rng(23);
    auto roll = [&](unsigned m) { return static_cast<unsigned>(rng() % m); };
    for (unsigned n : {17u, 64u, 256u}) {
        for (int round = 0; round < 200; ++round) {
            FreqTree tree;
            tree.init(n, 0);
            for (unsigned k = 0; k < n; ++k)
                if (roll(2) != 0) tree.add(k, 1 + roll(9));
            const unsigned from = roll(n);
            const unsigned to = from + roll(n - from + 1);
            const std::uint32_t most = 1 + roll(12);
            FreqTree expect = tree;
            unsigned stop = from, added = 0;
            for (; stop < to && added < most; ++stop)
                if (expect.leaf(stop) != 0) {
                    expect.add(stop, 1);
                    ++added;
                }
            EXPECT_EQ(tree.add_one_where_nonzero(from, to, most), stop) << n << " " << from << " " << to;
            ASSERT_EQ(tree.total(), expect.total());
            for (unsigned j = 0; j < n; ++j) {
                ASSERT_EQ(tree.leaf(j), expect.leaf(j)) << "n " << n << " leaf " << j;
                ASSERT_EQ(tree.cum(j), expect.cum(j)) << "n " << n << " cum " << j;
            }
        }
    }
}

// With 17 leaves the index arithmetic puts the two deepest leaves, symbols 15 and 16, first
// in the cumulative order.
TEST(FreqTree, SeventeenLeavesStartWithTheDeepestPair) {
    FreqTree tree;
    tree.init(17, 1);
    EXPECT_EQ(tree.cum(15), 0u);
    EXPECT_EQ(tree.cum(16), 1u);
    for (unsigned k = 0; k < 15; ++k) EXPECT_EQ(tree.cum(k), k + 2) << k;
    std::uint32_t cum = 0;
    EXPECT_EQ(tree.find(0, cum), 15u);
    EXPECT_EQ(tree.find(2, cum), 0u);
    EXPECT_EQ(tree.find(16, cum), 14u);
}

// ---- corpus --------------------------------------------------------------------------

class LzArithCorpus : public ::testing::TestWithParam<std::tuple<Method, const char*>> {};

TEST_P(LzArithCorpus, RoundTripsAndPacksDeterministically) {
    const auto& [m, name] = GetParam();
    Bytes data = test::read_bytes(std::filesystem::path(Q9_SHARED_DIR) / "corpus" / name);
    ASSERT_FALSE(data.empty()) << name;
    Bytes packed = pack_with(m.pack, data);
    EXPECT_EQ(packed, pack_with(m.pack, data)) << "packing twice differs";
    Status st = Status::damaged;
    Bytes out = unpack_with(m.unpack, packed, data.size(), &st);
    EXPECT_EQ(st, Status::ok);
    EXPECT_TRUE(out == data);
    RecordProperty("packed", static_cast<int>(packed.size()));
}

const char* kCorpus[] = {"alice29.txt", "asyoulik.txt", "fireworks.jpeg", "geo.protodata", "html",
                         "kppkn.gtb",   "lcet10.txt",   "paper-100k.pdf", "plrabn12.txt",  "urls.10K"};

INSTANTIATE_TEST_SUITE_P(Files, LzArithCorpus,
                         ::testing::Combine(::testing::ValuesIn(kMethods), ::testing::ValuesIn(kCorpus)),
                         [](const auto& param_info) {
                             std::string n = std::string(std::get<0>(param_info.param).name) + "_" +
                                             std::get<1>(param_info.param);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// ---- edge inputs ---------------------------------------------------------------------

TEST(LzArith, RoundTripsEdgeSizesAndShapes) {
    for (const Method& m : kMethods) {
        for (std::size_t n : {0, 1, 2, 3, 4, 785, 786, 787}) expect_round_trip(m, texty(n, 1));
        expect_round_trip(m, Bytes(1 << 20, 0));
        expect_round_trip(m, random_bytes(1 << 20, 42));
        // Around the main buffer's hand-over and the read chunk size.
        for (std::size_t n : {64511, 64512, 64513}) expect_round_trip(m, texty(n, 2));
        // Around each window size, also with the look-ahead added.
        for (std::size_t w : {kHaLzWindow, kOwnM1Window})
            for (std::size_t n : {w - 1, w, w + 1, w + 786, w + 787}) expect_round_trip(m, texty(n, 3));
    }
}

TEST(LzArith, MatchesAcrossTheWindowSlide) {
    for (const Method& m : kMethods) {
        // Repeats at the farthest reach and one byte nearer, over several turns of the
        // circular buffers.
        for (std::size_t period : {std::size_t{m.farthest} + 1, std::size_t{m.farthest}}) {
            Bytes data = periodic(period, 3 * m.window + 5000, 9);
            Bytes packed = pack_with(m.pack, data);
            EXPECT_LT(packed.size(), period + period / 8) << m.name << ": the repeats were not found";
            Status st = Status::damaged;
            EXPECT_TRUE(unpack_with(m.unpack, packed, data.size(), &st) == data) << m.name;
            EXPECT_EQ(st, Status::ok);
            bool far = false;
            for (const Token& t : decode_tokens(m, packed))
                if (t.kind == LzToken::match && t.a == period - 1) far = true;
            EXPECT_TRUE(far) << m.name << " period " << period;
        }
    }
}

// Shapes that strain the match finder: runs, short periods (every position on one hash
// chain), repeats whose 4-byte prefixes collide, and longest matches ending at the edge of
// the window. Each must come back whole, and the repeats must make the data small.
TEST(LzArith, FinderStressShapesRoundTrip) {
    for (const Method& m : kMethods) {
        if (!m.swd) continue;
        std::vector<std::pair<const char*, Bytes>> cases;
        cases.emplace_back("run", Bytes(3 * m.window, 'r'));
        cases.emplace_back("period 2", periodic(2, 2 * m.window + 1234, 5));
        cases.emplace_back("period 3", periodic(3, 2 * m.window + 1234, 6));
        // Period 4 with one byte changed every 97 bytes: 3-byte prefixes repeat nearby,
        // 4-byte ones break often.
        Bytes mixed = periodic(4, 2 * m.window, 7);
        for (std::size_t i = 0; i < mixed.size(); i += 97) mixed[i] ^= 0x55;
        cases.emplace_back("period 4 with changes", mixed);
        // A block of random bytes, a window's worth of other bytes, then the block again so
        // that it lies exactly at the far edge, followed by the longest match and more.
        Bytes edge = random_bytes(2000, 8);
        Bytes filler = random_bytes(m.window - 2000, 9);
        edge.insert(edge.end(), filler.begin(), filler.end());
        edge.insert(edge.end(), edge.begin(), edge.begin() + 2000);
        cases.emplace_back("block at the window edge", edge);
        // 3-byte repeats whose newest earlier occurrence has just left the window.
        Bytes three = random_bytes(m.window + 3, 10);
        three.push_back(three[0]);
        three.push_back(three[1]);
        three.push_back(three[2]);
        three.push_back(three[3] ^ 1);
        cases.emplace_back("3-byte repeat beyond the window", three);
        for (const auto& [name, data] : cases) {
            Bytes packed = pack_with(m.pack, data);
            Status st = Status::damaged;
            Bytes out = unpack_with(m.unpack, packed, data.size(), &st);
            EXPECT_EQ(st, Status::ok) << m.name << " " << name;
            EXPECT_TRUE(out == data) << m.name << " " << name;
        }
        // The repetitive shapes pack to a few hundred bytes, which needs the longest matches.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_LT(pack_with(m.pack, cases[i].second).size(), 400u) << m.name << " " << cases[i].first;
    }
}

// The finder's buffers are not cleared for each member, only what the member reaches: the
// packed bytes of a member must not depend on what the members before it left behind.
// Before each member comes one that holds the same bytes many times over (stale positions
// there would be found as matches), or one of noise.
TEST(LzArith, PackedBytesDoNotDependOnEarlierMembers) {
    for (const Method& m : kMethods) {
        if (!m.swd) continue;
        for (std::size_t n : {1, 2, 3, 4, 5, 40, 784, 785, 786, 787, 5000}) {
            const Bytes data = texty(n, 11);
            Bytes repeated;
            while (repeated.size() < 3 * m.window) repeated.insert(repeated.end(), data.begin(), data.end());
            pack_with(m.pack, repeated);
            const Bytes after_same = pack_with(m.pack, data);
            pack_with(m.pack, random_bytes(3 * m.window, 12));
            const Bytes after_noise = pack_with(m.pack, data);
            EXPECT_EQ(after_same, after_noise) << m.name << " size " << n;
            Status st = Status::damaged;
            EXPECT_TRUE(unpack_with(m.unpack, after_same, n, &st) == data) << m.name << " size " << n;
            EXPECT_EQ(st, Status::ok);
        }
    }
}

TEST(LzArith, EmptyMemberIsTheEndSymbolAlone) {
    EXPECT_EQ(pack_with(ha_m1_pack, {}), Bytes{0xFD});
    EXPECT_EQ(pack_with(ha_m3_pack, {}), Bytes{0xFD});
    for (const Method& m : kMethods) {
        auto tokens = decode_tokens(m, pack_with(m.pack, {}));
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].kind, LzToken::end);
    }
}

TEST(LzArith, ParserTokens) {
    for (const Method& m : kMethods) {
        // A run of one byte: a literal, then matches at distance 0 of the longest length.
        auto tokens = decode_tokens(m, pack_with(m.pack, Bytes(1000, 'a')));
        ASSERT_EQ(tokens.size(), 4u) << m.name;
        EXPECT_EQ(tokens[0].kind, LzToken::literal);
        EXPECT_EQ(tokens[0].a, unsigned{'a'});
        EXPECT_EQ(tokens[1].kind, LzToken::match);
        EXPECT_EQ(tokens[1].a, 0u);
        EXPECT_EQ(tokens[1].b, m.max_len);
        EXPECT_EQ(tokens[2].kind, LzToken::match);
        EXPECT_EQ(tokens[2].b, 1000u - 1 - m.max_len);
        EXPECT_EQ(tokens[3].kind, LzToken::end);
        if (!m.swd) continue;  // the rest is the sliding-window parser's choice

        // A 3-byte repeat is a match nearby. Far back the parser weighs it against its
        // literals; either way the stream must decode.
        for (std::size_t gap : {100, 4100}) {
            Bytes data = {'x', 'y', 'z'};
            for (std::size_t i = 0; i < gap; ++i) data.push_back(static_cast<std::uint8_t>(128 + i % 97));
            data.insert(data.end(), {'x', 'y', 'z', 0, 1});
            const Bytes packed = pack_with(m.pack, data);
            unsigned repeats = 0;
            for (const Token& t : decode_tokens(m, packed))
                if (t.kind == LzToken::match && t.a == gap + 2) ++repeats;
            if (gap < 4096) {
                EXPECT_EQ(repeats, 1u) << m.name << " gap " << gap;
            }
            Status st = Status::damaged;
            EXPECT_TRUE(unpack_with(m.unpack, packed, data.size(), &st) == data) << m.name << " gap " << gap;
            EXPECT_EQ(st, Status::ok);
        }

        // Every length code border survives: lengths 17, 18, 785 and 786 after a literal.
        for (unsigned len : {17u, 18u, 785u, 786u}) {
            Bytes data(1 + len, 'q');
            data.push_back('!');
            auto t = decode_tokens(m, pack_with(m.pack, data));
            ASSERT_GE(t.size(), 2u);
            EXPECT_EQ(t[1].kind, LzToken::match);
            EXPECT_EQ(t[1].b, len) << m.name;
            Status st = Status::damaged;
            EXPECT_TRUE(unpack_with(m.unpack, pack_with(m.pack, data), data.size(), &st) == data);
        }
    }
}

// ---- damaged data --------------------------------------------------------------------

// Encodes a hand-made token sequence.
template <bool Wide>
Bytes encode_tokens(unsigned window, const std::vector<Token>& tokens) {
    MemoryIo mem;
    mem.setup_pack({});
    ArithCoder coder(mem.io);
    LzArithModel<Wide> model(coder, window);
    if constexpr (Wide)
        coder.arith32_encode_start();
    else
        coder.arith_encode_start();
    model.model_init();
    for (const Token& t : tokens) {
        if (t.kind == LzToken::literal) model.code_literal(t.a);
        if (t.kind == LzToken::match) model.code_match(t.b, t.a);
    }
    model.code_end();
    if constexpr (Wide)
        coder.arith32_encode_finish();
    else
        coder.arith_encode_finish();
    return mem.output;
}

// Matches of every shape the window copy treats apart: runs, short periods, sources 16
// bytes back and more, lengths around 4, 8 and 16, and the longest, also across the
// window's end; each must reproduce the bytes a plain byte-by-byte copy gives.
TEST(LzArith, MatchCopiesOfEveryShape) {
    std::vector<Token> tokens;
    Bytes expect;
    auto literal = [&](std::uint8_t b) {
        tokens.push_back({LzToken::literal, b});
        expect.push_back(b);
    };
    auto match = [&](unsigned distance, unsigned length) {
        tokens.push_back({LzToken::match, distance, length});
        for (unsigned i = 0; i < length; ++i) expect.push_back(expect[expect.size() - distance - 1]);
    };
    std::mt19937 rng(3);
    auto roll = [&](unsigned m) { return static_cast<unsigned>(rng() % m); };
    for (int i = 0; i < 300; ++i) literal(static_cast<std::uint8_t>(rng()));
    const unsigned distances[] = {0, 1, 2, 6, 14, 15, 16, 17, 30, 31, 32, 100, 299};
    const unsigned lengths[] = {3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 100, 785, 786};
    for (unsigned d : distances) {
        for (unsigned len : lengths) {
            match(d, len);
            literal(static_cast<std::uint8_t>(rng()));
        }
    }
    // Far back and over the end of the window, several times round.
    while (expect.size() < 3 * kOwnM1Window) {
        if (expect.size() > kOwnM1Window) match(kOwnM1Window - 1 - roll(40), 3 + roll(784));
        match(roll(64), 3 + roll(60));
        literal(static_cast<std::uint8_t>(rng()));
    }
    const Bytes packed = encode_tokens<true>(kOwnM1Window, tokens);
    Status st = Status::damaged;
    const Bytes out = unpack_with(own_m1_unpack, packed, expect.size(), &st);
    EXPECT_EQ(st, Status::ok);
    ASSERT_EQ(out.size(), expect.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expect[i]) << "byte " << i;
}

TEST(LzArith, DecoderRejectsStreamsThatDoNotFitTheSize) {
    const std::vector<Token> abc_match = {
        {LzToken::literal, 'a'}, {LzToken::literal, 'b'}, {LzToken::match, 1, 6}};  // "ababab ab"
    const Bytes expect = {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'};
    for (bool wide : {false, true}) {
        const Method& m = wide ? kOwnM1 : kHaM1;
        Bytes s = wide ? encode_tokens<true>(m.window, abc_match) : encode_tokens<false>(m.window, abc_match);
        Status st = Status::damaged;
        EXPECT_EQ(unpack_with(m.unpack, s, 8, &st), expect);
        EXPECT_EQ(st, Status::ok);
        // Larger than the stream: the end symbol comes early.
        unpack_with(m.unpack, s, 9, &st);
        EXPECT_EQ(st, Status::damaged);
        // Smaller: output stops at the size, inside the match.
        Bytes out = unpack_with(m.unpack, s, 5, &st);
        EXPECT_EQ(st, Status::damaged);
        EXPECT_EQ(out, Bytes(expect.begin(), expect.begin() + 5));
        // A match before anything was produced reaches outside the data.
        std::vector<Token> early = {{LzToken::match, 0, 4}};
        s = wide ? encode_tokens<true>(m.window, early) : encode_tokens<false>(m.window, early);
        EXPECT_TRUE(unpack_with(m.unpack, s, 4, &st).empty());
        EXPECT_EQ(st, Status::damaged);
    }
}

// With the packed size unknown, the reader asks for whole chunks and the last one comes
// short: the end-of-input flag is then set while thousands of bytes remain to be decoded.
// (The reader drops the very last byte of such a chunk, so one byte of padding follows.)
TEST(LzArith, UnpacksWithThePackedSizeUnknown) {
    Bytes data = texty(100000, 8);
    Bytes noise = random_bytes(80000, 8);
    data.insert(data.end(), noise.begin(), noise.end());
    for (const Method& m : kMethods) {
        Bytes packed = pack_with(m.pack, data);
        ASSERT_GT(packed.size(), 64512u + 1000);
        packed.push_back(0);
        MemoryIo mem;
        mem.setup_unpack(packed, data.size());
        mem.io.member_packed = kUnknownSize;
        EXPECT_EQ(m.unpack(mem.io), Status::ok) << m.name;
        EXPECT_TRUE(mem.output == data) << m.name;
    }
}

TEST(LzArith, DamagedStreamsEndCleanly) {
    Bytes data = texty(200000, 5);
    const auto t0 = std::chrono::steady_clock::now();
    for (const Method& m : kMethods) {
        const Bytes packed = pack_with(m.pack, data);
        std::mt19937 rng(99);
        for (int trial = 0; trial < 40; ++trial) {
            Bytes bad = packed;
            if (trial % 4 == 3) {
                bad.resize(rng() % bad.size());  // truncated
            } else {
                for (int k = 0; k <= trial % 3; ++k) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            }
            Status st = Status::ok;
            Bytes out = unpack_with(m.unpack, bad, data.size(), &st);
            EXPECT_LE(out.size(), data.size());
            if (st == Status::ok) {
                EXPECT_EQ(out.size(), data.size());
            }
            if (trial % 4 == 3) {
                EXPECT_EQ(st, Status::damaged) << "truncated to " << bad.size();
            }
        }
        // Noise claiming a huge size stops when the input runs out.
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            Status st = Status::ok;
            Bytes out = unpack_with(m.unpack, random_bytes(64, seed), std::uint64_t{1} << 40, &st);
            EXPECT_EQ(st, Status::damaged);
            EXPECT_LT(out.size(), 50'000'000u);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

}  // namespace
}  // namespace q9
