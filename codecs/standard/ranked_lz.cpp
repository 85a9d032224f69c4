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

constexpr unsigned kStorage = 3 * 32768;       // the array sits in the middle third
constexpr std::size_t kWindowMax = 65535;
constexpr std::uint32_t kDecoderSlideAt = 65277;  // the decoder moves its window down here
// Neighbours visited per search. Far neighbours rarely match; a budget of 16,384 (4,096
// after a long match) made packing text slower than 0.1 MB/s, so the parse looks nearer.
constexpr unsigned kBigBudget = 512;
constexpr unsigned kSmallBudget = 128;
constexpr unsigned kLongMatch = 32;             // the budget shrinks after a match this long
// A three-byte match costs about as much as three literals once its rank needs more than
// a dozen bits; such matches are dropped.
constexpr unsigned kFarThreeRank = 4096;

}  // namespace

int compare_contexts(const std::uint8_t* w, std::uint32_t a, std::uint32_t b) {
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: in a little-endian word the byte at the highest address,
        // which comes first backwards, is the most significant.
        for (std::uint32_t i = 0; i < kContextBytes; i += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, w + a - i - 7, 8);
            std::memcpy(&y, w + b - i - 7, 8);
            if (x != y) {
                std::uint32_t d = i + static_cast<std::uint32_t>(std::countl_zero(x ^ y)) / 8;
                return int{w[a - d]} - int{w[b - d]};
            }
        }
        return 0;
    }
    for (std::uint32_t i = 0; i < kContextBytes; ++i)
        if (w[a - i] != w[b - i]) return int{w[a - i]} - int{w[b - i]};
    return 0;
}

namespace {

// Bit i set when follow[i] == key, for the 16 entries from follow (kChunk is a multiple of 16,
// so a block never leaves its chunk).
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

// Bits lo to hi - 1 of a 16-bit mask (0 <= lo <= hi <= 16).
unsigned bit_range(unsigned lo, unsigned hi) { return (0xFFFFu >> (16 - (hi - lo))) << lo & 0xFFFFu; }

}  // namespace

SortedContexts::SortedContexts(bool follow_keys)
    : positions_(std::make_unique<std::uint16_t[]>(kMaxChunks * kChunk)),
      follow_(follow_keys ? std::make_unique<std::uint16_t[]>(kMaxChunks * kChunk) : nullptr),
      order_(std::make_unique<std::uint16_t[]>(kMaxChunks)),
      counts_(std::make_unique<std::uint16_t[]>(kMaxChunks)),
      slot_of_(std::make_unique<std::uint16_t[]>(kMaxChunks)),
      free_(std::make_unique<std::uint16_t[]>(kMaxChunks)),
      chunk_of_(std::make_unique<std::uint16_t[]>(kPositionSlots)) {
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
    if (follow_) chunk_follow(0)[0] = 0;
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

// The slot inserted before moves the later slots up by one.
void SortedContexts::open_slot(unsigned slot, unsigned chunk) {
    std::memmove(order_.get() + slot + 1, order_.get() + slot, (slots_ - slot) * sizeof(std::uint16_t));
    std::memmove(counts_.get() + slot + 1, counts_.get() + slot, (slots_ - slot) * sizeof(std::uint16_t));
    order_[slot] = static_cast<std::uint16_t>(chunk);
    ++slots_;
    for (unsigned s = slot; s < slots_; ++s) slot_of_[order_[s]] = static_cast<std::uint16_t>(s);
}

void SortedContexts::close_slot(unsigned slot) {
    free_[free_count_++] = order_[slot];
    --slots_;
    std::memmove(order_.get() + slot, order_.get() + slot + 1, (slots_ - slot) * sizeof(std::uint16_t));
    std::memmove(counts_.get() + slot, counts_.get() + slot + 1, (slots_ - slot) * sizeof(std::uint16_t));
    for (unsigned s = slot; s < slots_; ++s) slot_of_[order_[s]] = static_cast<std::uint16_t>(s);
}

// A full chunk gives its upper half to a new chunk placed after it.
void SortedContexts::split(unsigned slot) {
    const unsigned c = order_[slot];
    const unsigned d = free_[--free_count_];
    constexpr unsigned half = kChunk / 2;
    std::memcpy(chunk_positions(d), chunk_positions(c) + half, (kChunk - half) * sizeof(std::uint16_t));
    if (follow_) std::memcpy(chunk_follow(d), chunk_follow(c) + half, (kChunk - half) * sizeof(std::uint16_t));
    for (unsigned i = 0; i < kChunk - half; ++i) chunk_of(chunk_positions(d)[i]) = static_cast<std::uint16_t>(d);
    counts_[slot] = half;
    open_slot(slot + 1, d);
    counts_[slot + 1] = kChunk - half;
}

// The chunk after slot joins the chunk at slot.
void SortedContexts::merge(unsigned slot) {
    const unsigned a = order_[slot], b = order_[slot + 1];
    const unsigned ca = counts_[slot], cb = counts_[slot + 1];
    std::memcpy(chunk_positions(a) + ca, chunk_positions(b), cb * sizeof(std::uint16_t));
    if (follow_) std::memcpy(chunk_follow(a) + ca, chunk_follow(b), cb * sizeof(std::uint16_t));
    for (unsigned i = 0; i < cb; ++i) chunk_of(chunk_positions(b)[i]) = static_cast<std::uint16_t>(a);
    counts_[slot] = static_cast<std::uint16_t>(ca + cb);
    close_slot(slot + 1);
}

void SortedContexts::remove(std::uint16_t pos) {
    const unsigned c = chunk_of(pos);
    const unsigned slot = slot_of_[c];
    const unsigned count = counts_[slot];
    const unsigned j = offset_in(c, count, pos);
    std::memmove(chunk_positions(c) + j, chunk_positions(c) + j + 1, (count - 1 - j) * sizeof(std::uint16_t));
    if (follow_) std::memmove(chunk_follow(c) + j, chunk_follow(c) + j + 1, (count - 1 - j) * sizeof(std::uint16_t));
    --n_;
    counts_[slot] = static_cast<std::uint16_t>(count - 1);
    // Keeps every two neighbouring chunks above half a chunk together; one merge restores
    // that, and a chunk left empty goes (its neighbours held at least half a chunk each).
    if (count == 1)
        close_slot(slot);
    else if (slot > 0 && counts_[slot - 1] + counts_[slot] <= kChunk / 2)
        merge(slot - 1);
    else if (slot + 1 < slots_ && counts_[slot] + counts_[slot + 1] <= kChunk / 2)
        merge(slot);
}

void SortedContexts::place(unsigned slot, unsigned offset, std::uint16_t pos, std::uint16_t follow) {
    if (counts_[slot] == kChunk) {
        split(slot);
        if (offset > kChunk / 2) {
            ++slot;
            offset -= kChunk / 2;
        }
    }
    const unsigned c = order_[slot];
    const unsigned count = counts_[slot];
    std::uint16_t* a = chunk_positions(c);
    std::memmove(a + offset + 1, a + offset, (count - offset) * sizeof(std::uint16_t));
    a[offset] = pos;
    if (follow_) {
        std::uint16_t* f = chunk_follow(c);
        std::memmove(f + offset + 1, f + offset, (count - offset) * sizeof(std::uint16_t));
        f[offset] = follow;
    }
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
    // are not greater.
    auto head = [&](unsigned s) -> std::uint32_t { return chunk_positions(order_[s])[0]; };
    unsigned slot = 0, offset = 0;
    if (compare_contexts(w, head(0), q) <= 0) {
        unsigned lo = 0, hi = slots_;
        while (hi - lo > 1) {
            const unsigned mid = (lo + hi) / 2;
            if (compare_contexts(w, head(mid), q) <= 0)
                lo = mid;
            else
                hi = mid;
        }
        slot = lo;
        const std::uint16_t* a = chunk_positions(order_[slot]);
        unsigned l = 1, h = counts_[slot];
        while (l < h) {
            const unsigned mid = (l + h) / 2;
            if (compare_contexts(w, a[mid], q) > 0)
                h = mid;
            else
                l = mid + 1;
        }
        offset = l;
    }
    const auto follow = follow_ ? static_cast<std::uint16_t>(w[q + 1] | w[q + 2] << 8) : std::uint16_t{0};
    place(slot, offset, static_cast<std::uint16_t>(q), follow);
}

void SortedContexts::refresh_follow(const std::uint8_t* w, std::uint32_t pos) {
    const unsigned c = chunk_of(pos);
    const unsigned j = offset_in(c, counts_[slot_of_[c]], static_cast<std::uint16_t>(pos));
    chunk_follow(c)[j] = static_cast<std::uint16_t>(w[pos + 1] | w[pos + 2] << 8);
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
        unsigned k = 0;
        for (unsigned s = 0; s < slot; ++s) k += counts_[s];
        cursor_slot_ = slot;
        cursor_base_ = k;
        cursor_valid_ = true;
        k_ = static_cast<long>(k + last_offset_);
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

unsigned SortedContexts::gather(std::uint16_t follow, unsigned budget, Candidate* out) const {
    const unsigned k = last();
    const unsigned u = n_ - 1 - k;
    // How far each side is visited within the budget.
    unsigned below = budget - budget / 2, above = budget / 2;
    if (u < above) {
        above = u;
        below = std::min(k, budget - u);
    } else if (k < below) {
        below = k;
        above = std::min(u, budget - k);
    }
    // The rank of the neighbour d places below or above: alternating while both sides last.
    auto rank_below = [&](unsigned d) { return d <= u ? 2 * (d - 1) : d - 1 + u; };
    auto rank_above = [&](unsigned d) { return d <= k ? 2 * d - 1 : d - 1 + k; };

    // The matches of each side, nearest first, behind the first `budget` places of out.
    Candidate* const side = out + budget;
    unsigned nb = 0, na = 0;
    const unsigned last_slot = slot_of_[last_chunk_];
    {
        unsigned slot = last_slot, hi = last_offset_, d0 = 1, left = below;
        while (left > 0) {
            while (hi == 0) hi = counts_[--slot];
            const unsigned lo = hi > left ? hi - left : 0;
            const std::uint16_t* f = chunk_follow(order_[slot]);
            const std::uint16_t* a = chunk_positions(order_[slot]);
            for (unsigned b0 = (hi - 1) & ~15u;; b0 -= 16) {
                unsigned m = match_mask16(f + b0, follow) & bit_range(std::max(lo, b0) - b0, std::min(hi, b0 + 16) - b0);
                while (m) {
                    const unsigned i = b0 + 31 - static_cast<unsigned>(std::countl_zero(m));
                    m &= ~(1u << (i - b0));
                    side[nb++] = {rank_below(d0 + (hi - 1 - i)), a[i]};
                }
                if (b0 <= lo) break;
            }
            d0 += hi - lo;
            left -= hi - lo;
            hi = 0;
        }
    }
    {
        unsigned slot = last_slot, lo = last_offset_ + 1, d0 = 1, left = above;
        while (left > 0) {
            while (lo == counts_[slot]) {
                ++slot;
                lo = 0;
            }
            const unsigned hi = std::min<unsigned>(counts_[slot], lo + left);
            const std::uint16_t* f = chunk_follow(order_[slot]);
            const std::uint16_t* a = chunk_positions(order_[slot]);
            for (unsigned b0 = lo & ~15u; b0 < hi; b0 += 16) {
                unsigned m = match_mask16(f + b0, follow) & bit_range(std::max(lo, b0) - b0, std::min(hi, b0 + 16) - b0);
                while (m) {
                    const unsigned i = b0 + static_cast<unsigned>(std::countr_zero(m));
                    m &= m - 1;
                    side[nb + na++] = {rank_above(d0 + (i - lo)), a[i]};
                }
            }
            d0 += hi - lo;
            left -= hi - lo;
            lo = hi;
        }
    }
    // Both lists rise in rank; merged into the front of out, which they lie beyond.
    const Candidate *b = side, *b_end = side + nb, *a = b_end, *a_end = b_end + na;
    unsigned n = 0;
    while (b < b_end && a < a_end) out[n++] = b->rank < a->rank ? *b++ : *a++;
    while (b < b_end) out[n++] = *b++;
    while (a < a_end) out[n++] = *a++;
    return n;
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
    std::unique_ptr<SortedContexts::Candidate[]> candidates_ =
        std::make_unique<SortedContexts::Candidate[]>(2 * kBigBudget);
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
    // Only neighbours whose first two bytes agree can match; the others are never looked at.
    const unsigned count = table_.gather(static_cast<std::uint16_t>(cur[0] | cur[1] << 8), budget, candidates_.get());
    for (unsigned j = 0; j < count; ++j) {
        const std::uint8_t* c = w + candidates_[j].position + 1;
        if (c[b - 1] != cur[b - 1] || c[b] != cur[b]) continue;
        unsigned len = common_length(c, cur, longest);
        if (len > b) {
            b = len;
            best = {len, candidates_[j].rank};
            if (len >= longest) break;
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
