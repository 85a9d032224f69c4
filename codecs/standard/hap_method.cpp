/*
 * Codes bytes with an adaptive context model that drives an arithmetic coder. For each byte the
 * model starts at the longest context it has, escapes to shorter ones down to a uniform one, then
 * learns the byte and moves to the contexts of the next. A context is a node owning a block of
 * consecutive slots, each with a symbol, a count and a child node; blocks come from free lists
 * kept by size. Packer and unpacker must change the model identically after each byte, resets
 * included, since its state is not sent. reset() has to run before the first byte.
 */
#include "codecs/standard/hap_method.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "codecs/arith/arith_coder.hpp"

namespace q9 {

using namespace hap;

namespace {

constexpr unsigned kUniformNode = 0;
constexpr unsigned kOrder0Node = 1;
// Slots 0 to 255 belong to the uniform context, 256 to 511 to order 0 and 512 to 514 to the seed,
// so free slots begin at 515. The order-0 block holds all 256 bytes and never moves; learn()
// relies on byte b being at kOrder0Start + b.
constexpr unsigned kOrder0Start = 256;
constexpr unsigned kSeedFree1 = 515;   // first slot of the size-1 list
constexpr unsigned kSeedFree256 = 768; // first block of the size-256 list

// A valid stream never makes the decoder read more than a byte or two past its end; more
// zeros than this mean the data stopped short of the member.
constexpr std::uint64_t kMaxOverrun = 8;

}  // namespace

void HapModel::reset() {
    ++resets_;
    for (unsigned b = 0; b < 256; ++b) {
        sym_[b] = static_cast<std::uint8_t>(b);
        cnt_[b] = 1;
        child_[b] = kNone;
        sym_[kOrder0Start + b] = static_cast<std::uint8_t>(b);
        // With all counts 0, order 0 is passed over without an escape, so the first byte after a
        // reset is coded in the uniform context: 'A' (65) has 190 slots after it and gets the
        // range 190 to 191 of 256.
        cnt_[kOrder0Start + b] = 0;
        child_[kOrder0Start + b] = kNone;
    }
    start_[kUniformNode] = 0;
    last_[kUniformNode] = 255;
    start_[kOrder0Node] = kOrder0Start;
    last_[kOrder0Node] = 255;
    // The seed: "t" is followed by "h", "th" and "h" by "e", all with count 0.
    const std::uint8_t seed[3] = {'h', 'e', 'e'};
    for (unsigned i = 0; i < 3; ++i) {
        sym_[512 + i] = seed[i];
        cnt_[512 + i] = 0;
        child_[512 + i] = kNone;
        start_[2 + i] = static_cast<std::uint16_t>(512 + i);
        last_[2 + i] = 0;
    }
    child_[512] = 3;
    child_[kOrder0Start + 't'] = 2;
    child_[kOrder0Start + 'h'] = 4;
    nodes_ = 5;

    free_.fill(kNone);
    // A free block is linked to the next one of its size through child_ of its first slot.
    for (unsigned s = kSeedFree1; s < kSeedFree256; ++s) child_[s] = static_cast<std::uint16_t>(s + 1 < kSeedFree256 ? s + 1 : kNone);
    free_[1] = kSeedFree1;
    // A block is entered whenever its first slot is below kSlots, so kSlots must be a multiple of
    // 256.
    for (unsigned s = kSeedFree256; s < kSlots; s += 256)
        child_[s] = static_cast<std::uint16_t>(s + 256 < kSlots ? s + 256 : kNone);
    free_[256] = kSeedFree256;

    level_.fill(kNone);
    level_[0] = kUniformNode;
    level_[1] = kOrder0Node;
    // The next byte's order-1 context will hang from 'e', as if the data so far ended in that
    // letter.
    parent_[2] = kOrder0Node;
    parent_index_[2] = 'e';
    parent_[3] = 3;
    parent_index_[3] = 0;
    parent_[4] = 4;
    parent_index_[4] = 0;
    excluded_.fill(false);
    excluded_count_ = 0;
}

HapModel::Totals HapModel::totals(std::uint16_t node, bool uniform) {
    for (;;) {
        Totals t;
        const unsigned first = start_[node];
        const unsigned end = first + last_[node] + 1u;
        for (unsigned slot = first; slot < end; ++slot) {
            const std::uint32_t c = usable(slot);
            t.sum += c;
            t.kinds += c != 0;
        }
        if (uniform) {
            t.total = t.sum;
            return t;
        }
        // The part from sum up to total is the escape. Counts 3 and 1 give sum 4 and total 6,
        // escape 2; counts 2 and 1 give 5, lowered to 4, escape 1. With a single symbol the escape
        // is already 1 and lowering it would leave none.
        t.total = t.sum + t.kinds;
        // The escape weighs k or k - 1, so that the total is even unless k is 1.
        if ((t.total & 1u) != 0 && t.kinds != 1) --t.total;
        if (t.total < kTotalLimit) return t;
        // Halving can turn counts into 0 and so change kinds as well as sum, hence the full
        // recount.
        halve(node);
    }
}

// Rounds down, so a count of 1 becomes 0: the symbol can't be coded here until it is learned
// again, but it keeps its slot and its child.
void HapModel::halve(std::uint16_t node) {
    const unsigned first = start_[node];
    for (unsigned slot = first; slot <= first + last_[node]; ++slot) cnt_[slot] = static_cast<std::uint8_t>(cnt_[slot] >> 1);
}

// Runs after an escape, which proves that the byte is none of those codable here. Slots without a
// usable count are skipped, so a byte with count 0 stays codable in shorter contexts.
void HapModel::exclude_seen(std::uint16_t node) {
    const unsigned first = start_[node];
    for (unsigned slot = first; slot <= first + last_[node]; ++slot) {
        if (usable(slot) == 0) continue;
        excluded_[sym_[slot]] = true;
        excluded_list_[excluded_count_++] = sym_[slot];
    }
}

void HapModel::clear_exclusions() {
    for (unsigned i = 0; i < excluded_count_; ++i) excluded_[excluded_list_[i]] = false;
    excluded_count_ = 0;
}

int HapModel::find(std::uint16_t node, std::uint8_t s) const {
    const unsigned first = start_[node];
    for (unsigned i = 0; i <= last_[node]; ++i)
        if (sym_[first + i] == s) return static_cast<int>(i);
    return -1;
}

// Takes the smallest free block that fits and returns the rest to the lists: a request for 2 slots
// met by a block of 256 at 768 leaves one of 254 at 770.
std::uint16_t HapModel::take_block(unsigned size) {
    for (unsigned m = size; m <= 256; ++m) {
        const std::uint16_t b = free_[m];
        if (b == kNone) continue;
        free_[m] = child_[b];
        if (m > size) free_block(static_cast<std::uint16_t>(b + size), m - size);
        return b;
    }
    return kNone;
}

// Neighbouring free blocks are not joined, so space stays split up until reset() rebuilds the
// lists.
void HapModel::free_block(std::uint16_t start, unsigned size) {
    child_[start] = free_[size];
    free_[size] = start;
}

// Updates the context that coded s and the longer ones that escaped; shorter ones are left alone,
// and the uniform one never changes.
void HapModel::learn(std::uint8_t s, unsigned coded_level) {
    std::array<int, kLevels> index{-1, -1, -1, -1, -1};
    for (unsigned l = std::max(coded_level, 1u); l < kLevels; ++l) {
        const std::uint16_t node = level_[l];
        if (node == kNone) {
            // A new context holding only s, hung where this level's context belongs.
            const std::uint16_t b = nodes_ < kNodes ? take_block(1) : kNone;
            // When nodes or slots run out the whole model starts over and s itself is not learned.
            // The unpacker gets here at the same byte.
            if (b == kNone) return reset();
            const auto n = static_cast<std::uint16_t>(nodes_++);
            start_[n] = b;
            last_[n] = 0;
            sym_[b] = s;
            cnt_[b] = 1;
            child_[b] = kNone;
            if (parent_[l] != kNone) child_[start_[parent_[l]] + parent_index_[l]] = n;
            level_[l] = n;
            index[l] = 0;
            continue;
        }
        const int i = find(node, s);
        if (i >= 0) {
            // Counts are 8 bits wide: 255 is halved to 127 along with the rest of the node, then
            // raised to 128.
            if (cnt_[start_[node] + i] == 255) halve(node);
            ++cnt_[start_[node] + i];
            index[l] = i;
            continue;
        }
        // s joins the context: the node moves to a block one slot larger.
        const unsigned n = last_[node] + 1u;
        const std::uint16_t b = take_block(n + 1);
        if (b == kNone) return reset();
        const unsigned old = start_[node];
        // The slot order must survive the move, because parent_index_ refers to slots by their
        // position in the node.
        std::copy_n(&sym_[old], n, &sym_[b]);
        std::copy_n(&cnt_[old], n, &cnt_[b]);
        std::copy_n(&child_[old], n, &child_[b]);
        sym_[b + n] = s;
        cnt_[b + n] = 1;
        child_[b + n] = kNone;
        free_block(static_cast<std::uint16_t>(old), n);
        start_[node] = b;
        last_[node] = static_cast<std::uint8_t>(n);
        index[l] = static_cast<int>(n);
    }

    // The contexts of the next byte: the children at s of the order-0, order-1 and order-2
    // contexts.
    for (unsigned l = 2; l <= 3; ++l)
        if (index[l] < 0 && level_[l] != kNone) index[l] = find(level_[l], s);
    // Built in a copy because level l is looked up through the current context at l - 1, which
    // must not be overwritten yet.
    std::array<std::uint16_t, kLevels> next = level_;
    next[2] = child_[kOrder0Start + s];
    parent_[2] = kOrder0Node;
    parent_index_[2] = s;
    for (unsigned l = 3; l < kLevels; ++l) {
        const std::uint16_t below = level_[l - 1];
        if (below == kNone || index[l - 1] < 0) {
            next[l] = kNone;
            parent_[l] = kNone;
            continue;
        }
        next[l] = child_[start_[below] + index[l - 1]];
        parent_[l] = below;
        parent_index_[l] = static_cast<std::uint16_t>(index[l - 1]);
    }
    level_ = next;
    clear_exclusions();
}

// Ranges are laid out from the last slot to the first. Counts 3, 1 and 2 give the third symbol 0
// to 2, the second 2 to 3, the first 3 to 6, and the escape 6 to 8. decode() must walk in the same
// order.
void HapModel::encode(ArithCoder& coder, std::uint8_t s) {
    for (unsigned l = kLevels; l-- > 0;) {
        const std::uint16_t node = level_[l];
        if (node == kNone) continue;
        const Totals t = totals(node, l == 0);
        std::uint32_t below = 0;  // usable counts of the slots after s's
        int count = -1;
        const unsigned first = start_[node];
        for (unsigned slot = first + last_[node] + 1u; slot-- > first;) {
            if (sym_[slot] == s) {
                count = cnt_[slot];
                break;
            }
            below += usable(slot);
        }
        if (count > 0) {
            coder.arith_encode(below, below + static_cast<std::uint32_t>(count), t.total);
            return learn(s, l);
        }
        // A context with nothing codable sends no escape; decode() skips it by the same test.
        if (t.kinds == 0) continue;
        coder.arith_encode(t.sum, t.total, t.total);
        exclude_seen(node);
    }
}

int HapModel::decode(ArithCoder& coder) {
    for (unsigned l = kLevels; l-- > 0;) {
        const std::uint16_t node = level_[l];
        if (node == kNone) continue;
        const Totals t = totals(node, l == 0);
        if (t.kinds == 0) {
            if (l == 0) return -1;  // every byte excluded: no packer sends this
            continue;
        }
        const std::uint32_t target = coder.arith_decode_target(t.total);
        if (target >= t.total) return -1;
        // Targets from sum upwards are the escape, so the search goes on in the next shorter
        // context with these symbols excluded.
        if (target >= t.sum) {
            coder.arith_decode_consume(t.sum, t.total, t.total);
            exclude_seen(node);
            continue;
        }
        std::uint32_t below = 0;
        const unsigned first = start_[node];
        for (unsigned slot = first + last_[node] + 1u; slot-- > first;) {
            const std::uint32_t c = usable(slot);
            if (target < below + c) {
                const std::uint8_t s = sym_[slot];
                coder.arith_decode_consume(below, below + c, t.total);
                learn(s, l);
                return s;
            }
            below += c;
        }
        return -1;
    }
    return -1;
}

Status hap_pack(CodecIo& io) {
    auto model = std::make_unique<HapModel>();
    model->reset();
    ArithCoder coder(io);
    coder.arith_encode_start();
    std::vector<std::uint8_t> in(kChunk);
    for (;;) {
        const std::size_t got = io.read(in.data(), in.size());
        for (std::size_t i = 0; i < got; ++i) model->encode(coder, in[i]);
        // A short read marks the end of the input; if the input fills the last chunk exactly, one
        // more read returning 0 ends the loop.
        if (got < in.size()) break;
    }
    coder.arith_encode_finish_zero_byte();
    return Status::ok;
}

Status hap_unpack(CodecIo& io) {
    auto model = std::make_unique<HapModel>();
    model->reset();
    ArithCoder coder(io);
    coder.arith_decode_start();
    std::vector<std::uint8_t> out(kChunk);
    std::size_t fill = 0;
    Status status = Status::ok;
    // The loop is bounded by the member's size alone; no decoded value stands for the end.
    for (std::uint64_t left = io.member_unpacked; left > 0; --left) {
        const int b = model->decode(coder);
        if (b < 0 || coder.overrun() > kMaxOverrun) {
            status = Status::damaged;
            break;
        }
        out[fill++] = static_cast<std::uint8_t>(b);
        if (fill == out.size()) {
            io.emit(out.data(), fill);
            fill = 0;
        }
    }
    // Bytes decoded before damage was noticed are still handed out.
    if (fill > 0) io.emit(out.data(), fill);
    return status;
}

}  // namespace q9
