#include "codecs/arith/lz77_arith.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "codecs/arith/sliding_window.hpp"
#include "codecs/standard/lha_engine.hpp"

namespace q9 {

// ---- frequency trees -------------------------------------------------------------------

void FreqTree::init(unsigned n, std::uint32_t leaf_value) {
    n_ = n;
    t_.fill(0);
    for (unsigned k = 0; k < n; ++k) t_[n + k] = leaf_value;
    for (unsigned x = n - 1; x >= 1; --x) t_[x] = t_[2 * x] + t_[2 * x + 1];
}

void FreqTree::halve() {
    for (unsigned x = n_; x < 2 * n_; ++x)
        if (t_[x] > 1) t_[x] >>= 1;
    for (unsigned x = n_ - 1; x >= 1; --x) t_[x] = t_[2 * x] + t_[2 * x + 1];
}

unsigned FreqTree::add_one_where_nonzero(unsigned from, unsigned to, std::uint32_t most) {
    unsigned u = from;
    unsigned last = from;
    std::uint32_t added = 0;
    for (; u < to && added < most; ++u) {
        if (t_[n_ + u] == 0) continue;
        ++t_[n_ + u];
        ++added;
        last = u;
    }
    if (added == 0) return u;
    // The ancestors of the leaves from .. last, a shorter run of nodes on each level up.
    // When the leaves do not fill a power of two, a run may hold a node and its child: the
    // child, the larger index, is rebuilt first.
    for (unsigned a = (n_ + from) >> 1, b = (n_ + last) >> 1; a >= 1; a >>= 1, b >>= 1)
        for (unsigned x = b; x >= a; --x) t_[x] = t_[2 * x] + t_[2 * x + 1];
    return u;
}

// ---- token models ----------------------------------------------------------------------

namespace {

constexpr std::uint32_t kTypeStep = 40;
constexpr std::uint32_t kTypeLimit = 6000;
constexpr std::uint32_t kPosStep = 24;
constexpr std::uint32_t kPosLimit = 6000;
constexpr unsigned kLenCodes = 64;

// The length model's code for a match of `length` bytes, and the 4-bit extra value that
// follows the long codes (16: none follows).
struct LengthCode {
    unsigned code;
    unsigned extra;
};
LengthCode length_code(unsigned length) {
    const unsigned v = length - 3;
    if (v < 15) return {v, 16};
    if (length == kLzArithMaxLen) return {15, 16};
    return {16 + (v - 15) / 16, (v - 15) % 16};
}

}  // namespace

constexpr LzEscapeRules kLiteralRules{1, 1000, 1000, 8, 255, 1, 1};
constexpr LzEscapeRules kLengthRules{8, 6000, 6000, 4, 63, 8, 8};

template <bool Wide>
void LzArithModel<Wide>::model_init() {
    token_state_ = 0;
    lit_weight_.fill(kTypeStep);
    match_weight_.fill(kTypeStep);
    lit_.seen.init(256, 0);
    lit_.unseen.init(256, 1);
    lit_.escape = 1;
    len_.seen.init(kLenCodes, 0);
    len_.unseen.init(kLenCodes, 1);
    len_.escape = 8;
    pos_codes_ = static_cast<unsigned>(std::bit_width(window_)) + 1;
    pos_.init(pos_codes_, 0);
    pos_.add(0, kPosStep);
    pos_active_ = 1;
    pos_limit_ = 1;
    prev_limit_ = 0;
    window_fill_ = 0;
}

template <bool Wide>
void LzArithModel<Wide>::update_type(bool match) {
    std::uint32_t& l = lit_weight_[token_state_];
    std::uint32_t& m = match_weight_[token_state_];
    const std::uint32_t old_sum = l + m;
    (match ? m : l) += kTypeStep;
    if (old_sum >= kTypeLimit) {
        if (l > 1) l >>= 1;
        if (m > 1) m >>= 1;
    }
    token_state_ = ((token_state_ << 1) | (match ? 1u : 0u)) & 3;
}

// Model changes after symbol k was coded through the escape and the unseen tree.
template <bool Wide>
void LzArithModel<Wide>::learn_new(EscapeModel& m, const EscapeRules& r, unsigned k) {
    m.unseen.clear_leaf(k);
    m.escape = m.unseen.total() != 0 ? m.escape + r.escape_step : 0;
    const unsigned from = k >= r.radius ? k - r.radius : 0;
    const unsigned to = std::min(k + r.radius, r.upper);
    // Each +1 is followed by the halving check: the tree is halved whenever its total
    // reaches the limit, so the additions go in runs up to that point.
    for (unsigned u = from; u < to;) {
        const std::uint32_t total = m.unseen.total();
        u = m.unseen.add_one_where_nonzero(u, to, total < r.new_limit ? r.new_limit - total : 1);
        if (m.unseen.total() >= r.new_limit) m.unseen.halve();
    }
}

// Model changes after symbol k, in both cases.
template <bool Wide>
void LzArithModel<Wide>::learn_seen(EscapeModel& m, const EscapeRules& r, unsigned k) {
    m.seen.add(k, r.step);
    settle_seen(m, r, k);
}

// The rest of learn_seen once the step was added to k.
template <bool Wide>
inline void LzArithModel<Wide>::settle_seen(EscapeModel& m, const EscapeRules& r, unsigned k) {
    if (m.seen.total() >= r.seen_limit) m.seen.halve();
    if (m.seen.leaf(k) == 3 * r.step) m.escape = m.escape > r.escape_drop ? m.escape - r.escape_drop : 1;
}

template <bool Wide>
void LzArithModel<Wide>::encode_escaped(EscapeModel& m, const EscapeRules& r, unsigned k) {
    const std::uint32_t seen_total = m.seen.total();
    const std::uint32_t total = seen_total + m.escape;
    const std::uint32_t f = m.seen.leaf(k);
    if (f != 0) {
        const std::uint32_t c = m.seen.cum(k);
        encode(c, c + f, total);
    } else {
        encode(seen_total, total, total);
        const std::uint32_t c = m.unseen.cum(k);
        encode(c, c + m.unseen.leaf(k), m.unseen.total());
        learn_new(m, r, k);
    }
    learn_seen(m, r, k);
}

// A symbol found in the seen tree takes its step in the same walk. Literals take the walk
// without branches (Flat): their low bits are close to random, and a walk with branches
// would mispredict about every other level.
template <bool Wide>
template <bool Flat, class Decoder>
[[gnu::always_inline]] inline bool LzArithModel<Wide>::decode_escaped(Decoder& dec, EscapeModel& m,
                                                                      const EscapeRules& r, unsigned& k) {
    const std::uint32_t seen_total = m.seen.total();
    const std::uint32_t total = seen_total + m.escape;
    const auto t = dec.scaled_target(total);
    std::uint32_t c = 0;
    if (t.below(seen_total)) {
        std::uint32_t f = 0;
        if constexpr (Flat)
            k = m.seen.find_add_flat(dec.target(total), r.step, c, f);
        else
            k = m.seen.find_add(t, r.step, c, f);
        dec.consume(c, c + f, total);
        settle_seen(m, r, k);
        return true;
    }
    dec.consume(seen_total, total, total);
    const std::uint32_t new_total = m.unseen.total();
    if (new_total == 0) return false;  // every symbol was seen: no escape can be coded
    k = m.unseen.find(dec.target(new_total), c);
    dec.consume(c, c + m.unseen.leaf(k), new_total);
    learn_new(m, r, k);
    learn_seen(m, r, k);
    return true;
}

template <bool Wide>
void LzArithModel<Wide>::activate_positions() {
    while (pos_limit_ < window_fill_) {
        pos_.add(pos_active_, kPosStep);
        ++pos_active_;
        if (pos_.total() >= kPosLimit) pos_.halve();
        prev_limit_ = pos_limit_;
        pos_limit_ = (pos_limit_ << 1) & 0xFFFF;
        if (pos_limit_ == 0) pos_limit_ = 0xFFFF;
    }
}

// Range of the low bits of position code q (q >= 2); the highest active code only covers
// the bytes available.
template <bool Wide>
std::uint32_t LzArithModel<Wide>::low_bits_range(unsigned q) const {
    const std::uint32_t r = std::uint32_t{1} << (q - 1);
    return r == prev_limit_ ? window_fill_ - prev_limit_ : r;
}

template <bool Wide>
void LzArithModel<Wide>::code_literal(unsigned byte) {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    encode(0, l, l + m + 1);
    update_type(false);
    encode_escaped(lit_, kLiteralRules, byte);
    if (window_fill_ < window_) ++window_fill_;
}

template <bool Wide>
void LzArithModel<Wide>::code_match(unsigned length, unsigned distance) {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    encode(l, l + m, l + m + 1);
    update_type(true);

    activate_positions();
    const unsigned q = static_cast<unsigned>(std::bit_width(distance));
    const std::uint32_t c = pos_.cum(q);
    encode(c, c + pos_.leaf(q), pos_.total());
    pos_.add(q, kPosStep);
    if (pos_.total() >= kPosLimit) pos_.halve();
    if (distance > 1) {
        const std::uint32_t v = distance - (std::uint32_t{1} << (q - 1));
        encode(v, v + 1, low_bits_range(q));
    }

    const auto [code, extra] = length_code(length);
    encode_escaped(len_, kLengthRules, code);
    if (extra < 16) encode(extra, extra + 1, 16);

    window_fill_ = std::min(window_fill_ + length, window_);
}

template <bool Wide>
void LzArithModel<Wide>::code_end() {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    encode(l + m, l + m + 1, l + m + 1);
}

// ---- cost estimates (encoder side) ------------------------------------------------------

namespace {

constexpr unsigned kLog2Table = 8192;

const std::array<std::uint16_t, kLog2Table>& log2_table() {
    static const auto table = [] {
        std::array<std::uint16_t, kLog2Table> t{};
        for (unsigned i = 1; i < kLog2Table; ++i) t[i] = static_cast<std::uint16_t>(std::lround(16 * std::log2(i)));
        return t;
    }();
    return table;
}

// log2(n) in 1/16 bit: from the table below 8192 (every total and weight the models reach
// in practice), computed otherwise.
inline unsigned log2_16(const std::array<std::uint16_t, kLog2Table>& table, std::uint32_t n) {
    if (n < kLog2Table) return table[n];
    return static_cast<unsigned>(std::lround(16 * std::log2(n)));
}

// Cost of coding a symbol of frequency f out of total, in 1/16 bit.
inline unsigned cost_of(std::uint32_t f, std::uint32_t total) {
    const auto& t = log2_table();
    return log2_16(t, total) - log2_16(t, f);
}

}  // namespace

template <bool Wide>
unsigned LzArithModel<Wide>::escaped_cost(const EscapeModel& m, unsigned k) const {
    const std::uint32_t total = m.seen.total() + m.escape;
    const std::uint32_t f = m.seen.leaf(k);
    if (f != 0) return cost_of(f, total);
    return cost_of(m.escape, total) + cost_of(m.unseen.leaf(k), m.unseen.total());
}

template <bool Wide>
unsigned LzArithModel<Wide>::literal_cost(unsigned byte) const {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    return cost_of(l, l + m + 1) + escaped_cost(lit_, byte);
}

// The literals are costed as if each came right now, in the current token state.
template <bool Wide>
unsigned LzArithModel<Wide>::literals_cost(const std::uint8_t* bytes, unsigned n) const {
    const auto& t = log2_table();
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    const std::uint32_t total = lit_.seen.total() + lit_.escape;
    const unsigned each = log2_16(t, l + m + 1) - log2_16(t, l) + log2_16(t, total);
    unsigned c = n * each;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t f = lit_.seen.leaf(bytes[i]);
        c -= f != 0 ? log2_16(t, f) : log2_16(t, lit_.escape);
        if (f == 0) c += cost_of(lit_.unseen.leaf(bytes[i]), lit_.unseen.total());
    }
    return c;
}

template <bool Wide>
unsigned LzArithModel<Wide>::match_cost(unsigned length, unsigned distance) const {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    unsigned c = cost_of(m, l + m + 1);
    const unsigned q = static_cast<unsigned>(std::bit_width(distance));
    const std::uint32_t f = pos_.leaf(q);
    // A code not active yet gets activated with one step before it is used.
    c += f != 0 ? cost_of(f, pos_.total()) : cost_of(kPosStep, pos_.total() + kPosStep);
    if (q > 1) c += 16 * (q - 1);
    const auto [code, extra] = length_code(length);
    if (extra < 16) c += 16 * 4;
    return c + escaped_cost(len_, code);
}

namespace {

// The 16-bit decoder of an ArithCoder behind the interface of Arith32Decoder.
class Arith16Decoding {
public:
    explicit Arith16Decoding(ArithCoder& coder) : coder_(coder) {}
    std::uint32_t target(std::uint32_t total) const { return coder_.arith_decode_target(total); }
    // The target itself stands in for Arith32Decoder::Scaled.
    class Scaled {
    public:
        explicit Scaled(std::uint32_t target) : target_(target) {}
        bool below(std::uint32_t c) const { return target_ < c; }

    private:
        std::uint32_t target_;
    };
    Scaled scaled_target(std::uint32_t total) const { return Scaled(target(total)); }
    std::uint32_t target_pow2(unsigned shift) const { return target(std::uint32_t{1} << shift); }
    void consume(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) { coder_.arith_decode_consume(lo, hi, total); }
    void consume_pow2(std::uint32_t lo, std::uint32_t hi, unsigned shift) { consume(lo, hi, std::uint32_t{1} << shift); }
    std::uint64_t overrun() const { return coder_.overrun(); }

private:
    ArithCoder& coder_;
};

}  // namespace

template <bool Wide>
template <class Decoder>
[[gnu::always_inline]] inline LzToken LzArithModel<Wide>::decode_token(Decoder& dec, unsigned& a, unsigned& b) {
    const std::uint32_t l = lit_weight_[token_state_];
    const std::uint32_t m = match_weight_[token_state_];
    const std::uint32_t total = l + m + 1;
    const auto t = dec.scaled_target(total);
    if (t.below(l)) {
        dec.consume(0, l, total);
        update_type(false);
        if (!decode_escaped<true>(dec, lit_, kLiteralRules, a)) return LzToken::damaged;
        if (window_fill_ < window_) ++window_fill_;
        return LzToken::literal;
    }
    if (!t.below(l + m)) {
        dec.consume(l + m, total, total);
        return LzToken::end;
    }
    dec.consume(l, l + m, total);
    update_type(true);

    if (pos_limit_ < window_fill_) activate_positions();
    std::uint32_t c = 0;
    std::uint32_t f = 0;
    const std::uint32_t pos_total = pos_.total();
    const unsigned q = pos_.find_add(dec.scaled_target(pos_total), kPosStep, c, f);
    dec.consume(c, c + f, pos_total);
    if (pos_.total() >= kPosLimit) pos_.halve();
    unsigned distance = q;
    if (q > 1) {
        // The low bits: a power of two, except for the highest active code.
        const std::uint32_t base = std::uint32_t{1} << (q - 1);
        std::uint32_t v;
        if (base == prev_limit_) {
            const std::uint32_t r = window_fill_ - prev_limit_;
            v = dec.target(r);
            dec.consume(v, v + 1, r);
        } else {
            v = dec.target_pow2(q - 1);
            dec.consume_pow2(v, v + 1, q - 1);
        }
        distance = base + v;
    }

    unsigned code = 0;
    if (!decode_escaped<false>(dec, len_, kLengthRules, code)) return LzToken::damaged;
    unsigned length;
    if (code < 15) {
        length = code + 3;
    } else if (code == 15) {
        length = kLzArithMaxLen;
    } else {
        const std::uint32_t x = dec.target_pow2(4);
        dec.consume_pow2(x, x + 1, 4);
        length = 18 + (code - 16) * 16 + x;
    }
    window_fill_ = std::min(window_fill_ + length, window_);
    a = distance;
    b = length;
    return LzToken::match;
}

template <bool Wide>
LzToken LzArithModel<Wide>::decode_token(unsigned& a, unsigned& b) {
    if constexpr (Wide) {
        return decode_token(coder_.decoder32(), a, b);
    } else {
        Arith16Decoding dec(coder_);
        return decode_token(dec, a, b);
    }
}

template class LzArithModel<false>;
template class LzArithModel<true>;

// ---- method routines -------------------------------------------------------------------

namespace {

// Bytes the decoder may take past the end of its data without having seen the end symbol
// before the stream counts as truncated. A sound stream needs at most five.
constexpr std::uint64_t kMaxOverrun = 64;

// Matches up to this length, and lazy steps that gain up to this many bytes, are weighed
// by their estimated cost; longer ones are always worth taking.
constexpr unsigned kCheckedLength = 8;
// A 3-byte match from this distance on must beat its literals by kFarMargin (1/16 bit).
constexpr unsigned kNearDistance = 4096;
constexpr unsigned kFarMargin = 32;

template <bool Wide>
Status lz_arith_pack(CodecIo& io, unsigned window) {
    io.member_packed = io.member_unpacked;
    ArithCoder coder(io);
    SlidingWindow swd(io);
    LzArithModel<Wide> model(coder, window);
    swd.swd_init(kLzArithMaxLen, window);
    model.model_init();
    if constexpr (Wide)
        coder.arith32_encode_start();
    else
        coder.arith_encode_start();

    swd.swd_find();
    while (swd.cur_byte >= 0) {
        // A match is taken when it costs less than coding its bytes as literals. A 3-byte
        // match far back must win by a margin: its estimate leaves out that the literals it
        // replaces would have made the literal model sharper.
        bool take = swd.match_len >= 3;
        if (take && swd.match_len <= kCheckedLength) {
            const unsigned margin = swd.match_len == 3 && swd.match_dist >= kNearDistance ? kFarMargin : 0;
            take = model.match_cost(swd.match_len, swd.match_dist) + margin <
                   model.literals_cost(swd.recent(1), swd.match_len);
        }
        if (take) {
            // Lazy evaluation: look one position further for a longer match, and take it
            // (after a literal) when it saves more than the match at hand.
            for (;;) {
                const unsigned len = swd.match_len;
                const unsigned dist = swd.match_dist;
                const unsigned byte = static_cast<unsigned>(swd.cur_byte);
                const std::uint8_t* at = swd.recent(1);
                swd.swd_find();
                if (swd.match_len > len) {
                    const unsigned len2 = swd.match_len;
                    bool later = len2 - len > kCheckedLength;
                    if (!later) {
                        // Both choices cover the bytes up to p + len - 1 except p itself; the
                        // later match also covers p + len .. p + len2.
                        const unsigned gain = model.literals_cost(at + len, len2 - len + 1) + model.match_cost(len, dist);
                        const unsigned loss = model.literal_cost(byte) + model.match_cost(len2, swd.match_dist);
                        later = gain > loss;
                    }
                    if (later) {
                        model.code_literal(byte);
                        continue;
                    }
                    swd.match_len = len;
                }
                swd.swd_skip();
                model.code_match(len, dist);
                break;
            }
        } else {
            swd.match_len = 2;
            model.code_literal(static_cast<unsigned>(swd.cur_byte));
        }
        swd.swd_find();
    }
    model.code_end();
    if constexpr (Wide)
        coder.arith32_encode_finish();
    else
        coder.arith_encode_finish();
    swd.release();
    return Status::ok;
}

// Output window of the decoder: written to the sink each time it fills.
class OutWindow {
public:
    OutWindow(CodecIo& io, unsigned size)
        : io_(io), size_(size), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {}
    void put(std::uint8_t b) {
        buf_[pos_] = b;
        if (++pos_ == size_) flush_full();
    }
    // Copies n bytes starting distance + 1 bytes back, byte after byte, wrapping at the
    // window size.
    [[gnu::always_inline]] void copy(unsigned distance, unsigned n) {
        const unsigned back = distance + 1;
        if (back <= pos_ && n < size_ - pos_) [[likely]] {
            // The usual case: neither end wraps and the window does not fill.
            copy_within(buf_.get() + pos_, back, n);
            pos_ += n;
            return;
        }
        copy_wrapping(distance, n);
    }
    void finish() {
        if (pos_ != 0) io_.emit(buf_.get(), pos_);
        pos_ = 0;
    }

private:
    [[gnu::noinline]] void copy_wrapping(unsigned distance, unsigned n) {
        unsigned src = pos_ >= distance + 1 ? pos_ - distance - 1 : pos_ + size_ - distance - 1;
        while (n != 0) {
            unsigned chunk = std::min({n, size_ - pos_, size_ - src});
            std::uint8_t* d = buf_.get() + pos_;
            const std::uint8_t* s = buf_.get() + src;
            if (src < pos_ && pos_ - src < chunk) {
                for (unsigned i = 0; i < chunk; ++i) d[i] = s[i];  // overlapping: repeats
            } else {
                std::memmove(d, s, chunk);
            }
            n -= chunk;
            pos_ += chunk;
            src += chunk;
            if (src == size_) src = 0;
            if (pos_ == size_) flush_full();
        }
    }
    // d[i] = d[i - back] for i = 0 .. n-1, in that order. From 16 bytes back on, every
    // piece of up to 16 bytes reads only bytes before the piece, so pieces may overlap
    // each other (the last one ends at n) and writes stay within the n bytes.
    [[gnu::always_inline]] static void copy_within(std::uint8_t* d, unsigned back, unsigned n) {
        const std::uint8_t* s = d - back;
        if (back >= 16) {
            if (n >= 16) {
                for (unsigned i = 0; i + 16 < n; i += 16) move<16>(d + i, s + i);
                move<16>(d + n - 16, s + n - 16);
            } else if (n >= 8) {
                move<8>(d, s);
                move<8>(d + n - 8, s + n - 8);
            } else if (n >= 4) {
                move<4>(d, s);
                move<4>(d + n - 4, s + n - 4);
            } else {
                for (unsigned i = 0; i < n; ++i) d[i] = s[i];
            }
        } else if (back == 1) {
            std::memset(d, s[0], n);  // a run of one byte
        } else {
            for (unsigned i = 0; i < n; ++i) d[i] = s[i];  // a short period repeated
        }
    }
    template <unsigned N>
    static void move(std::uint8_t* d, const std::uint8_t* s) {
        std::uint8_t piece[N];
        std::memcpy(piece, s, N);
        std::memcpy(d, piece, N);
    }
    void flush_full() {
        io_.emit(buf_.get(), size_);
        pos_ = 0;
    }
    CodecIo& io_;
    unsigned size_;
    unsigned pos_ = 0;
    std::unique_ptr<std::uint8_t[]> buf_;
};

template <bool Wide>
Status lz_arith_unpack(CodecIo& io, unsigned window) {
    OutWindow out(io, window);
    io.bytes_produced = 0;
    ArithCoder coder(io);
    LzArithModel<Wide> model(coder, window);
    // The decoder lives in this frame, so that its state can stay in registers.
    auto dec = [&] {
        if constexpr (Wide) {
            Arith32Decoder d(io);
            d.start();
            return d;
        } else {
            coder.arith_decode_start();
            return Arith16Decoding(coder);
        }
    }();
    model.model_init();

    const std::uint64_t limit = io.member_unpacked;
    std::uint64_t produced = 0;
    Status status = Status::damaged;
    for (;;) {
        if (dec.overrun() > kMaxOverrun) break;  // the data ended without an end symbol
        unsigned a = 0;
        unsigned b = 0;
        const LzToken token = model.decode_token(dec, a, b);
        if (token == LzToken::end) {
            if (limit == kUnknownSize || produced == limit) status = Status::ok;
            break;
        }
        if (token == LzToken::damaged) break;
        if (token == LzToken::literal) {
            if (produced >= limit) break;
            out.put(static_cast<std::uint8_t>(a));
            ++produced;
            continue;
        }
        if (a >= produced) break;  // reaches back before the first byte
        if (b > limit - produced) {
            // The match runs past the member's size: keep what fits, then stop.
            out.copy(a, static_cast<unsigned>(limit - produced));
            produced = limit;
            break;
        }
        out.copy(a, b);
        produced += b;
    }
    out.finish();
    return status;
}

}  // namespace

Status own_m1_pack(CodecIo& io) { return lz_arith_pack<true>(io, kOwnM1Window); }
Status own_m1_unpack(CodecIo& io) { return lz_arith_unpack<true>(io, kOwnM1Window); }
Status ha_m1_pack(CodecIo& io) { return lz_arith_pack<false>(io, kHaLzWindow); }
Status ha_lz_unpack(CodecIo& io) { return lz_arith_unpack<false>(io, kHaLzWindow); }

// HA method 3: the LHA-family parser chooses the tokens, the HA method 1 models code them.
// The parser sizes its window from member_unpacked, which the driver sets to the file's
// length (kUnknownSize when it is not known).
Status ha_m3_pack(CodecIo& io) {
    class Sink final : public lha::TokenSink {
    public:
        explicit Sink(LzArithModel<false>& model) : model_(model) {}
        void literal(std::uint8_t byte) override { model_.code_literal(byte); }
        void match(unsigned length, unsigned position) override { model_.code_match(length, position); }

    private:
        LzArithModel<false>& model_;
    };
    ArithCoder coder(io);
    LzArithModel<false> model(coder, kHaLzWindow);
    model.model_init();
    coder.arith_encode_start();
    Sink sink(model);
    lha::parse(io, {kHaLzWindow, kHaM3MaxMatch}, sink);
    model.code_end();
    coder.arith_encode_finish();
    return Status::ok;
}

}  // namespace q9
