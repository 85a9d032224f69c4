#include "codecs/arith/sliding_window.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace q9 {

namespace {

inline unsigned load2(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Length of the common prefix of a and b, counted on from `from`, at most `limit`; eight
// bytes are compared at a time while they fit below the limit.
inline unsigned common_length(const std::uint8_t* a, const std::uint8_t* b, unsigned from, unsigned limit) {
    unsigned len = from;
    while (len + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return len + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
            else
                return len + static_cast<unsigned>(std::countl_zero(x ^ y)) / 8;
        }
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

}  // namespace

void SlidingWindow::swd_init(unsigned max_len, unsigned dict_size) {
    release();
    max_len_ = max_len;
    dict_size_ = dict_size;
    buf_len_ = dict_size + max_len;
    // One allocation holds all the buffers, the window last. The first max_len - 1
    // positions of the window are mirrored behind its end, so that a comparison starting
    // anywhere in it may run on without wrapping. Nothing is cleared here: a position's
    // links and best length are written when it is inserted, before anything reads them,
    // and a chain head is read only when its chain holds positions. Only the per-hash
    // counts and the newest-position stamps must start at zero, and for a member that fits
    // in the first look-ahead only the entries it reaches.
    const std::size_t bytes = sizeof(Chain) * (kHashSize + kLongSize) + 2 * std::size_t{kHashSize} +
                              3 * 2 * std::size_t{buf_len_} + buf_len_ + max_len - 1;
    block_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    chains_ = reinterpret_cast<Chain*>(block_.get());
    long_chains_ = chains_ + kHashSize;
    newest3_ = reinterpret_cast<std::uint16_t*>(long_chains_ + kLongSize);
    chain_link_ = newest3_ + kHashSize;
    long_link_ = chain_link_ + buf_len_;
    best_len_ = long_link_ + buf_len_;
    win_ = reinterpret_cast<std::uint8_t*>(best_len_ + buf_len_);
    cur_pos_ = in_pos_ = inserted_ = lookahead_ = 0;
    count_ = 0;
    wrapped_ = false;
    std::uint8_t b;
    while (lookahead_ < max_len_ && next_input(b)) {
        store_input(b);
        ++in_pos_;
        ++lookahead_;
    }
    if (lookahead_ < max_len_) {
        // The whole member is here: positions 0 .. lookahead_ are the only ones searched
        // and inserted (the last one, past the end, hashes the zeros behind the data).
        clear_tail();
        for (unsigned p = 0; p <= lookahead_; ++p) {
            const Hashes h = hashes_at(p);
            chains_[h.h4].count = 0;
            long_chains_[h.h6].count = 0;
            newest3_[h.h3] = 0;
        }
    } else {
        std::fill_n(chains_, kHashSize + kLongSize, Chain{0, 0});
        std::fill_n(newest3_, kHashSize, std::uint16_t{0});
    }
    match_len = 2;
    match_dist = 0;
    cur_byte = -1;
}

// The input ended with in_pos_ on the first pass through the buffer: the four bytes behind
// the data, which the hashes of the last positions read, become zeros. (On a later pass
// the old bytes there stay: the oldest position still leaves its chain by their hash.)
void SlidingWindow::clear_tail() {
    const unsigned end = std::min(in_pos_ + 8, buf_len_);
    std::fill(win_ + in_pos_, win_ + end, std::uint8_t{0});
}

void SlidingWindow::release() {
    block_.reset();
    newest3_ = nullptr;
    chains_ = long_chains_ = nullptr;
    long_link_ = nullptr;
    chain_link_ = best_len_ = nullptr;
    win_ = nullptr;
}

// The position that the next input byte overwrites leaves the dictionary once it holds W
// positions.
inline void SlidingWindow::retire_oldest() {
    if (inserted_ == dict_size_) {
        const Hashes h = hashes_at(in_pos_);
        --chains_[h.h4].count;
        --long_chains_[h.h6].count;
    } else
        ++inserted_;
}

inline void SlidingWindow::advance() {
    if (++cur_pos_ == buf_len_) cur_pos_ = 0;
    ++count_;
    std::uint8_t b;
    if (next_input(b)) {
        store_input(b);
    } else if (lookahead_ != 0) {
        if (lookahead_ == max_len_ && !wrapped_) clear_tail();
        --lookahead_;
    }
    if (++in_pos_ == buf_len_) {
        in_pos_ = 0;
        wrapped_ = true;
    }
}

// Links cur_pos into the chains of its 4-byte and 6-byte hashes and records it as the newest
// position of its 3-byte prefix.
inline void SlidingWindow::insert(const Hashes& h) {
    Chain& c = chains_[h.h4];
    chain_link_[cur_pos_] = c.head;
    c.head = static_cast<std::uint16_t>(cur_pos_);
    ++c.count;
    Chain& l = long_chains_[h.h6];
    long_link_[cur_pos_] = l.head;
    l.head = static_cast<std::uint16_t>(cur_pos_);
    ++l.count;
    newest3_[h.h3] = static_cast<std::uint16_t>(count_);
}

void SlidingWindow::swd_find() {
    const unsigned start = match_len;
    const Hashes h = hashes_at(cur_pos_);
    const unsigned count4 = chains_[h.h4].count;
    const unsigned cnt = std::min<unsigned>(count4, kMaxChain);
    const unsigned p = chains_[h.h4].head;
    const Chain long_chain = long_chains_[h.h6];
    // The newest earlier position with the same 3-byte hash, if it is still in the window.
    // Its age is known modulo 2^16 only: an entry older than that may seem to be in the
    // window, but then no position there has that hash, and the bytes will not match.
    const unsigned age3 = static_cast<std::uint16_t>(count_ - newest3_[h.h3]);
    insert(h);
    cur_byte = win_[cur_pos_];

    if (lookahead_ <= start) {
        if (lookahead_ == 0) cur_byte = -1;
        best_len_[cur_pos_] = kNoSearch;
    } else {
        const std::uint8_t* cur = win_ + cur_pos_;
        const std::uint8_t* base = win_;
        const unsigned look = lookahead_;
        unsigned best_p = 0;
        if (match_len < 3 && age3 != 0 && age3 <= inserted_ && look >= 3) {
            const unsigned p3 = cur_pos_ >= age3 ? cur_pos_ - age3 : cur_pos_ + buf_len_ - age3;
            if (load2(base + p3) == load2(cur) && base[p3 + 2] == cur[2]) {
                match_len = 3;
                best_p = p3;
            }
        }
        if (look >= 4) {
            const std::uint32_t head = load4(cur);
            unsigned ref = load2(cur + match_len - 1);
            // Walks up to n positions from `at` along `links`, taking each that matches more
            // than match_len bytes, until a stop rule ends the search. True when it stopped
            // early because the match reached `longer_at` bytes.
            auto walk = [&](unsigned at, unsigned n, const std::uint16_t* links, unsigned longer_at) {
                for (; n != 0; --n, at = links[at]) {
                    const std::uint8_t* q = base + at;
                    if (load2(q + match_len - 1) != ref || load4(q) != head) continue;
                    const unsigned len = common_length(q, cur, 4, look);
                    if (len > match_len) {
                        match_len = len;
                        best_p = at;
                        if (len == look || best_len_[at] < len) return false;
                        ref = load2(cur + match_len - 1);
                        if (len >= longer_at) return true;
                    }
                }
                return false;
            };
            // A match longer than kLong bytes shares its first kLong bytes, so it is in the
            // 6-byte chain, in the same order as in the 4-byte one. When the search is to
            // see every live position of the 4-byte chain, it goes over to the 6-byte chain
            // as soon as its match has kLong bytes, and finds the same matches there with
            // fewer steps (the positions it has seen already match less and are passed over).
            if (count4 > kMaxChain) {
                walk(p, cnt, chain_link_, ~0u);
            } else if (match_len >= kLong || walk(p, cnt, chain_link_, kLong)) {
                walk(long_chain.head, long_chain.count, long_link_, ~0u);
            }
        }
        best_len_[cur_pos_] = static_cast<std::uint16_t>(match_len);
        if (match_len > start)
            match_dist = best_p < cur_pos_ ? cur_pos_ - best_p - 1 : buf_len_ - 1 - best_p + cur_pos_;
    }
    retire_oldest();
    advance();
}

void SlidingWindow::swd_skip() {
    for (unsigned n = match_len - 2; n != 0; --n) {
        retire_oldest();
        insert(hashes_at(cur_pos_));
        best_len_[cur_pos_] = kNoSearch;
        advance();
    }
    match_len = 2;
}

}  // namespace q9
