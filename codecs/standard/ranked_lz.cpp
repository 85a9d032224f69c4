#include "codecs/standard/ranked_lz.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

SortedContexts::SortedContexts() : buf_(std::make_unique<std::uint16_t[]>(kStorage)) { reset(); }

void SortedContexts::reset() {
    start_ = kStorage / 3;
    n_ = 1;
    k_ = 0;
    buf_[start_] = kDataStart - 1;
    oldest_ = kDataStart;
}

void SortedContexts::recentre() {
    if (start_ >= 1 && start_ + n_ + 1 <= kStorage) return;
    unsigned to = (kStorage - n_) / 2;
    std::memmove(buf_.get() + to, buf_.get() + start_, n_ * sizeof(std::uint16_t));
    start_ = to;
}

// Closes the gap at i from whichever side is shorter.
void SortedContexts::remove_at(unsigned i) {
    std::uint16_t* a = buf_.get() + start_;
    if (i < n_ - 1 - i) {
        std::memmove(a + 1, a, i * sizeof(std::uint16_t));
        ++start_;
    } else {
        std::memmove(a + i, a + i + 1, (n_ - 1 - i) * sizeof(std::uint16_t));
    }
    --n_;
}

// Opens a gap at i from whichever side is shorter (room at both ends is kept by recentre).
void SortedContexts::insert_at(unsigned i, std::uint16_t v) {
    if (i < n_ - i) {
        --start_;
        std::uint16_t* a = buf_.get() + start_;
        std::memmove(a, a + 1, i * sizeof(std::uint16_t));
        a[i] = v;
    } else {
        std::uint16_t* a = buf_.get() + start_;
        std::memmove(a + i + 1, a + i, (n_ - i) * sizeof(std::uint16_t));
        a[i] = v;
    }
    ++n_;
}

void SortedContexts::insert(const std::uint8_t* w, std::uint32_t q) {
    recentre();
    const unsigned n = n_;
    auto at = [&](unsigned i) -> std::uint32_t { return buf_[start_ + i]; };

    // The slot that empties: one past the end while the array grows, else the entry of
    // the oldest position, found by the halving search below. Its odd first step (a
    // quarter of the way in) and the final pick of lo or lo + 1 are part of the format:
    // both sides must remove the same slot.
    const bool full = n >= kMaxEntries;
    unsigned empty = n;
    if (full) {
        const std::uint32_t old = oldest_ - 1;
        unsigned lo = 0, hi = n - 1, step = (n - 1) / 2;
        do {
            unsigned mid = lo + step / 2;
            if (compare_contexts(w, at(mid), old) >= 0)
                hi = mid;
            else
                lo = mid;
            step = hi - lo;
        } while (step > 1);
        empty = at(lo) == old ? lo : lo + 1;
        ++oldest_;
    }

    // The insertion index, searched over the array as it stands (the slot to empty still
    // holds its entry). Equal contexts send the search up: the new entry goes after them.
    unsigned lo = 0, hi = n - 1, step = hi / 2;
    bool moved_hi = false;
    do {
        unsigned mid = lo + step / 2;
        moved_hi = compare_contexts(w, at(mid), q) > 0;
        if (moved_hi)
            hi = mid;
        else
            lo = mid;
        step = hi - lo;
    } while (step > 1);
    if (moved_hi) {
        if (compare_contexts(w, at(lo), q) > 0) hi = lo;
    } else if (compare_contexts(w, at(hi), q) <= 0) {
        ++hi;
    }

    // One block move between the emptied slot and hi gives this order; the same order is
    // reached by moving the ends when that copies less.
    const auto v = static_cast<std::uint16_t>(q);
    if (!full) {
        insert_at(hi, v);
        k_ = hi;
        return;
    }
    const unsigned j = empty < hi ? hi - 1 : hi;  // index of q once the entry is gone
    const unsigned direct = empty < j ? j - empty : empty - j;
    const unsigned by_ends = std::min(empty, n - 1 - empty) + std::min(j, n - 1 - j);
    if (direct <= by_ends) {
        std::uint16_t* a = buf_.get() + start_;
        if (empty < j)
            std::memmove(a + empty, a + empty + 1, (j - empty) * sizeof(std::uint16_t));
        else
            std::memmove(a + j + 1, a + j, (empty - j) * sizeof(std::uint16_t));
        a[j] = v;
    } else {
        remove_at(empty);
        recentre();
        insert_at(j, v);
    }
    k_ = j;
}

void SortedContexts::slide(std::uint32_t s) {
    for (unsigned i = 0; i < n_; ++i) buf_[start_ + i] = static_cast<std::uint16_t>(buf_[start_ + i] - s);
    oldest_ -= s;
}

long SortedContexts::index_for_rank(std::uint32_t r) const {
    // Ranks count neighbours outwards: k-1, k+1, k-2, k+2, ... and one side alone once the
    // other is used up.
    const long k = k_;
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
    SortedContexts table_;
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
    const unsigned n = table_.size();
    long below = static_cast<long>(table_.last()) - 1;
    unsigned above = table_.last() + 1;
    bool low_turn = true;
    const std::uint8_t* w = window_.get();
    const std::uint8_t* cur = w + p_;
    for (unsigned rank = 0; rank < budget; ++rank) {
        unsigned i;
        if (below >= 0 && (low_turn || above >= n))
            i = static_cast<unsigned>(below--);
        else if (above < n)
            i = above++;
        else
            break;
        low_turn = !low_turn;
        const std::uint8_t* c = w + table_.entry(i) + 1;
        if (c[0] != cur[0] || c[1] != cur[1] || c[b - 1] != cur[b - 1] || c[b] != cur[b]) continue;
        unsigned len = common_length(c, cur, longest);
        if (len > b) {
            b = len;
            best = {len, rank};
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
