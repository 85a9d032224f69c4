// Sliding-window dictionary for the LZ77 arithmetic methods: a circular buffer of the last
// W bytes plus a look-ahead of up to max_len bytes. Matches of four bytes and more are found
// along hash chains over 4-byte prefixes, the longer ones along a second set of chains over
// 6-byte prefixes; for 3-byte matches a table keeps the newest position of each 3-byte
// prefix, since only a near one is worth coding.
//
// Usage: swd_init() fills the look-ahead from the byte reader;
// swd_find() searches the longest match at cur_pos and advances one position; after a
// match is accepted, swd_skip() advances over the rest of it. cur_byte is the byte that
// was at cur_pos when swd_find() ran, or -1 once the input is exhausted.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/io.hpp"

namespace q9 {

class SlidingWindow {
public:
    static constexpr unsigned kMaxLen = 786;       // longest match, size of the look-ahead
    static constexpr unsigned kHashBits = 16;
    static constexpr unsigned kHashSize = 1u << kHashBits;
    static constexpr unsigned kNoSearch = 30000;   // best_len of a position never searched
    static constexpr unsigned kMaxChain = 1024;    // chain positions visited per search
    // Second chains over 6-byte prefixes: a search that has a match of 6 bytes goes on
    // along them, past the positions that share only 4 or 5 bytes.
    static constexpr unsigned kLong = 6;
    static constexpr unsigned kLongBits = 15;
    static constexpr unsigned kLongSize = 1u << kLongBits;

    explicit SlidingWindow(CodecIo& io) : io_(io) {}
    SlidingWindow(const SlidingWindow&) = delete;
    SlidingWindow& operator=(const SlidingWindow&) = delete;
    ~SlidingWindow() { release(); }

    // Allocates the buffers (out of memory: std::bad_alloc), reads the first look-ahead
    // and empties the chains; the work is in proportion to the member when it fits in the
    // look-ahead.
    void swd_init(unsigned max_len, unsigned dict_size);
    void swd_find();
    void swd_skip();
    void release();

    // The bytes from `back` positions before cur_pos on; at least max_len of them are
    // contiguous (back >= 1; what lies beyond the look-ahead is stale).
    const std::uint8_t* recent(unsigned back) const {
        return win_ + (cur_pos_ >= back ? cur_pos_ - back : cur_pos_ + buf_len_ - back);
    }

    unsigned match_len = 2;   // length of the match found (2: none)
    unsigned match_dist = 0;  // distance: the match starts match_dist + 1 bytes back
    int cur_byte = -1;

private:
    static std::uint32_t load4(const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static std::uint64_t load8(const std::uint8_t* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // The hashes of the 4, 3 and 6 bytes at a position, from one load of eight.
    struct Hashes {
        unsigned h4, h3, h6;
    };
    Hashes hashes_at(unsigned p) const {
        const std::uint64_t v = load8(win_ + p);
        const auto v32 = static_cast<std::uint32_t>(v);
        constexpr std::uint64_t long_mask = (std::uint64_t{1} << (8 * kLong)) - 1;
        return {(v32 * 0x9E3779B1u) >> (32 - kHashBits), ((v32 & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHashBits),
                static_cast<unsigned>(((v & long_mask) * 0x9E3779B97F4A7C15ull) >> (64 - kLongBits))};
    }
    void insert(const Hashes& h);
    // The next input byte; false when there is none (the reader set end_of_input with the
    // last byte, or handed out a padding zero because the input was empty).
    bool next_input(std::uint8_t& b) {
        if (io_.end_of_input) return false;
        b = io_.get_byte();
        return io_.padding_delivered() == 0;
    }
    void store_input(std::uint8_t b) {
        win_[in_pos_] = b;
        if (in_pos_ < max_len_ - 1) win_[in_pos_ + buf_len_] = b;
    }
    void clear_tail();
    void retire_oldest();
    void advance();

    CodecIo& io_;
    unsigned max_len_ = kMaxLen;
    unsigned dict_size_ = 0;
    unsigned buf_len_ = 0;
    // The buffers below share one allocation.
    std::unique_ptr<std::uint8_t[]> block_;
    std::uint16_t* newest3_ = nullptr;  // per 3-byte hash: count_ when last inserted, mod 2^16
    // Per 4-byte hash: the newest position of its chain and the number of positions of the
    // chain still in the dictionary, side by side so that one cache line serves both.
    struct Chain {
        std::uint16_t head;
        std::uint16_t count;
    };
    Chain* chains_ = nullptr;
    Chain* long_chains_ = nullptr;  // the same per 6-byte hash
    std::uint16_t* chain_link_ = nullptr;  // per position: the next older one in its chain
    std::uint16_t* long_link_ = nullptr;   // the same in its 6-byte chain
    std::uint16_t* best_len_ = nullptr;
    std::uint8_t* win_ = nullptr;
    unsigned cur_pos_ = 0;
    unsigned in_pos_ = 0;
    unsigned inserted_ = 0;
    unsigned lookahead_ = 0;
    std::uint32_t count_ = 0;  // positions passed so far, modulo 2^32
    bool wrapped_ = false;     // in_pos_ has gone round the buffer once
};

}  // namespace q9
