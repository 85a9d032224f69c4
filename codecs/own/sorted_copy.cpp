#include "codecs/own/sorted_copy.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/arith/arith_coder.hpp"

namespace q9::sorted_copy {

bool context_less(const std::uint8_t* w, std::uint32_t a, std::uint32_t b) {
    for (;;) {
        const std::uint32_t na = word_at(w, a), nb = word_at(w, b);
        // The walk ends at the first unequal words, or once b's words reach the data start
        // (equal words there make a the greater). a < 7 only guards the buffer's start.
        if (na != nb || b <= kDataStart + 3 || a < 7) return na < nb;
        a -= 4;
        b -= 4;
    }
}

std::uint32_t ContextOrder::remembered_match(const std::uint8_t* w, std::uint32_t a, std::uint32_t d) {
    const std::uint32_t most = a - d + 1;  // bytes from b = a - d down to w[0]
    if (d >= memo_.size()) {
        std::uint32_t len = 0;
        while (len < most && w[a - len] == w[a - d - len]) ++len;
        return len;
    }
    Stretch& m = memo_[d];
    const std::uint64_t at = base_ + a;
    if (m.at != 0 && m.at <= at && m.at > base_ + d) {
        // Known back from an earlier (or the same) position that still lies in the window
        // with its partner: check the bytes added since, then add what was known.
        const std::uint32_t stop = static_cast<std::uint32_t>(m.at - base_);
        std::uint32_t x = a;
        while (x > stop && w[x] == w[x - d]) --x;
        const std::uint32_t len = x == stop ? std::min(a - stop + m.len, most) : a - x;
        m = {at, len};
        return len;
    }
    if (m.at > at && m.at - at < m.len) {
        // Inside the stretch known from a later position: it ends at the same place.
        return std::min(m.len - static_cast<std::uint32_t>(m.at - at), most);
    }
    std::uint32_t len = 0;
    while (len < most && w[a - len] == w[a - d - len]) ++len;
    if (m.at == 0 || m.at < at) m = {at, len};
    return len;
}

std::uint32_t ContextOrder::back_match(const std::uint8_t* w, std::uint32_t a, std::uint32_t d) {
    constexpr std::uint32_t kLong = 64;  // an agreement this long suggests a period
    const std::uint32_t p = period_;
    if (p != 0 && d > p && d % p == 0 && a >= p) {
        // Bytes that repeat with period p over (a - r - p, a] repeat with period d over
        // (a - r - p + d, a], and the byte that broke the period (or the window's start)
        // ends this stretch too.
        const std::uint32_t r = remembered_match(w, a, p);
        if (r >= d - p) return r + p - d;
    }
    const std::uint32_t len = remembered_match(w, a, d);
    if (len >= kLong && d != p && (p == 0 || d < p || a < p || remembered_match(w, a, p) < kLong)) period_ = d;
    return len;
}

bool ContextOrder::less(const std::uint8_t* w, std::uint32_t a, std::uint32_t b) {
    if (a <= b || w[a] != w[b]) return context_less(w, a, b);
    // The word walk reads b's side back to the word that reaches the data start: whole
    // words, so it covers this many bytes.
    const std::uint32_t covered = b <= kDataStart + 3 ? 4 : 4 * ((b - kDataStart) / 4 + 1);
    const std::uint32_t same = back_match(w, a, a - b);
    if (same >= covered) return false;  // equal as far as the walk reads: a is the greater
    return w[a - same] < w[b - same];
}

namespace {

// How many times v can be doubled before it reaches 32768; 32 for v = 0.
unsigned doublings(std::uint32_t v) {
    if (v == 0) return 32;
    const unsigned zeros = static_cast<unsigned>(std::countl_zero(v));
    return zeros > 16 ? zeros - 16 : 0;
}

}  // namespace

// The XOR of the two words ending at x and y counts its leading agreement (in steps that
// see only the low 17 bits of a near miss); words that agree in full add 32 each, up to 64
// words, while they stay inside the buffer.
unsigned similarity(const std::uint8_t* w, std::uint32_t x, std::uint32_t y) {
    if (x < 3 || y < 3) return 0;
    const std::uint32_t v = word_at(w, x) ^ word_at(w, y);
    if (v != 0) return doublings(v);
    return similarity_of_equal_words(w, x, y);
}

unsigned similarity_of_equal_words(const std::uint8_t* w, std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = 0;
    unsigned j = 1;
    while (j < 64 && x >= 7 && y >= 7) {
        x -= 4;
        y -= 4;
        v = word_at(w, x) ^ word_at(w, y);
        if (v != 0) break;
        ++j;
    }
    return 32 * j + doublings(v);
}

// ---- windowed count lists -------------------------------------------------------------

CountList::CountList() {
    for (unsigned i = 0; i < 256; ++i) {
        count_[i] = 1;
        symbol_[i] = static_cast<std::uint16_t>(i);
        place_[i] = static_cast<std::uint16_t>(i);
    }
}

void CountList::add(unsigned s) {
    auto swap_places = [&](unsigned i, unsigned j) {
        std::swap(count_[i], count_[j]);
        std::swap(symbol_[i], symbol_[j]);
        place_[symbol_[i]] = static_cast<std::uint16_t>(i);
        place_[symbol_[j]] = static_cast<std::uint16_t>(j);
    };
    unsigned i = place_[s];
    count_[i] += 10;
    while (i > 0 && count_[i - 1] <= count_[i]) {
        swap_places(i - 1, i);
        --i;
    }
    if (ring_fill_ < ring_.size()) {
        ring_[ring_next_] = static_cast<std::uint8_t>(s);
        ++ring_fill_;
        total_ += 10;
    } else {
        const unsigned r = ring_[ring_next_];
        ring_[ring_next_] = static_cast<std::uint8_t>(s);
        unsigned k = place_[r];
        count_[k] -= 10;
        while (k + 1 < 256 && count_[k + 1] > count_[k]) {
            swap_places(k, k + 1);
            ++k;
        }
    }
    ring_next_ = (ring_next_ + 1) % static_cast<unsigned>(ring_.size());
}

CountList trained_length_list() {
    CountList l;
    const unsigned times[] = {45, 13, 10, 7, 5, 4};
    for (unsigned s = 0; s < std::size(times); ++s)
        for (unsigned n = 0; n < times[s]; ++n) l.add(s);
    return l;
}

// ---- context table ----------------------------------------------------------------------

ContextTable::ContextTable(unsigned capacity)
    : capacity_(capacity), order_(kDataStart + capacity + kSpareEntries + 8) {
    entries_.reserve(capacity + kSpareEntries);
    pending_.reserve(kSpareEntries);
}

ContextTable::Bisection ContextTable::start_search(const std::uint8_t* w, std::uint32_t q) const {
    // Where both contexts have two words, the first two decide as one 64-bit number (the
    // word ending at the position high) whenever they differ.
    const bool two_words = std::endian::native == std::endian::little && q >= 7;
    return {-1, static_cast<long>(entries_.size()), two_words ? two_words_at(w, q) : 0, two_words};
}

// The usual probe needs the two-word numbers only, and its answer is as good as random: the
// bounds move without a branch.
[[gnu::always_inline]] inline bool ContextTable::probe(const std::uint8_t* w, std::uint32_t q, Bisection& b) const {
    const long mid = b.lo + (b.hi - b.lo) / 2;
    const std::uint32_t x = entries_[static_cast<std::size_t>(mid)];
    const std::uint64_t x2 = two_words_at(w, std::max<std::uint32_t>(x, 7));
    bool above;
    if (b.two_words && x >= 7 && x2 != b.q2) [[likely]] {
        above = b.q2 > x2;
    } else if (const std::uint32_t wq = word_at(w, q), wx = word_at(w, x); wq != wx) {
        above = wq > wx;
    } else if (x == q) {
        b.lo = mid;
        return true;
    } else {
        above = !order_.less(w, q, x);
    }
    const long keep = -static_cast<long>(above);  // all ones when q lies above the probe
    b.lo = (mid & keep) | (b.lo & ~keep);
    b.hi = (b.hi & keep) | (mid & ~keep);
    return b.hi - b.lo <= 1;
}

long ContextTable::search(const std::uint8_t* w, std::uint32_t q) const {
    Bisection b = start_search(w, q);
    if (b.hi - b.lo > 1)
        while (!probe(w, q, b)) {
        }
    return b.lo;
}

void ContextTable::search_each(const std::uint8_t* w, std::uint32_t first, unsigned n, SearchResult known,
                               Pending* out) const {
    // The searches are independent, so they run side by side, a probe of each in turn:
    // the memory reads of one overlap those of the others.
    constexpr unsigned kGroup = 8;
    for (unsigned g = 0; g < n; g += kGroup) {
        const unsigned m = std::min(kGroup, n - g);
        Bisection b[kGroup];
        unsigned live = 0;  // a bit for each search still going
        for (unsigned i = 0; i < m; ++i) {
            const std::uint32_t q = first + g + i;
            b[i] = start_search(w, q);
            out[g + i] = {b[i].lo, q};
            if (q == known.q)
                out[g + i].after = known.after;
            else if (b[i].hi - b[i].lo > 1)
                live |= 1u << i;
        }
        while (live != 0) {
            for (unsigned i = 0; i < m; ++i) {
                if ((live >> i & 1) == 0 || !probe(w, first + g + i, b[i])) continue;
                out[g + i].after = b[i].lo;
                live &= ~(1u << i);
            }
        }
    }
}

void ContextTable::insert(const std::uint8_t* w, std::uint32_t first, unsigned n, SearchResult known) {
    if (n == 0) return;
    if (entries_.size() > capacity_) {
        // Replacing: the position takes its search entry's slot or its upper neighbour's,
        // whichever holds the older position.
        for (std::uint32_t q = first; q < first + n; ++q) {
            const long s = search(w, q);
            const std::size_t last = entries_.size() - 1;
            std::size_t slot;
            if (s == static_cast<long>(last))
                slot = last;
            else if (s < 0)
                slot = 0;
            else
                slot = entries_[static_cast<std::size_t>(s)] < entries_[static_cast<std::size_t>(s) + 1]
                           ? static_cast<std::size_t>(s)
                           : static_cast<std::size_t>(s) + 1;
            entries_[slot] = static_cast<std::uint16_t>(q);
        }
        return;
    }
    // Growing: every new position finds its search entry in the table as it was; those
    // with the same entry are ordered by context, the later position asked first.
    using New = Pending;
    std::vector<New>& items = pending_;
    items.clear();
    items.resize(n);
    search_each(w, first, n, known, items.data());
    auto before = [&](const New& a, const New& b) {
        if (a.after != b.after) return a.after < b.after;
        const std::uint32_t later = std::max(a.q, b.q), earlier = std::min(a.q, b.q);
        const bool later_first = order_.less(w, later, earlier);
        return a.q == later ? later_first : !later_first;
    };
    // Contexts of distinct positions are never equal, so the order is total and any sort
    // gives the same sequence.
    std::sort(items.begin(), items.end(), before);

    // From the top down, each run of old entries moves up by the number of new positions
    // placed below it, and the new position lands right after its search entry.
    long old = static_cast<long>(entries_.size()) - 1;
    entries_.resize(entries_.size() + n);
    std::uint16_t* e = entries_.data();
    for (long k = static_cast<long>(n) - 1; k >= 0; --k) {
        const New& item = items[static_cast<std::size_t>(k)];
        if (old > item.after)
            std::memmove(e + item.after + 2 + k, e + item.after + 1,
                         static_cast<std::size_t>(old - item.after) * sizeof(std::uint16_t));
        old = item.after;
        e[item.after + 1 + k] = static_cast<std::uint16_t>(item.q);
    }
}

void ContextTable::slide(std::uint32_t r) {
    order_.slide(r);
    // One pass: each entry is written lowered to the next kept place, which is never after
    // its own, and the place advances only for an entry that stays.
    std::uint16_t* e = entries_.data();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::uint32_t x = e[i];
        e[kept] = static_cast<std::uint16_t>(x - r);
        kept += x >= kDataStart + r;
    }
    entries_.resize(kept);
}

// ---- the coder --------------------------------------------------------------------------

namespace {

constexpr unsigned kMaxCopy = 256;
constexpr unsigned kFlagTotal = 1000;
constexpr unsigned kRepeatWorth = 64;  // bytes of repeat before P that make it worth using

// The weight 4096 / k of a copy candidate k-th on its side.
constexpr auto kCandidateWeight = [] {
    std::array<std::uint16_t, kSideLimit + 1> t{};
    for (unsigned k = 1; k <= kSideLimit; ++k) t[k] = static_cast<std::uint16_t>(kSideLimit / k);
    return t;
}();

// How many bytes from a on equal those from b on, at most limit (both ranges in the buffer).
inline unsigned common_length(const std::uint8_t* w, std::uint32_t a, std::uint32_t b, unsigned limit) {
    unsigned j = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + 8 <= limit; j += 8) {
            std::uint64_t u, v;
            std::memcpy(&u, w + a + j, 8);
            std::memcpy(&v, w + b + j, 8);
            if (u != v) return j + static_cast<unsigned>(std::countr_zero(u ^ v)) / 8;
        }
    }
    while (j < limit && w[a + j] == w[b + j]) ++j;
    return j;
}

// The same, with the eight bytes from b on already read into b8 (the buffer holding eight
// bytes from a on): one comparison usually settles it.
inline unsigned common_length(const std::uint8_t* w, std::uint32_t a, std::uint32_t b, std::uint64_t b8,
                              unsigned limit) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t u;
        std::memcpy(&u, w + a, 8);
        const std::uint64_t diff = u ^ b8;
        if (diff != 0) return std::min(limit, static_cast<unsigned>(std::countr_zero(diff)) / 8);
        if (limit <= 8) return limit;
        return 8 + common_length(w, a + 8, b + 8, limit - 8);
    }
    return common_length(w, a, b, limit);
}

// A neighbour of a literal's context counts while its similarity is at least 2, that is
// while the XOR of the two words stays below 2^14. For a nonzero XOR v below that, the
// similarity is countl_zero(v) - 16 (2 to 15), and this is its weight s * lg(s).
constexpr std::uint32_t kDissimilar = 1u << 14;
constexpr auto kNearWeight = [] {
    std::array<std::uint32_t, 16> t{};
    for (unsigned s = 2; s < 16; ++s) t[s] = s * weight_log(s);
    return t;
}();

class Model {
public:
    Model(CodecIo& io, bool packing)
        : io_(io),
          packing_(packing),
          coder_(io),
          data_(static_cast<std::uint32_t>(std::min<std::uint64_t>(io.member_unpacked, kWindowBytes))),
          window_(std::make_unique<std::uint8_t[]>(kDataStart + data_ + 8)),
          table_(data_),
          l2_(trained_length_list()) {
        w_ = window_.get();
        P_ = kDataStart;
        E_ = kDataStart + data_;
        remaining_ = io.member_unpacked - data_;
        threshold_ = remaining_ > 0 ? kDataStart + kSlideAt : E_;
        exclude_stamp_.fill(0);
        if (packing_)
            longest_.reserve(2 * kSideLimit);
        else
            agreeing_.reserve(2 * kSideLimit);
    }

    Status pack() {
        if (data_ != 0) {
            std::size_t got = io_.read(w_ + kDataStart, data_);
            std::fill(w_ + kDataStart + got, w_ + E_, std::uint8_t{0});
        }
        coder_.arith32_encode_start();
        while (P_ < E_ && step()) {
        }
        coder_.arith32_encode_finish();
        return Status::ok;
    }

    Status unpack() {
        coder_.arith32_decode_start();
        while (P_ < E_ && step()) {
        }
        if (failed_) {
            io_.emit(w_ + kDataStart, P_ - kDataStart);
            return Status::damaged;
        }
        io_.emit(w_ + kDataStart, E_ - kDataStart);
        return Status::ok;
    }

private:
    struct Candidate {
        std::uint32_t x;  // the neighbour's position: its string starts at x + 1
        std::uint32_t weight;
    };
    struct Agreeing {
        std::uint32_t x;
        std::uint32_t same;  // bytes over which its string agrees with the copied one
    };

    // Where the bytes before P repeat with the period the table's comparisons noticed:
    // every position from `start` to P - 1 holds the byte one period before it (so any
    // two of them a multiple of the period apart agree up to P), and packing also knows
    // that the bytes from P on repeat it for `ahead` bytes (up to 256 and E).
    struct Repeat {
        std::uint32_t period = 0;  // 0: none
        std::uint32_t start = 0;
        std::uint32_t ahead = 0;
    };

    // ---- exclusions
    void new_generation() {
        ++generation_;
        excluded_ = 0;
    }
    void exclude(std::uint8_t b) {
        if (exclude_stamp_[b] == generation_) return;
        exclude_stamp_[b] = generation_;
        excluded_list_[excluded_++] = b;
    }
    bool is_excluded(unsigned b) const { return exclude_stamp_[b] == generation_; }

    // ---- agreement counts
    void count_agreement(unsigned i) {
        ++agree_[i];
        agreed_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    void clear_agreements() {
        for (unsigned word = 0; word < agreed_.size(); ++word) {
            for (std::uint64_t bits = agreed_[word]; bits != 0; bits &= bits - 1)
                agree_[64 * word + static_cast<unsigned>(std::countr_zero(bits))] = 0;
            agreed_[word] = 0;
        }
    }

    // ---- arithmetic coding of one choice among (lo, hi) of total
    void put(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) { coder_.arith32_encode(lo, hi, total); }

    // Codes (packing) or finds (unpacking) one of n weighted items; `index` in/out.
    template <class WeightAt>
    bool code_among(unsigned n, std::uint32_t total, WeightAt weight_at, unsigned& index) {
        if (packing_) {
            std::uint32_t cum = 0;
            for (unsigned i = 0; i < index; ++i) cum += weight_at(i);
            put(cum, cum + weight_at(index), total);
            return true;
        }
        if (total == 0) return false;
        const std::uint32_t target = coder_.arith32_decode_target(total);
        std::uint32_t cum = 0;
        for (unsigned i = 0; i < n; ++i) {
            const std::uint32_t wgt = weight_at(i);
            if (wgt != 0 && target < cum + wgt) {
                coder_.arith32_decode_consume(cum, cum + wgt, total);
                index = i;
                return true;
            }
            cum += wgt;
        }
        return false;
    }

    // Codes a yes/no answer as (0, split) / (split, total).
    bool code_flag(bool& yes, std::uint32_t split, std::uint32_t total) {
        if (packing_) {
            put(yes ? 0 : split, yes ? split : total, total);
            return true;
        }
        yes = coder_.arith32_decode_target(total) < split;
        coder_.arith32_decode_consume(yes ? 0 : split, yes ? split : total, total);
        return true;
    }

    // Looks for the repeat at P; worth it only with many candidates to measure.
    void find_repeat() {
        repeat_ = {};
        const std::uint32_t p = table_.order().period();
        if (p == 0 || P_ - 1 < p || cand_.size() < 8) return;
        const std::uint32_t back = table_.order().back_match(w_, P_ - 1, p);
        // A short repeat covers few candidates; checking each for it would cost more.
        if (back < kRepeatWorth) return;
        repeat_.period = p;
        repeat_.start = P_ - back - p;
        if (packing_) {
            const std::uint32_t limit = std::min<std::uint32_t>(kMaxCopy, E_ - P_);
            while (repeat_.ahead < limit && w_[P_ + repeat_.ahead] == w_[P_ + repeat_.ahead - p]) ++repeat_.ahead;
        }
    }
    // Whether the strings at u and v (before P) lie in the repeat in the same phase.
    bool in_phase(std::uint32_t u, std::uint32_t v) const {
        return repeat_.period != 0 && std::min(u, v) >= repeat_.start && (u > v ? u - v : v - u) % repeat_.period == 0;
    }

    // Bytes at x + 1 on equal to the bytes at P on, before P and E, at most 256.
    unsigned match_length(std::uint32_t x) const {
        // In the repeat the string at x + 1 is the one at P for as long as P's bytes repeat.
        if (packing_ && x + 1 <= P_ && in_phase(x + 1, P_)) return std::min(P_ - 1 - x, repeat_.ahead);
        return common_length(w_, x + 1, P_, std::min({kMaxCopy, P_ - 1 - x, E_ - P_}));
    }
    // Bytes over which the strings at x + 1 and y + 1 agree, the later staying before P.
    unsigned agreement(std::uint32_t x, std::uint32_t y, unsigned limit) const {
        const std::uint32_t later = std::max(x, y);
        if (later + 1 >= P_) return 0;
        if (in_phase(x + 1, y + 1)) return std::min(limit, P_ - later - 1);
        return common_length(w_, x + 1, y + 1, std::min(limit, P_ - later - 1));
    }

    // agreement(x, y, limit) with the eight bytes at y + 1 already read into y8.
    unsigned agreement_to(std::uint32_t x, std::uint32_t y, std::uint64_t y8, unsigned limit) const {
        const std::uint32_t later = std::max(x, y);
        if (later + 1 >= P_) return 0;
        const unsigned reach = std::min(limit, P_ - later - 1);
        if (in_phase(x + 1, y + 1)) return reach;
        return common_length(w_, x + 1, y + 1, y8, reach);
    }

    // The candidates of a copy: the neighbours of table index e on each side whose words
    // agree with q's above bit 15, up to the first that does not, k-th on a side weighing
    // 4096 / k. The two sides merge by weight, the lower one only when strictly heavier.
    // Fills cand_ in that order and returns the weight total.
    std::uint32_t gather_candidates(long e, std::uint32_t q) {
        const long size = table_.size();
        const std::uint32_t wq = word_at(w_, q);
        auto open = [&](std::uint32_t x) { return x >= 3 && (word_at(w_, x) ^ wq) < 32768; };
        const long lo_limit = std::max(0L, e - static_cast<long>(kSideLimit));
        const long hi_limit = std::min(size - 1, e + static_cast<long>(kSideLimit) - 1);
        unsigned below = 0, above = 0;
        for (long i = e - 1; i >= lo_limit; --i) {
            const std::uint32_t x = table_.at(static_cast<unsigned>(i));
            if (!open(x)) break;
            side_[below++] = x;
        }
        for (long i = e + 1; i <= hi_limit; ++i) {
            const std::uint32_t x = table_.at(static_cast<unsigned>(i));
            if (!open(x)) break;
            side_[kSideLimit + above++] = x;
        }
        cand_.count = below + above;
        Candidate* c = cand_.data();
        const std::uint32_t* lower = side_.data();
        const std::uint32_t* upper = side_.data() + kSideLimit;
        std::uint32_t total = 0;
        unsigned lk = 1, uk = 1;
        while (lk <= below && uk <= above) {
            const std::uint32_t wl = kCandidateWeight[lk], wu = kCandidateWeight[uk];
            if (wl > wu) {
                *c++ = {lower[lk++ - 1], wl};
                total += wl;
            } else {
                *c++ = {upper[uk++ - 1], wu};
                total += wu;
            }
        }
        for (; lk <= below; ++lk) {
            *c++ = {lower[lk - 1], kCandidateWeight[lk]};
            total += kCandidateWeight[lk];
        }
        for (; uk <= above; ++uk) {
            *c++ = {upper[uk - 1], kCandidateWeight[uk]};
            total += kCandidateWeight[uk];
        }
        return total;
    }

    // Packing: the match length of every candidate in visiting order, keeping the best
    // length, the candidate that gave it first and the best before it (K), and counting the
    // agreements with the chosen candidate of those that match longer than K.
    void measure_candidates(unsigned& best, unsigned& chosen, unsigned& k) {
        const unsigned n = static_cast<unsigned>(cand_.size());
        longest_.clear();
        // The eight bytes at P are read once for all candidates (the window has eight
        // spare bytes after E); the repeat's shortcut is taken only where there is one.
        const unsigned cap = std::min(kMaxCopy, E_ - P_);
        std::uint64_t ahead;
        std::memcpy(&ahead, w_ + P_, 8);
        for (unsigned i = 0; i < n; ++i) {
            const std::uint32_t x = cand_[i].x;
            const unsigned m = repeat_.period != 0 ? match_length(x) : common_length(w_, x + 1, P_, ahead, std::min(cap, P_ - 1 - x));
            if (m > best) {
                k = best;
                chosen = i;
                clear_agreements();
                best = m;
                longest_.clear();
                longest_.push_back(x);
            } else if (m == best && m != 0) {
                longest_.push_back(x);
                if (k < m) {
                    const unsigned a = agreement(x, cand_[chosen].x, kMaxCopy);
                    if (a > k) count_agreement(a - k - 1);
                }
            } else if (k < m) {
                // A shorter match agrees with the chosen one exactly as far as it matches P:
                // the chosen string goes on like P's (and reaches P no sooner, as its match
                // is longer), this one stops there or at P.
                count_agreement(m - k - 1);
            }
        }
    }

    // The copy attempt; returns the copy length M (0: none) and sets K.
    bool copy_attempt(unsigned& copy, unsigned& agree_k) {
        new_generation();
        cand_.clear();
        copy = 0;
        agree_k = 0;
        if (P_ - kDataStart <= 3) return true;
        const std::uint32_t q = P_ - 1;
        long e = table_.search(w_, q);
        if (e + 1 < static_cast<long>(table_.size()) && table_.at(static_cast<unsigned>(e + 1)) == q) ++e;
        const std::uint32_t total = gather_candidates(e, q);
        if (cand_.empty()) return true;
        find_repeat();

        const unsigned n = static_cast<unsigned>(cand_.size());
        clear_agreements();
        unsigned best = 0, chosen = 0, k = 0;
        if (packing_) measure_candidates(best, chosen, k);
        const std::uint32_t split = std::min<std::uint32_t>(900, (300 * n + 6000) / 14);
        bool is_copy = best > 0;
        code_flag(is_copy, split, kFlagTotal);
        if (is_copy) {
            if (!code_among(n, total, [&](unsigned i) { return cand_[i].weight; }, chosen)) return false;
            const std::uint32_t nx = cand_[chosen].x;
            if (!packing_) {
                // Rebuild what packing measured, from the bytes already produced. The
                // copy is longer than K, so of the candidates other than N only those
                // after it that agree with it over more than K bytes can take part in
                // the exclusions; they are kept in agreeing_.
                std::uint64_t nx8 = 0;
                std::memcpy(&nx8, w_ + nx + 1, 8);
                for (unsigned i = 0; i < chosen; ++i) k = std::max(k, agreement_to(cand_[i].x, nx, nx8, ~0u));
                agreeing_.clear();
                for (unsigned i = chosen + 1; i < n; ++i) {
                    const unsigned a = agreement_to(cand_[i].x, nx, nx8, kMaxCopy);
                    if (a > k && a - k - 1 < agree_.size()) {
                        count_agreement(a - k - 1);
                        agreeing_.push_back({cand_[i].x, a});
                    }
                }
            }
            unsigned symbol = best - k - 1;
            if (!code_length(nx, k, symbol)) return false;
            best = symbol + k + 1;
            if (!packing_) {
                if (best > kMaxCopy || P_ + best > E_ || nx + 1 + best > P_) return false;
                for (unsigned j = 0; j < best; ++j) w_[P_ + j] = w_[nx + 1 + j];
            }
            copy = best;
            agree_k = k;
            copy_source_ = nx;
        }
        // Exclusions for the literal that may follow: the byte after every neighbour whose
        // string agrees with the copy over its whole length (with no copy, after every one).
        // Packing measured each neighbour against the bytes at P, unpacking against the
        // copied string, which are the same bytes. Packing copies the longest match, so
        // its neighbours are those that matched as long; unpacking's are N and those kept
        // in agreeing_ that agree far enough.
        new_generation();
        if (copy < kMaxCopy) {
            if (packing_ && copy > 0) {
                for (const std::uint32_t x : longest_)
                    if (x + 1 + copy < P_) exclude(w_[x + 1 + copy]);
            } else if (copy > 0) {
                const std::uint32_t nx = copy_source_;
                if (nx + 1 + copy < P_) exclude(w_[nx + 1 + copy]);
                for (const auto& c : agreeing_)
                    if (c.same >= copy && c.x + 1 + copy < P_) exclude(w_[c.x + 1 + copy]);
            } else {
                for (const auto& c : cand_)
                    if (c.x + 1 < P_) exclude(w_[c.x + 1]);
            }
        }
        return true;
    }

    // The copy length L - K - 1 (`symbol`), through the agreement counts or the length list
    // filtered to what fits before P.
    bool code_length(std::uint32_t nx, unsigned k, unsigned& symbol) {
        std::vector<unsigned>& listed = listed_;
        listed.clear();
        for (unsigned word = 0; word < agreed_.size(); ++word)
            for (std::uint64_t bits = agreed_[word]; bits != 0; bits &= bits - 1)
                listed.push_back(64 * word + static_cast<unsigned>(std::countr_zero(bits)));
        bool yes = false;
        if (!listed.empty()) {
            yes = packing_ && agree_[symbol] != 0;
            code_flag(yes, agree_r_, agree_q_);
            if (yes) {
                ++agree_r_;
                ++agree_q_;
                unsigned index = 0;
                if (packing_) index = static_cast<unsigned>(std::find(listed.begin(), listed.end(), symbol) - listed.begin());
                if (listed.size() > 1) {
                    std::uint32_t total = 0;
                    for (unsigned s : listed) total += agree_[s];
                    if (!code_among(static_cast<unsigned>(listed.size()), total,
                                    [&](unsigned i) { return agree_[listed[i]]; }, index))
                        return false;
                }
                symbol = listed[index];
                return true;
            }
            ++agree_q_;
        }
        // Lengths that would run into P are left out.
        const long limit = static_cast<long>(P_) - static_cast<long>(nx) - static_cast<long>(k) - 1;
        if (limit <= 0) return false;
        auto weight_at = [&](unsigned i) -> std::uint32_t {
            return static_cast<long>(l2_.symbol_at(i)) < limit ? l2_.count_at(i) : 0;
        };
        // Every count is at least 1, so the symbols kept are those below the limit.
        if (limit == 1) {
            symbol = 0;
            return true;
        }
        std::uint32_t total = l2_.total();
        if (limit < 256) {
            total = 0;
            for (unsigned v = 0; v < static_cast<unsigned>(limit); ++v) total += l2_.count_at(l2_.place_of(v));
        }
        unsigned index = packing_ ? l2_.place_of(symbol) : 0;
        if (!code_among(256, total, weight_at, index)) return false;
        symbol = l2_.symbol_at(index);
        return true;
    }

    // The literal at t; with exclusions its counts are changed, and after a copy mixed with
    // what the neighbours of the context ending at t - 1 predict.
    bool literal(std::uint32_t t, unsigned copy) {
        // L1's counts in its order, the excluded bytes at 0. Every count is at least 1, so
        // the bytes left are the ones not excluded.
        std::array<std::uint32_t, 256> h = l1_.counts();
        std::uint32_t total = l1_.total();
        for (unsigned j = 0; j < excluded_; ++j) {
            const unsigned i = l1_.place_of(excluded_list_[j]);
            total -= h[i];
            h[i] = 0;
        }
        bool code_it = true;
        if (excluded_ != 0 && copy > 0 && gather_votes(t - 1)) {
            // Votes for excluded bytes do not count.
            std::uint64_t sum = 0;
            for (unsigned j = 0; j < voted_count_; ++j) {
                const unsigned b = voted_[j];
                if (is_excluded(b)) votes_[b] = 0;
                sum += votes_[b];
            }
            std::uint32_t mixed = total;
            for (unsigned j = 0; j < voted_count_; ++j) {
                const unsigned b = voted_[j];
                const std::uint64_t v = votes_[b];
                if (v == 0) continue;
                votes_[b] = 0;
                const auto extra = static_cast<std::uint32_t>((v + 1) * total / sum);
                h[l1_.place_of(b)] += extra;
                mixed += extra;
            }
            total = mixed;
            code_it = 256 - excluded_ > 1;
        }
        unsigned index = packing_ ? l1_.place_of(w_[t]) : 0;
        if (code_it) {
            if (!code_among(256, total, [&](unsigned i) { return h[i]; }, index)) return false;
        } else {
            index = static_cast<unsigned>(std::find_if(h.begin(), h.end(), [](std::uint32_t c) { return c != 0; }) - h.begin());
        }
        if (!packing_) w_[t] = static_cast<std::uint8_t>(l1_.symbol_at(index));
        l1_.add(w_[t]);
        return true;
    }

    // The votes of the neighbours of the context ending at q (not in the table yet) for the
    // byte after each: a neighbour whose similarity s to q is at least 2 gives s * lg(s), and
    // each side ends at its first neighbour below that. The sum does not depend on the order
    // of the visits, so the two sides are walked one after the other. Fills votes_ and
    // voted_; tells whether any neighbour voted.
    bool gather_votes(std::uint32_t q) {
        const long f = table_.search(w_, q);
        literal_context_ = {q, f};
        const long size = table_.size();
        const std::uint32_t wq = word_at(w_, q);
        // The bytes voted for are marked, with no branch on whether a byte is new, and
        // listed afterwards.
        auto vote = [&](std::uint32_t y) {
            const std::uint32_t v = word_at(w_, y) ^ wq;
            if (v >= kDissimilar || y < 3) return false;
            const std::uint32_t weight =
                v != 0 ? kNearWeight[std::countl_zero(v) - 16] : similar_weight(similarity_of_equal_words(w_, y, q));
            const unsigned b = w_[y + 1];
            votes_[b] += weight;
            seen_[b] = 1;
            return true;
        };
        const long lo_limit = std::max(0L, f - static_cast<long>(kSideLimit));
        const long hi_limit = std::min(size - 1, f + static_cast<long>(kSideLimit) - 1);
        for (long i = f - 1; i >= lo_limit && vote(table_.at(static_cast<unsigned>(i))); --i) {
        }
        for (long i = f + 1; i <= hi_limit && vote(table_.at(static_cast<unsigned>(i))); ++i) {
        }
        voted_count_ = 0;
        for (unsigned b = 0; b < 256; b += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, seen_.data() + b, 8);
            if (eight == 0) continue;
            for (unsigned j = 0; j < 8; ++j)
                if (seen_[b + j] != 0) voted_[voted_count_++] = static_cast<std::uint8_t>(b + j);
            std::memset(seen_.data() + b, 0, 8);
        }
        return voted_count_ != 0;
    }
    static constexpr std::uint32_t similar_weight(unsigned s) { return s * weight_log(s); }

    void slide() {
        const std::uint32_t r = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSlideStep, remaining_));
        if (!packing_) io_.emit(w_ + kDataStart, r);
        table_.slide(r);
        std::memmove(w_, w_ + r, E_ - r);
        if (packing_) {
            std::size_t got = io_.read(w_ + E_ - r, r);
            std::fill(w_ + E_ - r + got, w_ + E_, std::uint8_t{0});
        }
        P_ -= r;
        remaining_ -= r;
        if (remaining_ == 0) threshold_ = E_;
    }

    bool step() {
        unsigned copy = 0, k = 0;
        if (!copy_attempt(copy, k)) return fail();
        if (copy > 0) l2_.add(copy - k - 1);
        unsigned advance = copy;
        if (P_ + copy < E_ && (copy == 0 || excluded_ != 0)) {
            if (!literal(P_ + copy, copy)) return fail();
            ++advance;
        }
        table_.insert(w_, P_, advance, literal_context_);
        literal_context_ = {};
        P_ += advance;
        if (P_ >= E_) return false;
        if (P_ >= threshold_ && remaining_ > 0 && P_ > kDataStart + kSlideStep) slide();
        return true;
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    CodecIo& io_;
    bool packing_;
    ArithCoder coder_;
    std::uint32_t data_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint8_t* w_ = nullptr;
    ContextTable table_;
    CountList l1_;
    CountList l2_;
    std::array<std::uint32_t, 256> exclude_stamp_;
    std::uint32_t generation_ = 0;
    unsigned excluded_ = 0;
    std::array<std::uint8_t, 256> excluded_list_{};  // the first excluded_ are this generation's
    // Votes of one literal's neighbours, by byte; the bytes voted for are listed in voted_.
    std::array<std::uint64_t, 256> votes_{};
    std::array<std::uint8_t, 256> voted_{};
    std::array<std::uint8_t, 256> seen_{};  // 1 for the bytes voted for, while voting
    unsigned voted_count_ = 0;
    // The search entry of the literal's context, which the step inserts next.
    SearchResult literal_context_;
    std::uint32_t agree_r_ = 1, agree_q_ = 2;
    std::array<std::uint32_t, 256> agree_{};
    std::array<std::uint64_t, 4> agreed_{};  // which agreement counts are not zero
    // The candidates of one copy attempt (at most 2 * 4096 - 1), in visiting order; the
    // storage is set aside once and never cleared.
    struct Candidates {
        std::unique_ptr<Candidate[]> items = std::make_unique_for_overwrite<Candidate[]>(2 * kSideLimit);
        unsigned count = 0;
        unsigned size() const { return count; }
        bool empty() const { return count == 0; }
        void clear() { count = 0; }
        Candidate* data() { return items.get(); }
        Candidate& operator[](unsigned i) { return items[i]; }
        const Candidate* begin() const { return items.get(); }
        const Candidate* end() const { return items.get() + count; }
    } cand_;
    std::vector<std::uint32_t> longest_;  // packing: the candidates with the longest match, if any
    std::vector<Agreeing> agreeing_;      // unpacking: see copy_attempt
    std::uint32_t copy_source_ = 0;       // N of the last copy
    std::array<std::uint32_t, 2 * kSideLimit> side_;  // a copy's candidates below, then above
    std::vector<unsigned> listed_;  // the non-zero agreement counts of one copy length
    Repeat repeat_;
    std::uint32_t P_ = kDataStart, E_ = kDataStart, threshold_ = 0;
    std::uint64_t remaining_ = 0;
    bool failed_ = false;
};

}  // namespace
}  // namespace q9::sorted_copy

namespace q9 {

Status own_m10_pack(CodecIo& io) {
    io.member_packed = io.member_unpacked;
    if (io.member_unpacked == 0) return Status::ok;
    auto model = std::make_unique<sorted_copy::Model>(io, true);
    return model->pack();
}

Status own_m10_unpack(CodecIo& io) {
    if (io.member_unpacked == 0) return Status::ok;
    auto model = std::make_unique<sorted_copy::Model>(io, false);
    return model->unpack();
}

}  // namespace q9
