// The statistical model of own method 6: a long-match predictor, context orders up to 8
// (hashed records holding nodes told apart by the older bytes), secondary escape
// estimation, an order-0 stage with exclusions and, for models 9 to 16, a per-byte choice of
// the starting order. One model codes one member; all its records live in a ModelArena.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/own/ppm_arena.hpp"
#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {

inline constexpr unsigned kModels = 17;  // model numbers 0 .. 16
inline constexpr std::uint32_t kNoSymbol = 65536;

// Natural logarithms (in long double) of doubles, remembered by the double's bits: the scores
// meet the same probabilities again and again.
class LogCache {
public:
    LogCache();
    long double log(double v);

private:
    static constexpr unsigned kBits = 12;
    std::array<std::uint64_t, 1u << kBits> keys_;
    std::array<long double, 1u << kBits> values_;
};

// Scores of the starting-order choice (models 9 to 16): P the chance that an order codes
// the byte, E its escape estimate; each score is rounded to double.
double order_score(unsigned model, double p, double e, LogCache& logs);
// The order to start at among `orders` (highest first, the last one order 0): the first whose
// score is >= every score after it.
std::size_t choose_order(unsigned model, const double* p, const double* e, std::size_t count, LogCache& logs);
// The same for scores at hand: the first of `count` that is >= every one after it. A NaN
// compares false, so no order before one wins.
inline std::size_t first_winner(const double* score, std::size_t count) {
    // One pass from the end keeps the largest score after k and whether a NaN is among them;
    // the last order it finds winning is the first one.
    double most = -__builtin_huge_val();
    bool nan_after = false;
    std::size_t winner = count - 1;
    for (std::size_t k = count - 1; k-- > 0;) {
        const double next = score[k + 1];
        nan_after |= next != next;
        most = next > most ? next : most;
        if (!nan_after && score[k] >= most) winner = k;
    }
    return winner;
}

class PpmModel {
public:
    // The encoder side (dec == nullptr) or the decoder side, for `member` bytes (0: not known).
    PpmModel(unsigned model, std::size_t arena_size, RangeEncoder* enc, RangeDecoder* dec, std::size_t member = 0);
    ~PpmModel();
    PpmModel(const PpmModel&) = delete;
    PpmModel& operator=(const PpmModel&) = delete;

    // One byte; `hist` indexes x[i-5] in `x`, the history (prefix and bytes so far).
    void encode(unsigned byte, std::uint32_t key, std::uint32_t extra, const std::uint8_t* x, std::size_t hist);
    unsigned decode(std::uint32_t key, std::uint32_t extra, const std::uint8_t* x, std::size_t hist);
    // The first error any stage recorded (0: none).
    int error() const;

    ModelArena& arena() { return *arena_; }

    struct Order;
    struct Match;

private:
    unsigned step(unsigned byte, std::uint32_t key, std::uint32_t extra, const std::uint8_t* x, std::size_t hist);
    bool code_order(Order& o, unsigned& byte, std::uint32_t key, std::uint32_t extra);
    void update_order(Order& o, unsigned byte, std::uint32_t key, std::uint32_t extra);
    bool escape_step(Order& o, std::uint32_t w, std::uint32_t total, std::uint32_t n, std::uint32_t rkey,
                     bool escape);
    void escape_stats(Order& o, std::uint32_t w, std::uint32_t total, std::uint32_t n, std::uint32_t rkey,
                      bool escape);
    void code_order0(unsigned& byte);
    void estimate(Order& o, std::uint32_t key, std::uint32_t extra, std::uint32_t ref, double& p, double& e);
    // `rec`: the match record that the key index holds for `key` (kNone: none).
    bool match_first(unsigned& byte, std::uint32_t key, std::uint32_t rec, const std::uint8_t* x, std::size_t hist);
    void match_second(unsigned byte, const std::uint8_t* x, std::size_t hist);

    bool decoding() const { return dec_ != nullptr; }
    void code(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
        if (dec_) dec_->remove(lo, hi, total);
        else enc_->encode(lo, hi, total);
    }

    unsigned model_;
    RangeEncoder* enc_;
    RangeDecoder* dec_;
    std::unique_ptr<ModelArena> arena_;
    std::vector<std::unique_ptr<KeyIndex>> keys_;
    KeyIndex* whole_key_ = nullptr;  // the index of the orders from 4 up and the match stage
    // A symbol is excluded in this step when its entry holds this step's stamp.
    // Symbols are bytes; the mask keeps any other value inside the table.
    bool is_excluded(unsigned s) const { return excluded_[s & 0xFFu] == exclusion_stamp_; }
    void exclude(unsigned s) { excluded_[s & 0xFFu] = exclusion_stamp_; }
    std::array<std::uint32_t, 256> excluded_{};
    std::uint32_t exclusion_stamp_ = 0;
    std::array<std::int32_t, 256> counts0_{};
    std::int32_t escape0_ = 1;
    std::int32_t steps0_ = 0;
    std::vector<std::unique_ptr<Order>> orders_;  // highest first
    std::unique_ptr<Match> match_;
    std::unique_ptr<LogCache> logs_;
};

}  // namespace q9::ppm
