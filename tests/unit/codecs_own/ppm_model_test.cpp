// The method-6 model on its own: the order-0 stage and a new context against intervals worked
// out by hand, inputs at the model's limits (counts that halve and rescale, a match as long
// as the stage measures, binary data that fills and recycles the smallest arena), and a
// context node left without symbols that the full arena recycles.
#include <gtest/gtest.h>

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
        for (std::size_t i = 0; i < data.size(); ++i) {
            const std::uint8_t* c = x.data() + kPrefix + i;
            const std::uint32_t key = (std::uint32_t{c[-4]} << 24) | (std::uint32_t{c[-3]} << 16) |
                                      (std::uint32_t{c[-2]} << 8) | c[-1];
            const std::uint32_t extra = (std::uint32_t{c[-8]} << 24) | (std::uint32_t{c[-7]} << 16) |
                                        (std::uint32_t{c[-6]} << 8) | c[-5];
            m.encode(*c, key, extra, x.data(), kPrefix + i - 5);
        }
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
    EXPECT_NE(node[0], kNone);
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
            for (std::uint32_t sym = a.at(oldest)[0]; sym != kNone;) {
                const std::uint32_t next = a.at(sym)[0];
                a.free_symbol(sym);
                sym = next;
            }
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
