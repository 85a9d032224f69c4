// The method-6 model on its own: the order-0 stage and a new context against intervals worked
// out by hand, inputs at the model's limits (counts that halve and rescale, a match as long
// as the stage measures, binary data that fills and recycles the smallest arena), and a
// context node left without symbols that the full arena recycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/own/ppm_coder.hpp"
#include "codecs/own/ppm_model.hpp"
#include "codecs/own/run_length_ppm.hpp"
#include "q9_run.hpp"

namespace q9::ppm {
namespace {

struct Interval {
    std::uint32_t lo, hi, total;
};

std::vector<std::uint8_t> code_intervals(const std::vector<Interval>& steps) {
    std::vector<std::uint8_t> out(256);
    BitWriter bits(out.data(), out.size());
    RangeEncoder enc(bits);
    for (const Interval& s : steps) enc.encode(s.lo, s.hi, s.total);
    enc.finish();
    out.resize(bits.close());
    return out;
}

// Codes data byte i of x (the history prefix, then the data), with its key and extra.
void encode_byte(PpmModel& m, const std::vector<std::uint8_t>& x, std::size_t i) {
    const std::uint8_t* c = x.data() + kPrefix + i;
    const std::uint32_t key = (std::uint32_t{c[-4]} << 24) | (std::uint32_t{c[-3]} << 16) |
                              (std::uint32_t{c[-2]} << 8) | c[-1];
    const std::uint32_t extra = (std::uint32_t{c[-8]} << 24) | (std::uint32_t{c[-7]} << 16) |
                                (std::uint32_t{c[-6]} << 8) | c[-5];
    m.encode(*c, key, extra, x.data(), kPrefix + i - 5);
}

// Codes `data` (behind the history prefix) with model `model` straight through PpmModel.
std::vector<std::uint8_t> code_with_model(unsigned model, const std::vector<std::uint8_t>& data,
                                          std::vector<std::uint32_t>* node_words = nullptr) {
    std::vector<std::uint8_t> x(kPrefix);
    fill_history_prefix(x.data());
    x.insert(x.end(), data.begin(), data.end());
    std::vector<std::uint8_t> out(4096);
    BitWriter bits(out.data(), out.size());
    RangeEncoder enc(bits);
    {
        PpmModel m(model, std::size_t{1} << 20, &enc, nullptr);
        for (std::size_t i = 0; i < data.size(); ++i) encode_byte(m, x, i);
        EXPECT_EQ(m.error(), 0);
        // The first context slot carved is the spare that the first new context takes.
        if (node_words) *node_words = {m.arena().at(28)[0], m.arena().at(28)[6]};
    }
    enc.finish();
    out.resize(bits.close());
    return out;
}

TEST(PpmModel, OrderZeroAloneCodesHandWorkedIntervals) {
    // Model 6: escape weight 1, no counts. 'a' is new: the escape [0,1) of 1, then 'a' among
    // 256 unseen values. 'a' again: [2,3) of 3 (escape weight 2), and the count of 1 becoming 2
    // lowers the weight back to 1. 'b': 'a' (count 2) is excluded behind the escape, [0,1)
    // of 3, then 'b' among the 255 values left, 97 of them below it. 'a': [2,4) of 5.
    const std::vector<Interval> expected = {{0, 1, 1}, {97, 98, 256}, {2, 3, 3}, {0, 1, 3}, {97, 98, 255}, {2, 4, 5}};
    EXPECT_EQ(code_with_model(6, {'a', 'a', 'b', 'a'}), code_intervals(expected));
}

TEST(PpmModel, ANewContextCodesNothingAndHoldsTheByte) {
    // Model 5 (order 1 only): the first byte's context is new, so the order-0 stage codes it
    // exactly as model 6 does; the new context holds it with count 1, total 2, escape weight 1.
    std::vector<std::uint32_t> node;
    EXPECT_EQ(code_with_model(5, {'q'}, &node), code_intervals({{0, 1, 1}, {'q', 'q' + 1u, 256}}));
    ASSERT_EQ(node.size(), 2u);
    EXPECT_EQ(node[1], 2u | (1u << 16));
    EXPECT_EQ(node[0], 1u | (std::uint32_t{'q'} << 16));  // its one symbol lies in the node
}

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& data, int d, int l) {
    std::vector<std::uint8_t> x(kPrefix);
    fill_history_prefix(x.data());
    x.insert(x.end(), data.begin(), data.end());
    return pack_block(x, data.size(), settings_from_options(d, l));
}

TEST(PpmModel, InputsAtTheModelsLimitsRoundTrip) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        int level;
        std::size_t packed_below;
        std::vector<int> models;
    };
    std::vector<std::uint8_t> coin = test::random_bytes(100000, 4);
    for (auto& b : coin) b = (b & 1) ? 'a' : 'b';
    std::vector<std::uint8_t> binary;
    for (int k = 0; k < 400; ++k)
        for (int v = 0; v < 256; ++v) binary.push_back(static_cast<std::uint8_t>(v * 7 + k));
    const std::vector<std::uint8_t> noise = test::random_bytes(60000, 5);
    binary.insert(binary.end(), noise.begin(), noise.end());
    const Case cases[] = {
        // The one-symbol contexts halve their counts past 32256 and the match stage reaches its
        // 900-byte limit, after which the predicting node no longer changes.
        {"a run of 100000 bytes", std::vector<std::uint8_t>(100000, 'r'), 3, 1000, {0, 4, 9}},
        // Two symbols at random: model 5's two order-1 contexts hold both and rescale at 32768.
        {"a coin toss", coin, 3, coin.size() / 6, {5, 9}},
        // Every byte value, then noise: the level-0 arena fills and every kind of slot recycles.
        {"binary data", binary, 0, binary.size() + binary.size() / 8, {0, 4, 9}},
    };
    for (const Case& c : cases) {
        for (int model : c.models) {
            SCOPED_TRACE(std::string(c.what) + ", model " + std::to_string(model));
            const std::vector<std::uint8_t> block = pack(c.data, model + 17, c.level);  // no run-length pass
            ASSERT_FALSE(block.empty());
            EXPECT_LT(block.size(), c.packed_below);
            // Nothing outlives a member: after a full arena the same member packs alike again.
            if (c.level == 0) {
                EXPECT_EQ(pack(c.data, model + 17, c.level), block);
            }
            std::vector<std::uint8_t> out;
            const char* error = nullptr;
            ASSERT_TRUE(unpack_block(block.data(), block.size(), c.data.size(), out, error)) << error;
            EXPECT_EQ(out, c.data);
        }
    }
}

// Short inputs worked through every stage by hand. All contexts start new, so the first bytes
// go to order 0 as an escape and a uniform choice; later bytes meet contexts of one or two
// symbols.
TEST(PpmModel, EscapesAndExclusionsCodeHandWorkedIntervals) {
    // The first pass of n distinct letters in ascending order: escape weight n + 1 behind the
    // n letters already counted, then the letter among the 256 - n values left (97 below it).
    auto letters = [](unsigned n, std::vector<Interval>& v) {
        for (unsigned k = 0; k < n; ++k) {
            v.push_back({0, 1 + k, 1 + 2 * k});
            v.push_back({97, 98, 256 - k});
        }
    };
    std::vector<Interval> model0;
    letters(8, model0);
    model0.insert(model0.end(), {
        {0, 9, 17}, {107, 108, 248},  // 's' after the eight letters
        {10, 11, 19},                 // 'a': count 1 of 19, escape weight 10 (it drops to 9)
        // 'b', 'c', 'd' at orders 1, 2, 3 (no escape SEE there): no escape (1, 2) of 2, then
        // the one symbol, which costs nothing.
        {1, 2, 2}, {0, 1, 1}, {1, 2, 2}, {0, 1, 1}, {1, 2, 2}, {0, 1, 1},
        // 'e' at order 4, 'f', 'g', 'h' at order 5: one symbol of count 1 whose BinarySee
        // total is still below 10, so the estimate is 1 escape in count + 1: (1, 2) of 2.
        {1, 2, 2}, {1, 2, 2}, {1, 2, 2}, {1, 2, 2},
        // 'b' where 's' was: order 8 escapes (0, 1) of 2 and excludes 's'; orders 5 and 4 hold
        // only 's', now excluded, and escape for free; orders 3 to 1 have nothing left to code.
        // Order 0: 'b' (count 1) behind the escape weight 9 and 'a' (2), among all but 's'.
        {0, 1, 2}, {11, 12, 18},
    });
    std::vector<Interval> model4 = {
        {0, 1, 1}, {65, 66, 256},     // A
        {0, 2, 3}, {121, 122, 255},   // z
        {0, 3, 5}, {119, 120, 254},   // x
        {0, 4, 7}, {65, 66, 253},     // B
        {8, 9, 9},                    // z: seen once, the escape weight drops from 5 to 4
        {0, 1, 2},                    // y: order 1 after z holds x and escapes (plain)...
        {0, 4, 8}, {118, 119, 252},   // ...then order 0 without x
        {0, 5, 11}, {65, 66, 251},    // C
        {11, 13, 13},                 // z
        // x after z: escape weight 2 (x and y seen once), no escape (2, 4) of 4, then x
        // behind the count of y as (1, 2) of 2; x had count 1, so the weight drops to 1.
        {2, 4, 4}, {1, 2, 2},
        // D after zx: order 2 holds B alone and escapes through BinarySee; order 1 after x holds
        // only the excluded B and escapes for free; order 0 without B.
        {0, 1, 2}, {0, 6, 13}, {65, 66, 250},
        {13, 16, 16},                 // z
        {1, 4, 4}, {1, 3, 3},         // x after z again, with the escape weight 1
        // E after zx: order 2 holds D and B, escape (2 of 4, escape SEE not yet trained);
        // order 1 after x has nothing left; order 0 without B and D (its uniform step pins
        // where the interval before ended).
        {0, 2, 4}, {0, 7, 15}, {65, 66, 249},
    };
    const struct {
        unsigned model;
        std::string data;
        std::vector<Interval> steps;
    } cases[] = {
        {0, "abcdefghsabcdefghb", model0},
        {4, "AzxBzyCzxDzxE", model4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(code_with_model(c.model, {c.data.begin(), c.data.end()}), code_intervals(c.steps));
    }
}

// Codes `data` with model `model` in an arena of `arena` bytes, calling `look` with the model
// before each byte i and once more after the last (i = data.size()).
void code_looking(unsigned model, const std::vector<std::uint8_t>& data, std::size_t arena,
                  const std::function<void(std::size_t, PpmModel&)>& look) {
    std::vector<std::uint8_t> x(kPrefix);
    fill_history_prefix(x.data());
    x.insert(x.end(), data.begin(), data.end());
    std::vector<std::uint8_t> out(data.size() + 4096);
    BitWriter bits(out.data(), out.size());
    RangeEncoder enc(bits);
    PpmModel m(model, arena, &enc, nullptr);
    for (std::size_t i = 0; i < data.size(); ++i) {
        look(i, m);
        encode_byte(m, x, i);
    }
    look(data.size(), m);
    EXPECT_EQ(m.error(), 0);
}

struct ContextState {
    std::uint32_t total, escape;
    std::vector<std::pair<char, std::uint32_t>> symbols;  // newest first
    bool operator==(const ContextState&) const = default;
};
ContextState context_state(const ModelArena& a, std::uint32_t node) {
    ContextState st{a.at(node)[6] & 0xFFFFu, a.at(node)[6] >> 16, {}};
    const std::uint32_t n = a.node_counts(node) >> 16;
    const std::uint32_t* syms = a.symbols(node, n);
    for (std::uint32_t s = n; s-- > 0;) st.symbols.push_back({static_cast<char>(syms[s] >> 16), syms[s] & 0xFFFFu});
    return st;
}

// Model 5 after "cacbcdc": the context of 'c' holds d, b and a, and its escape weight is back
// at 1 once a and b were seen twice. Each "acbc" then adds 2 to its total; the hit that takes
// it to 32768 rescales it: the weight halves plus one, d (count 1) goes, the others halve.
TEST(PpmModel, AContextRescalesWhenItsTotalReaches32768) {
    std::string text = "cacbcdc";
    for (int k = 0; k < 16382; ++k) text += "acbc";
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    // The context of the previous byte 'c' is the second one made: its node is the spare
    // carved after the first context's record.
    constexpr std::uint32_t kNodeOfC = 84;
    ContextState before{}, after{};
    code_looking(5, data, std::size_t{1} << 20, [&](std::size_t i, PpmModel& m) {
        if (i == data.size() - 2) before = context_state(m.arena(), kNodeOfC);  // the last 'b'
        if (i == data.size()) after = context_state(m.arena(), kNodeOfC);
    });
    EXPECT_EQ(before, (ContextState{32767, 1, {{'d', 1}, {'b', 16382}, {'a', 16383}}}));
    EXPECT_EQ(after, (ContextState{16383, 1, {{'b', 8191}, {'a', 8191}}}));
}

// A prediction from a match of 900 bytes (896 compared behind the four key bytes) that misses
// leaves the match stage as it was, while a shorter match that misses adds a node for the new
// byte (one match slot more from the arena's high end).
TEST(PpmModel, AMissAfterA900ByteMatchAddsNoNode) {
    auto letters = [](std::size_t n, unsigned seed) {
        std::vector<std::uint8_t> v = test::random_bytes(n, seed);
        for (auto& b : v) b = static_cast<std::uint8_t>('a' + b % 26);
        return v;
    };
    const std::vector<std::uint8_t> t = letters(1000, 11), u = letters(1000, 12), s = letters(20, 13);
    std::vector<std::uint32_t> drop;
    for (bool long_match : {true, false}) {
        std::vector<std::uint8_t> late_t = t;
        if (!long_match) late_t[899] = static_cast<std::uint8_t>(late_t[899] == 'a' ? 'b' : 'a');
        // T S # U S # T S $: the second "S #" makes the node of the first one predict '#' with
        // count 2; the last S follows T again, so the match runs 896 bytes back (or 116 when
        // that T differs 100 bytes before its end), and '$' misses.
        std::vector<std::uint8_t> data;
        const std::vector<std::uint8_t>* parts[] = {&t, &s, &u, &s, &late_t, &s};
        for (const std::vector<std::uint8_t>* part : parts) {
            if (part == &u || part == &late_t) data.push_back('#');
            data.insert(data.end(), part->begin(), part->end());
        }
        data.push_back('$');
        std::uint32_t high = 0;
        code_looking(0, data, std::size_t{1} << 20, [&](std::size_t i, PpmModel& m) {
            if (i == data.size() - 1) high = m.arena().high_mark();
            if (i == data.size()) drop.push_back(high - m.arena().high_mark());
        });
    }
    ASSERT_EQ(drop.size(), 2u);
    // '$' is new to the six orders: one symbol slot each.
    EXPECT_EQ(drop[0], 6 * kSymbolSlot);
    EXPECT_EQ(drop[1], 6 * kSymbolSlot + kMatchSlot);
}

// The starting-order choice on pairs (P, E) worked out by hand, highest order first and order 0
// last. An absent context scores (2^-7, 0.5) and order 0 (2^-7, 2^-7): criteria 9 to 12 and 16
// prefer the absent context (9 by the tie), 13 to 15 order 0. Equal scores go to the higher
// order; a NaN compares false, so no order above it can win; scores are compared as doubles.
TEST(PpmOrderChoice, ScoresTiesAndNaN) {
    constexpr double kLow = 0.0078125;
    const std::vector<double> absent_p(7, kLow);
    std::vector<double> absent_e(6, 0.5);
    absent_e.push_back(kLow);
    const double e_next = std::nextafter(0.25, 1.0);
    const struct {
        unsigned model;
        std::vector<double> p, e;
        std::size_t chosen;
    } cases[] = {
        {9, absent_p, absent_e, 0},  {10, absent_p, absent_e, 0}, {11, absent_p, absent_e, 0},
        {12, absent_p, absent_e, 0}, {13, absent_p, absent_e, 6}, {14, absent_p, absent_e, 6},
        {15, absent_p, absent_e, 6}, {16, absent_p, absent_e, 0},
        {9, {0.25, 0.5, 0.5, kLow}, {0.5, 0.1, 0.2, kLow}, 1},
        {12, {0.5, 0.0, kLow}, {0.25, 0.5, kLow}, 2},  // 0 * ln 0 at the middle order
        {10, {0.0, 0.5, kLow}, {0.5, 0.5, kLow}, 1},   // ln 0 = -infinity
        {10, {0.5, 0.5, kLow}, {0.25, e_next, kLow}, 0},
    };
    LogCache logs;
    ASSERT_EQ(order_score(10, 0.5, 0.25, logs), order_score(10, 0.5, e_next, logs));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_EQ(c.p.size(), c.e.size());
        EXPECT_EQ(choose_order(c.model, c.p.data(), c.e.data(), c.p.size(), logs), c.chosen);
    }
}

// Two places where the model cannot go on, met in tiny arenas. 700 bytes hold the spares and
// nine order-1 contexts: the tenth new context fills the arena with its record (which takes
// the initial entry back) and finds no free symbol slot and no context of two symbols. In 336
// bytes, "cB" after 32255 "cA" gives the context of 'c' a second symbol; the next new context
// makes the symbol scan take 'A' (count 32255) from it, which leaves 'B' alone with a total
// above 32256, so the next byte there halves its count to 0; a hit on it would need an empty
// interval. The packer gives up on both (the member is then stored); the unpacker reports
// the first as a failed decode.
TEST(PpmModel, PackerGivesUpWhereTheModelCannotGoOn) {
    std::string zero_width;
    for (int k = 0; k < 32255; ++k) zero_width += "cA";
    zero_width += "cBcAcB";
    const struct {
        const char* what;
        std::string data;
        std::size_t arena;
        bool decoder_meets_it;
    } cases[] = {
        {"no symbol slot to recycle", "0123456789", 700, true},
        {"a hit on a count of 0", zero_width, 336, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> data(c.data.begin(), c.data.end());
        std::vector<std::uint8_t> x(kPrefix);
        fill_history_prefix(x.data());
        x.insert(x.end(), data.begin(), data.end());
        const std::size_t n = data.size();
        std::vector<std::uint8_t> stream(n + 64);
        std::size_t written = 0;
        EXPECT_FALSE(encode_array(x.data(), n, 5, c.arena, stream.data(), stream.size(), written));
        // One byte less packs, and unpacks.
        ASSERT_TRUE(encode_array(x.data(), n - 1, 5, c.arena, stream.data(), stream.size(), written));
        std::vector<std::uint8_t> y(kPrefix + n);
        fill_history_prefix(y.data());
        const std::uint8_t* end = stream.data() + written;
        EXPECT_EQ(decode_array(y.data(), n - 1, 5, c.arena, stream.data(), end), nullptr);
        EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, y.begin() + kPrefix));
        if (c.decoder_meets_it) {
            const char* text = decode_array(y.data(), n, 5, c.arena, stream.data(), end);
            EXPECT_STREQ(text, "PPMcoder_DecodeArray failed!");
        }
    }
}

// A context node without symbols, as a rescale leaves one whose counts were all 1 or less,
// recycled by the full arena: it must leave its record and the indexes like any other node.
struct Emptied {
    std::uint32_t node = kNone, record = kNone;
    std::uint32_t nodes_before = 0, nodes_after = 0;
    bool record_next = false;  // the record, left without nodes, is the next slot to go
    std::string audit_after, audit_end;
};

// At the first step from `from` on where the full arena's oldest context entry is a node
// whose record holds `nodes` nodes, that node loses its symbols and a context slot is taken
// at once, which recycles it; the slot becomes the spare (the old spare is dropped). Both
// sides do the same, so the streams still match.
std::vector<std::uint8_t> code_emptying(unsigned model, std::size_t arena, const std::vector<std::uint8_t>& data,
                                        std::size_t from, std::uint32_t nodes, const std::vector<std::uint8_t>* packed,
                                        Emptied& e) {
    std::vector<std::uint8_t> x(kPrefix + data.size());
    fill_history_prefix(x.data());
    std::vector<std::uint8_t> out(data.size() * 2 + 1000);
    BitWriter bits(out.data(), out.size());
    RangeEncoder enc(bits);
    BitReader in(packed ? packed->data() : nullptr, packed ? packed->data() + packed->size() : nullptr);
    std::unique_ptr<RangeDecoder> dec;
    if (packed) dec = std::make_unique<RangeDecoder>(in);
    PpmModel m(model, arena, packed ? nullptr : &enc, dec.get());
    ModelArena& a = m.arena();
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint32_t oldest = a.oldest_context();
        if (e.node == kNone && i >= from && a.full() && oldest != kNone && a.at(oldest)[2] != kNone &&
            a.at(a.at(oldest)[2])[4] == nodes) {
            const std::uint32_t held = a.node_counts(oldest) >> 16;
            a.free_symbols(held);
            a.shrink_symbols(oldest, held, 0);
            a.at(oldest)[0] = kNone;
            a.set_node_counts(oldest, 0, 0);
            e.node = oldest;
            e.record = a.at(oldest)[2];
            e.nodes_before = a.at(e.record)[4];
            a.spare_context = a.take_context();
            e.record_next = a.oldest_context() == e.record;
            e.nodes_after = e.record_next ? 0 : a.at(e.record)[4];  // a record given back keeps a link there
            e.audit_after = a.audit();
        }
        std::uint8_t* c = x.data() + kPrefix + i;
        const std::uint32_t key = (std::uint32_t{c[-4]} << 24) | (std::uint32_t{c[-3]} << 16) |
                                  (std::uint32_t{c[-2]} << 8) | c[-1];
        const std::uint32_t extra = (std::uint32_t{c[-8]} << 24) | (std::uint32_t{c[-7]} << 16) |
                                    (std::uint32_t{c[-6]} << 8) | c[-5];
        if (packed) {
            *c = static_cast<std::uint8_t>(m.decode(key, extra, x.data(), kPrefix + i - 5));
        } else {
            *c = data[i];
            m.encode(data[i], key, extra, x.data(), kPrefix + i - 5);
        }
    }
    e.audit_end = a.audit();
    EXPECT_EQ(m.error(), 0);
    if (packed) return {x.begin() + kPrefix, x.end()};
    enc.finish();
    out.resize(bits.close());
    return out;
}

TEST(PpmModel, AContextNodeWithoutSymbolsLeavesItsRecordWhenRecycled) {
    // Sixteen letters at random fill a 64 KiB arena within a few thousand bytes.
    std::vector<std::uint8_t> data = test::random_bytes(30000, 11);
    for (auto& b : data) b = static_cast<std::uint8_t>('a' + (b & 15));
    struct Case {
        unsigned model;
        std::uint32_t nodes;  // in the node's record
    };
    // Model 0: a record of order 8 or 5 may hold several nodes, found by the node index; one of
    // order 4 or below holds one, which the key index refers to. Model 3 has only the latter.
    for (const Case c : {Case{0, 2}, Case{0, 1}, Case{9, 2}, Case{3, 1}}) {
        SCOPED_TRACE("model " + std::to_string(c.model) + ", " + std::to_string(c.nodes) + " nodes");
        Emptied packing, unpacking;
        const std::vector<std::uint8_t> block = code_emptying(c.model, 1u << 16, data, 8000, c.nodes, nullptr, packing);
        ASSERT_NE(packing.node, kNone) << "the state was not reached";
        EXPECT_EQ(packing.nodes_after, c.nodes - 1);
        EXPECT_EQ(packing.record_next, c.nodes == 1);
        EXPECT_EQ(packing.audit_after, "");
        EXPECT_EQ(packing.audit_end, "");
        EXPECT_EQ(code_emptying(c.model, 1u << 16, data, 8000, c.nodes, &block, unpacking), data);
        EXPECT_EQ(unpacking.node, packing.node);
        EXPECT_EQ(unpacking.audit_end, "");
    }
}

}  // namespace
}  // namespace q9::ppm
