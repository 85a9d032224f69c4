// The ranked-context LZ method: own method 5 (and HA method 7, which is the same stream).
//
// Every recent position is kept in an array sorted by the bytes before it (its context, read
// backwards). A match is not named by its distance but by its rank: the number of
// neighbours of the current position's own entry visited, alternately below and above,
// before the one whose following bytes match. Encoder and decoder rebuild the same array
// from the bytes produced, so the rank turns back into a position. Literals, lengths and
// ranks are written with the static-Huffman block coder of codecs/standard/lha_engine.hpp
// (16 position codes when packing, up to 17 accepted when unpacking).
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/standard/lha_engine.hpp"
#include "engine/io.hpp"

namespace q9::ranked {

inline constexpr unsigned kMaxEntries = 32767;   // entries of the sorted array
inline constexpr unsigned kContextBytes = 256;   // bytes compared backwards
inline constexpr std::uint32_t kDataStart = 257; // window bytes 0..256 are zero
inline constexpr unsigned kMargin = 260;         // window bytes beyond the member

// Compares the contexts ending at window positions a and b, backwards over at most 256
// bytes: the difference of the first unequal bytes (unsigned), or 0. Both positions must be
// 255 or more.
int compare_contexts(const std::uint8_t* window, std::uint32_t a, std::uint32_t b);

// The sorted array. Entries are 16-bit window positions; index i is entry(i). Equal
// contexts keep their insertion order (older first), so the array is the set of its
// positions ordered by (context, position): the halving searches that place and remove an
// entry always land on the index that order gives, and any storage holding that order is
// the same array.
//
// It is stored as a list of chunks of at most kChunk entries, each a small sorted block
// that also keeps the first eight bytes of every entry's context as a number ordered like
// the contexts. A position's chunk is looked up directly, so removing the oldest entry
// needs no search; placing one searches the chunks' first entries and then one chunk,
// comparing those numbers and reading the window only where they tie; it moves the
// entries of one chunk only. Two neighbouring chunks together hold more than kChunk / 2
// entries, which bounds the number of chunks by 4 * 32,767 / kChunk + 1.
class SortedContexts {
public:
    static constexpr unsigned kChunk = 128;
    static constexpr unsigned kMaxGather = 512;  // the largest budget gather() takes

    // With follow_keys, every entry also keeps the four bytes after it (for the encoder's
    // search, see gather); those bytes must be in the window when the entry is inserted.
    explicit SortedContexts(bool follow_keys = false);

    // Back to the starting state: one entry, 256; the oldest position 257.
    void reset();

    // Inserts position q (the context ending at window[q]); when the array is full the
    // entry of the oldest position goes first. The window must hold every context in use.
    void insert(const std::uint8_t* window, std::uint32_t q);

    // Lowers every entry and the oldest position by s (the window moved down by s).
    void slide(std::uint32_t s);

    // The array index that a rank names, counted outwards from the last insertion; -1 when
    // it lies outside the array.
    long index_for_rank(std::uint32_t rank) const;

    unsigned size() const { return n_; }
    unsigned last() const;  // index of the entry inserted last
    std::uint32_t oldest() const { return oldest_; }
    std::uint16_t entry(unsigned i) const;  // fast when i is near the index asked before

    // With follow_keys: takes the bytes after position pos (an entry) from the window
    // again, for the starting entry, whose bytes arrive after reset().
    void refresh_follow(const std::uint8_t* window, std::uint32_t pos);

    // What gather() found: rank r is a candidate when bit r of `ranks` is set; position[r]
    // is its entry and length[r] the number of its following bytes known to match, 3, or
    // 4 for at least 4.
    struct Gathered {
        std::uint64_t ranks[kMaxGather / 64];
        std::uint16_t position[kMaxGather];
        std::uint8_t length[kMaxGather];
    };
    // With follow_keys: marks, of the first `budget` (at most kMaxGather) neighbours of the
    // last insertion in visiting order (k-1, k+1, k-2, k+2, ..., then the side that is
    // left), those whose following bytes start with the first three of `follow` (the four
    // bytes to match, the first in the low byte).
    void gather(std::uint32_t follow, unsigned budget, Gathered& out) const;

private:
    static constexpr unsigned kMaxChunks = 4 * kMaxEntries / kChunk + 2;
    static constexpr unsigned kPositionSlots = 32768;  // the entries are consecutive positions

    std::uint16_t* chunk_positions(unsigned c) { return positions_.get() + c * kChunk; }
    const std::uint16_t* chunk_positions(unsigned c) const { return positions_.get() + c * kChunk; }
    std::uint64_t* chunk_keys(unsigned c) { return keys_.get() + c * kChunk; }
    std::uint16_t* chunk_follow(unsigned c) { return follow_.get() + c * kChunk; }
    const std::uint16_t* chunk_follow(unsigned c) const { return follow_.get() + c * kChunk; }
    std::uint32_t* chunk_follow4(unsigned c) { return follow4_.get() + c * kChunk; }
    const std::uint32_t* chunk_follow4(unsigned c) const { return follow4_.get() + c * kChunk; }
    std::uint16_t& chunk_of(std::uint32_t pos) { return chunk_of_[(pos + shift_) & (kPositionSlots - 1)]; }
    unsigned offset_in(unsigned c, unsigned count, std::uint16_t pos) const;

    void remove(std::uint16_t pos);
    void place(unsigned slot, unsigned offset, std::uint16_t pos, std::uint64_t key, std::uint32_t follow);
    void move_entries(unsigned to, unsigned to_offset, unsigned from, unsigned from_offset, unsigned count);
    void split(unsigned slot);
    void merge(unsigned slot);
    void open_slot(unsigned slot, unsigned chunk);
    void close_slot(unsigned slot);
    void touched() const {
        k_ = -1;
        cursor_valid_ = false;
    }

    std::unique_ptr<std::uint16_t[]> positions_;  // kMaxChunks chunks of kChunk entries
    std::unique_ptr<std::uint64_t[]> keys_;       // the same shape: first context bytes
    std::unique_ptr<std::uint16_t[]> follow_;     // the same shape, with follow_keys: 2 bytes
    std::unique_ptr<std::uint32_t[]> follow4_;    // and 4 bytes after each entry
    std::unique_ptr<std::uint16_t[]> order_;      // chunk numbers in array order, by slot
    std::unique_ptr<std::uint16_t[]> counts_;     // entries of the chunk at each slot
    std::unique_ptr<std::uint64_t[]> heads_;      // key of the first entry at each slot
    std::unique_ptr<std::uint16_t[]> slot_of_;    // the slot of each chunk
    std::unique_ptr<std::uint16_t[]> free_;       // unused chunk numbers, a stack
    std::unique_ptr<std::uint16_t[]> chunk_of_;   // the chunk of each position in the array
    unsigned slots_ = 0;
    unsigned free_count_ = 0;
    std::uint32_t shift_ = 0;  // how far the window has slid, for chunk_of_
    unsigned n_ = 0;
    std::uint32_t oldest_ = 0;
    unsigned last_chunk_ = 0, last_offset_ = 0;  // where the last insertion went
    mutable long k_ = -1;                        // its index, once asked for
    mutable bool cursor_valid_ = false;          // entry(): a slot and its first index
    mutable unsigned cursor_slot_ = 0, cursor_base_ = 0;
};

// The encoder's parse: reads the member through io.read() and hands every literal and every
// match (length, rank) to `sink`, in order.
void parse(CodecIo& io, lha::TokenSink& sink);

}  // namespace q9::ranked

namespace q9 {

// Own method 5 / HA method 7.
Status ranked_lz_pack(CodecIo& io);
Status ranked_lz_unpack(CodecIo& io);

}  // namespace q9
