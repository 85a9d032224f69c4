#include "codecs/standard/ranked_lz.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/standard/lha_engine.hpp"

namespace q9::ranked {
namespace {

constexpr std::size_t kWindowMax = 65535;
constexpr std::uint32_t kDecoderSlideAt = 65277;  // the decoder moves its window down here
// Neighbours visited per search. Far neighbours rarely match; a budget of 16,384 (4,096
// after a long match) made packing text slower than 0.1 MB/s, so the parse looks nearer.
constexpr unsigned kBigBudget = 512;
constexpr unsigned kSmallBudget = 128;
static_assert(kBigBudget <= SortedContexts::kMaxGather);
constexpr unsigned kLongMatch = 32;             // the budget shrinks after a match this long
// A three-byte match whose rank needs more than a dozen bits costs about as much as three
// literals, and is dropped; within the budgets above no rank gets that far, so every
// three-byte match found is kept. Dropping them from lower ranks on (16 to 256) made every
// English text of the corpus larger: what the rank costs, the literals cost more.
constexpr unsigned kFarThreeRank = 4096;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// The first eight bytes of the context ending at e (w[e] first), as a number that orders
// as they do.
std::uint64_t context_key(const std::uint8_t* w, std::uint32_t e) {
    if constexpr (std::endian::native == std::endian::little) return load64(w + e - 7);
    std::uint64_t k = 0;
    for (unsigned i = 0; i < 8; ++i) k = k << 8 | w[e - i];
    return k;
}

// compare_contexts from byte `from` backwards on (a multiple of 8; the bytes before it are
// equal).
int compare_from(const std::uint8_t* w, std::uint32_t a, std::uint32_t b, std::uint32_t from) {
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: in a little-endian word the byte at the highest address,
        // which comes first backwards, is the most significant.
        for (std::uint32_t i = from; i < kContextBytes; i += 8) {
            const std::uint64_t x = load64(w + a - i - 7), y = load64(w + b - i - 7);
            if (x != y) {
                const std::uint32_t d = i + static_cast<std::uint32_t>(std::countl_zero(x ^ y)) / 8;
                return int{w[a - d]} - int{w[b - d]};
            }
        }
        return 0;
    }
    for (std::uint32_t i = from; i < kContextBytes; ++i)
        if (w[a - i] != w[b - i]) return int{w[a - i]} - int{w[b - i]};
    return 0;
}

// The four bytes from p, the first in the low byte.
std::uint32_t load_follow(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Bit i set when follow[i] == key, for the 16 entries from follow.
unsigned match_mask16(const std::uint16_t* follow, std::uint16_t key) {
#if defined(__SSE2__)
    const __m128i k = _mm_set1_epi16(static_cast<short>(key));
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(follow)), k);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(follow + 8)), k);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
#else
    unsigned m = 0;
    for (unsigned i = 0; i < 16; ++i) m |= unsigned{follow[i] == key} << i;
    return m;
#endif
}

// The first of the n sorted keys from a that is not below x (n when none), and the first
// above x; without branches on the keys.
unsigned first_not_below(const std::uint64_t* a, unsigned n, std::uint64_t x) {
    const std::uint64_t* b = a;
    while (n > 1) {
        const unsigned half = n / 2;
        b += b[half] < x ? half : 0;
        n -= half;
    }
    return static_cast<unsigned>(b - a) + (n == 1 && b[0] < x);
}

unsigned first_above(const std::uint64_t* a, unsigned n, std::uint64_t x) {
    const std::uint64_t* b = a;
    while (n > 1) {
        const unsigned half = n / 2;
        b += b[half] <= x ? half : 0;
        n -= half;
    }
    return static_cast<unsigned>(b - a) + (n == 1 && b[0] <= x);
}

// The sum of n counts. No partial sum exceeds the array's 32,767 entries, so 16-bit lanes
// cannot overflow.
unsigned sum_counts(const std::uint16_t* c, unsigned n) {
    unsigned i = 0, k = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) acc = _mm_add_epi16(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 4));
    acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 2));
    k = static_cast<unsigned>(_mm_cvtsi128_si32(acc)) & 0xFFFFu;
#endif
    for (; i < n; ++i) k += c[i];
    return k;
}

}  // namespace

int compare_contexts(const std::uint8_t* w, std::uint32_t a, std::uint32_t b) { return compare_from(w, a, b, 0); }

// Only the two-byte arrays are read past a chunk's count (in whole blocks, the extra bits
// masked off), so only they start out cleared; the pool's other pages are touched only as
// chunks come into use.
SortedContexts::SortedContexts(bool follow_keys)
    : positions_(std::make_unique_for_overwrite<std::uint16_t[]>(kMaxChunks * kChunk)),
      keys_(std::make_unique_for_overwrite<std::uint64_t[]>(kMaxChunks * kChunk)),
      follow_(follow_keys ? std::make_unique<std::uint16_t[]>(kMaxChunks * kChunk) : nullptr),
      follow4_(follow_keys ? std::make_unique_for_overwrite<std::uint32_t[]>(kMaxChunks * kChunk) : nullptr),
      order_(std::make_unique_for_overwrite<std::uint16_t[]>(kMaxChunks)),
      counts_(std::make_unique_for_overwrite<std::uint16_t[]>(kMaxChunks)),
      heads_(std::make_unique_for_overwrite<std::uint64_t[]>(kMaxChunks)),
      slot_of_(std::make_unique_for_overwrite<std::uint16_t[]>(kMaxChunks)),
      free_(std::make_unique_for_overwrite<std::uint16_t[]>(kMaxChunks)),
      chunk_of_(std::make_unique_for_overwrite<std::uint16_t[]>(kPositionSlots)) {
    reset();
}

void SortedContexts::reset() {
    free_count_ = 0;
    for (unsigned c = kMaxChunks; c-- > 1;) free_[free_count_++] = static_cast<std::uint16_t>(c);
    slots_ = 1;
    order_[0] = 0;
    counts_[0] = 1;
    slot_of_[0] = 0;
    shift_ = 0;
    chunk_positions(0)[0] = kDataStart - 1;
    chunk_keys(0)[0] = heads_[0] = 0;  // the context of 256 is all zeros
    if (follow_) chunk_follow(0)[0] = 0, chunk_follow4(0)[0] = 0;
    chunk_of(kDataStart - 1) = 0;
    n_ = 1;
    oldest_ = kDataStart;
    last_chunk_ = 0;
    last_offset_ = 0;
    touched();
}

unsigned SortedContexts::offset_in(unsigned c, unsigned count, std::uint16_t pos) const {
    const std::uint16_t* a = chunk_positions(c);
    unsigned i = 0;
#if defined(__SSE2__)
    const __m128i k = _mm_set1_epi16(static_cast<short>(pos));
    for (; i + 8 <= count; i += 8) {
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), k)));
        if (m) return i + static_cast<unsigned>(std::countr_zero(m)) / 2;
    }
#endif
    while (a[i] != pos) ++i;  // pos is in the chunk
    return i;
}

void SortedContexts::move_entries(unsigned to, unsigned to_offset, unsigned from, unsigned from_offset,
                                  unsigned count) {
    std::memmove(chunk_positions(to) + to_offset, chunk_positions(from) + from_offset, count * sizeof(std::uint16_t));
    std::memmove(chunk_keys(to) + to_offset, chunk_keys(from) + from_offset, count * sizeof(std::uint64_t));
    if (follow_) {
        std::memmove(chunk_follow(to) + to_offset, chunk_follow(from) + from_offset, count * sizeof(std::uint16_t));
        std::memmove(chunk_follow4(to) + to_offset, chunk_follow4(from) + from_offset, count * sizeof(std::uint32_t));
    }
}

// The slot inserted before moves the later slots up by one; the caller sets its count and
// head.
void SortedContexts::open_slot(unsigned slot, unsigned chunk) {
    const std::size_t later = slots_ - slot;
    std::memmove(order_.get() + slot + 1, order_.get() + slot, later * sizeof(std::uint16_t));
    std::memmove(counts_.get() + slot + 1, counts_.get() + slot, later * sizeof(std::uint16_t));
    std::memmove(heads_.get() + slot + 1, heads_.get() + slot, later * sizeof(std::uint64_t));
    order_[slot] = static_cast<std::uint16_t>(chunk);
    ++slots_;
    for (unsigned s = slot; s < slots_; ++s) slot_of_[order_[s]] = static_cast<std::uint16_t>(s);
}

void SortedContexts::close_slot(unsigned slot) {
    free_[free_count_++] = order_[slot];
    --slots_;
    const std::size_t later = slots_ - slot;
    std::memmove(order_.get() + slot, order_.get() + slot + 1, later * sizeof(std::uint16_t));
    std::memmove(counts_.get() + slot, counts_.get() + slot + 1, later * sizeof(std::uint16_t));
    std::memmove(heads_.get() + slot, heads_.get() + slot + 1, later * sizeof(std::uint64_t));
    for (unsigned s = slot; s < slots_; ++s) slot_of_[order_[s]] = static_cast<std::uint16_t>(s);
}

// A full chunk gives its upper half to a new chunk placed after it.
void SortedContexts::split(unsigned slot) {
    const unsigned c = order_[slot];
    const unsigned d = free_[--free_count_];
    constexpr unsigned half = kChunk / 2;
    move_entries(d, 0, c, half, kChunk - half);
    for (unsigned i = 0; i < kChunk - half; ++i) chunk_of(chunk_positions(d)[i]) = static_cast<std::uint16_t>(d);
    counts_[slot] = half;
    open_slot(slot + 1, d);
    counts_[slot + 1] = kChunk - half;
    heads_[slot + 1] = chunk_keys(d)[0];
}

// The chunk after slot joins the chunk at slot.
void SortedContexts::merge(unsigned slot) {
    const unsigned a = order_[slot], b = order_[slot + 1];
    const unsigned ca = counts_[slot], cb = counts_[slot + 1];
    move_entries(a, ca, b, 0, cb);
    for (unsigned i = 0; i < cb; ++i) chunk_of(chunk_positions(a)[ca + i]) = static_cast<std::uint16_t>(a);
    counts_[slot] = static_cast<std::uint16_t>(ca + cb);
    close_slot(slot + 1);
}

void SortedContexts::remove(std::uint16_t pos) {
    const unsigned c = chunk_of(pos);
    const unsigned slot = slot_of_[c];
    const unsigned count = counts_[slot];
    const unsigned j = offset_in(c, count, pos);
    move_entries(c, j, c, j + 1, count - 1 - j);
    --n_;
    counts_[slot] = static_cast<std::uint16_t>(count - 1);
    if (j == 0) heads_[slot] = chunk_keys(c)[0];
    // Keeps every two neighbouring chunks above half a chunk together; one merge restores
    // that, and a chunk left empty goes (its neighbours held at least half a chunk each).
    if (count == 1)
        close_slot(slot);
    else if (slot > 0 && counts_[slot - 1] + counts_[slot] <= kChunk / 2)
        merge(slot - 1);
    else if (slot + 1 < slots_ && counts_[slot] + counts_[slot + 1] <= kChunk / 2)
        merge(slot);
}

void SortedContexts::place(unsigned slot, unsigned offset, std::uint16_t pos, std::uint64_t key,
                           std::uint32_t follow) {
    if (counts_[slot] == kChunk) {
        split(slot);
        if (offset > kChunk / 2) {
            ++slot;
            offset -= kChunk / 2;
        }
    }
    const unsigned c = order_[slot];
    const unsigned count = counts_[slot];
    move_entries(c, offset + 1, c, offset, count - offset);
    chunk_positions(c)[offset] = pos;
    chunk_keys(c)[offset] = key;
    if (follow_) {
        chunk_follow(c)[offset] = static_cast<std::uint16_t>(follow);
        chunk_follow4(c)[offset] = follow;
    }
    if (offset == 0) heads_[slot] = key;
    counts_[slot] = static_cast<std::uint16_t>(count + 1);
    chunk_of(pos) = static_cast<std::uint16_t>(c);
    ++n_;
    last_chunk_ = c;
    last_offset_ = offset;
}

void SortedContexts::insert(const std::uint8_t* w, std::uint32_t q) {
    touched();
    // Removing the oldest entry first gives the same order as placing q beside it and then
    // taking it out: the oldest position sorts before every entry of equal context.
    if (n_ >= kMaxEntries) {
        remove(static_cast<std::uint16_t>(oldest_ - 1));
        ++oldest_;
    }
    // q goes after every entry whose context is not greater (it is the newest of its equals):
    // into the last chunk whose first entry is not greater, after the entries of it that
    // are not greater. The keys decide; where they tie with q's, the window does.
    const std::uint64_t qkey = context_key(w, q);
    // The first of the entries from..to - 1 (all with q's key) whose context is above q's.
    auto first_above_q = [&](unsigned from, unsigned to, auto position) {
        while (from < to) {
            const unsigned mid = (from + to) / 2;
            if (compare_from(w, position(mid), q, 8) > 0)
                to = mid;
            else
                from = mid + 1;
        }
        return from;
    };
    // Of n keys, the number whose entries are not above q.
    auto not_above_q = [&](const std::uint64_t* keys, unsigned n, auto position) {
        const unsigned from = first_not_below(keys, n, qkey);
        if (from == n || keys[from] != qkey) return from;
        return first_above_q(from, from + first_above(keys + from, n - from, qkey), position);
    };
    const unsigned heads_not_above = not_above_q(heads_.get(), slots_, [&](unsigned s) {
        return std::uint32_t{chunk_positions(order_[s])[0]};
    });
    unsigned slot = 0, offset = 0;
    if (heads_not_above > 0) {
        slot = heads_not_above - 1;
        const std::uint16_t* a = chunk_positions(order_[slot]);
        offset = not_above_q(chunk_keys(order_[slot]), counts_[slot], [&](unsigned i) { return std::uint32_t{a[i]}; });
    }
    const std::uint32_t follow = follow_ ? load_follow(w + q + 1) : 0;
    place(slot, offset, static_cast<std::uint16_t>(q), qkey, follow);
}

void SortedContexts::refresh_follow(const std::uint8_t* w, std::uint32_t pos) {
    const unsigned c = chunk_of(pos);
    const unsigned j = offset_in(c, counts_[slot_of_[c]], static_cast<std::uint16_t>(pos));
    const std::uint32_t follow = load_follow(w + pos + 1);
    chunk_follow(c)[j] = static_cast<std::uint16_t>(follow);
    chunk_follow4(c)[j] = follow;
}

void SortedContexts::slide(std::uint32_t s) {
    for (unsigned slot = 0; slot < slots_; ++slot) {
        std::uint16_t* a = chunk_positions(order_[slot]);
        for (unsigned i = 0, count = counts_[slot]; i < count; ++i) a[i] = static_cast<std::uint16_t>(a[i] - s);
    }
    shift_ += s;
    oldest_ -= s;
}

unsigned SortedContexts::last() const {
    if (k_ < 0) {
        const unsigned slot = slot_of_[last_chunk_];
        cursor_slot_ = slot;
        cursor_base_ = sum_counts(counts_.get(), slot);
        cursor_valid_ = true;
        k_ = static_cast<long>(cursor_base_ + last_offset_);
    }
    return static_cast<unsigned>(k_);
}

std::uint16_t SortedContexts::entry(unsigned i) const {
    if (!cursor_valid_) {
        cursor_slot_ = 0;
        cursor_base_ = 0;
        cursor_valid_ = true;
    }
    while (i < cursor_base_) cursor_base_ -= counts_[--cursor_slot_];
    while (i >= cursor_base_ + counts_[cursor_slot_]) cursor_base_ += counts_[cursor_slot_++];
    return chunk_positions(order_[cursor_slot_])[i - cursor_base_];
}

long SortedContexts::index_for_rank(std::uint32_t r) const {
    // Ranks count neighbours outwards: k-1, k+1, k-2, k+2, ... and one side alone once the
    // other is used up.
    const long k = last();
    const long u = static_cast<long>(n_) - 1 - k;
    const long rank = static_cast<long>(r);
    long i;
    if (rank >= 2 * k)
        i = rank + 1;
    else if (rank >= 2 * u)
        i = static_cast<long>(n_) - 2 - rank;
    else if (rank & 1)
        i = k + 1 + (rank - 1) / 2;
    else
        i = k - 1 - rank / 2;
    return i >= 0 && i < static_cast<long>(n_) ? i : -1;
}

void SortedContexts::gather(std::uint32_t follow, unsigned budget, Gathered& out) const {
    const unsigned first_slot = slot_of_[last_chunk_];
    // How far each side is visited within the budget, and the rank of the neighbour d
    // places below or above: alternating while both sides last. The chunks next to the last
    // insertion usually show that both sides outlast the budget; otherwise k decides.
    unsigned below = budget - budget / 2, above = budget / 2;
    unsigned k = kMaxEntries, u = kMaxEntries;
    const unsigned near = 8;
    if (first_slot < near || slots_ - 1 - first_slot < near ||
        last_offset_ + sum_counts(counts_.get() + first_slot - near, near) < below ||
        counts_[first_slot] - 1 - last_offset_ + sum_counts(counts_.get() + first_slot + 1, near) < above) {
        k = last();
        u = n_ - 1 - k;
        if (u < above) {
            above = u;
            below = std::min(k, budget - u);
        } else if (k < below) {
            below = k;
            above = std::min(u, budget - k);
        }
    }
    auto rank_below = [&](unsigned d) { return d <= u ? 2 * (d - 1) : d - 1 + u; };
    auto rank_above = [&](unsigned d) { return d <= k ? 2 * d - 1 : d - 1 + k; };
    for (unsigned i = 0; i < kMaxGather / 64; ++i) out.ranks[i] = 0;
    const auto follow2 = static_cast<std::uint16_t>(follow);
    // Entry i of chunk c agrees on two bytes: marks it when a third agrees too.
    auto mark = [&](unsigned rank, unsigned c, unsigned i) {
        const std::uint64_t differ = (chunk_follow4(c)[i] ^ follow) | std::uint64_t{1} << 32;
        const unsigned known = static_cast<unsigned>(std::countr_zero(differ)) / 8;
        out.ranks[rank / 64] |= std::uint64_t{known >= 3} << (rank % 64);
        out.position[rank] = chunk_positions(c)[i];
        out.length[rank] = static_cast<std::uint8_t>(known);
    };
    // The entries lo to hi - 1 of chunk c that agree on two bytes, as bits lo - b to hi - 1 - b
    // of a word that starts at entry b, a multiple of 64 below hi.
    auto word_mask = [&](unsigned c, unsigned b, unsigned lo, unsigned hi) {
        const std::uint16_t* f = chunk_follow(c) + b;
        std::uint64_t m = 0;
        for (unsigned j = 0; j < 4; ++j) m |= std::uint64_t{match_mask16(f + 16 * j, follow2)} << (16 * j);
        const unsigned l = lo > b ? lo - b : 0, h = hi - b < 64 ? hi - b : 64;
        return m & (h == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << h) - 1) & ~((std::uint64_t{1} << l) - 1);
    };

    // Below: entries lo to hi - 1 of the chunk at slot, hi - 1 at distance d, nearest first.
    for (unsigned slot = first_slot, hi = last_offset_, d = 1, left = below; left > 0;) {
        const unsigned lo = hi > left ? hi - left : 0;
        const unsigned c = order_[slot];
        for (unsigned b = hi == 0 ? 0 : (hi - 1) / 64 * 64 + 64; b > lo / 64 * 64;) {
            b -= 64;
            for (std::uint64_t m = word_mask(c, b, lo, hi); m;) {
                const unsigned i = b + 63 - static_cast<unsigned>(std::countl_zero(m));
                m &= ~(std::uint64_t{1} << (i - b));
                mark(rank_below(d + (hi - 1 - i)), c, i);
            }
        }
        d += hi - lo;
        left -= hi - lo;
        if (left > 0) hi = counts_[--slot];
    }
    // Above: entries lo to hi - 1 of the chunk at slot, lo at distance d, nearest first.
    for (unsigned slot = first_slot, lo = last_offset_ + 1, d = 1, left = above; left > 0;) {
        const unsigned hi = std::min<unsigned>(counts_[slot], lo + left);
        const unsigned c = order_[slot];
        for (unsigned b = lo / 64 * 64; b < hi; b += 64) {
            for (std::uint64_t m = word_mask(c, b, lo, hi); m; m &= m - 1) {
                const unsigned i = b + static_cast<unsigned>(std::countr_zero(m));
                mark(rank_above(d + (i - lo)), c, i);
            }
        }
        d += hi - lo;
        left -= hi - lo;
        if (left > 0) {
            ++slot;
            lo = 0;
        }
    }
}

namespace {

// The encoder: the lazy parse over the sorted array, feeding the block coder.
class Encoder {
public:
    Encoder(CodecIo& io, lha::TokenSink& out) : io_(io), out_(out) {
        std::uint64_t want = io.member_unpacked == kUnknownSize
                                 ? kWindowMax
                                 : std::min<std::uint64_t>(io.member_unpacked + kDataStart + kMargin, kWindowMax);
        size_ = static_cast<std::size_t>(want);
        window_ = std::make_unique<std::uint8_t[]>(size_ + 16);
    }

    void run();

private:
    struct Match {
        unsigned length = 0;  // below 3: none
        unsigned rank = 0;
    };

    unsigned longest_at() const {
        return static_cast<unsigned>(std::min<std::size_t>(lha::kMaxMatch, end_ - p_));
    }
    // The table keeps the four bytes after each entry: they are in the window when it goes
    // in, since refill() leaves 260 bytes ahead of every search and a match advances at most
    // 256 (without input left, the bytes past the end never change again).
    void advance() {
        ++p_;
        table_.insert(window_.get(), p_ - 1);
    }
    unsigned common_length(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) const;
    Match search(unsigned start_length, unsigned previous_length) const;
    void fill();
    void refill();
    void tail_literals() {
        for (; p_ < end_; ++p_) out_.literal(window_[p_]);
    }

    CodecIo& io_;
    lha::TokenSink& out_;
    std::size_t size_ = 0;
    std::size_t end_ = kDataStart;
    bool input_left_ = false;
    std::unique_ptr<std::uint8_t[]> window_;
    SortedContexts table_{true};
    std::unique_ptr<SortedContexts::Gathered> gathered_ = std::make_unique<SortedContexts::Gathered>();
    std::uint32_t p_ = kDataStart;
};

unsigned Encoder::common_length(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) const {
    unsigned n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
            break;
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Visits the neighbours of the last inserted entry outwards for a match at p_ strictly
// longer than start_length.
Encoder::Match Encoder::search(unsigned start_length, unsigned previous_length) const {
    Match best;
    unsigned b = std::max(start_length, lha::kMinMatch - 1);
    const unsigned longest = longest_at();
    if (b >= longest) return best;
    const unsigned budget = previous_length < kLongMatch ? kBigBudget : kSmallBudget;
    const std::uint8_t* w = window_.get();
    const std::uint8_t* cur = w + p_;
    // Only neighbours whose first three bytes agree can match; the others are never looked at.
    SortedContexts::Gathered& g = *gathered_;
    table_.gather(load_follow(cur), budget, g);
    bool done = false;
    for (unsigned word = 0; word < (budget + 63) / 64 && !done; ++word) {
        for (std::uint64_t bits = g.ranks[word]; bits && !done; bits &= bits - 1) {
            const unsigned rank = 64 * word + static_cast<unsigned>(std::countr_zero(bits));
            const unsigned known = g.length[rank];
            unsigned len;
            if (known < 4) {
                // The match is exactly `known` bytes long (the bytes kept are the window's).
                if (known <= b) continue;
                len = std::min(known, longest);
            } else {
                const std::uint8_t* c = w + g.position[rank] + 1;
                if (b >= 4 && (c[b - 1] != cur[b - 1] || c[b] != cur[b])) continue;
                len = common_length(c, cur, longest);
            }
            if (len > b) {
                b = len;
                best = {len, rank};
                done = len >= longest;
            }
        }
    }
    if (best.length == lha::kMinMatch && best.rank >= kFarThreeRank) best = Match{};
    return best;
}

void Encoder::fill() {
    std::size_t want = size_ - end_;
    std::size_t got = want ? io_.read(window_.get() + end_, want) : 0;
    end_ += got;
    input_left_ = got == want && size_ == kWindowMax;
}

// Keeps 260 bytes ahead of p_ while input is left, moving the window down so that p_
// lands at kMaxEntries + 515: the whole array's contexts stay in the window.
void Encoder::refill() {
    if (!input_left_ || end_ - p_ >= kMargin) return;
    if (p_ > kMaxEntries + kMargin) {
        const std::uint32_t s = p_ - kMaxEntries - 515;
        std::memmove(window_.get() + 1, window_.get() + s + 1, end_ - s - 1);
        end_ -= s;
        p_ -= s;
        table_.slide(s);
    }
    fill();
}

void Encoder::run() {
    fill();
    table_.refresh_follow(window_.get(), kDataStart - 1);
    if (end_ - p_ < lha::kMinMatch) return tail_literals();
    Match m = search(0, 0);
    for (;;) {
        unsigned previous = 0;
        if (m.length < lha::kMinMatch) {
            out_.literal(window_[p_]);
            advance();
        } else {
            const unsigned len = m.length;
            const bool longest = len >= longest_at();
            advance();
            if (!longest) {
                // Lazy step: a longer match one byte on wins over this one.
                Match next = search(len, len);
                if (next.length > len) {
                    out_.literal(window_[p_ - 1]);
                    refill();
                    m = next;
                    continue;
                }
            }
            out_.match(len, m.rank);
            for (unsigned i = 1; i < len; ++i) advance();
            previous = len;
        }
        refill();
        if (end_ - p_ < lha::kMinMatch) return tail_literals();
        m = search(0, previous);
    }
}

}  // namespace

void parse(CodecIo& io, lha::TokenSink& sink) {
    auto encoder = std::make_unique<Encoder>(io, sink);
    encoder->run();
}

}  // namespace q9::ranked

namespace q9 {

Status ranked_lz_pack(CodecIo& io) {
    lha::BlockEncoder out(io, lha::kArjParams);  // 16 position codes, 5-bit count
    ranked::parse(io, out);
    out.finish(lha::StreamEnd::trim_zeros);
    return Status::ok;
}

Status ranked_lz_unpack(CodecIo& io) {
    using namespace ranked;
    std::uint64_t left = io.member_unpacked;
    if (left == 0) return Status::ok;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(left + kDataStart + kMargin, kWindowMax));
    auto window = std::make_unique<std::uint8_t[]>(size);
    std::uint8_t* w = window.get();
    auto table = std::make_unique<SortedContexts>();
    // Up to 17 position codes are accepted, as for a 32,768-byte dictionary.
    lha::BlockDecoder decoder(io, lha::BlockParams::for_dictionary(32768));
    std::uint32_t p = kDataStart;
    std::uint32_t written = kDataStart;
    Status status = Status::ok;
    lha::Item item;
    while (left > 0) {
        if (decoder.next(item) != lha::BlockDecoder::Result::item) {
            status = Status::damaged;
            break;
        }
        if (item.code < 256) {
            w[p++] = static_cast<std::uint8_t>(item.code);
            table->insert(w, p - 1);
            --left;
        } else {
            unsigned length = item.code - (256 - lha::kMinMatch);
            const long i = table->index_for_rank(item.position);
            if (i < 0) {
                status = Status::damaged;
                break;
            }
            if (length > left) {  // only damaged data runs past the member's end
                length = static_cast<unsigned>(left);
                status = Status::damaged;
            }
            const std::uint32_t src = table->entry(static_cast<unsigned>(i)) + 1u;
            for (unsigned j = 0; j < length; ++j) w[p + j] = w[src + j];
            for (unsigned j = 0; j < length; ++j) {
                ++p;
                table->insert(w, p - 1);
            }
            left -= length;
            if (status == Status::damaged) break;
        }
        if (p >= kDecoderSlideAt) {
            io.emit(w + written, p - written);
            const std::uint32_t s = p - kMaxEntries - kDataStart;
            std::memmove(w, w + s, p - s);
            p -= s;
            table->slide(s);
            written = p;
        }
    }
    io.emit(w + written, p - written);
    return status;
}

}  // namespace q9
