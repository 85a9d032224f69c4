/*
 * Packs and unpacks bytes by predicting each one from up to four bytes before it and handing
 * cumulative frequencies to the arithmetic coder. A symbol is looked for in the longest known
 * context, then through escapes in shorter ones, and last among the byte values not yet ruled out.
 * The model then learns: frequencies, the age list of slots, the block pool and the hash chains
 * change. Packing and unpacking must make these changes in the same order, or the rest of the
 * stream decodes wrongly. Slot x owns block x for its first symbol; further symbols take blocks
 * from a shared pool.
 */
#include "codecs/arith/context_model.hpp"

#include <algorithm>
#include <bit>

namespace q9 {

// ---- model shapes ----------------------------------------------------------------------

ContextModelShape hsc_shape() {
    // Each slot owns one block, so 32760 blocks for 10000 slots leave 22760 in the pool for
    // further symbols.
    return {"hsc", 10000, 32760, 0xFFF, 2500, false, 0, 0, 0, false, ContextModelShape::Escape::hsc};
}
ContextModelShape xsc_shape() {
    return {"xsc", 10000, 32760, 0xFFF, 2500, true, 5000, 5000, 1000, true, ContextModelShape::Escape::xsc};
}
ContextModelShape gsc_shape() {
    // The sizes are those of fsc_shape(1). The two methods differ in the escape rule, and fsc also
    // writes its level ahead of the code.
    return {"gsc", 50000, 150000, 0x7FFF, 12500, true, 25000, 25000, 5000, true, ContextModelShape::Escape::hsc};
}
ContextModelShape fsc_shape(unsigned level) {
    static constexpr std::uint32_t kUnits[4] = {1, 5, 10, 20};
    const std::uint32_t k = kUnits[level & 3];
    const std::uint32_t slots = 10000 * k;
    // The middle's distance is kept in 16 bits: 100000 becomes 34464 at level 3.
    return {"fsc",        slots, 30000 * k,   0x7FFF, slots / 4, true, slots / 2, (slots / 2) & 0xFFFF,
            slots / 10, true,  ContextModelShape::Escape::fsc};
}

unsigned fsc_level(int setting) {
    // Settings out of range are mapped, not refused: -1 gives level 1, while 9 or -2 gives level
    // 3, so the result fits the two bits kept in the stream.
    if (setting >= 0 && setting <= 3) return static_cast<unsigned>(setting);
    return setting == -1 ? 1 : 3;
}

// ---- initialisation --------------------------------------------------------------------

ContextModel::ContextModel(const ContextModelShape& shape, ArithCoder& coder) : shape_(shape), coder_(coder) {
    init();
}

void ContextModel::init() {
    const std::uint32_t n = shape_.slots;
    const std::uint32_t nb = shape_.blocks;
    ctx_bytes_.assign(n, 0);
    // kFreeSlot marks a slot that is in no hash chain yet, so create_contexts has nothing to
    // unlink when it first takes the slot.
    ctx_len_.assign(n, kFreeSlot);
    ctx_chain_.assign(n, kNil);
    ctx_total_.assign(n, 0);
    ctx_low_.assign(n, 0);
    ctx_count_.assign(n, 0);
    ctx_credit_.assign(n, 0);
    // One spare entry: the oldest slot's initial successor is the slot count itself.
    age_prev_.resize(n + 1);
    age_next_.resize(n + 1);
    for (std::uint32_t x = 0; x <= n; ++x) {
        age_next_[x] = x + 1;
        age_prev_[x] = x == 0 ? kNil : x - 1;
    }
    blk_freq_.assign(nb, 0);
    blk_symbol_.assign(nb, 0);
    blk_next_.assign(nb, kNil);
    // The pool is chained through blk_next_ from block n upward. Blocks 0 to n - 1 stay out of it,
    // because each is permanently the first block of the slot with its number.
    for (std::uint32_t b = n; b + 1 < nb; ++b) blk_next_[b] = b + 1;
    multi_.assign((n + 63) / 64, 0);
    for (auto& t : hash_table_) t.assign(shape_.hash_mask + 1, kNil);
    // Park-Miller minimal standard generator, seed 10, masked to the table's width.
    hash_random_.resize(shape_.hash_mask + 1);
    std::int64_t r = 10;
    for (auto& h : hash_random_) {
        // 2147483647 is 16807 * 127773 + 2836, so this split yields 16807 * r modulo that prime
        // with small intermediate products, once a result of zero or less has the modulus added.
        // From 10 the first value is 168070, which a mask of 0xFFF cuts to 134.
        r = 16807 * (r % 127773) - 2836 * (r / 127773);
        if (r <= 0) r += 2147483647;
        h = static_cast<std::uint16_t>(r & shape_.hash_mask);
    }
    age_newest_ = 0;
    age_oldest_ = n - 1;
    free_blocks_ = n;
    release_cursor_ = 0;
    excluded_count_ = 0;
    update_count_ = 0;
    hit_run_ = 0;
    history_ = 0;
    hash_of(0, order_hash_);
    drop_countdown_ = shape_.drop_countdown;
    max_order_ = 4;
    // From 16 upward escape_freq gives a context seen once an escape weight of 2, below that 1.
    // Order 0 therefore starts at weight 2 and the longer orders one step short of it.
    new_ctx_escapes_[0] = 16;
    for (unsigned k = 1; k < 5; ++k) new_ctx_escapes_[k] = 15;
    age_middle_ = 0;
    created_ = 0;
    middle_countdown_ = 0;
}

// ---- hashing and search ----------------------------------------------------------------

namespace {
constexpr std::uint32_t kOrderMask[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
constexpr unsigned kLowLimit = 3;  // frequencies below this count as low
}  // namespace

// The hashes are chained: each step adds one older byte to the previous hash and looks the sum up,
// so h[k] depends on the latest k bytes alone. bucket() must follow the same chain, or
// create_contexts would look for a recycled slot in the wrong bucket and leave it linked.
void ContextModel::hash_of(std::uint32_t history, std::uint32_t* h) const {
    const std::uint32_t m = shape_.hash_mask;
    h[0] = 0;
    h[1] = hash_random_[history & 0xFF];
    for (unsigned k = 1; k < 4; ++k) h[k + 1] = hash_random_[(h[k] + ((history >> (8 * k)) & 0xFF)) & m];
}

// Must run before create_contexts, which adopts next_hash_ as the hashes for the following symbol.
// Doing it ahead of the coding work gives the prefetches time to complete.
void ContextModel::hash_next(unsigned symbol) {
    hash_of((history_ << 8) | symbol, next_hash_);
    for (unsigned k = 1; k < 5; ++k) __builtin_prefetch(&hash_table_[k][next_hash_[k]]);
}

void ContextModel::prefetch_next_slots() const {
    // Covers the chain heads of the two longest orders, where the next search begins. The block
    // arrays are indexed with the slot number because block x holds the first symbol of slot x.
    for (unsigned k = 3; k < 5; ++k) {
        const std::uint32_t x = hash_table_[k][next_hash_[k]];
        if (x == kNil) continue;
        __builtin_prefetch(&ctx_bytes_[x]);
        __builtin_prefetch(&ctx_total_[x]);
        __builtin_prefetch(&blk_next_[x]);
        __builtin_prefetch(&blk_freq_[x]);
        __builtin_prefetch(&blk_symbol_[x]);
    }
}

std::uint32_t ContextModel::bucket(std::uint32_t bytes, unsigned order) const {
    if (order == 0) return 0;
    std::uint32_t h = hash_random_[bytes & 0xFF];
    for (unsigned k = 1; k < order; ++k) h = hash_random_[(h + ((bytes >> (8 * k)) & 0xFF)) & shape_.hash_mask];
    return h;
}

// Continues the search below the order last searched; sets current_ and search_order_.
bool ContextModel::search() {
    // Starts one order below search_order_: callers set 5 to begin at order 4, and each further
    // call resumes beneath the last match. A failed search leaves search_order_ as it was.
    for (unsigned k = search_order_; k-- > 0;) {
        for (std::uint32_t x = hash_table_[k][order_hash_[k]]; x != kNil; x = ctx_chain_[x]) {
            // The low bits of a difference are zero exactly when the low bits of both numbers
            // agree, so the mask compares just the latest k bytes. At order 0 the mask is 0 and
            // the first entry matches.
            if (((history_ - ctx_bytes_[x]) & kOrderMask[k]) == 0) {
                current_ = x;
                search_order_ = k;
                return true;
            }
        }
    }
    current_ = kNil;
    return false;
}

std::uint32_t ContextModel::find(unsigned order, std::uint32_t history) const {
    for (std::uint32_t x = hash_table_[order][bucket(history, order)]; x != kNil; x = ctx_chain_[x])
        if (((history - ctx_bytes_[x]) & kOrderMask[order]) == 0) return x;
    return kNil;
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> ContextModel::symbols(std::uint32_t x) const {
    std::vector<std::pair<std::uint8_t, std::uint16_t>> v;
    for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) v.emplace_back(blk_symbol_[b], blk_freq_[b]);
    return v;
}

// ---- escape frequency ------------------------------------------------------------------

unsigned ContextModel::escape_freq(std::uint32_t x, unsigned low) const {
    const unsigned t = ctx_total_[x];
    const unsigned n = ctx_count_[x];
    // A context with a total of 1 has no useful statistics of its own, so its escape weight comes
    // from a counter shared by its order, which note_escape and found_update keep within 0 to 32.
    if (t == 1) return new_ctx_escapes_[ctx_len_[x]] >= 16 ? 2 : 1;
    // In a context that was never cut back, 255 means that all 256 byte values are present. The
    // escape keeps a weight even then, since the end symbol can be reached only through it.
    if (n == 255) return 1;
    unsigned e;
    if (shape_.escape == ContextModelShape::Escape::fsc) {
        // With n + 1 symbols the first case is an average frequency above 2, the second has every
        // frequency at 1, and the third lies between. Frequencies 1, 1, 1, 3 give t = 6 and n = 3,
        // hence the third case and an escape weight of 4.
        if (n == 0 || 2 * n + 2 < t) {
            e = (n + 1) / 2;
        } else if (n + 1 == t) {
            return 2 * (n + 1);
        } else {
            return n + 1;
        }
    } else if (n == 0 || 2 * n + 2 < t) {
        e = low;
    } else if (n + 1 == t) {
        e = t / 2 + 2 * low;
    } else {
        // Frequencies 1, 1, 1, 3 have three low ones, so weight 2 gives 2 * 3 * 4 / 6 = 4 and
        // weight 4 gives 8. After exclusions low may be 0; the result is then raised to 1, because
        // an escape of zero width could not be coded.
        const unsigned weight = shape_.escape == ContextModelShape::Escape::xsc ? 4 : 2;
        e = (weight * low * (n + 1)) / t;
    }
    return e == 0 ? 1 : e;
}

// An escape from a context seen once makes escapes from new contexts of its order likelier.
void ContextModel::note_escape(std::uint32_t x) {
    std::uint8_t& c = new_ctx_escapes_[ctx_len_[x]];
    if (ctx_total_[x] == 1 && c < 32) ++c;
}

// ---- coding ----------------------------------------------------------------------------

void ContextModel::code(unsigned symbol) {
    if (symbol != kEnd) hash_next(symbol);
    search_order_ = 5;
    search();
    update_count_ = 0;
    if (current_ == kNil) {
        min_new_order_ = 0;
    } else {
        // Only orders above the longest match lack a context for this history. After a match at
        // order 2 create_contexts adds orders 4 and 3; after one at order 4 it adds none.
        min_new_order_ = search_order_ + 1;
        std::uint32_t x = current_;
        const unsigned e = escape_freq(x, ctx_low_[x]);
        std::uint32_t lo = 0, f = 0, p = kNil, last = x;
        for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) {
            last = b;
            if (blk_symbol_[b] == symbol) {
                f = blk_freq_[b];
                p = b;
                break;
            }
            lo += blk_freq_[b];
        }
        // A run of hits gives the first context more weight against its escape.
        std::uint32_t t = ctx_total_[x];
        // The shift multiplies the symbols' weights but not the escape's. With t = 3, e = 1 and a
        // run of ten hits, the escape gets 1 part in 13 instead of 1 in 4.
        const unsigned s = hit_run_ < 5 ? 0 : (hit_run_ == 10 && t <= 4 ? 2 : 1);
        t <<= s;
        if (f != 0) {
            encode(lo << s, (lo + f) << s, t + e);
            if (hit_run_ < 10) ++hit_run_;
            found_update(x, p);
            create_contexts(symbol);
            return;
        }
        while (blk_next_[last] != kNil) last = blk_next_[last];
        // The escape takes the range above all symbols; t already includes the shift.
        encode(t, t + e, t + e);
        note_escape(x);
        // After an escape none of these symbols can be the one coded, so shorter contexts leave
        // them out and share the range among the rest. escaped_update clears the marks before the
        // next symbol.
        for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) exclude(blk_symbol_[b]);
        // The chain's tail is kept so that escaped_update can append the new symbol without
        // walking the chain again.
        update_blk_[0] = last;
        update_ctx_[0] = x;
        update_count_ = 1;
        hit_run_ = 0;
        while (search()) {
            x = current_;
            std::uint32_t sum = 0, low = 0;
            lo = 0;
            f = 0;
            for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) {
                last = b;
                if (excluded_[blk_symbol_[b]]) continue;
                if (blk_symbol_[b] == symbol) {
                    lo = sum;
                    f = blk_freq_[b];
                    p = b;
                }
                sum += blk_freq_[b];
                // Counts only symbols that are still possible, which is why ctx_low_ cannot serve
                // here as it does for the first context.
                if (blk_freq_[b] < kLowLimit) ++low;
            }
            const unsigned ex = escape_freq(x, low);
            if (f != 0) {
                encode(lo, lo + f, sum + ex);
                ++hit_run_;
                // found_update has to come first: escaped_update may call release_blocks, which
                // can cut the found context and hand block p back to the pool.
                found_update(x, p);
                escaped_update(symbol);
                // Comes last because it advances history_ and may recycle slots that the preceding
                // updates still refer to.
                create_contexts(symbol);
                return;
            }
            encode(sum, sum + ex, sum + ex);
            note_escape(x);
            for (std::uint32_t b = x; b != kNil; b = blk_next_[b])
                if (!excluded_[blk_symbol_[b]]) exclude(blk_symbol_[b]);
            update_blk_[update_count_] = last;
            update_ctx_[update_count_] = x;
            ++update_count_;
        }
    }
    // Order -1: every byte value not excluded, and the end symbol, with weight 1.
    unsigned lo = 0;
    for (unsigned v = 0; v < symbol && v < 256; ++v) lo += excluded_[v] ? 0 : 1;
    encode(lo, lo + 1, 257 - excluded_count_);
    if (symbol == kEnd) return;
    if (update_count_ != 0) escaped_update(symbol);
    create_contexts(symbol);
}

unsigned ContextModel::decode() {
    search_order_ = 5;
    search();
    update_count_ = 0;
    if (current_ == kNil) {
        min_new_order_ = 0;
    } else {
        min_new_order_ = search_order_ + 1;
        std::uint32_t x = current_;
        const unsigned e = escape_freq(x, ctx_low_[x]);
        const std::uint32_t t = ctx_total_[x];
        const unsigned s = hit_run_ < 5 ? 0 : (hit_run_ == 10 && t <= 4 ? 2 : 1);
        const std::uint32_t total = (t << s) + e;
        // Shifting the target back lets it be compared with the unshifted frequencies. With t = 3,
        // s = 1 and e = 1 the total is 7: targets 0 to 5 become 0 to 2 and pick a symbol, while 6
        // becomes 3, runs past the chain and means an escape.
        const std::uint32_t count = target(total) >> s;
        std::uint32_t cum = 0, last = x;
        for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) {
            last = b;
            if (cum + blk_freq_[b] > count) {
                const unsigned symbol = blk_symbol_[b];
                hash_next(symbol);
                consume(cum << s, (cum + blk_freq_[b]) << s, total);
                if (hit_run_ < 10) ++hit_run_;
                found_update(x, b);
                create_contexts(symbol);
                return symbol;
            }
            cum += blk_freq_[b];
        }
        consume(t << s, total, total);
        note_escape(x);
        for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) exclude(blk_symbol_[b]);
        update_blk_[0] = last;
        update_ctx_[0] = x;
        update_count_ = 1;
        hit_run_ = 0;
        while (search()) {
            x = current_;
            std::uint32_t sum = 0, low = 0;
            // The decoder needs the sum and the escape weight before it can ask for a target, so
            // it walks the chain once to add up and once more to find the symbol.
            for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) {
                last = b;
                if (excluded_[blk_symbol_[b]]) continue;
                sum += blk_freq_[b];
                if (blk_freq_[b] < kLowLimit) ++low;
            }
            const std::uint32_t tot = sum + escape_freq(x, low);
            const std::uint32_t c = target(tot);
            cum = 0;
            for (std::uint32_t b = x; b != kNil; b = blk_next_[b]) {
                if (excluded_[blk_symbol_[b]]) continue;
                if (cum + blk_freq_[b] > c) {
                    const unsigned symbol = blk_symbol_[b];
                    hash_next(symbol);
                    consume(cum, cum + blk_freq_[b], tot);
                    ++hit_run_;
                    found_update(x, b);
                    escaped_update(symbol);
                    create_contexts(symbol);
                    return symbol;
                }
                cum += blk_freq_[b];
            }
            consume(sum, tot, tot);
            note_escape(x);
            for (std::uint32_t b = x; b != kNil; b = blk_next_[b])
                if (!excluded_[blk_symbol_[b]]) exclude(blk_symbol_[b]);
            update_blk_[update_count_] = last;
            update_ctx_[update_count_] = x;
            ++update_count_;
        }
    }
    const std::uint32_t total = 257 - excluded_count_;
    const std::uint32_t count = target(total);
    unsigned symbol = kEnd;
    // Finds the remaining byte value whose rank equals the target. If the target equals the number
    // of such values, the loop runs out and symbol stays kEnd.
    for (unsigned v = 0, rank = 0; v < 256; ++v) {
        if (excluded_[v]) continue;
        if (rank++ == count) {
            symbol = v;
            break;
        }
    }
    if (symbol == kEnd) {
        consume(count, count + 1, total);
        return kEnd;
    }
    hash_next(symbol);
    consume(count, count + 1, total);
    if (update_count_ != 0) escaped_update(symbol);
    create_contexts(symbol);
    return symbol;
}

// ---- learning --------------------------------------------------------------------------

void ContextModel::found_update(std::uint32_t x, std::uint32_t p) {
    // The counterpart of note_escape: a hit in a context seen once makes escapes from such
    // contexts of its order less likely. The test must come before the total grows.
    std::uint8_t& c = new_ctx_escapes_[ctx_len_[x]];
    if (ctx_total_[x] == 1 && c > 0) --c;
    move_to_newest(x);
    if (++blk_freq_[p] == kLowLimit) --ctx_low_[x];
    ++ctx_total_[x];
    credit_rule(x, blk_freq_[p]);
}

// A context whose symbols keep arriving below its average frequency loses credit and is
// halved when the credit runs out; every context is rescaled at the total limit.
void ContextModel::credit_rule(std::uint32_t x, std::uint32_t freq) {
    // 2 * freq < total / (count + 1), the average frequency, tested without dividing.
    if ((2 * freq + 1) * (ctx_count_[x] + 1u) <= ctx_total_[x]) {
        // With four symbols (count 3) and a frequency of 1 the left side is 3 * 4 = 12, so a total
        // of 12 costs a credit while 11 still earns one.
        if (--ctx_credit_[x] == 0 || ctx_total_[x] >= kTotalLimit) {
            // Brings a credit that ran out back to 1, so the next below-average symbol triggers a
            // rescale again. At the total limit it merely undoes the decrement.
            ++ctx_credit_[x];
            rescale(x, false);
        }
    } else {
        if (ctx_credit_[x] < kCreditMax) ++ctx_credit_[x];
        if (ctx_total_[x] >= kTotalLimit) {
            ++ctx_credit_[x];
            rescale(x, shape_.prune);
        }
    }
}

void ContextModel::escaped_update(unsigned symbol) {
    while (excluded_count_ != 0) excluded_[excluded_list_[--excluded_count_]] = 0;
    while (update_count_ != 0) {
        // Must precede the decrement: release_blocks passes over the contexts still listed in
        // update_ctx_. Otherwise it could cut this very context and free the tail block that the
        // symbol is about to be linked to.
        if (free_blocks_ == kNil) release_blocks();
        --update_count_;
        const std::uint32_t x = update_ctx_[update_count_];
        const std::uint32_t n = free_blocks_;
        free_blocks_ = blk_next_[n];
        set_next(update_blk_[update_count_], n);
        blk_symbol_[n] = static_cast<std::uint8_t>(symbol);
        blk_freq_[n] = 1;
        blk_next_[n] = kNil;
        ++ctx_low_[x];
        ++ctx_total_[x];
        ++ctx_count_[x];
        credit_rule(x, 1);
    }
}

// Halves every frequency above 1. Pruning also returns the blocks of symbols seen once to
// the pool, except the context's first block.
void ContextModel::rescale(std::uint32_t x, bool pruning) {
    std::uint32_t total = 0;
    std::uint8_t low = 0;
    std::uint32_t prev = kNil;
    for (std::uint32_t b = x; b != kNil;) {
        const std::uint32_t next = blk_next_[b];
        // Tested before halving, so frequencies of 2 and 3 fall to 1 and survive this pass. Since
        // the first block is never removed, prev is set before any block is unlinked.
        if (pruning && b != x && blk_freq_[b] == 1) {
            set_next(prev, next);
            blk_next_[b] = free_blocks_;
            free_blocks_ = b;
            b = next;
            continue;
        }
        if (blk_freq_[b] > 1) blk_freq_[b] = static_cast<std::uint16_t>(blk_freq_[b] >> 1);
        total += blk_freq_[b];
        if (blk_freq_[b] < kLowLimit) ++low;
        prev = b;
        b = next;
    }
    // Summed afresh because halving rounds and leaves 1 alone: 3, 1, 1 becomes 1, 1, 1 with a
    // total of 3. Decoding relies on the total matching the chain's sum to tell an escape from a
    // symbol.
    ctx_total_[x] = static_cast<std::uint16_t>(total);
    ctx_low_[x] = low;
}

// The block pool ran dry: the next context (round robin) with more than one symbol, other
// than those waiting for a block, keeps only its symbols above its lowest frequency,
// divided by that frequency plus one.
std::uint32_t ContextModel::next_multi(std::uint32_t from) const {
    if (from >= shape_.slots) return kNil;
    std::size_t word = from >> 6;
    // Masks off the slots below the starting one. From slot 70 the search begins in word 1 with
    // bits 0 to 5 cleared.
    std::uint64_t bits = multi_[word] & (~std::uint64_t{0} << (from & 63));
    while (bits == 0) {
        if (++word == multi_.size()) return kNil;
        bits = multi_[word];
    }
    return static_cast<std::uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(bits)));
}

void ContextModel::release_blocks() {
    const std::uint32_t n = shape_.slots;
    const std::uint32_t start = release_cursor_ + 1 == n ? 0 : release_cursor_ + 1;
    // The next slot with more than one block, from start round to the cursor itself.
    auto scan = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t c = next_multi(from); c != kNil && c < to; c = next_multi(c + 1))
            if (std::find(update_ctx_, update_ctx_ + update_count_, c) == update_ctx_ + update_count_) return c;
        return kNil;
    };
    std::uint32_t i = scan(start, n);
    if (i == kNil) i = scan(0, start);
    if (i == kNil) return;  // cannot happen: the pool outnumbers what five contexts can hold
    ++releases_;
    // Rebuilt below, one for each kept block after the first.
    ctx_count_[i] = 0;
    std::uint32_t m = 0xFFFF;
    for (std::uint32_t b = i; b != kNil; b = blk_next_[b]) m = std::min<std::uint32_t>(m, blk_freq_[b]);
    // Blocks at the lowest frequency fall below d and are dropped; the others are at least d, so
    // division leaves them at 1 or more. Frequencies 5, 1, 2, 1 give d = 2 and become 2 and 1.
    const std::uint32_t d = m + 1;
    // The first block belongs to the slot and cannot be freed. If its symbol is to go, the next
    // surviving symbol is copied into it; when all frequencies are equal, the last symbol is the
    // one that stays.
    if (blk_freq_[i] < d) {
        std::uint32_t p = blk_next_[i];
        while (blk_freq_[p] < d && blk_next_[p] != kNil) p = blk_next_[p];
        blk_freq_[i] = blk_freq_[p];
        blk_symbol_[i] = blk_symbol_[p];
        const std::uint32_t first = blk_next_[i];
        const std::uint32_t after = blk_next_[p];
        // Returns the whole run from first to p in one splice, as its blocks are already linked to
        // each other.
        blk_next_[p] = free_blocks_;
        free_blocks_ = first;
        set_next(i, after);
        // Just one symbol is left, and its frequency stays undivided: 1, 5 ends as a single 5.
        if (after == kNil) {
            ctx_total_[i] = blk_freq_[i];
            ctx_low_[i] = blk_freq_[i] < kLowLimit ? 1 : 0;
            release_cursor_ = i;
            return;
        }
    }
    blk_freq_[i] = static_cast<std::uint16_t>(blk_freq_[i] / d);
    std::uint32_t total = blk_freq_[i];
    std::uint8_t low = blk_freq_[i] < kLowLimit ? 1 : 0;
    std::uint32_t prev = i;
    for (std::uint32_t r = blk_next_[i]; r != kNil;) {
        const std::uint32_t next = blk_next_[r];
        if (blk_freq_[r] < d) {
            set_next(prev, next);
            blk_next_[r] = free_blocks_;
            free_blocks_ = r;
        } else {
            ++ctx_count_[i];
            blk_freq_[r] = static_cast<std::uint16_t>(blk_freq_[r] / d);
            total += blk_freq_[r];
            if (blk_freq_[r] < kLowLimit) ++low;
            prev = r;
        }
        r = next;
    }
    ctx_total_[i] = static_cast<std::uint16_t>(total);
    ctx_low_[i] = low;
    release_cursor_ = i;
}

void ContextModel::put_block_chain_in_pool(std::uint32_t first) {
    // The chain must hold at least one block, so callers check for kNil first.
    std::uint32_t last = first;
    while (blk_next_[last] != kNil) last = blk_next_[last];
    blk_next_[last] = free_blocks_;
    free_blocks_ = first;
}

void ContextModel::move_to_newest(std::uint32_t x) {
    if (x == age_newest_) return;
    // The middle steps to its newer neighbour before x is unlinked, so that it keeps pointing into
    // its old place. That neighbour exists because x is not the newest slot.
    if (shape_.middle && x == age_middle_) age_middle_ = age_prev_[age_middle_];
    if (x == age_oldest_) {
        // The end of the list is known by age_oldest_ alone; the new oldest slot's age_next_ is
        // left pointing at x.
        age_oldest_ = age_prev_[x];
    } else {
        const std::uint32_t p = age_prev_[x], n = age_next_[x];
        if (p <= shape_.slots) age_next_[p] = n;
        if (n <= shape_.slots) age_prev_[n] = p;
    }
    age_prev_[age_newest_] = x;
    age_next_[x] = age_newest_;
    age_newest_ = x;
}

// Contexts of orders max_order down to min_new_order for the history before `symbol`, each
// seeded with the symbol; slots are recycled oldest first.
void ContextModel::create_contexts(unsigned symbol) {
    // Copied because max_order_ may drop to 3 inside the loop; the current round still finishes
    // with the orders it began with.
    const unsigned create_order = max_order_;
    for (unsigned k = create_order + 1; k-- > min_new_order_;) {
        ++creations_;
        if (shape_.middle) {
            if (created_ < shape_.middle_first) {
                // The middle is not placed by walking until middle_first contexts have been
                // created. After that the countdown is tested before it is decremented, so a
                // setting of 1000 places it anew at every 1001st creation.
                ++created_;
            } else if (middle_countdown_-- == 0) {
                std::uint32_t m = age_newest_;
                for (std::uint32_t step = 0; step < shape_.middle_steps && age_next_[m] < shape_.slots; ++step)
                    m = age_next_[m];
                age_middle_ = m;
                middle_countdown_ = shape_.middle_every;
            }
        }
        const std::uint32_t x = age_oldest_;
        age_oldest_ = age_prev_[x];
        // With a middle, a new context enters just behind it and is recycled sooner unless a hit
        // moves it to the newest end. Without one, it starts as the newest.
        if (shape_.middle) {
            const std::uint32_t after = age_next_[age_middle_];
            age_next_[x] = after;
            if (after <= shape_.slots) age_prev_[after] = x;
            age_prev_[x] = age_middle_;
            age_next_[age_middle_] = x;
        } else {
            age_prev_[age_newest_] = x;
            age_next_[x] = age_newest_;
            age_newest_ = x;
        }
        if (ctx_len_[x] != kFreeSlot) {
            // Once the set number of order-4 contexts has been recycled, 2500 for hsc, no more are
            // created. Those that exist are still searched.
            if (ctx_len_[x] == 4 && --drop_countdown_ == 0) max_order_ = 3;
            // The old context must leave its hash chain before its bytes and order are
            // overwritten, since both are needed to find its bucket.
            std::uint32_t* link = &hash_table_[ctx_len_[x]][bucket(ctx_bytes_[x], ctx_len_[x])];
            while (*link != kNil && *link != x) link = &ctx_chain_[*link];
            if (*link == x) *link = ctx_chain_[x];
            if (blk_next_[x] != kNil) put_block_chain_in_pool(blk_next_[x]);
        }
        set_next(x, kNil);
        blk_freq_[x] = 1;
        blk_symbol_[x] = static_cast<std::uint8_t>(symbol);
        ctx_total_[x] = 1;
        ctx_low_[x] = 1;
        ctx_credit_[x] = kCreditMax;
        ctx_count_[x] = 0;
        ctx_len_[x] = static_cast<std::uint8_t>(k);
        ctx_bytes_[x] = history_;
        std::uint32_t& head = hash_table_[k][order_hash_[k]];
        ctx_chain_[x] = head;
        head = x;
    }
    prefetch_next_slots();
    // Only now, because the contexts created above belong to the history before this symbol.
    // order_hash_[0] stays 0.
    history_ = (history_ << 8) | symbol;
    for (unsigned k = 1; k < 5; ++k) order_hash_[k] = next_hash_[k];
}

// ---- pack and unpack -------------------------------------------------------------------

namespace {

// Zero bytes a decoder may take past its data before the stream counts as cut short. A
// sound stream needs two or three.
constexpr std::uint64_t kMaxOverrun = 64;

Status cm_pack(CodecIo& io, const ContextModelShape& shape, int level) {
    io.member_packed = io.member_unpacked;
    ArithCoder coder(io);
    coder.arith_encode_start();
    // The level bits go in after the encoder's start, which resets the bit buffer, and before the
    // first symbol.
    if (level >= 0) coder.set_leading_bits(static_cast<unsigned>(level));
    ContextModel model(shape, coder);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        const std::size_t n = io.read(buf.data(), buf.size());
        for (std::size_t i = 0; i < n; ++i) model.code(buf[i]);
        if (n < buf.size()) break;
    }
    // Coded for empty input too: with no contexts it takes the range 256 to 257 of 257.
    model.code(ContextModel::kEnd);
    coder.arith_encode_finish();
    return Status::ok;
}

// Stops at the member's size whether or not the end symbol came (its check value then
// tells a damaged stream), at an end symbol before it, or when the data ran out long ago.
Status cm_unpack_with(CodecIo& io, ArithCoder& coder, const ContextModelShape& shape) {
    ContextModel model(shape, coder);
    const std::uint64_t limit = io.member_unpacked;
    std::uint64_t produced = 0;
    Status status = Status::damaged;
    for (;;) {
        // Tested before decoding, so a member of size 0 succeeds without reading a symbol.
        if (produced == limit) {
            status = Status::ok;
            break;
        }
        if (coder.overrun() > kMaxOverrun) break;
        const unsigned s = model.decode();
        if (s == ContextModel::kEnd) {
            // An end symbol is a proper ending only when the size was not known beforehand; ahead
            // of a known size it leaves the status at damaged.
            if (limit == kUnknownSize) status = Status::ok;
            break;
        }
        io.put_byte(static_cast<std::uint8_t>(s));
        ++produced;
    }
    // Hands over the partly filled buffer, also after damage, so that the bytes decoded so far are
    // delivered.
    if (io.main_fill > 0) {
        const std::size_t n = io.main_fill;
        io.main_fill = 0;
        io.emit(io.main_buf(), n);
    }
    return status;
}

Status cm_unpack(CodecIo& io, const ContextModelShape& shape) {
    io.bytes_produced = 0;
    ArithCoder coder(io);
    coder.arith_decode_start();
    return cm_unpack_with(io, coder, shape);
}

}  // namespace

Status hsc_pack(CodecIo& io) { return cm_pack(io, hsc_shape(), -1); }
Status hsc_unpack(CodecIo& io) { return cm_unpack(io, hsc_shape()); }
Status xsc_pack(CodecIo& io) { return cm_pack(io, xsc_shape(), -1); }
Status xsc_unpack(CodecIo& io) { return cm_unpack(io, xsc_shape()); }
Status gsc_pack(CodecIo& io) { return cm_pack(io, gsc_shape(), -1); }
Status gsc_unpack(CodecIo& io) { return cm_unpack(io, gsc_shape()); }

Status fsc_pack(CodecIo& io) {
    const unsigned level = fsc_level(io.level);
    // Stores the level actually used, so a setting of -1 reads 1 afterwards.
    io.level = static_cast<int>(level);
    return cm_pack(io, fsc_shape(level), static_cast<int>(level));
}

Status fsc_unpack(CodecIo& io) {
    io.bytes_produced = 0;
    ArithCoder coder(io);
    coder.arith_decode_start();
    // The size level travels in the two bits ahead of the code.
    const unsigned level = coder.arith_decode_target(4) & 3;
    // Serves every level: the interval becomes 0 to 0x3FFF, whose two leading zero bits are
    // shifted out together with the code's top two bits, whatever these are. The range is then
    // full again, and the same coder goes on with the first symbol.
    coder.arith_decode_consume(0, 1, 4);
    io.level = static_cast<int>(level);
    return cm_unpack_with(io, coder, fsc_shape(level));
}

}  // namespace q9
