#include "codecs/own/block_sorting_coder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "codecs/own/context_sort.hpp"

namespace q9 {
namespace block_sorting {

std::vector<std::uint16_t> move_to_front(std::span<const std::uint8_t> block, std::span<const std::uint32_t> rows) {
    std::array<std::uint16_t, kEndOfRows + 1> list;
    std::iota(list.begin(), list.end(), std::uint16_t{0});
    std::vector<std::uint16_t> out;
    out.reserve(rows.size() / 2 + 16);
    std::uint64_t zeros = 0;
    auto flush_zeros = [&] {
        for (; zeros > 0; zeros = (zeros - 1) / 2) out.push_back(zeros & 1 ? 0 : 1);
    };
    for (const std::uint32_t pos : rows) {
        const std::uint16_t v = pos < block.size() ? block[pos] : kEndOfRows;
        if (list[0] == v) {
            ++zeros;
            continue;
        }
        flush_zeros();
        unsigned k = 1;
        while (list[k] != v) ++k;
        out.push_back(static_cast<std::uint16_t>(k + 1));
        std::memmove(&list[1], &list[0], k * sizeof list[0]);
        list[0] = v;
    }
    flush_zeros();
    return out;
}

Lengths code_lengths(const Frequencies& freq) {
    Lengths lengths{};
    // The leaves, highest symbol first, then sorted by frequency with a gapped insertion
    // sort that never exchanges equal frequencies.
    std::array<unsigned, kSymbols> leaf;
    unsigned j = 0;
    for (unsigned s = kSymbols; s-- > 0;)
        if (freq[s] != 0) leaf[j++] = s;
    if (j == 0) return lengths;
    if (j == 1) {
        lengths[leaf[0]] = 1;
        return lengths;
    }
    for (unsigned h = (j + 3) / 5; h > 0; h = (h + 1) / 3) {
        for (unsigned i = 0; i + h < j; ++i) {
            if (freq[leaf[i + h]] >= freq[leaf[i]]) continue;
            const unsigned v = leaf[i + h];
            leaf[i + h] = leaf[i];
            unsigned k = i;
            while (k >= h && freq[leaf[k - h]] > freq[v]) {
                leaf[k] = leaf[k - h];
                k -= h;
            }
            leaf[k] = v;
        }
    }

    // Two-queue merge. Parts are numbered: leaves 0 .. j-1, internal node x as j + x. A node
    // not created yet weighs more than anything.
    std::array<std::uint64_t, kSymbols> weight;
    std::array<std::array<unsigned, 2>, kSymbols> parts;
    constexpr std::uint64_t kNotCreated = std::numeric_limits<std::uint64_t>::max();
    unsigned created = 0;
    auto node_weight = [&](unsigned x) { return x < created ? weight[x] : kNotCreated; };
    auto leaf_freq = [&](unsigned l) { return freq[leaf[l]]; };
    unsigned l = 0;
    unsigned q = 0;
    while (created < j - 1) {
        if (l + 1 < j && leaf_freq(l + 1) <= node_weight(q)) {
            weight[created] = leaf_freq(l) + leaf_freq(l + 1);
            parts[created] = {l, l + 1};
            l += 2;
        } else if (l >= j || node_weight(q + 1) < leaf_freq(l)) {
            weight[created] = weight[q] + weight[q + 1];
            parts[created] = {j + q, j + q + 1};
            q += 2;
        } else {
            weight[created] = weight[q] + leaf_freq(l);
            parts[created] = {j + q, l};
            ++q;
            ++l;
        }
        ++created;
    }

    // Depths from the root (the last node) down.
    std::array<unsigned, kSymbols> node_depth{};
    std::array<unsigned, kSymbols> depth{};  // per leaf index
    for (unsigned x = created; x-- > 0;) {
        for (const unsigned p : parts[x]) {
            if (p >= j)
                node_depth[p - j] = node_depth[x] + 1;
            else
                depth[p] = node_depth[x] + 1;
        }
    }

    // Limit to 23 bits: two deepest leaves give way; a parent takes one's place one level up,
    // and a leaf above the limit becomes the parent of itself and the other.
    while (depth[0] > kMaxCodeLength) {
        unsigned deepest = 0;
        unsigned a = 0;
        unsigned b = 0;
        for (unsigned i = 0; i < j; ++i) {
            if (depth[i] > deepest) {
                deepest = depth[i];
                b = i;
                a = 0;
            } else if (depth[i] == deepest) {
                b = a;
                a = i;
            }
        }
        unsigned t = a;
        while (t < j && depth[t] >= kMaxCodeLength) ++t;
        if (t == j) throw std::logic_error("block-sorting coder: no room below the code length limit");
        --depth[b];
        ++depth[t];
        depth[a] = depth[t];
    }
    for (unsigned i = 0; i < j; ++i) {
        if (depth[i] > kMaxCodeLength) throw std::logic_error("block-sorting coder: code length above the limit");
        lengths[leaf[i]] = static_cast<std::uint8_t>(depth[i]);
    }
    return lengths;
}

namespace {

// First code of each length, from the longest down: f halves after each length's codes.
// False when a count would leave an odd value to halve or the code is not complete.
bool first_codes(const Lengths& lengths, unsigned max_length, std::array<std::uint32_t, kMaxCodeLength + 1>& first,
                 std::array<std::uint32_t, kMaxCodeLength + 1>& count) {
    count.fill(0);
    for (const std::uint8_t len : lengths)
        if (len != 0) ++count[len];
    std::uint32_t f = 0;
    for (unsigned len = max_length; len >= 1; --len) {
        first[len] = f;
        if ((f + count[len]) % 2 != 0) return false;
        f = (f + count[len]) / 2;
    }
    return f == 1;
}

}  // namespace

std::array<std::uint32_t, kSymbols> canonical_codes(const Lengths& lengths) {
    std::array<std::uint32_t, kMaxCodeLength + 1> next{};
    std::array<std::uint32_t, kMaxCodeLength + 1> count{};
    (void)first_codes(lengths, kMaxCodeLength, next, count);
    std::array<std::uint32_t, kSymbols> codes{};
    for (unsigned s = kSymbols; s-- > 0;)
        if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    return codes;
}

std::vector<std::uint8_t> length_nibbles(const Lengths& lengths) {
    std::vector<std::uint8_t> out;
    unsigned last = 1;  // the previous non-zero length
    std::uint64_t repeats = 0;
    std::uint64_t zeros = 0;
    // Counts go out as bijective base-4 digits, least significant first.
    auto flush = [&](std::uint64_t& n, std::uint8_t base) {
        for (; n > 0; n = (n - 1) / 4) out.push_back(static_cast<std::uint8_t>(base + (n - 1) % 4));
    };
    for (const std::uint8_t len : lengths) {
        if (len == 0 || len != last) flush(repeats, 8);
        if (len == 0) {
            ++zeros;
            continue;
        }
        flush(zeros, 12);
        if (len == last) {
            ++repeats;
            continue;
        }
        int delta = static_cast<int>(len) - static_cast<int>(last) + 3;
        if (delta < 0) delta += kMaxCodeLength;
        if (delta > 22) delta -= kMaxCodeLength;
        if (delta < 7) {
            out.push_back(static_cast<std::uint8_t>(delta + 1));
        } else {
            out.push_back(4);
            out.push_back(static_cast<std::uint8_t>(delta - 7));
        }
        last = len;
    }
    flush(repeats, 8);
    return out;
}

}  // namespace block_sorting

namespace {

using namespace block_sorting;

// ---- packing -----------------------------------------------------------------------------

// The member's bytes with one byte of look-ahead.
class ByteInput {
public:
    explicit ByteInput(CodecIo& io) : io_(io) { fetch(); }
    bool has() const { return next_ >= 0; }
    std::uint8_t peek() const { return static_cast<std::uint8_t>(next_); }
    std::uint8_t take() {
        const auto c = static_cast<std::uint8_t>(next_);
        fetch();
        return c;
    }

private:
    void fetch() {
        const std::uint8_t b = io_.get_byte();
        next_ = io_.padding_delivered() != 0 ? -1 : b;
    }
    CodecIo& io_;
    int next_ = -1;
};

// Bits most significant first into the main buffer.
class BitOutput {
public:
    explicit BitOutput(CodecIo& io) : io_(io) {}
    void put(std::uint32_t value, unsigned n) {
        acc_ = (acc_ << n) | value;
        count_ += n;
        while (count_ >= 8) {
            count_ -= 8;
            io_.put_byte(static_cast<std::uint8_t>(acc_ >> count_));
        }
    }
    // 16 - n zero bits, n the bits already in the unfinished byte: the block ends with that
    // byte completed and one zero byte, or with two zero bytes.
    void zero_fill() { put(0, 16 - count_); }

private:
    CodecIo& io_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

void write_block(BitOutput& out, std::span<const std::uint8_t> block) {
    std::vector<std::uint16_t> symbols;
    {
        const std::vector<std::uint32_t> rows = sort_by_preceding_context(block);
        symbols = move_to_front(block, rows);
    }
    Frequencies freq{};
    for (const std::uint16_t s : symbols) ++freq[s];
    freq[kEndOfBlock] = 1;
    const Lengths lengths = code_lengths(freq);
    const auto codes = canonical_codes(lengths);
    for (const std::uint8_t nibble : length_nibbles(lengths)) out.put(nibble, 4);
    for (const std::uint16_t s : symbols) out.put(codes[s], lengths[s]);
    out.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
    out.zero_fill();
}

// What a member of `size` bytes can need: the block area follows the member, not the level.
std::uint64_t member_bound(std::uint64_t size, std::uint64_t block) {
    if (size >= block) return block;
    return std::min(block, size + size / 2 + 64);
}

// ---- unpacking ---------------------------------------------------------------------------

// Bits most significant first from the byte reader. The buffer takes whole bytes while they
// fit, so that most codes find their bits there; once the data has ended (the reader hands out
// zeros), it takes only the bytes a peek needs, so that the count of zeros handed out tells how
// far a damaged block reads past the end.
class BitInput {
public:
    explicit BitInput(CodecIo& io) : io_(io) {}
    // n is 1 to 24.
    std::uint32_t peek(unsigned n) {
        if (count_ < n) refill(n);
        return static_cast<std::uint32_t>(acc_ >> (64 - n));
    }
    void skip(unsigned n) {
        acc_ <<= n;
        count_ -= n;
    }
    std::uint32_t get(unsigned n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // After a block: drops the rest of the current byte and the zero bytes that follow; true
    // when a non-zero byte starts another block, false at the end of the data.
    bool next_block() {
        skip(count_ % 8);
        for (; count_ > 0; skip(8))
            if ((acc_ >> 56) != 0) return true;
        acc_ = 0;
        std::uint8_t b = 0;
        while (b == 0 && io_.padding_delivered() == 0) b = io_.get_byte();
        if (b == 0) return false;
        acc_ = std::uint64_t{b} << 56;
        count_ = 8;
        return true;
    }

private:
    void refill(unsigned n) {
        while (count_ <= 56 && (count_ < n || io_.padding_delivered() == 0)) {
            acc_ |= std::uint64_t{io_.get_byte()} << (56 - count_);
            count_ += 8;
        }
    }

    CodecIo& io_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

// Reads the length table; false when its counts run past the 259 symbols.
bool read_lengths(BitInput& in, Lengths& lengths) {
    unsigned last = 1;
    unsigned n = 0;
    unsigned run_kind = 0;  // 8: repeat digits, 12: zero digits, 0: other
    std::uint64_t weight = 1;  // 4^k for the next digit of the current kind
    while (n < kSymbols) {
        const unsigned nibble = in.get(4);
        if (nibble >= 8) {
            const unsigned kind = nibble >= 12 ? 12 : 8;
            if (kind != run_kind) weight = 1;
            run_kind = kind;
            const std::uint64_t count = (nibble - kind + 1) * weight;
            if (count > kSymbols - n) return false;
            std::fill_n(lengths.begin() + n, count, kind == 8 ? last : 0);
            n += static_cast<unsigned>(count);
            weight *= 4;
            continue;
        }
        run_kind = 0;
        int len = static_cast<int>(last) + static_cast<int>(nibble) - 4;
        if (nibble == 4) len = static_cast<int>(last) + static_cast<int>(in.get(4)) + 4;
        if (len < 1) len += kMaxCodeLength;
        if (len > static_cast<int>(kMaxCodeLength)) len -= kMaxCodeLength;
        last = static_cast<unsigned>(len);
        lengths[n++] = static_cast<std::uint8_t>(len);
    }
    return true;
}

// Canonical decoding: codes of up to kFastBits bits by one look-up, longer ones by comparing
// with the first code of each length.
class Decoder {
public:
    // Codes up to this long are decoded by one look-up.
    static constexpr unsigned kFastBits = 10;

    bool build(const Lengths& lengths) {
        max_ = lengths[kEndOfBlock];
        if (max_ == 0) return false;
        for (const std::uint8_t len : lengths)
            if (len > max_) return false;
        if (!first_codes(lengths, max_, first_, count_)) return false;
        std::array<unsigned, kMaxCodeLength + 2> pos{};
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            offset_[len] = pos[len];
            pos[len + 1] = pos[len] + count_[len];
        }
        for (unsigned s = kSymbols; s-- > 0;)
            if (lengths[s] != 0) sorted_[pos[lengths[s]]++] = static_cast<std::uint16_t>(s);
        // Codes up to kFastBits long fill the look-up entries their bits begin; the code of
        // each length L starts at first_[L], and shorter codes lie above longer ones.
        peek_bits_ = std::max(kFastBits, max_);
        fast_.fill(0);
        for (unsigned len = 1; len <= std::min(kFastBits, max_); ++len) {
            const unsigned spread = kFastBits - len;
            for (std::uint32_t code = first_[len]; code < first_[len] + count_[len]; ++code) {
                const auto e = static_cast<std::uint16_t>(symbol(len, code) << 5 | len);
                std::fill_n(fast_.begin() + (code << spread), std::size_t{1} << spread, e);
            }
        }
        return true;
    }
    unsigned decode(BitInput& in) const {
        const std::uint32_t bits = in.peek(peek_bits_);
        const std::uint16_t e = fast_[bits >> (peek_bits_ - kFastBits)];
        if (e != 0) {
            in.skip(e & 31);
            return e >> 5;
        }
        for (unsigned len = kFastBits + 1;; ++len) {
            const std::uint32_t v = bits >> (peek_bits_ - len);
            if (v >= first_[len]) {
                in.skip(len);
                return symbol(len, v);
            }
        }
    }

private:
    unsigned symbol(unsigned len, std::uint32_t v) const { return sorted_[offset_[len] + v - first_[len]]; }

    unsigned max_ = 0;
    unsigned peek_bits_ = 8;
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> count_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> offset_{};
    std::array<std::uint16_t, kSymbols> sorted_{};
    std::array<std::uint16_t, std::size_t{1} << kFastBits> fast_{};
};

// Undoes the pair-run pass over runs of restored symbols, writing straight into the main
// buffer and never beyond `limit` bytes. The buffer is handed over as put_byte hands it over:
// when it holds 64512 bytes and another byte comes.
class PairRunOutput {
public:
    PairRunOutput(CodecIo& io, std::uint64_t limit) : io_(io), limit_(limit) {}
    void start_block() {
        prev_ = -1;
        in_digits_ = false;
    }
    bool put(const std::uint8_t* p, const std::uint8_t* end) {
        while (p < end) {
            if (in_digits_) {
                if (!digit(*p++)) return false;
                continue;
            }
            // Plain bytes are copied until one equals the byte before it: a pair, whose
            // digits follow.
            if (produced_ >= limit_) return false;
            make_room();
            std::uint8_t* const dst = io_.main_buf() + io_.main_fill;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                {static_cast<std::uint64_t>(end - p), kChunk - io_.main_fill, limit_ - produced_}));
            // The first byte against the one before the span, the others 16 at a time.
            dst[0] = p[0];
            bool pair = p[0] == prev_;
            std::size_t i = 1;
            while (!pair && i + 16 <= n) {
                std::memcpy(dst + i, p + i, 16);
                const unsigned j = first_repeat(p + i);
                pair = j < 16;
                i += pair ? j + 1 : 16;
            }
            for (; !pair && i < n; ++i) {
                dst[i] = p[i];
                pair = p[i] == p[i - 1];
            }
            if (pair) {
                in_digits_ = true;
                run_ = 0;
                shift_ = 0;
            }
            prev_ = p[i - 1];
            io_.main_fill += i;
            produced_ += i;
            p += i;
        }
        return true;
    }
    // A block may not end inside a run's digits.
    bool end_block() const { return !in_digits_; }
    std::uint64_t produced() const { return produced_; }

private:
    // The first k (0 to 15) with q[k] == q[k - 1], or 16 when there is none.
    static unsigned first_repeat(const std::uint8_t* q) {
        using Bytes = std::uint8_t __attribute__((vector_size(16)));
        Bytes here;
        Bytes before;
        std::memcpy(&here, q, sizeof here);
        std::memcpy(&before, q - 1, sizeof before);
        const auto equal = here == before;  // all ones where equal
        std::uint64_t half[2];
        std::memcpy(half, &equal, sizeof half);
        for (unsigned h = 0; h < 2; ++h) {
            if (half[h] == 0) continue;
            // The byte first in memory is the lowest in a little-endian word.
            const int bit = std::endian::native == std::endian::little ? std::countr_zero(half[h]) : std::countl_zero(half[h]);
            return 8 * h + static_cast<unsigned>(bit) / 8;
        }
        return 16;
    }
    // One symbol after a pair: a digit of the run's length, or the symbol ending the run.
    bool digit(std::uint8_t c) {
        const unsigned d = c ^ static_cast<unsigned>(prev_);
        if (d <= 1) {
            if (shift_ >= 40) return false;
            run_ += std::uint64_t{d + 1} << shift_++;
            return run_ <= limit_ - produced_;
        }
        in_digits_ = false;
        const auto repeated = static_cast<std::uint8_t>(prev_);
        for (std::uint64_t left = run_; left > 0;) {
            make_room();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk - io_.main_fill));
            std::memset(io_.main_buf() + io_.main_fill, repeated, n);
            io_.main_fill += n;
            left -= n;
        }
        produced_ += run_;
        if (d == 2) {  // the separator
            prev_ = -1;
            return true;
        }
        prev_ = c;
        if (produced_ >= limit_) return false;
        make_room();
        io_.main_buf()[io_.main_fill++] = c;
        ++produced_;
        return true;
    }
    void make_room() {
        if (io_.main_fill < kChunk) return;
        io_.bytes_produced += io_.main_fill;
        io_.write(io_.main_buf(), io_.main_fill);
        io_.main_fill = 0;
    }

    CodecIo& io_;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    int prev_ = -1;
    bool in_digits_ = false;
    std::uint64_t run_ = 0;
    unsigned shift_ = 0;
};

// The inverse context sort. From row 0, each row's symbol is the next byte, and its rank
// among the rows of equal symbols, added to the first row of that symbol, leads to the row
// of the following position. The table holds each row's rank and symbol in one entry,
// written while the symbols are decoded, so a step reads memory once.
//
// Followed from row 0 alone, the chain waits for one cache miss after another. It is cut
// instead into walks from rows taken at equal distances, which take their steps in turn so
// that their misses overlap. The entry of each walk's first row is taken out and replaced by
// a stop mark (an entry whose rank bits are all ones, a rank no block reaches); the end row
// holds one from the start. A walk ends at the first stop mark it meets: the end row, or the
// first row of another walk, which continues it. The walks go in rounds of kWalkChunk steps,
// each walk writing a round's bytes to a chunk of its own in the output area; afterwards the
// walks are joined from the walk of row 0 on.
constexpr unsigned kMaxWalks = 64;
constexpr std::size_t kRowsPerWalk = 16384;  // blocks below this many rows have one walk
constexpr std::size_t kWalkChunk = 2048;
// Chunks lie a cache line further apart than their size, so that the lines the walks write
// at one time fall into different cache sets.
constexpr std::size_t kChunkStride = kWalkChunk + 64;

unsigned walk_count(std::uint64_t rows) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(rows / kRowsPerWalk, 1, kMaxWalks));
}

// Moves list[k] (k below 16) to the front: the first 16 entries, shifted up by one where
// their index is at most k, without a branch on k.
inline void move_to_front_near(std::uint16_t* list, unsigned k) {
    using Lanes = std::int16_t __attribute__((vector_size(16)));
    Lanes low;
    Lanes high;
    std::memcpy(&low, list, sizeof low);
    std::memcpy(&high, list + 8, sizeof high);
    const Lanes none{};
    const Lanes limit = none + static_cast<std::int16_t>(k);
    const Lanes low_index = {0, 1, 2, 3, 4, 5, 6, 7};
    const Lanes high_index = {8, 9, 10, 11, 12, 13, 14, 15};
    // Each half moved up by one entry; the high half takes the last entry of the low one.
    const Lanes low_up = __builtin_shufflevector(none, low, 0, 8, 9, 10, 11, 12, 13, 14);
    const Lanes high_up = __builtin_shufflevector(none, high, 0, 8, 9, 10, 11, 12, 13, 14) |
                          __builtin_shufflevector(low, none, 7, 8, 8, 8, 8, 8, 8, 8);
    Lanes new_low = low_index <= limit ? low_up : low;
    const Lanes new_high = high_index <= limit ? high_up : high;
    new_low[0] = static_cast<std::int16_t>(list[k]);
    std::memcpy(list, &new_low, sizeof new_low);
    std::memcpy(list + 8, &new_high, sizeof new_high);
}

// Eight table entries as one vector.
template <typename Entry>
struct EightEntries;
template <>
struct EightEntries<std::uint32_t> {
    using type = std::uint32_t __attribute__((vector_size(32)));
};
template <>
struct EightEntries<std::uint64_t> {
    using type = std::uint64_t __attribute__((vector_size(64)));
};

template <typename Entry>
class BlockRows {
public:
    // Decodes one block's symbols and undoes the move-to-front stage into the table, at most
    // `cap` rows (cap stays below 2^(bits of Entry - 8) - 1); false on damage.
    bool read(BitInput& in, CodecIo& io, std::uint64_t cap) {
        Lengths lengths{};
        Decoder decoder;
        if (!read_lengths(in, lengths) || !decoder.build(lengths)) return false;
        std::array<std::uint16_t, kEndOfRows + 1> list;
        std::iota(list.begin(), list.end(), std::uint16_t{0});
        counts_.fill(0);
        std::size_t n = 0;
        std::size_t room = grow(0, cap);
        std::uint64_t copies = 0;
        unsigned shift = 0;
        for (;;) {
            const unsigned sym = decoder.decode(in);
            if (io.padding_delivered() > 4) return false;  // the data ended inside the block
            if (sym <= 1) {
                if (shift >= 40) return false;
                copies += std::uint64_t{sym + 1} << shift++;
                if (copies > cap - n) return false;
                continue;
            }
            if (copies != 0) {
                if (n + copies > room) room = grow(n + copies, cap);
                record(list[0], static_cast<std::size_t>(copies), n);
                copies = 0;
            }
            shift = 0;
            if (sym == kEndOfBlock) {
                rows_ = n;
                return true;
            }
            if (n >= room) {
                if (n >= cap) return false;
                room = grow(n + 1, cap);
            }
            const unsigned k = sym - 1;
            const std::uint16_t v = list[k];
            if (k < 16) {
                move_to_front_near(list.data(), k);
            } else {
                std::memmove(&list[1], &list[0], k * sizeof list[0]);
                list[0] = v;
            }
            record(v, 1, n);
        }
    }

    // Restores the block's bytes and hands them to `out` in order; false on damage.
    bool restore(PairRunOutput& out) {
        if (counts_[kEndOfRows] != 1) return false;
        const std::size_t n = rows_;
        std::array<std::uint32_t, kEndOfRows> start;
        std::uint64_t row = 1;  // row 0 is the sentinel
        for (unsigned c = 0; c < kEndOfRows; ++c) {
            start[c] = static_cast<std::uint32_t>(row);
            row += counts_[c];
        }
        Entry* const table = table_.data();
        const unsigned walks = walk_count(n);
        std::array<Entry, kMaxWalks> first_entry;
        for (unsigned w = 0; w < walks; ++w) {
            const std::size_t first = w * (n / walks);  // rows far apart from each other
            first_entry[w] = table[first];
            table[first] = kMark | w;
        }
        // Each walk may leave its last chunk partly empty.
        const std::size_t chunks = (n / kWalkChunk) + walks + 1;
        if (area_.size() < chunks * kChunkStride) area_.resize(chunks * kChunkStride);
        if (chunk_next_.size() < chunks) chunk_next_.resize(chunks);
        std::uint8_t* const area = area_.data();
        auto next_row = [&](Entry e) { return start[e & 0xFF] + static_cast<std::size_t>(e >> 8); };

        // Every walk takes its first step here, from the entry taken out of the table; then
        // each step reads the entry of a row whose fetch the step before asked for.
        std::uint32_t used = 0;
        unsigned live = 0;
        for (unsigned w = 0; w < walks; ++w) {
            const Entry e = first_entry[w];
            if (e >= kMark) {  // the walk starts on the end row: it holds no byte
                stop_[w] = static_cast<unsigned>(e & 0xFF);
                length_[w] = 0;
                continue;
            }
            first_chunk_[w] = last_chunk_[w] = used;
            out_[live] = area + std::size_t{used++} * kChunkStride;
            out_[live][0] = static_cast<std::uint8_t>(e);
            row_[live] = next_row(e);
            __builtin_prefetch(table + row_[live]);
            id_[live++] = w;
        }
        for (std::uint64_t round = 0; live > 0; ++round) {
            if (round > 0) {
                for (unsigned i = 0; i < live; ++i) {
                    const unsigned w = id_[i];
                    chunk_next_[last_chunk_[w]] = used;
                    last_chunk_[w] = used;
                    out_[i] = area + std::size_t{used++} * kChunkStride;
                }
            }
            for (std::size_t s = round == 0 ? 1 : 0; s < kWalkChunk && live > 0; ++s) {
                for (unsigned i = 0; i < live;) {
                    const Entry e = table[row_[i]];
                    if (e >= kMark) {
                        const unsigned w = id_[i];
                        stop_[w] = static_cast<unsigned>(e & 0xFF);
                        length_[w] = round * kWalkChunk + s;
                        --live;
                        row_[i] = row_[live];
                        out_[i] = out_[live];
                        id_[i] = id_[live];
                        continue;
                    }
                    out_[i][s] = static_cast<std::uint8_t>(e);
                    row_[i] = next_row(e);
                    __builtin_prefetch(table + row_[i]);
                    ++i;
                }
            }
        }

        out.start_block();
        std::uint64_t total = 0;
        unsigned w = 0;
        for (unsigned joined = 0; joined < walks; ++joined) {
            std::uint64_t left = length_[w];
            total += left;
            for (std::uint32_t chunk = first_chunk_[w]; left > 0; chunk = chunk_next_[chunk]) {
                const std::uint8_t* const p = area + std::size_t{chunk} * kChunkStride;
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWalkChunk));
                if (!out.put(p, p + len)) return false;
                left -= len;
            }
            // The end row must follow the last position, not come before it.
            if (stop_[w] == kEndMark) return total == n - 1 && out.end_block();
            w = stop_[w];
        }
        return false;
    }

private:
    static constexpr Entry kMark = static_cast<Entry>(~Entry{0} << 8);
    static constexpr unsigned kEndMark = 255;  // walks mark their first rows with numbers below kMaxWalks

    // Room for at least `need` rows (need <= cap), growing by doubling; returns the room.
    std::size_t grow(std::uint64_t need, std::uint64_t cap) {
        if (table_.empty() || need + kSpare > table_.size()) {
            const std::uint64_t room = table_.empty() ? 0 : table_.size() - kSpare;
            table_.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::uint64_t>({need, 2 * room, 1 << 16}), cap) + kSpare));
        }
        return table_.size() - kSpare;
    }
    void record(std::uint16_t v, std::size_t count, std::size_t& n) {
        Entry* const t = table_.data() + n;
        if (v == kEndOfRows) {  // the end row holds its stop mark from the start
            std::fill_n(t, count, static_cast<Entry>(kMark | kEndMark));
        } else {
            const auto first = static_cast<Entry>(static_cast<Entry>(counts_[v]) << 8 | v);
            if (count <= kSpare) {
                // Short runs, the most of them, as one store of kSpare entries; the spare
                // entries behind the table take what lies past the run.
                using Run = typename EightEntries<Entry>::type;
                const Run run = Run{} + first + Run{0, 1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8};
                std::memcpy(t, &run, sizeof run);
            } else {
                for (std::size_t i = 0; i < count; ++i) t[i] = static_cast<Entry>(first + (static_cast<Entry>(i) << 8));
            }
        }
        counts_[v] += count;
        n += count;
    }

    static constexpr std::size_t kSpare = 8;  // entries kept behind the room of the table, one vector

    std::vector<Entry> table_;
    std::size_t rows_ = 0;
    std::array<std::uint64_t, kEndOfRows + 1> counts_{};
    std::vector<std::uint8_t> area_;
    std::vector<std::uint32_t> chunk_next_;
    // The live walks, in the order they step in a round.
    std::array<std::size_t, kMaxWalks> row_{};
    std::array<std::uint8_t*, kMaxWalks> out_{};
    std::array<unsigned, kMaxWalks> id_{};
    // Per walk number.
    std::array<std::uint32_t, kMaxWalks> first_chunk_{};
    std::array<std::uint32_t, kMaxWalks> last_chunk_{};
    std::array<std::uint64_t, kMaxWalks> length_{};
    std::array<unsigned, kMaxWalks> stop_{};
};

template <typename Entry>
bool unpack_blocks(BitInput& in, CodecIo& io, std::uint64_t cap, PairRunOutput& out) {
    BlockRows<Entry> rows;
    for (;;) {
        if (!rows.read(in, io, cap) || !rows.restore(out)) return false;
        // Zero bytes between blocks and after the last are skipped.
        if (!in.next_block()) return true;
    }
}

}  // namespace

Status own_m7_pack(CodecIo& io) {
    io.member_packed = io.member_unpacked;
    const unsigned level = level_for_option(io.level);
    const std::uint64_t r = block_size(level);
    ByteInput in(io);
    io.put_byte(static_cast<std::uint8_t>(level));
    BitOutput out(io);
    std::vector<std::uint8_t> block;
    block.reserve(member_bound(io.member_unpacked, r));
    do {
        block.clear();
        pair_run_block(in, r - kBlockSlack, block);
        write_block(out, block);
    } while (in.has());
    return Status::ok;
}

Status own_m7_unpack(CodecIo& io) {
    io.main_fill = 0;
    const std::uint64_t limit = io.member_unpacked;
    const std::uint8_t level = io.get_byte();
    if (io.padding_delivered() != 0 || level > kMaxLevel) return Status::damaged;
    const std::uint64_t r = block_size(level);
    // Recorded symbols per block: R + 16 at most, and no more than the member can give.
    const std::uint64_t cap = limit == kUnknownSize ? r + 16 : std::min(r + 16, member_bound(limit, r + 16) + 16);

    BitInput in(io);
    PairRunOutput out(io, limit);
    // Ranks below 2^24 - 1 leave room for the symbol and the stop marks in 32 bits.
    const bool sound = cap < (std::uint64_t{1} << 24) - 1 ? unpack_blocks<std::uint32_t>(in, io, cap, out)
                                                          : unpack_blocks<std::uint64_t>(in, io, cap, out);
    io.bytes_produced += io.main_fill;
    io.flush_output();
    if (!sound) return Status::damaged;
    return limit == kUnknownSize || out.produced() == limit ? Status::ok : Status::damaged;
}

}  // namespace q9
