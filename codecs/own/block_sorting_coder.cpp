#include "codecs/own/block_sorting_coder.hpp"

#include <algorithm>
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

// Bits most significant first from the byte reader, a byte at a time when needed; a block
// can start from a byte already read.
class BitInput {
public:
    explicit BitInput(CodecIo& io) : io_(io) {}
    // n is 1 to 24.
    std::uint32_t peek(unsigned n) {
        while (count_ < n) {
            acc_ |= std::uint64_t{io_.get_byte()} << (56 - count_);
            count_ += 8;
        }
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
    void start_with(std::uint8_t b) {
        acc_ = std::uint64_t{b} << 56;
        count_ = 8;
    }
    void clear() {
        acc_ = 0;
        count_ = 0;
    }

private:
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

// Canonical decoding: codes of up to 8 bits by one look-up, longer ones by comparing with
// the first code of each length.
class Decoder {
public:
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
        peek_bits_ = std::max(8u, max_);
        for (unsigned p = 0; p < 256; ++p) {
            fast_[p] = 0;
            for (unsigned len = 1; len <= std::min(8u, max_); ++len) {
                const std::uint32_t v = p >> (8 - len);
                if (v >= first_[len]) {
                    fast_[p] = static_cast<std::uint16_t>(symbol(len, v) << 5 | len);
                    break;
                }
            }
        }
        return true;
    }
    unsigned decode(BitInput& in) const {
        const std::uint32_t bits = in.peek(peek_bits_);
        const std::uint16_t e = fast_[bits >> (peek_bits_ - 8)];
        if (e != 0) {
            in.skip(e & 31);
            return e >> 5;
        }
        for (unsigned len = 9;; ++len) {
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
    std::array<std::uint16_t, 256> fast_{};
};

// Undoes the pair-run pass, writing into the main buffer and never beyond `limit` bytes.
class PairRunOutput {
public:
    PairRunOutput(CodecIo& io, std::uint64_t limit) : io_(io), limit_(limit) {}
    void start_block() {
        prev_ = -1;
        in_digits_ = false;
    }
    bool put(std::uint8_t c) {
        if (in_digits_) {
            const unsigned digit = c ^ static_cast<unsigned>(prev_);
            if (digit <= 1) {
                if (shift_ >= 40) return false;
                run_ += std::uint64_t{digit + 1} << shift_++;
                return run_ <= limit_ - produced_;
            }
            in_digits_ = false;
            const auto d = static_cast<std::uint8_t>(prev_);
            for (std::uint64_t i = 0; i < run_; ++i) io_.put_byte(d);
            produced_ += run_;
            if (digit == 2) {  // the separator
                prev_ = -1;
                return true;
            }
        } else if (c == prev_) {
            if (!emit(c)) return false;
            in_digits_ = true;
            run_ = 0;
            shift_ = 0;
            return true;
        }
        prev_ = c;
        return emit(c);
    }
    // A block may not end inside a run's digits.
    bool end_block() const { return !in_digits_; }
    std::uint64_t produced() const { return produced_; }

private:
    bool emit(std::uint8_t c) {
        if (produced_ >= limit_) return false;
        io_.put_byte(c);
        ++produced_;
        return true;
    }
    CodecIo& io_;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    int prev_ = -1;
    bool in_digits_ = false;
    std::uint64_t run_ = 0;
    unsigned shift_ = 0;
};

// Decodes one block's symbols, undoes the move-to-front stage and returns the recorded
// symbols (bytes and one end symbol 256); false on damage.
bool read_block_symbols(BitInput& in, CodecIo& io, std::uint64_t cap, std::vector<std::uint16_t>& recorded,
                        std::array<std::uint64_t, kEndOfRows + 1>& counts) {
    Lengths lengths{};
    Decoder decoder;
    if (!read_lengths(in, lengths) || !decoder.build(lengths)) return false;
    std::array<std::uint16_t, kEndOfRows + 1> list;
    std::iota(list.begin(), list.end(), std::uint16_t{0});
    recorded.clear();
    counts.fill(0);
    std::uint64_t copies = 0;
    unsigned shift = 0;
    for (;;) {
        const unsigned sym = decoder.decode(in);
        if (io.padding_delivered() > 4) return false;  // the data ended inside the block
        if (sym <= 1) {
            if (shift >= 40) return false;
            copies += std::uint64_t{sym + 1} << shift++;
            if (copies > cap - recorded.size()) return false;
            continue;
        }
        if (copies != 0) {
            recorded.insert(recorded.end(), copies, list[0]);
            counts[list[0]] += copies;
            copies = 0;
        }
        shift = 0;
        if (sym == kEndOfBlock) return true;
        if (recorded.size() >= cap) return false;
        const unsigned k = sym - 1;
        const std::uint16_t v = list[k];
        std::memmove(&list[1], &list[0], k * sizeof list[0]);
        list[0] = v;
        recorded.push_back(v);
        ++counts[v];
    }
}

// Inverse context sort: from row 0, each row's symbol is the next byte and its rank among
// equal symbols leads to the row of the following position. Each row keeps its next row
// and its byte in one entry, so the walk touches memory once per byte.
template <typename Entry>
bool walk_rows(const std::vector<std::uint16_t>& recorded, std::array<std::uint32_t, kEndOfRows + 1> start,
               std::vector<Entry>& table, PairRunOutput& out) {
    const std::size_t n = recorded.size();
    const std::size_t end_row =
        static_cast<std::size_t>(std::find(recorded.begin(), recorded.end(), kEndOfRows) - recorded.begin());
    table.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint16_t c = recorded[r];
        table[r] = static_cast<Entry>(Entry{start[c]++} << 8 | (c & 0xFF));
    }
    std::size_t r = 0;
    out.start_block();
    for (std::size_t i = 1; i < n; ++i) {
        if (r == end_row) return false;  // the end symbol before the last position
        const Entry e = table[r];
        if (!out.put(static_cast<std::uint8_t>(e))) return false;
        r = static_cast<std::size_t>(e >> 8);
    }
    return out.end_block();
}

struct RowTables {
    std::vector<std::uint32_t> narrow;  // blocks below 2^24 symbols
    std::vector<std::uint64_t> wide;
};

bool restore_block(const std::vector<std::uint16_t>& recorded, const std::array<std::uint64_t, kEndOfRows + 1>& counts,
                   RowTables& tables, PairRunOutput& out) {
    if (counts[kEndOfRows] != 1) return false;
    std::array<std::uint32_t, kEndOfRows + 1> start;
    std::uint64_t row = 1;
    for (unsigned b = 0; b <= kEndOfRows; ++b) {
        start[b] = static_cast<std::uint32_t>(row);
        row += counts[b];
    }
    if (recorded.size() < (std::size_t{1} << 24)) return walk_rows(recorded, start, tables.narrow, out);
    return walk_rows(recorded, start, tables.wide, out);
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
    std::vector<std::uint16_t> recorded;
    RowTables tables;
    std::array<std::uint64_t, kEndOfRows + 1> counts;
    bool sound = true;
    for (;;) {
        if (!read_block_symbols(in, io, cap, recorded, counts) || !restore_block(recorded, counts, tables, out)) {
            sound = false;
            break;
        }
        // Zero bytes between blocks and after the last are skipped.
        in.clear();
        std::uint8_t b = 0;
        while (b == 0 && io.padding_delivered() == 0) b = io.get_byte();
        if (b == 0) break;
        in.start_with(b);
    }
    io.bytes_produced += io.main_fill;
    io.flush_output();
    if (!sound) return Status::damaged;
    return limit == kUnknownSize || out.produced() == limit ? Status::ok : Status::damaged;
}

}  // namespace q9
