// Static Huffman codes for the block codecs: the length-limited code builder of the packers,
// canonical code assignment, and the decode table of the unpackers.
//
// Codes are canonical: ordered by length, then by symbol; a code's first bit is the most
// significant bit of its value. A length of 0 means the symbol does not occur. Lengths are
// at most 16 bits.
//
// A set of lengths from a packed stream is accepted only when it fills the code space
// exactly. An incomplete set (a code left unused) or an oversubscribed one (more codes than
// fit) is refused with a result, never printed: the codec decides what follows and may set
// CodecIo::reason to CodecReason::bad_table.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace q9::huffman {

inline constexpr unsigned kMaxCodeLength = 16;

enum class LengthCheck : std::uint8_t {
    complete,        // the lengths fill the code space exactly
    incomplete,      // part of the code space is unused (also: no symbol at all)
    oversubscribed,  // more codes than the code space holds
    too_long,        // a length beyond the table's longest code
};

// How the lengths fill a code space of max_length bits.
LengthCheck check_lengths(std::span<const std::uint8_t> lengths, unsigned max_length = kMaxCodeLength);

// Canonical codes for `lengths` (each at most 16): codes[i] receives the code of symbol i in
// its lengths[i] low bits; symbols of length 0 keep their entry. The lengths must not be
// oversubscribed.
void assign_canonical_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes);

// Result of build_limited_code().
struct BuiltCode {
    bool single;      // fewer than two symbols occur: every length is 0 and `symbol` (0 when
                      // none occurs) is the one symbol, sent without bits
    unsigned symbol;
};

// A Huffman code for the frequencies freq[0..n) whose lengths do not exceed max_length
// (at most 16): lengths[0..n) and codes[0..n) receive the code (canonical). Among equal
// frequencies the merge order of a binary heap decides; when lengths must be limited, the
// longest codes are shortened one unit of code space at a time, and the least frequent
// symbols take the longest lengths. The -lh5- and ARJ packers write these codes, so the
// result is part of their packed format.
BuiltCode build_limited_code(std::span<const std::uint32_t> freq, unsigned max_length,
                             std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes);

// Decoding table for an alphabet of up to MaxSymbols symbols: a direct table on the first
// RootBits bits, and below an entry a binary tree for the codes longer than RootBits, up
// to 16 bits. No allocation: the table lives where its owner puts it.
template <unsigned MaxSymbols, unsigned RootBits>
class DecodeTable {
    static_assert(RootBits >= 1 && RootBits <= kMaxCodeLength);
    static_assert(MaxSymbols >= 1 && 2 * MaxSymbols < 0xFFFF);

public:
    static constexpr unsigned kRootBits = RootBits;
    static constexpr unsigned kWindowBits = kMaxCodeLength;  // bits lookup() looks at

    explicit DecodeTable(unsigned symbols = MaxSymbols) : n_(std::min(symbols, MaxSymbols)) {}

    unsigned symbols() const { return n_; }
    // Whether a table was set up (build() succeeded or set_single() was called).
    bool ready() const { return ready_; }
    unsigned length(unsigned symbol) const { return len_[symbol]; }

    // Builds the table from lengths[0..symbols()) (missing entries count as 0). Anything but
    // a complete set leaves the table as it was (lengths included) and is returned.
    LengthCheck build(std::span<const std::uint8_t> lengths);

    // Every bit string decodes to `symbol`, which takes no bits. A symbol outside the
    // alphabet is refused (false) and the table stays as it was.
    bool set_single(unsigned symbol) {
        if (symbol >= n_) return false;
        std::fill(len_, len_ + n_, std::uint8_t{0});
        std::fill(std::begin(table_), std::end(table_), static_cast<std::uint16_t>(symbol));
        ready_ = true;
        return true;
    }

    // The symbol whose code starts `window`: the next 16 bits of the stream, first bit
    // most significant. Its length is length(symbol).
    unsigned lookup(std::uint32_t window) const {
        unsigned s = table_[window >> (kWindowBits - RootBits)];
        if (s < n_) return s;
        for (unsigned bit = kWindowBits - RootBits; s >= n_ && bit > 0;) {
            --bit;
            s = ((window >> bit) & 1) ? right_[s] : left_[s];
        }
        return s < n_ ? s : 0;  // 0 only for a table that was never set up
    }

    // Decodes one symbol from a most-significant-bit-first reader (peek / skip).
    template <class Reader>
    unsigned decode(Reader& in) const {
        const unsigned s = lookup(in.peek(kWindowBits));
        in.consume(len_[s]);
        return s;
    }

private:
    static constexpr std::uint16_t kEmpty = 0xFFFF;

    unsigned n_;
    bool ready_ = false;
    std::uint8_t len_[MaxSymbols] = {};
    std::uint16_t table_[1u << RootBits] = {};
    std::uint16_t left_[2 * MaxSymbols] = {};   // tree nodes are numbered from n_ up
    std::uint16_t right_[2 * MaxSymbols] = {};
};

template <unsigned MaxSymbols, unsigned RootBits>
LengthCheck DecodeTable<MaxSymbols, RootBits>::build(std::span<const std::uint8_t> lengths) {
    std::uint8_t len[MaxSymbols] = {};
    std::copy_n(lengths.begin(), std::min<std::size_t>(lengths.size(), n_), len);
    const LengthCheck check = check_lengths(std::span<const std::uint8_t>(len, n_));
    if (check != LengthCheck::complete) return check;

    std::uint16_t code[MaxSymbols];
    assign_canonical_codes(std::span<const std::uint8_t>(len, n_), std::span<std::uint16_t>(code, n_));
    std::copy_n(len, n_, len_);
    std::fill(std::begin(table_), std::end(table_), kEmpty);
    unsigned avail = n_;
    for (unsigned sym = 0; sym < n_; ++sym) {
        const unsigned l = len[sym];
        if (l == 0) continue;
        const std::uint32_t c = code[sym];
        if (l <= RootBits) {
            const std::uint32_t first = c << (RootBits - l);
            std::fill_n(table_ + first, 1u << (RootBits - l), static_cast<std::uint16_t>(sym));
            continue;
        }
        std::uint16_t* slot = &table_[c >> (l - RootBits)];
        for (unsigned bit = l - RootBits; bit-- > 0;) {
            if (*slot == kEmpty) {
                left_[avail] = right_[avail] = kEmpty;
                *slot = static_cast<std::uint16_t>(avail++);
            }
            slot = ((c >> bit) & 1) ? &right_[*slot] : &left_[*slot];
        }
        *slot = static_cast<std::uint16_t>(sym);
    }
    ready_ = true;
    return LengthCheck::complete;
}

}  // namespace q9::huffman
