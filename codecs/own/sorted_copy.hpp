// Own method 10: the sorted-context copy coder.
//
// Every position seen stays in a table sorted by the bytes before it. At each step the
// neighbours of the current context either supply a string to copy (coded as which
// neighbour, and how long through agreement counts or a windowed length list), or the next
// byte is coded as a literal whose counts are sharpened by the bytes the neighbours predict.
// Every decision goes through the 32-bit arithmetic coder; the unpacker rebuilds everything
// from the bytes it has produced. The window holds 20,000 bytes and slides by 1,000.
//
// The pieces of the model are exposed for their tests.
#pragma once
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <vector>

#include "engine/io.hpp"

namespace q9::sorted_copy {

inline constexpr std::uint32_t kDataStart = 3;        // D: window offset of the first data byte
inline constexpr std::uint32_t kWindowBytes = 20000;  // data bytes the window holds
inline constexpr std::uint32_t kSlideAt = 19743;      // P - D at which the window slides
inline constexpr std::uint32_t kSlideStep = 1000;
inline constexpr unsigned kSpareEntries = 258;        // one step adds at most 257 positions
inline constexpr unsigned kSideLimit = 4096;          // neighbours looked at below a context

// The four bytes ending at x as a little-endian number: the byte at x is the most
// significant.
inline std::uint32_t word_at(const std::uint8_t* w, std::uint32_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, w + x - 3, 4);
        return v;
    } else {
        return std::uint32_t{w[x - 3]} | std::uint32_t{w[x - 2]} << 8 | std::uint32_t{w[x - 1]} << 16 |
               std::uint32_t{w[x]} << 24;
    }
}

// The eight bytes ending at x as a little-endian number (x >= 7; little-endian hosts only):
// the word ending at x above the one ending at x - 4.
inline std::uint64_t two_words_at(const std::uint8_t* w, std::uint32_t x) {
    std::uint64_t v;
    std::memcpy(&v, w + x - 7, 8);
    return v;
}

// Whether the context ending at a sorts below the one ending at b. Words are compared
// backwards from the ends while they are equal and b - 3 lies above D; when b's side
// reaches D, equal words count as a being greater. a should be the later position.
bool context_less(const std::uint8_t* w, std::uint32_t a, std::uint32_t b);

// The same answer as context_less for a later position a and an earlier b, without walking
// the same long stretch of equal contexts again and again (periodic input makes every
// comparison walk back to the data start).
//
// For each distance a - b it remembers, at the last position asked about, how many bytes
// back from there agree with the bytes that distance earlier; a later question at the same
// distance only checks the bytes added since, and a question inside the remembered stretch
// is answered at once. It also keeps the shortest distance seen with a long agreement (the
// input's period, when it has one): where the bytes repeat with period p back to some
// point, they repeat with any multiple of p back to that point less the multiple, so
// questions at multiples of p are answered from what is known about p alone.
//
// The window must be the same on every call; slide() follows the window when it moves.
class ContextOrder {
public:
    explicit ContextOrder(std::size_t window_bytes) : memo_(window_bytes) {}
    bool less(const std::uint8_t* w, std::uint32_t a, std::uint32_t b);
    void slide(std::uint32_t r) { base_ += r; }

    // How many bytes w[a], w[a-1], ... equal w[a-d], w[a-d-1], ... (not reading below
    // w[0]); 0 < d <= a.
    std::uint32_t back_match(const std::uint8_t* w, std::uint32_t a, std::uint32_t d);
    // The period noticed so far (0: none).
    std::uint32_t period() const { return period_; }

private:
    std::uint32_t remembered_match(const std::uint8_t* w, std::uint32_t a, std::uint32_t d);

    struct Stretch {
        std::uint64_t at = 0;   // base_ + the position asked about (0: nothing known yet)
        std::uint32_t len = 0;  // bytes agreeing back from there
    };
    std::vector<Stretch> memo_;  // by distance
    std::uint64_t base_ = 1;     // bytes slid out of the window so far, plus one
    std::uint32_t period_ = 0;
};

// Agreeing bits of two contexts (see the .cpp); 0 when x - 3 lies before the buffer.
unsigned similarity(const std::uint8_t* w, std::uint32_t x, std::uint32_t y);
// The same for two contexts whose words ending at x and y are equal (x, y >= 3).
unsigned similarity_of_equal_words(const std::uint8_t* w, std::uint32_t x, std::uint32_t y);

// 16 + floor(log2 v) below 32768, else 31 (v >= 1).
constexpr unsigned weight_log(std::uint32_t v) {
    if (v >= 32768) return 31;
    return 15 + static_cast<unsigned>(std::bit_width(v));
}

// A windowed count list of 256 symbols, kept sorted by count (largest first; a symbol whose
// count grows goes in front of equal counts). Each addition counts 10; the addition 1,024
// before it is taken back.
class CountList {
public:
    CountList();
    void add(unsigned symbol);
    std::uint32_t total() const { return total_; }
    // The entry at place i of the order.
    std::uint16_t symbol_at(unsigned i) const { return symbol_[i]; }
    std::uint32_t count_at(unsigned i) const { return count_[i]; }
    // Every count in order; they add up to total().
    const std::array<std::uint32_t, 256>& counts() const { return count_; }
    unsigned place_of(unsigned symbol) const { return place_[symbol]; }

private:
    std::array<std::uint32_t, 256> count_;
    std::array<std::uint16_t, 256> symbol_;
    std::array<std::uint16_t, 256> place_;
    std::array<std::uint8_t, 1024> ring_{};
    unsigned ring_fill_ = 0;
    unsigned ring_next_ = 0;
    std::uint32_t total_ = 256;
};

// The length list as every member starts it.
CountList trained_length_list();

// A table search: the entry found for the context ending at q (q = 0: none).
struct SearchResult {
    std::uint32_t q = 0;
    long after = -1;
};

// The context table: positions sorted by context, for a member of the given capacity.
class ContextTable {
public:
    explicit ContextTable(unsigned capacity);

    // The index of the last entry whose context is not above q's, or -1 when there is none.
    // An entry holding q itself is taken as soon as it is probed. The window must hold at
    // least 8 bytes.
    long search(const std::uint8_t* w, std::uint32_t q) const;

    // Inserts positions first .. first + n - 1 (all contexts must be in the window). While
    // the table holds at most `capacity` entries they are added, each right after its
    // search entry; beyond that each one replaces an entry.
    // `known` may give one position's search result in the table as it is now, which
    // saves searching for it again.
    void insert(const std::uint8_t* w, std::uint32_t first, unsigned n, SearchResult known = {});

    // Drops the entries below D + r and lowers the others by r.
    void slide(std::uint32_t r);

    unsigned size() const { return static_cast<unsigned>(entries_.size()); }
    std::uint16_t at(unsigned i) const { return entries_[i]; }
    ContextOrder& order() const { return order_; }

private:
    unsigned capacity_;
    std::vector<std::uint16_t> entries_;
    struct Pending {  // a position being inserted and its search entry
        long after;
        std::uint32_t q;
    };
    // search() for each of first .. first + n - 1, into out (`known` gives one of them).
    void search_each(const std::uint8_t* w, std::uint32_t first, unsigned n, SearchResult known, Pending* out) const;
    // A search in progress: the bisection's bounds and q's first two words as one number.
    struct Bisection {
        long lo, hi;
        std::uint64_t q2;
        bool two_words;
    };
    Bisection start_search(const std::uint8_t* w, std::uint32_t q) const;
    // One probe of the bisection; true once it has ended, with its answer in lo.
    bool probe(const std::uint8_t* w, std::uint32_t q, Bisection& b) const;
    std::vector<Pending> pending_;
    // Comparisons remember what they learnt about the window (searching changes no entry).
    mutable ContextOrder order_;
};

}  // namespace q9::sorted_copy

namespace q9 {

// Own method 10.
Status own_m10_pack(CodecIo& io);
Status own_m10_unpack(CodecIo& io);

}  // namespace q9
