#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/own/sorted_copy.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"
#include "support/sha256.hpp"

namespace q9 {
namespace {

using namespace sorted_copy;
using Bytes = std::vector<std::uint8_t>;
using test::pack_with;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- similarity and weight ------------------------------------------------------------------

TEST(SortedCopyModel, SimilarityCountsAgreeingBits) {
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, std::uint8_t>> changes;  // window offset, value
        unsigned x, y;
        unsigned expected;
    } cases[] = {
        // Words ending at 11 and 31 (bytes 8..11 and 28..31), in a zero window of 40 bytes.
        {"newest bytes differ", {{31, 1}}, 11, 31, 0},
        {"low bit of the oldest byte", {{28, 1}}, 11, 31, 15},
        {"bit 14", {{29, 0x40}}, 11, 31, 1},
        {"bit 15 is too far", {{29, 0x80}}, 11, 31, 0},
        // The words agree: 32 per agreeing word, then the next word's count.
        {"second word near miss", {{24, 1}}, 11, 31, 32 + 15},
        {"second word far miss", {{26, 1}}, 11, 31, 32},
        // Equal words back to the buffer's start: words ending at 11, 7 and 3, then the
        // start stops the walk with the last words equal.
        {"equal back to the start", {}, 11, 31, 3 * 32 + 32},
        {"word before the buffer", {}, 2, 31, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes w(40, 0);
        for (auto [at, v] : c.changes) w[at] = v;
        EXPECT_EQ(similarity(w.data(), c.x, c.y), c.expected);
    }
    // At most 64 agreeing words count.
    Bytes big(1000, 7);
    EXPECT_EQ(similarity(big.data(), 500, 900), 64 * 32 + 32);
}

TEST(SortedCopyModel, WeightLog) {
    const std::pair<std::uint32_t, unsigned> cases[] = {{1, 16}, {2, 17}, {3, 17}, {4, 18}, {32767, 30}, {32768, 31}, {1u << 30, 31}};
    for (auto [v, lg] : cases) EXPECT_EQ(weight_log(v), lg) << v;
}

// ---- count lists ----------------------------------------------------------------------------

std::vector<unsigned> order_of(const CountList& l, unsigned n) {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(l.symbol_at(i));
    return out;
}

TEST(SortedCopyModel, CountListsMoveAddAndForget) {
    CountList l;
    EXPECT_EQ(l.total(), 256u);
    EXPECT_EQ(order_of(l, 4), (std::vector<unsigned>{0, 1, 2, 3}));
    // A grown count goes in front of equal counts.
    l.add(3);
    l.add(4);
    EXPECT_EQ(order_of(l, 4), (std::vector<unsigned>{4, 3, 0, 1}));
    EXPECT_EQ(l.count_at(0), 11u);
    EXPECT_EQ(l.total(), 276u);

    // The ring of 1,024: the total stops growing once it is full, and the 1,025th
    // addition takes the first one back.
    CountList r;
    r.add(7);
    for (int i = 0; i < 1023; ++i) r.add(9);
    EXPECT_EQ(r.total(), 256u + 10240u);
    EXPECT_EQ(order_of(r, 3), (std::vector<unsigned>{9, 7, 0}));
    r.add(8);  // 8 goes before 7 (equal counts); 7 then drops back to 1
    EXPECT_EQ(r.total(), 256u + 10240u);
    EXPECT_EQ(order_of(r, 4), (std::vector<unsigned>{9, 8, 7, 0}));
    EXPECT_EQ(r.count_at(r.place_of(7)), 1u);
    EXPECT_EQ(r.count_at(r.place_of(8)), 11u);
    EXPECT_EQ(r.count_at(0), 10231u);
    // The next addition takes back a 9.
    r.add(8);
    EXPECT_EQ(r.count_at(0), 10221u);
    EXPECT_EQ(r.count_at(r.place_of(8)), 21u);

    // The total stays the sum of the counts (the literal coder takes it as that sum).
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) r.add(static_cast<unsigned>(rng() % 5 == 0 ? rng() % 256 : rng() % 4));
    std::uint32_t sum = 0;
    for (unsigned i = 0; i < 256; ++i) sum += r.count_at(i);
    EXPECT_EQ(r.total(), sum);

    const CountList l2 = trained_length_list();
    EXPECT_EQ(l2.total(), 256u + 840u);
    EXPECT_EQ(order_of(l2, 7), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
    const std::uint32_t counts[] = {451, 131, 101, 71, 51, 41, 1};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(l2.count_at(i), counts[i]) << i;
}

// ---- context table --------------------------------------------------------------------------

// A window of 3 zero bytes and the data.
Bytes window_of(std::string_view data) {
    const std::string w = std::string(kDataStart, '\0') + std::string(data) + std::string(8, '\0');
    return Bytes(w.begin(), w.end());
}

std::vector<std::uint32_t> entries_of(const ContextTable& t) {
    std::vector<std::uint32_t> out;
    for (unsigned i = 0; i < t.size(); ++i) out.push_back(t.at(i));
    return out;
}

TEST(SortedCopyModel, ComparisonStopsAtTheDataStart) {
    // "xabcd....abcd": the contexts ending at 7 and 15 share their last word "abcd"; the
    // words before them decide: "...." sorts below "\0\0\0x".
    const Bytes w = window_of("xabcd....abcd");
    EXPECT_EQ(word_at(w.data(), 7), word_at(w.data(), 15));
    EXPECT_TRUE(context_less(w.data(), 15, 7));
    // The newest byte is the most significant.
    EXPECT_TRUE(context_less(w.data(), 8, 7));  // '.' below 'd'
    // Equal words with b's side at the data start: a counts as the greater, never equal.
    const Bytes z = window_of(std::string(20, 'q'));
    EXPECT_FALSE(context_less(z.data(), 12, 6));
    EXPECT_FALSE(context_less(z.data(), 6, 6));
    // One word further back b's side reads the zero bytes before the data.
    EXPECT_FALSE(context_less(z.data(), 17, 7));
}

// The remembering comparison gives the plain walk's answer for every pair of positions,
// asked in an order that mixes later and earlier positions at the same distance, on windows
// with runs, short and long periods, a period that breaks, and bytes that agree back to the
// data start; then again after the window slides (its memory must follow the move).
TEST(SortedCopyModel, RememberingComparisonMatchesTheWordWalk) {
    std::string periodic;
    for (int i = 0; i < 60; ++i) periodic += "abcdefg";
    std::string broken = periodic;
    broken[200] = 'x';
    const std::string cases[] = {
        std::string(300, '\0'),
        std::string(40, 'q') + "x" + std::string(57, 'q') + "yy" + std::string(90, 'q'),
        "ab" + std::string(33, 'r') + "ab" + std::string(34, 'r') + "ba" + std::string(35, 'r'),
        std::string(13, 'z') + "abc" + std::string(70, '\0') + "abc" + std::string(71, '\0'),
        periodic,
        broken,
        "ab" + std::string(100, 'c') + "ab" + std::string(100, 'c') + "ba" + std::string(100, 'c'),
    };
    for (const auto& data : cases) {
        Bytes w = window_of(data);
        ContextOrder order(w.size());
        auto check_all = [&](std::uint32_t from) {
            for (std::uint32_t a = static_cast<std::uint32_t>(w.size()) - 1; a > from; --a)
                for (std::uint32_t b = from; b < a; ++b)
                    ASSERT_EQ(order.less(w.data(), a, b), context_less(w.data(), a, b))
                        << "a " << a << " b " << b << " in a window of " << w.size();
            for (std::uint32_t a = from + 1; a < static_cast<std::uint32_t>(w.size()); ++a)
                for (std::uint32_t b = a; b-- > from;)
                    ASSERT_EQ(order.less(w.data(), a, b), context_less(w.data(), a, b))
                        << "a " << a << " b " << b << " in a window of " << w.size();
        };
        check_all(kDataStart);
        // Slide by 40 as the coder does: the bytes move down, the old start is gone.
        const std::uint32_t r = 40;
        std::memmove(w.data(), w.data() + r, w.size() - r);
        w.erase(w.end() - r, w.end());
        order.slide(r);
        check_all(kDataStart);
    }
}

TEST(SortedCopyModel, TableSearchInsertAndSlide) {
    // Contexts of a text with distinct last bytes sort by those bytes first.
    const Bytes w = window_of("dbca");
    ContextTable t(100);
    t.insert(w.data(), kDataStart, 4);  // all four at once, into an empty table
    // Contexts end at 'd', 'b', 'c', 'a': sorted a, b, c, d.
    EXPECT_EQ(entries_of(t), (std::vector<std::uint32_t>{6, 4, 5, 3}));
    EXPECT_EQ(t.search(w.data(), 4), 1);  // an entry holding q itself
    // Several new positions with the same search entry keep context order.
    const Bytes w2 = window_of("aaaazb");
    ContextTable t2(100);
    t2.insert(w2.data(), kDataStart, 1);
    t2.insert(w2.data(), kDataStart + 1, 5);
    const auto e2 = entries_of(t2);
    ASSERT_EQ(e2.size(), 6u);
    for (std::size_t i = 0; i + 1 < e2.size(); ++i)
    {
        // Of two neighbours, the later position sorts first exactly when its context is less.
        const bool later_first = e2[i] > e2[i + 1];
        EXPECT_EQ(context_less(w2.data(), std::max(e2[i], e2[i + 1]), std::min(e2[i], e2[i + 1])), later_first)
            << "entries " << i << " and " << i + 1;
    }

    // Past its capacity the table replaces: the last entry, the first, or the older of
    // the search entry and the one after it.
    const Bytes w3 = window_of("bdfhceg");
    ContextTable t3(3);
    t3.insert(w3.data(), kDataStart, 4);  // b d f h
    EXPECT_EQ(t3.size(), 4u);
    t3.insert(w3.data(), kDataStart + 4, 3);  // c replaces b (older than d); e then the
                                              // older of d and f; g the older of f and h
    EXPECT_EQ(t3.size(), 4u);
    EXPECT_EQ(entries_of(t3), (std::vector<std::uint32_t>{7, 8, 9, 6}));

    // Searches in a run of 12 bytes, its positions 3 to 14 inserted in order (each context
    // sorts above the one before, as one more zero byte has left it). Contexts ending at 6
    // and later have equal last words, so the full comparison decides between them.
    const Bytes run = window_of(std::string(12, 'z'));
    struct Search {
        const char* what;
        unsigned inserted;  // positions 3 .. 3 + inserted - 1 are in the table
        std::uint32_t q;
        long expected;
    } searches[] = {
        // q = 7 passed as a: the walk stops as 6 reaches the data start with the words equal,
        // and q counts as above 6 (passed the other way round, it would land below 6).
        {"equal words, q the later", 4, 7, 3},
        // The probe lands on q's own entry (index 7 of 10) and takes it: the full comparison
        // would carry q past 11 and 12, whose contexts q's side runs out before.
        {"taken where the probe meets it", 10, 10, 7},
    };
    for (const auto& c : searches) {
        SCOPED_TRACE(c.what);
        ContextTable r(100);
        for (unsigned i = 0; i < c.inserted; ++i) r.insert(run.data(), kDataStart + i, 1);
        EXPECT_EQ(r.search(run.data(), c.q), c.expected);
    }
    // A context below every entry has none before it.
    const Bytes ba = window_of("ba");
    ContextTable r2(100);
    r2.insert(ba.data(), kDataStart, 1);
    EXPECT_EQ(r2.search(ba.data(), kDataStart + 1), -1);

    // The slide drops the oldest positions and lowers the rest.
    ContextTable t4(100);
    const Bytes w4 = window_of("abcdefgh");
    t4.insert(w4.data(), kDataStart, 8);
    t4.slide(3);
    EXPECT_EQ(entries_of(t4), (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
}

// ---- the method -----------------------------------------------------------------------------

TEST(SortedCopy, ShortMembersAreLiteralsWithTheirBytesWorkedOutByHand) {
    // Each byte: its interval in L1 (counts 1, the coded byte moved to the front with 11),
    // through the 32-bit coder, then the coder's end bits.
    EXPECT_EQ(pack_with(own_m10_pack, bytes_of("A")), (Bytes{0x41, 0x40}));
    EXPECT_EQ(pack_with(own_m10_pack, bytes_of("AB")), (Bytes{0x41, 0x49, 0x80}));
    EXPECT_EQ(pack_with(own_m10_pack, bytes_of("abca")), (Bytes{0x61, 0x68, 0x5A, 0xE8}));
    EXPECT_TRUE(pack_with(own_m10_pack, {}).empty());
}

// Short members, the sizes on both sides of the first slide, runs, periodic input (slow to
// sort when comparisons walk every repeat) and noise read back, and packing the same input
// twice gives the same bytes.
TEST(SortedCopy, RoundTripsEdgeInputs) {
    std::mt19937 rng(5);
    auto noise = [&](std::size_t n, unsigned alphabet) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
        return b;
    };
    auto periodic = [&](std::size_t period, std::size_t n) {
        const Bytes unit = noise(period, 256);
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
        return b;
    };
    Bytes text = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    text.resize(kWindowBytes + 1);
    const struct {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"1 byte", {9}},
        {"2 bytes", bytes_of("AB")},
        {"3 bytes", bytes_of("aaa")},
        {"4 bytes", bytes_of("abab")},
        {"5 bytes", bytes_of("ababa")},
        {"20000 bytes of text", Bytes(text.begin(), text.end() - 1)},
        {"20001 bytes of text", text},
        {"20001 bytes, three symbols", noise(kWindowBytes + 1, 3)},
        {"1 MB of zeros", Bytes(1 << 20, 0)},
        {"200 KB with a 60-byte period", periodic(60, 200000)},
        {"200 KB with a 3-byte period", periodic(3, 200000)},
        {"1 MB random", noise(1 << 20, 256)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packed = pack_with(own_m10_pack, c.data);
        Status st = Status::damaged;
        const Bytes out = test::unpack_with(own_m10_unpack, packed, c.data.size(), &st);
        EXPECT_EQ(st, Status::ok);
        EXPECT_TRUE(out == c.data) << "contents differ";
        EXPECT_EQ(pack_with(own_m10_pack, c.data), packed) << "packing is not repeatable";
    }
}

// Repetitive input goes through the shortcuts for periods and long repeats (in the context
// comparisons and in measuring copies); its packed bytes are frozen like the corpus's, and
// they read back.
TEST(SortedCopy, RepetitiveInputsKeepTheirPackedBytes) {
    std::mt19937 rng(11);
    auto periodic = [&](std::size_t period, std::size_t n) {
        Bytes unit(period);
        for (auto& x : unit) x = static_cast<std::uint8_t>(rng());
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
        return b;
    };
    Bytes broken = periodic(50, 200000);
    for (std::size_t i = 0; i < broken.size(); i += 7777) broken[i] = static_cast<std::uint8_t>(rng());
    // Text whose pieces recur: stretches of a book and copies of 300 to 3,000 bytes of what
    // came before, at any distance.
    const Bytes book = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    Bytes recurring(book.begin(), book.begin() + 30000);
    while (recurring.size() < 200000) {
        const std::size_t from = rng() % (recurring.size() - 3000), n = 300 + rng() % 2700;
        const Bytes again(recurring.begin() + static_cast<long>(from), recurring.begin() + static_cast<long>(from + n));
        recurring.insert(recurring.end(), again.begin(), again.end());
        const std::size_t at = rng() % (book.size() - 2000), m = 50 + rng() % 1950;
        recurring.insert(recurring.end(), book.begin() + static_cast<long>(at), book.begin() + static_cast<long>(at + m));
    }
    const struct {
        const char* what;
        Bytes data;
        const char* sha256;
    } cases[] = {
        {"200 KB with a 3-byte period", periodic(3, 200000), "8ba6f60fed0e6ad8de075ac15a962e3f03951769c92ec4260f139378c4632962"},
        {"200 KB with a 60-byte period", periodic(60, 200000), "6cd3ac432b6e99c6a8211d2215d00016675b6b0d6be572e55f048744b354f4a9"},
        {"200 KB with a 50-byte period that breaks", broken, "4de1fc47c21cc5022badcbb7ccc0c7406c3c0362d73e237d1feb1133a61b44bf"},
        {"text with recurring pieces", recurring, "6aa6b9b015ea7896d6e82b2b9912c60d87741492d82d719186f4efdc111c3087"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packed = pack_with(own_m10_pack, c.data);
        EXPECT_EQ(test::sha256_hex(packed), c.sha256) << packed.size() << " bytes";
        Status st = Status::damaged;
        EXPECT_TRUE(test::unpack_with(own_m10_unpack, packed, c.data.size(), &st) == c.data);
        EXPECT_EQ(st, Status::ok);
    }
}

// ---- damaged streams ------------------------------------------------------------------------

// The unpacker reads the packed member and nothing after it (past its end the byte reader
// gives zeros), and stops at the member's size: a copy that would run past the size, as
// when the size given is shorter than the stream's, ends the member as damaged. A stream cut
// short reads on in zeros up to the size. Nothing comes out beyond the size, and what comes
// out of an undamaged part is the data.
TEST(SortedCopy, DamagedStreamsStopAtTheMembersSize) {
    // Text and then the same text again: the second half is long copies.
    const Bytes book = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    Bytes data(book.begin(), book.begin() + 6000);
    data.insert(data.end(), data.begin(), data.end());
    const Bytes packed = pack_with(own_m10_pack, data);

    test::MemoryIo m;
    Bytes followed = packed;
    followed.insert(followed.end(), 64, 0xA5);
    m.setup_unpack(followed, data.size());
    m.io.member_packed = packed.size();
    EXPECT_EQ(own_m10_unpack(m.io), Status::ok);
    m.io.flush_output();
    EXPECT_TRUE(m.output == data);
    EXPECT_LE(m.input_pos, packed.size()) << "read past the packed member";

    unsigned damaged = 0;
    for (std::size_t size : {6100u, 7000u, 9001u, 11999u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Status st = Status::ok;
        const Bytes out = test::unpack_with(own_m10_unpack, packed, size, &st);
        ASSERT_LE(out.size(), size);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        if (st == Status::ok) {
            EXPECT_EQ(out.size(), size);
        } else {
            ++damaged;
        }
    }
    EXPECT_GT(damaged, 0u);
    for (std::size_t cut : {packed.size() / 3, packed.size() * 2 / 3, packed.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Status st = Status::ok;
        const Bytes out = test::unpack_with(own_m10_unpack, Bytes(packed.begin(), packed.begin() + static_cast<long>(cut)),
                                            data.size(), &st);
        ASSERT_LE(out.size(), data.size());
        if (st == Status::ok) {
            EXPECT_EQ(out.size(), data.size());
        }
    }
}

}  // namespace
}  // namespace q9
