// The method-6 model arena on a small block: carving from both ends, the one-way change to
// full, and the recycling of contexts, records, symbols and matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/own/ppm_arena.hpp"
#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {
namespace {

constexpr std::size_t kSmall = 28 * 20;  // low mark starts at 28, high mark at 532

// Gives a node the symbols of `text`, oldest first (each taking a symbol slot), with count 1.
void give_symbols(ModelArena& a, std::uint32_t node, const std::string& text) {
    a.at(node)[0] = kNone;
    a.set_node_counts(node, 0, 0);
    for (const char c : text) {
        a.append_symbol(node, 1u | (std::uint32_t{static_cast<unsigned char>(c)} << 16));
        a.set_node_counts(node, 1, (a.node_counts(node) >> 16) + 1);
    }
}

// A node's symbols, oldest first.
std::string symbols_of(const ModelArena& a, std::uint32_t node) {
    const std::uint32_t n = a.node_counts(node) >> 16;
    const std::uint32_t* e = a.symbols(node, n);
    std::string text;
    for (std::uint32_t i = 0; i < n; ++i) text += static_cast<char>(e[i] >> 16);
    return text;
}

TEST(PpmArena, CarvesFromBothEndsUntilTheFirstRequestThatDoesNotFit) {
    ModelArena a(kSmall);
    // The spares took the first context slot above the initial entry and the last match slot
    // below the other.
    EXPECT_EQ(a.spare_context, 28u);
    EXPECT_EQ(a.spare_match, kSmall - 56);
    EXPECT_EQ(a.take_context(), 56u);
    a.take_symbol();
    EXPECT_EQ(a.high_mark(), kSmall - 64);
    EXPECT_EQ(a.take_match(), kSmall - 92);
    EXPECT_FALSE(a.full());
    while (a.low_mark() + 28 < a.high_mark()) a.take_context();
    const std::uint32_t high = a.high_mark();
    ASSERT_GT(high - a.low_mark(), 8u);  // a symbol would still fit...
    // ...but the context request that does not fit makes the arena full, and recycles: the
    // oldest context entry is the initial first slot.
    EXPECT_EQ(a.take_context(), 0u);
    EXPECT_TRUE(a.full());
    a.free_symbols(1);
    a.take_symbol();  // a free one, not carved
    EXPECT_EQ(a.free_symbol_count(), 0u);
    EXPECT_EQ(a.high_mark(), high);
    // The oldest match entry is the initial last slot; then nothing is left to recycle.
    EXPECT_EQ(a.take_match(), kSmall - 28);
    EXPECT_THROW(a.take_match(), CodingStop);
    EXPECT_THROW(a.take_context(), CodingStop);
    EXPECT_THROW(a.take_symbol(), CodingStop);  // no context with two symbols to take from
}

// A symbol slot that a rescale gives back before the block is full waits among the free ones:
// carving goes on until the first request that does not fit, and only then is it taken again.
// Taking it earlier would put off the moment the arena fills, and with it every later bit.
TEST(PpmArena, SymbolsFreedBeforeTheArenaIsFullWaitUntilItIs) {
    ModelArena a(kSmall);
    a.take_symbol();
    a.free_symbols(1);
    const std::uint32_t high = a.high_mark();
    a.take_symbol();
    EXPECT_EQ(a.high_mark(), high - 8);
    EXPECT_EQ(a.free_symbol_count(), 1u);
    while (a.low_mark() + 28 < a.high_mark()) a.take_context();
    EXPECT_EQ(a.take_context(), 0u);  // does not fit: full, the initial entry is recycled
    ASSERT_TRUE(a.full());
    const std::uint32_t full_high = a.high_mark();
    a.take_symbol();
    EXPECT_EQ(a.free_symbol_count(), 0u);
    EXPECT_EQ(a.high_mark(), full_high);
}

TEST(PpmArena, FullAfterASymbolOrAMatchRequestToo) {
    for (int kind = 0; kind < 2; ++kind) {
        ModelArena a(kSmall);
        if (kind == 0) {
            while (a.low_mark() < a.high_mark() - 8) a.take_symbol();
            EXPECT_THROW(a.take_symbol(), CodingStop);
        } else {
            while (a.low_mark() < a.high_mark() - 28) a.take_match();
            EXPECT_EQ(a.take_match(), kSmall - 28);
        }
        EXPECT_TRUE(a.full());
        EXPECT_EQ(a.take_context(), 0u);  // recycled although nothing was carved for contexts
    }
}

TEST(PpmArena, ARecordThatLosesItsLastNodeIsRecycledNext) {
    ModelArena a(kSmall);
    KeyIndex keys(1, 0);
    const std::uint32_t owner = a.add_owner(&keys, 0, true);
    const std::uint32_t key = 0x41;
    const std::uint32_t rec = a.take_context(), node = a.take_context();
    give_symbols(a, node, "a");
    std::uint32_t* r = a.at(rec);
    r[0] = kNone;
    r[1] = kNone;
    r[2] = owner;
    r[3] = key;
    keys.set(key, 0, rec);
    a.at(node)[5] = 0;
    a.link_node(rec, node);
    a.add_context(node);
    while (!a.full()) a.take_context();  // the request that fills it takes the initial slot
    EXPECT_EQ(a.oldest_context(), node);
    EXPECT_EQ(a.take_context(), node);
    EXPECT_EQ(keys.get(key, 0), kNone);  // the record left the key index...
    EXPECT_EQ(a.oldest_context(), rec);  // ...and is the next to go
    EXPECT_EQ(a.take_context(), rec);
    EXPECT_EQ(a.free_symbol_count(), 1u);  // the node's symbol is free
    EXPECT_EQ(a.at(node)[0], kNone);
}

// n context slots holding two symbols each (context k: the oldest 'a' + 2k, then 'b' + 2k),
// then matches until the arena is full; the contexts are given back in ctx.
void two_symbol_contexts(ModelArena& a, int n, std::uint32_t* ctx) {
    for (int k = 0; k < n; ++k) {
        ctx[k] = a.take_context();
        give_symbols(a, ctx[k], {static_cast<char>('a' + 2 * k), static_cast<char>('b' + 2 * k)});
    }
    while (!a.full()) a.take_match();
}

TEST(PpmArena, SymbolScanResumesWhereItStopped) {
    ModelArena a(kSmall);
    std::uint32_t ctx[2];
    two_symbol_contexts(a, 2, ctx);
    a.take_symbol();
    EXPECT_EQ(a.scan_position(), ctx[0]);
    EXPECT_EQ(symbols_of(a, ctx[0]), "b");  // its last (oldest) symbol went
    EXPECT_EQ(symbols_of(a, ctx[1]), "cd");
    a.take_symbol();
    EXPECT_EQ(a.scan_position(), ctx[1]);
    EXPECT_EQ(symbols_of(a, ctx[1]), "d");
    EXPECT_THROW(a.take_symbol(), CodingStop);  // a full lap finds no context of two symbols
}

TEST(PpmArena, MatchRecordWithoutNodesIsRecycledNext) {
    ModelArena a(kSmall);
    KeyIndex keys(1, 0);
    const std::uint32_t owner = a.add_owner(&keys, 0, true);
    const std::uint32_t rec = a.take_match(), node = a.take_match(), other = a.take_match();
    std::uint32_t* r = a.at(rec);
    r[0] = kNone;
    r[1] = kNone;
    r[2] = owner;
    r[3] = 7;
    keys.set(7, 0, rec);
    a.link_match(rec, other, 'x');
    a.link_match(rec, node, 'y');  // the list: node, other
    a.add_match(node);
    a.add_match(other);
    while (!a.full()) a.take_context();
    EXPECT_EQ(a.take_match(), kSmall - 28);  // the initial entry
    EXPECT_EQ(a.take_match(), node);         // one of two: the record keeps the other
    EXPECT_EQ(a.match_nodes(rec), 1u);
    EXPECT_EQ(a.take_match(), other);        // the only node: the record goes next
    EXPECT_EQ(keys.get(7, 0), kNone);
    EXPECT_EQ(a.take_match(), rec);
}

// The scan goes on after the context it last took from, past the end of the contexts and
// round again: a context earlier in the block that has two symbols again waits its turn.
TEST(PpmArena, SymbolScanGoesOnFromTheContextItLastTookFrom) {
    ModelArena a(kSmall);
    std::uint32_t ctx[3];
    two_symbol_contexts(a, 3, ctx);
    a.take_symbol();
    a.take_symbol();
    EXPECT_EQ(symbols_of(a, ctx[1]), "d");
    // The first context holds two symbols again, the new one in a slot given back before.
    a.free_symbols(1);
    a.append_symbol(ctx[0], 1u | (std::uint32_t{'z'} << 16));
    a.set_node_counts(ctx[0], 1, 2);
    a.take_symbol();
    EXPECT_EQ(symbols_of(a, ctx[2]), "f");
    EXPECT_EQ(symbols_of(a, ctx[0]), "bz");
    a.take_symbol();  // after the lap's wrap
    EXPECT_EQ(a.scan_position(), ctx[0]);
    EXPECT_EQ(symbols_of(a, ctx[0]), "z");
}

// Each scan first moves on by one slot: a context that still holds two symbols after giving
// one up is not taken from again until the scan comes round to it.
TEST(PpmArena, SymbolScanTakesOneSymbolAndMovesOn) {
    ModelArena a(kSmall);
    const std::uint32_t first = a.take_context(), second = a.take_context();
    give_symbols(a, first, "xyz");  // oldest first
    give_symbols(a, second, "uv");
    while (!a.full()) a.take_match();
    a.take_symbol();
    EXPECT_EQ(a.scan_position(), first);
    EXPECT_EQ(symbols_of(a, first), "yz");
    a.take_symbol();  // not from the first context, although it still has two
    EXPECT_EQ(symbols_of(a, second), "v");
    EXPECT_EQ(symbols_of(a, first), "yz");
    a.take_symbol();  // round again
    EXPECT_EQ(a.scan_position(), first);
    EXPECT_EQ(symbols_of(a, first), "z");
    EXPECT_THROW(a.take_symbol(), CodingStop);
}

// A sound model never builds a cyclic list nor counts symbols that it does not hold, but
// whatever state it is in, a walk ends and stays inside what was carved: one that would go
// on past that stops the member instead of looping or reading elsewhere.
TEST(PpmArena, WalksOfCyclicListsStopTheMember) {
    enum Kind { kSymbols, kSymbolBlock, kNodeIndex, kMatchGroup };
    for (const Kind kind : {kSymbols, kSymbolBlock, kNodeIndex, kMatchGroup}) {
        SCOPED_TRACE(kind);
        ModelArena a(kSmall);
        KeyIndex keys(1, 0);
        const std::uint32_t owner = a.add_owner(&keys, 0, true);
        if (kind == kSymbols) {
            // A node that counts more symbols than its block holds; the symbol scan and
            // the model's walks read them all.
            const std::uint32_t node = a.take_context();
            give_symbols(a, node, "ab");
            a.set_node_counts(node, 1, 200);
            EXPECT_THROW(a.symbols(node, 200), CodingStop);
            while (!a.full()) a.take_match();
            EXPECT_THROW(a.take_symbol(), CodingStop);
        } else if (kind == kSymbolBlock) {
            // A node whose symbols lie in a block that was never carved.
            const std::uint32_t node = a.take_context();
            give_symbols(a, node, "ab");
            a.at(node)[0] = 1u << 20;
            EXPECT_THROW(a.symbols(node, 2), CodingStop);
            while (!a.full()) a.take_match();
            EXPECT_THROW(a.take_symbol(), CodingStop);
        } else if (kind == kNodeIndex) {
            // A node linked twice points at itself in its bucket; once its extra value has
            // changed, a look-up of the old one walks that cycle.
            const std::uint32_t rec = a.take_context(), node = a.take_context();
            a.at(rec)[2] = owner;
            a.at(node)[5] = 1;
            a.link_node(rec, node);
            a.link_node(rec, node);
            EXPECT_EQ(a.find_node(rec, 1), node);
            a.at(node)[5] = 2;
            EXPECT_THROW(a.find_node(rec, 1), CodingStop);
        } else {
            // The same with a match node in its group, once it names another record.
            const std::uint32_t rec = a.take_match(), node = a.take_match(), other = a.take_match();
            a.at(rec)[0] = kNone;
            a.at(rec)[2] = owner;
            a.at(node)[4] = 1000;
            a.link_match(rec, node, 'q');
            a.link_match(rec, node, 'q');
            EXPECT_EQ(a.first_match(rec, 'q'), node);
            a.at(node)[1] = other;
            EXPECT_THROW(a.first_match(rec, 'q'), CodingStop);
        }
    }
}

}  // namespace
}  // namespace q9::ppm
