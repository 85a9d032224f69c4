// LZ77 methods whose tokens (literal, match, end) are coded with adaptive frequency models
// through the arithmetic coder:
//   own method 1: 32-bit coder, dictionary of 63968 bytes;
//   HA method 1:  16-bit coder, dictionary of 31200 bytes;
//   HA method 3:  the HA method 1 stream format, matches chosen by the LHA-family parser.
// All share one token format; HA methods 1 and 3 share one unpack routine.
#pragma once
#include <array>
#include <cstdint>

#include "codecs/arith/arith_coder.hpp"
#include "engine/io.hpp"

namespace q9 {

inline constexpr unsigned kOwnM1Window = 63968;
inline constexpr unsigned kHaLzWindow = 31200;
inline constexpr unsigned kLzArithMaxLen = 786;
inline constexpr unsigned kHaM3MaxMatch = 784;  // longest match the LHA-family parser hands out

// A tree of n cumulative frequencies: t[1 .. 2n-1], the leaf of symbol k at n + k, every
// inner node the sum of its two children, t[1] the total. n need not be a power of two;
// the index arithmetic then fixes the order of the symbols in the cumulative distribution.
class FreqTree {
public:
    static constexpr unsigned kMaxLeaves = 256;

    void init(unsigned n, std::uint32_t leaf_value);
    std::uint32_t total() const { return t_[1]; }
    std::uint32_t leaf(unsigned k) const { return t_[n_ + k]; }
    // Cumulative frequency of the symbols ordered before k.
    std::uint32_t cum(unsigned k) const {
        std::uint32_t c = 0;
        for (unsigned x = n_ + k; x > 1; x >>= 1)
            if (x & 1) c += t_[x - 1];
        return c;
    }
    void add(unsigned k, std::uint32_t v) {
        for (unsigned x = n_ + k; x >= 1; x >>= 1) t_[x] += v;
    }
    void clear_leaf(unsigned k) {
        std::uint32_t v = t_[n_ + k];
        for (unsigned x = n_ + k; x >= 1; x >>= 1) t_[x] -= v;
    }
    // Halves every leaf above 1 and rebuilds the inner nodes.
    void halve();
    // Adds 1 to each leaf from `from` on, below `to`, that is not 0, stopping after `most`
    // (at least 1) of them; returns where it stopped. As add(k, 1) for each of them, with
    // the inner nodes above the leaves rebuilt once.
    unsigned add_one_where_nonzero(unsigned from, unsigned to, std::uint32_t most);
    // The symbol whose cumulative range holds count (count < total()); cum receives the
    // cumulative frequency below it.
    unsigned find(std::uint32_t count, std::uint32_t& cum_below) const {
        unsigned x = 2;
        std::uint32_t sum = 0;
        for (;;) {
            if (count >= sum + t_[x]) {
                sum += t_[x];
                ++x;
            }
            if (x >= n_) break;
            x <<= 1;
        }
        cum_below = sum;
        return x - n_;
    }
    // find() and add(symbol, v) in one walk down the tree: the symbol's path is the walk's
    // own. The count is given as an object whose below(c) tells whether it is under c, so
    // that a decoder may answer without working the count out. freq receives the symbol's
    // frequency before the addition.
    template <class Below>
    [[gnu::always_inline]] unsigned find_add(const Below& below, std::uint32_t v, std::uint32_t& cum_below,
                                             std::uint32_t& freq) {
        const unsigned n = n_;
        unsigned x = 2;
        std::uint32_t sum = 0;
        t_[1] += v;
        for (;;) {
            const std::uint32_t left = t_[x];
            if (!below.below(sum + left)) {
                sum += left;
                ++x;
            }
            if (x >= n) break;
            t_[x] += v;
            x <<= 1;
        }
        freq = t_[x];
        t_[x] += v;
        cum_below = sum;
        return x - n;
    }

    // find_add() for a count worked out, without branches on it, for a tree of 2^depth
    // leaves: both nodes that the next level may compare with are loaded before this
    // level's choice, which then only selects. For alphabets whose symbols are hard to
    // predict, where a walk with branches would mispredict about every other level.
    [[gnu::always_inline]] unsigned find_add_flat(std::uint32_t count, std::uint32_t v, std::uint32_t& cum_below,
                                                  std::uint32_t& freq) {
        const unsigned n = n_;
        unsigned x = 2;
        std::uint32_t sum = 0;
        std::uint32_t left = t_[2];
        t_[1] += v;
        // The choice as a mask, all ones for the right node, so that it selects by arithmetic.
        auto choose = [&] { return std::uint32_t{0} - static_cast<std::uint32_t>(count >= sum + left); };
        while (x < n) {
            const std::uint32_t under_left = t_[2 * x];
            const std::uint32_t under_right = t_[2 * x + 2];
            const std::uint32_t right = choose();
            sum += left & right;
            x -= right;
            t_[x] += v;
            left = under_left ^ ((under_left ^ under_right) & right);
            x <<= 1;
        }
        const std::uint32_t right = choose();
        sum += left & right;
        x -= right;
        freq = t_[x];
        t_[x] += v;
        cum_below = sum;
        return x - n;
    }

private:
    unsigned n_ = 0;
    std::array<std::uint32_t, 2 * kMaxLeaves> t_{};
};

enum class LzToken : std::uint8_t { literal, match, end, damaged };

// How an alphabet with an escape to "not seen yet" adapts. Literals and length codes follow
// the same scheme with different steps.
struct LzEscapeRules {
    std::uint32_t step;         // added to a symbol in the seen tree
    std::uint32_t seen_limit;   // the seen tree is halved when its total reaches this
    std::uint32_t new_limit;    // the same for the unseen tree
    unsigned radius;            // unseen neighbours k-radius .. k+radius-1 get +1 ...
    unsigned upper;             // ... but stay below this symbol
    std::uint32_t escape_step;  // escape weight added per new symbol
    std::uint32_t escape_drop;  // subtracted when a symbol's count reaches 3 steps
};

// The adaptive models of the token stream, coding through a 16-bit (Wide = false) or
// 32-bit (Wide = true) coder. The encoder side calls code_literal / code_match / code_end
// after the coder's start; the decoder side calls decode_token after the decoder's start.
template <bool Wide>
class LzArithModel {
public:
    LzArithModel(ArithCoder& coder, unsigned window) : coder_(coder), window_(window) {}

    void model_init();
    void code_literal(unsigned byte);
    // length 3..786, distance 0..window-1 (the match starts distance + 1 bytes back) and
    // below the number of bytes coded so far.
    void code_match(unsigned length, unsigned distance);
    void code_end();

    // Encoder-side estimates of what a token would cost now, in 1/16 bit, from the current
    // frequencies (the model is not changed). The parser uses them to choose between tokens.
    unsigned literal_cost(unsigned byte) const;
    unsigned literals_cost(const std::uint8_t* bytes, unsigned n) const;
    unsigned match_cost(unsigned length, unsigned distance) const;

    // Decodes one token: a literal gives its byte in `a`; a match its distance in `a` and
    // length in `b`. `damaged` means the stream asked for a symbol the model cannot have.
    // The first form reads through the coder given to the constructor; the second through
    // `dec`, an Arith32Decoder (Wide) or the 16-bit view of an ArithCoder, which the unpack
    // loop keeps in a local variable.
    LzToken decode_token(unsigned& a, unsigned& b);
    template <class Decoder>
    LzToken decode_token(Decoder& dec, unsigned& a, unsigned& b);

private:
    using EscapeRules = LzEscapeRules;
    struct EscapeModel {
        FreqTree seen;    // frequencies of symbols seen
        FreqTree unseen;  // weights of symbols not seen yet
        std::uint32_t escape = 0;
    };

    void encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        if constexpr (Wide)
            coder_.arith32_encode(lo, hi, total);
        else
            coder_.arith_encode(lo, hi, total);
    }
    void update_type(bool match);
    void encode_escaped(EscapeModel& m, const EscapeRules& r, unsigned k);
    template <bool Flat, class Decoder>
    bool decode_escaped(Decoder& dec, EscapeModel& m, const EscapeRules& r, unsigned& k);
    void learn_new(EscapeModel& m, const EscapeRules& r, unsigned k);
    void learn_seen(EscapeModel& m, const EscapeRules& r, unsigned k);
    void settle_seen(EscapeModel& m, const EscapeRules& r, unsigned k);
    void activate_positions();
    std::uint32_t low_bits_range(unsigned q) const;
    unsigned escaped_cost(const EscapeModel& m, unsigned k) const;

    ArithCoder& coder_;
    unsigned window_;
    unsigned token_state_ = 0;
    std::array<std::uint32_t, 4> lit_weight_{};
    std::array<std::uint32_t, 4> match_weight_{};
    EscapeModel lit_;
    EscapeModel len_;
    FreqTree pos_;
    unsigned pos_codes_ = 0;
    unsigned pos_active_ = 1;
    std::uint32_t pos_limit_ = 1;
    std::uint32_t prev_limit_ = 0;
    unsigned window_fill_ = 0;
};

extern template class LzArithModel<false>;
extern template class LzArithModel<true>;

// Method routines, called through the method tables.
Status own_m1_pack(CodecIo& io);
Status own_m1_unpack(CodecIo& io);
Status ha_m1_pack(CodecIo& io);
Status ha_m3_pack(CodecIo& io);
Status ha_lz_unpack(CodecIo& io);  // HA methods 1 and 3

}  // namespace q9
