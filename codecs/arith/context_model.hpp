// Byte-oriented finite-context models with escapes, coded through the 16-bit arithmetic
// coder. Four models share one design and differ in table sizes and a few policies:
//   hsc: HA method 2;
//   xsc: own method 2;
//   gsc: own method 3;
//   fsc: own method 4 and HA method 6, with a size level (0..3) in the stream's first two bits.
//
// Each byte is predicted from contexts of order 4 down to 0 (the preceding four .. zero
// bytes). Contexts live in a fixed pool of slots found through one hash table per order and
// recycled oldest first; each keeps a chain of frequency blocks, one per symbol seen in it,
// in the order the symbols first occurred. A byte is coded in the longest context found; if
// it is not there, an escape is coded and the next shorter context is tried without the
// symbols already offered; order -1 codes any byte value left plus the end symbol 256 with
// equal weight. Nothing survives from one member to the next.
//
// The streams are stored in archives: every model change below is part of the format.
#pragma once
#include <cstdint>
#include <vector>

#include "codecs/arith/arith_coder.hpp"
#include "engine/io.hpp"

namespace q9 {

struct ContextModelShape {
    enum class Escape : std::uint8_t { hsc, xsc, fsc };
    const char* name;
    std::uint32_t slots;
    std::uint32_t blocks;
    std::uint32_t hash_mask;      // buckets per order minus 1, and the width of the randomisation table
    std::uint32_t drop_countdown; // order-4 contexts recycled before order 4 is given up
    bool middle;                  // new contexts enter the age list after age_middle
    std::uint32_t middle_first;   // creations before the middle is first recomputed
    std::uint32_t middle_steps;   // its distance from the newest end
    std::uint32_t middle_every;   // creations between recomputations, minus 1
    bool prune;                   // the rescale at the total limit drops symbols seen once
    Escape escape;
};

ContextModelShape hsc_shape();
ContextModelShape xsc_shape();
ContextModelShape gsc_shape();
ContextModelShape fsc_shape(unsigned level);  // level 0..3

// One model's tables and state for one member. Encoding: code(symbol) per byte, then
// code(256) for the end. Decoding: decode() gives the next symbol (256 at the end).
class ContextModel {
public:
    static constexpr std::uint32_t kNil = 0xFFFFFFFFu;
    static constexpr unsigned kEnd = 256;
    static constexpr std::uint16_t kTotalLimit = 8000;
    static constexpr std::uint8_t kCreditMax = 4;
    static constexpr std::uint8_t kFreeSlot = 255;

    // One coding step as the coder sees it; recorded when `trace` is set (tests).
    struct Step {
        std::uint32_t lo, hi, total;
        bool operator==(const Step&) const = default;
    };

    ContextModel(const ContextModelShape& shape, ArithCoder& coder);

    void code(unsigned symbol);
    unsigned decode();

    std::vector<Step>* trace = nullptr;

    // Read access for tests that follow the model's state.
    const ContextModelShape& shape() const { return shape_; }
    std::uint8_t hit_run() const { return hit_run_; }
    std::uint8_t new_ctx_escapes(unsigned order) const { return new_ctx_escapes_[order]; }
    std::uint8_t max_order() const { return max_order_; }
    std::uint32_t drop_countdown() const { return drop_countdown_; }
    std::uint32_t age_middle() const { return age_middle_; }
    std::uint32_t created() const { return created_; }
    std::uint32_t middle_countdown() const { return middle_countdown_; }
    std::uint64_t creations() const { return creations_; }
    std::uint32_t free_blocks() const { return free_blocks_; }
    std::uint32_t releases() const { return releases_; }
    // The context of `order` holding the last `order` bytes of `history`, or kNil.
    std::uint32_t find(unsigned order, std::uint32_t history) const;
    std::uint16_t ctx_total(std::uint32_t x) const { return ctx_total_[x]; }
    std::uint8_t ctx_count(std::uint32_t x) const { return ctx_count_[x]; }
    // The context's (symbol, frequency) pairs in chain order.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> symbols(std::uint32_t x) const;
    std::uint32_t history() const { return history_; }
    // Test hooks: runs a rescale of context x as the model would.
    void rescale_for_test(std::uint32_t x, bool pruning) { rescale(x, pruning); }

private:
    void init();
    // The buckets of `history` for orders 1..4 into h[1..4]; order 0 always uses bucket 0.
    void hash_of(std::uint32_t history, std::uint32_t* h) const;
    // Called as soon as the symbol is known: hashes the history it will make and asks for
    // those buckets' heads, so that fetching them overlaps the model's updates.
    void hash_next(unsigned symbol);
    // Once those heads have had time to arrive: asks for the fields of the first slot of the
    // two longest orders, which the next search and chain walk read first.
    void prefetch_next_slots() const;
    bool search();
    std::uint32_t bucket(std::uint32_t bytes, unsigned order) const;
    unsigned escape_freq(std::uint32_t x, unsigned low) const;
    void exclude(unsigned s) {
        excluded_[s] = 1;
        excluded_list_[excluded_count_++] = static_cast<std::uint8_t>(s);
    }
    void note_escape(std::uint32_t x);
    void finish_symbol(unsigned symbol);
    void found_update(std::uint32_t x, std::uint32_t p);
    void escaped_update(unsigned symbol);
    void credit_rule(std::uint32_t x, std::uint32_t freq);
    void rescale(std::uint32_t x, bool pruning);
    void release_blocks();
    void create_contexts(unsigned symbol);
    void move_to_newest(std::uint32_t x);
    void put_block_chain_in_pool(std::uint32_t first);
    // Sets a block's successor; for a slot's first block also whether the slot holds more
    // than one symbol, which the block release looks for.
    void set_next(std::uint32_t b, std::uint32_t next) {
        blk_next_[b] = next;
        if (b < shape_.slots) {
            const std::uint64_t bit = std::uint64_t{1} << (b & 63);
            if (next == kNil)
                multi_[b >> 6] &= ~bit;
            else
                multi_[b >> 6] |= bit;
        }
    }
    std::uint32_t next_multi(std::uint32_t from) const;

    void encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        if (trace) trace->push_back({lo, hi, total});
        coder_.arith_encode(lo, hi, total);
    }
    // Decode target, clamped so that a damaged stream cannot ask for more than the total.
    std::uint32_t target(std::uint32_t total) {
        const std::uint32_t t = coder_.arith_decode_target(total);
        return t < total ? t : total - 1;
    }
    void consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        if (trace) trace->push_back({lo, hi, total});
        coder_.arith_decode_consume(lo, hi, total);
    }

    ContextModelShape shape_;
    ArithCoder& coder_;

    // Context slots.
    std::vector<std::uint32_t> ctx_bytes_;
    std::vector<std::uint8_t> ctx_len_;
    std::vector<std::uint32_t> ctx_chain_;
    std::vector<std::uint16_t> ctx_total_;
    std::vector<std::uint8_t> ctx_low_;
    std::vector<std::uint8_t> ctx_count_;
    std::vector<std::uint8_t> ctx_credit_;
    std::vector<std::uint32_t> age_prev_, age_next_;
    // Frequency blocks.
    std::vector<std::uint16_t> blk_freq_;
    std::vector<std::uint8_t> blk_symbol_;
    std::vector<std::uint32_t> blk_next_;
    std::vector<std::uint64_t> multi_;  // one bit per slot: its chain has a second block
    // Hashing.
    std::vector<std::uint32_t> hash_table_[5];
    std::vector<std::uint16_t> hash_random_;
    std::uint32_t order_hash_[5] = {};  // buckets of history_
    std::uint32_t next_hash_[5] = {};   // buckets of the history after the current symbol

    std::uint32_t history_ = 0;
    unsigned search_order_ = 5;
    std::uint32_t current_ = kNil;
    std::uint8_t excluded_[256] = {};
    std::uint8_t excluded_list_[256] = {};
    unsigned excluded_count_ = 0;
    std::uint32_t update_ctx_[5] = {};
    std::uint32_t update_blk_[5] = {};
    unsigned update_count_ = 0;
    std::uint8_t hit_run_ = 0;
    std::uint8_t new_ctx_escapes_[5] = {};
    std::uint32_t free_blocks_ = 0;
    std::uint32_t release_cursor_ = 0;
    std::uint32_t age_newest_ = 0, age_oldest_ = 0;
    std::uint32_t drop_countdown_ = 0;
    std::uint8_t max_order_ = 4;
    unsigned min_new_order_ = 0;
    std::uint32_t age_middle_ = 0;
    std::uint32_t created_ = 0;
    std::uint32_t middle_countdown_ = 0;
    std::uint32_t releases_ = 0;
    std::uint64_t creations_ = 0;  // contexts created so far (for tests)
};

// fsc's size level from the level setting: -1 (not given) is 1, anything else outside
// 0..3 is 3.
unsigned fsc_level(int setting);

// Method routines, called through the method tables. The fsc routines write the level they
// used back into io.level.
Status hsc_pack(CodecIo& io);
Status hsc_unpack(CodecIo& io);
Status xsc_pack(CodecIo& io);
Status xsc_unpack(CodecIo& io);
Status gsc_pack(CodecIo& io);
Status gsc_unpack(CodecIo& io);
Status fsc_pack(CodecIo& io);
Status fsc_unpack(CodecIo& io);

}  // namespace q9
