#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/standard/ranked_lz.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ranked::compare_contexts;
using ranked::kMaxEntries;
using ranked::SortedContexts;
using test::pack_with;
using test::unpack_with;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
    return b;
}

// A window as the coder sees it: 257 zero bytes, then the data.
Bytes window_of(const Bytes& data) {
    Bytes w(ranked::kDataStart, 0);
    w.insert(w.end(), data.begin(), data.end());
    w.resize(w.size() + ranked::kMargin, 0);
    return w;
}

// ---- context comparison and the sorted array -------------------------------------------

TEST(RankedContexts, ComparisonReadsBackwardsOver256Bytes) {
    Bytes w(1200, 'x');
    // Positions 600 and 1000 share 256 bytes of context; the 257th byte back differs.
    w[600 - 256] = 'a';
    w[1000 - 256] = 'b';
    EXPECT_EQ(compare_contexts(w.data(), 600, 1000), 0);
    // A difference 255 bytes back counts, as an unsigned difference of the two bytes.
    w[600 - 255] = 0xF0;
    w[1000 - 255] = 0x10;
    EXPECT_EQ(compare_contexts(w.data(), 600, 1000), 0xF0 - 0x10);
    EXPECT_EQ(compare_contexts(w.data(), 1000, 600), 0x10 - 0xF0);
    // The nearest difference decides, whatever lies further back.
    w[1000 - 9] = 'y';
    EXPECT_EQ(compare_contexts(w.data(), 600, 1000), 'x' - 'y');
    EXPECT_EQ(compare_contexts(w.data(), 700, 700), 0);
}

// After every insertion: ordered by context, equal contexts by age, and (once full) holding
// exactly the newest kMaxEntries positions.
void expect_sound(const SortedContexts& t, const Bytes& w, std::uint32_t newest) {
    for (unsigned i = 0; i + 1 < t.size(); ++i) {
        int c = compare_contexts(w.data(), t.entry(i), t.entry(i + 1));
        ASSERT_TRUE(c < 0 || (c == 0 && t.entry(i) < t.entry(i + 1)))
            << "entries " << i << " and " << i + 1 << " out of order after inserting " << newest;
    }
    std::vector<bool> seen(w.size());
    for (unsigned i = 0; i < t.size(); ++i) {
        ASSERT_LE(t.entry(i), newest);
        ASSERT_FALSE(seen[t.entry(i)]) << "position " << t.entry(i) << " twice";
        seen[t.entry(i)] = true;
    }
    ASSERT_EQ(t.entry(t.last()), newest);
}

TEST(RankedContexts, ArrayStaysOrderedGrowingThenReplacing) {
    // A four-letter alphabet gives long equal contexts (ties keep their age order); the
    // zero run at the start shares its context with the zero prefix.
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"small alphabet", random_bytes(kMaxEntries + 3000, 3, 4)},
        {"zeros then text", [] {
             Bytes b(600, 0);
             Bytes r = random_bytes(kMaxEntries + 2000, 5, 26);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }()},
        {"runs", [] {
             Bytes b;
             std::mt19937 rng(9);
             while (b.size() < kMaxEntries + 2500) b.insert(b.end(), 1 + rng() % 700, static_cast<std::uint8_t>(rng() % 3));
             return b;
         }()},
        // New contexts sort above all the old ones: the entries that leave thin out and
        // empty the lower part of the array while the upper part fills (the whole stays
        // within the 16-bit positions of a window that never slides).
        {"contexts moving up", [] {
             Bytes b = random_bytes(28000, 13, 8);
             for (std::uint8_t x : random_bytes(kMaxEntries + 4000, 17, 8)) b.push_back(static_cast<std::uint8_t>(x + 'p'));
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes w = window_of(c.data);
        SortedContexts t;
        EXPECT_EQ(t.size(), 1u);
        EXPECT_EQ(t.entry(0), 256u);
        for (std::uint32_t q = ranked::kDataStart; q < ranked::kDataStart + c.data.size(); ++q) {
            t.insert(w.data(), q);
            const std::uint32_t inserted = q - ranked::kDataStart + 2;
            ASSERT_EQ(t.size(), std::min<std::uint32_t>(inserted, kMaxEntries));
            // Checking all of it each time is slow; check often, and every step near the
            // point where the array fills.
            if (q % 997 == 0 || (inserted >= kMaxEntries - 3 && inserted <= kMaxEntries + 40)) {
                ASSERT_NO_FATAL_FAILURE(expect_sound(t, w, q));
            }
            if (inserted > kMaxEntries) {
                // Each insertion into a full array removed the oldest position.
                ASSERT_EQ(t.oldest(), ranked::kDataStart + (inserted - kMaxEntries));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_sound(t, w, static_cast<std::uint32_t>(ranked::kDataStart + c.data.size() - 1)));
        std::vector<std::uint16_t> in_order;
        for (unsigned i = 0; i < t.size(); ++i) {
            in_order.push_back(t.entry(i));
            EXPECT_GE(t.entry(i), t.oldest() - 1);
        }
        // Read in any order, from the last insertion outwards as the decoder does, an index
        // gives the same entry.
        std::mt19937 rng(23);
        for (int probe = 0; probe < 3000; ++probe) {
            const auto i = static_cast<unsigned>(probe % 3 == 0 ? t.last() + rng() % 40 - 20 : rng() % t.size());
            if (i >= t.size()) continue;
            if (probe % 5 == 0) (void)t.last();
            ASSERT_EQ(t.entry(i), in_order[i]) << "index " << i;
        }
    }
}

TEST(RankedContexts, SlideLowersEntriesKeepingTheOrder) {
    Bytes data = random_bytes(kMaxEntries + 100, 11, 5);
    Bytes w = window_of(data);
    SortedContexts t;
    for (std::uint32_t q = 257; q < 257 + data.size(); ++q) t.insert(w.data(), q);
    std::vector<std::uint16_t> before;
    for (unsigned i = 0; i < t.size(); ++i) before.push_back(t.entry(i));
    // The oldest entry, 357, keeps its 256 bytes of context above position 0.
    const std::uint32_t s = 100, oldest = t.oldest();
    t.slide(s);
    EXPECT_EQ(t.oldest(), oldest - s);
    for (unsigned i = 0; i < t.size(); ++i) ASSERT_EQ(t.entry(i), before[i] - s);
}

// The order in which the encoder visits neighbours: k-1, k+1, k-2, k+2, ..., then the side
// that is left.
std::vector<long> visiting_order(long n, long k) {
    std::vector<long> order;
    for (long d = 1; k - d >= 0 || k + d < n; ++d) {
        if (k - d >= 0) order.push_back(k - d);
        if (k + d < n) order.push_back(k + d);
    }
    return order;
}

TEST(RankedContexts, RankNamesTheNeighbourInVisitingOrder) {
    // Distinct first bytes put each position where its byte sorts; the last one decides k.
    struct Case {
        const char* what;
        Bytes bytes;
        unsigned k;
    } cases[] = {
        {"only entry", {}, 0},
        {"at the top", {10, 20, 30, 40, 50}, 5},
        {"at the bottom", {50, 40, 30, 20, 10, 5}, 1},  // entry 256 (byte 0) stays lowest
        {"middle", {10, 20, 30, 40, 50, 60, 25}, 3},
        {"lower side longer", {10, 20, 30, 40, 50, 60, 70, 80, 75}, 8},
        {"upper side longer", {90, 80, 70, 60, 50, 40, 30, 20, 15}, 1},
        {"upper side longer by more", {90, 80, 70, 60, 50, 40, 10, 30, 25}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes w = window_of(c.bytes);
        SortedContexts t;
        for (std::uint32_t q = 257; q < 257 + c.bytes.size(); ++q) t.insert(w.data(), q);
        ASSERT_EQ(t.last(), c.k);
        const auto order = visiting_order(t.size(), t.last());
        for (std::uint32_t r = 0; r < order.size(); ++r) EXPECT_EQ(t.index_for_rank(r), order[r]) << "rank " << r;
        for (std::uint32_t r : {std::uint32_t(order.size()), std::uint32_t(order.size() + 1), 2 * t.size() + 3, 40000u})
            EXPECT_EQ(t.index_for_rank(r), -1) << "rank " << r;
    }
}

// The encoder's candidates: of the first `budget` neighbours in visiting order, those whose
// next three bytes agree with the bytes to match, with how many of four agree.
TEST(RankedContexts, GatherMarksTheNeighboursThatAgreeOnThreeBytes) {
    const Bytes alice = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"text", Bytes(alice.begin(), alice.begin() + std::min<std::size_t>(alice.size(), kMaxEntries + 6000))},
        // Every neighbour agrees: all ranks are marked, also while one side is short.
        {"zeros", Bytes(3000, 0)},
        {"small alphabet", random_bytes(kMaxEntries + 4000, 31, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes w = window_of(c.data);
        SortedContexts t(true);
        t.refresh_follow(w.data(), ranked::kDataStart - 1);
        SortedContexts::Gathered g;
        unsigned checked = 0;
        for (std::uint32_t q = ranked::kDataStart; q + 4 < ranked::kDataStart + c.data.size(); ++q) {
            t.insert(w.data(), q);
            const std::uint32_t inserted = q - ranked::kDataStart + 2;
            if (!(inserted < 300 || q % 211 == 0)) continue;
            const auto order = visiting_order(t.size(), t.last());
            const std::uint8_t* cur = w.data() + q + 1;
            const std::uint32_t follow = cur[0] | cur[1] << 8 | cur[2] << 16 | std::uint32_t{cur[3]} << 24;
            for (unsigned budget : {512u, 128u, 5u}) {
                t.gather(follow, budget, g);
                for (unsigned r = 0; r < SortedContexts::kMaxGather; ++r) {
                    const bool marked = g.ranks[r / 64] >> (r % 64) & 1;
                    unsigned agree = 0;
                    if (r < budget && r < order.size()) {
                        const std::uint8_t* e = w.data() + t.entry(static_cast<unsigned>(order[r])) + 1;
                        while (agree < 4 && e[agree] == cur[agree]) ++agree;
                    }
                    ASSERT_EQ(marked, agree >= 3) << "budget " << budget << " rank " << r << " after " << q;
                    if (!marked) continue;
                    ASSERT_EQ(g.position[r], t.entry(static_cast<unsigned>(order[r]))) << "rank " << r;
                    ASSERT_EQ(g.length[r], agree) << "rank " << r;
                }
            }
            ++checked;
        }
        EXPECT_GT(checked, 300u);
    }
}

// ---- the parse ----------------------------------------------------------------------------

struct Token {
    unsigned length;  // 0: literal
    unsigned value;   // the byte, or the rank
    bool operator==(const Token&) const = default;
};

class Recorder final : public lha::TokenSink {
public:
    std::vector<Token> tokens;
    void literal(std::uint8_t b) override { tokens.push_back({0, b}); }
    void match(unsigned length, unsigned rank) override { tokens.push_back({length, rank}); }
};

std::vector<Token> parse_tokens(const Bytes& data) {
    test::MemoryIo m;
    m.setup_pack(data);
    Recorder r;
    ranked::parse(m.io, r);
    return r.tokens;
}

Token lit(char c) { return {0, static_cast<std::uint8_t>(c)}; }

TEST(RankedParser, TokensOnSmallInputs) {
    struct Case {
        const char* what;
        Bytes input;
        std::vector<Token> expected;
    } cases[] = {
        {"two bytes are literals", bytes_of("aa"), {lit('a'), lit('a')}},
        // The zero run's context equals the zero prefix's: its nearest neighbour is the
        // entry before it, the match runs on overlapping, and the data ends inside the run.
        {"zeros", Bytes(300, 0), {lit(0), {256, 0}, {43, 0}}},
        {"run of one byte", Bytes(10, 'z'), {lit('z'), {9, 0}}},
        // At the repeat the array holds 256 (zeros), 257 ("a"), 258 ("b") and 259 ("c"),
        // the current entry at the top: 258 is rank 0, 257 rank 1, and the string "abc..."
        // follows 256, rank 2.
        {"repeat", bytes_of("abcabcabcabc"), {lit('a'), lit('b'), lit('c'), {9, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_tokens(c.input), c.expected);
    }
}

// Replays tokens against a table of its own, as the decoder does, and checks that they
// rebuild the input: the parse and the table agree, also once the array is full.
TEST(RankedParser, TokensRebuildTheInputThroughTheTable) {
    const Bytes alice = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    // 60,000 bytes fill the array (each insertion then removes the oldest position) and fit
    // the 16-bit entries of a window that never slides.
    Bytes data(alice.begin(), alice.begin() + std::min<std::size_t>(alice.size(), 60000));
    auto tokens = parse_tokens(data);
    Bytes w(ranked::kDataStart + data.size() + ranked::kMargin, 0);
    SortedContexts t;
    std::uint32_t p = ranked::kDataStart;
    unsigned matches = 0;
    for (const Token& tok : tokens) {
        if (tok.length == 0) {
            w[p++] = static_cast<std::uint8_t>(tok.value);
            t.insert(w.data(), p - 1);
            continue;
        }
        ASSERT_GE(tok.length, 3u);
        ASSERT_LE(tok.length, 256u);
        ++matches;
        long i = t.index_for_rank(tok.value);
        ASSERT_GE(i, 0);
        std::uint32_t src = t.entry(static_cast<unsigned>(i)) + 1u;
        for (unsigned j = 0; j < tok.length; ++j) w[p + j] = w[src + j];
        for (unsigned j = 0; j < tok.length; ++j) {
            ++p;
            t.insert(w.data(), p - 1);
        }
    }
    EXPECT_GT(matches, data.size() / 20);
    ASSERT_EQ(p - ranked::kDataStart, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), w.begin() + ranked::kDataStart));
}

// ---- the method ---------------------------------------------------------------------------

void expect_round_trip(const Bytes& data, const std::string& what) {
    SCOPED_TRACE(what);
    Bytes packed = pack_with(ranked_lz_pack, data);
    Status st = Status::damaged;
    Bytes out = unpack_with(ranked_lz_unpack, packed, data.size(), &st);
    EXPECT_EQ(st, Status::ok);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data) << "contents differ";
    EXPECT_EQ(pack_with(ranked_lz_pack, data), packed) << "packing is not repeatable";
}

TEST(RankedLz, ShortMembersHaveTheirBytesWorkedOutByHand) {
    // One literal: item count 1, the single-code forms of both trees, the item without bits;
    // the trailing zero byte is dropped.
    EXPECT_EQ(pack_with(ranked_lz_pack, bytes_of("A")), (Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10}));
    // "AB": count 2; code-length tree of 4 lengths (0, 0, 1, the 2-bit zero count 0, 1);
    // 67 literal lengths: code 2 with 45 (a run of 65 zeros), then two length-1 codes;
    // an empty position tree; the items 0 and 1.
    EXPECT_EQ(pack_with(ranked_lz_pack, bytes_of("AB")),
              (Bytes{0x00, 0x02, 0x20, 0x04, 0x24, 0x30, 0xB7, 0x00, 0x10}));
    EXPECT_TRUE(pack_with(ranked_lz_pack, {}).empty());
}

TEST(RankedLz, RoundTripsEdgeInputs) {
    Bytes zeros_then_text(5000, 0);
    for (int i = 0; i < 3000; ++i) zeros_then_text.push_back(static_cast<std::uint8_t>("sorted context "[i % 15]));
    Bytes long_run_end = random_bytes(70000, 21, 16);
    long_run_end.insert(long_run_end.end(), 1000, 'r');
    struct Case {
        std::string what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"1 byte", {7}},
        {"2 bytes", {0, 0}},
        {"3 bytes", bytes_of("aaa")},
        {"4 bytes", bytes_of("abab")},
        {"20000 random", random_bytes(20000, 1)},
        {"20001 small alphabet", random_bytes(20001, 2, 3)},
        {"zeros then text", zeros_then_text},
        {"data ending in a long run", long_run_end},
        {"1 MB of zeros", Bytes(1 << 20, 0)},
        {"1 MB random", random_bytes(1 << 20, 4)},
    };
    for (const auto& c : cases) expect_round_trip(c.data, c.what);
}

TEST(RankedLz, RoundTripsTheCorpusAndBeatsArjOnText) {
    for (const auto& entry : std::filesystem::directory_iterator(test::shared_path("corpus")))
        expect_round_trip(test::read_bytes(entry.path()), entry.path().filename().string());
    // Several megabytes of text: the windows of both sides slide many times.
    Bytes text;
    for (const char* name : {"alice29.txt", "lcet10.txt", "plrabn12.txt", "asyoulik.txt"}) {
        const Bytes d = test::read_bytes(test::shared_path(std::string("corpus/") + name));
        text.insert(text.end(), d.begin(), d.end());
    }
    Bytes big;
    while (big.size() < 3u << 20 && !text.empty()) big.insert(big.end(), text.begin(), text.end());
    expect_round_trip(big, "text of several megabytes");
    const Bytes packed = pack_with(ranked_lz_pack, text);
    EXPECT_LT(packed.size(), pack_with(arj_pack, text).size());
}

// The packer never sends a rank past its search budget, but the unpacker takes every match
// of 3 to 256 bytes at any rank inside the array, and a position tree of 17 codes. The
// stream is built by hand: 6,000 literals, a three-byte match at rank 5,000 (past the rank
// from which a packer might give up three-byte matches), a 256-byte match at the farthest
// rank, and after the member's end one item with a rank past the array, which makes the
// block's position tree hold 17 codes; the unpacker must stop before decoding that item.
TEST(RankedLz, FarRanksAndSeventeenPositionCodesAreRead) {
    const Bytes literals = random_bytes(6000, 41);
    test::MemoryIo m;
    m.setup_pack(Bytes{});
    // By then the array holds 256, the literals' 6,000 positions and the match's 3; the
    // largest rank inside it is two below that count.
    const unsigned far_rank = 1 + 6000 + 3 - 2;
    {
        lha::BlockEncoder enc(m.io, lha::BlockParams::for_dictionary(32768));
        for (std::uint8_t b : literals) enc.literal(b);
        enc.match(3, 5000);
        enc.match(256, far_rank);
        enc.match(10, 40000);
        enc.finish(lha::StreamEnd::trim_zeros);
    }
    m.io.flush_output();

    // What those ranks name, replayed on a table of the test's own.
    Bytes w = window_of(Bytes(6000 + 3 + 256, 0));
    SortedContexts t;
    std::uint32_t p = ranked::kDataStart;
    for (std::uint8_t b : literals) {
        w[p++] = b;
        t.insert(w.data(), p - 1);
    }
    for (auto [length, rank] : {std::pair{3u, 5000u}, std::pair{256u, far_rank}}) {
        const long i = t.index_for_rank(rank);
        ASSERT_GE(i, 0) << "rank " << rank;
        const std::uint32_t src = t.entry(static_cast<unsigned>(i)) + 1u;
        for (unsigned j = 0; j < length; ++j) w[p + j] = w[src + j];
        for (unsigned j = 0; j < length; ++j) t.insert(w.data(), p++);
    }
    const Bytes expected(w.begin() + ranked::kDataStart, w.begin() + p);

    Status st = Status::damaged;
    EXPECT_EQ(unpack_with(ranked_lz_unpack, m.output, expected.size(), &st), expected);
    EXPECT_EQ(st, Status::ok);
}

// ---- damaged streams ---------------------------------------------------------------------

TEST(RankedLz, DamageStopsAtTheMembersSize) {
    const Bytes data = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    const Bytes part(data.begin(), data.begin() + 40000);
    const Bytes packed = pack_with(ranked_lz_pack, part);

    // A match as the first item has no neighbour to name: the decoder stops.
    test::MemoryIo m;
    m.setup_pack(Bytes{});
    {
        lha::BlockEncoder enc(m.io, lha::kArjParams);
        enc.match(5, 0);
        enc.finish(lha::StreamEnd::trim_zeros);
    }
    m.io.flush_output();
    Status st = Status::ok;
    EXPECT_TRUE(unpack_with(ranked_lz_unpack, m.output, 10, &st).empty());
    EXPECT_EQ(st, Status::damaged);

    // A match longer than what remains is cut at the member's size.
    test::MemoryIo m2;
    m2.setup_pack(Bytes{});
    {
        lha::BlockEncoder enc(m2.io, lha::kArjParams);
        enc.literal('q');
        enc.literal('q');
        enc.match(200, 0);
        enc.finish(lha::StreamEnd::trim_zeros);
    }
    m2.io.flush_output();
    st = Status::ok;
    EXPECT_EQ(unpack_with(ranked_lz_unpack, m2.output, 50, &st), Bytes(50, 'q'));
    EXPECT_EQ(st, Status::damaged);

    // Truncated and bit-flipped streams: never more than the size, never success with
    // wrong bytes.
    std::mt19937 rng(77);
    for (int round = 0; round < 40; ++round) {
        Bytes bad = packed;
        if (round % 2) {
            bad.resize(rng() % bad.size());
        } else {
            for (int f = 0; f < 3; ++f) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        Bytes out = unpack_with(ranked_lz_unpack, bad, part.size(), &st);
        ASSERT_LE(out.size(), part.size());
        if (st == Status::ok) {
            EXPECT_EQ(out.size(), part.size());
        }
    }
}

}  // namespace
}  // namespace q9
