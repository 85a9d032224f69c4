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
// contexts keep their insertion order. The storage keeps free room at both ends so that an
// insertion moves whichever part of the array is shorter; the order is the one a single
// block move per insertion would give.
class SortedContexts {
public:
    SortedContexts();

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
    unsigned last() const { return k_; }  // index of the entry inserted last
    std::uint32_t oldest() const { return oldest_; }
    std::uint16_t entry(unsigned i) const { return buf_[start_ + i]; }

private:
    void remove_at(unsigned i);
    void insert_at(unsigned i, std::uint16_t v);
    void recentre();

    std::unique_ptr<std::uint16_t[]> buf_;
    unsigned start_ = 0;
    unsigned n_ = 0;
    unsigned k_ = 0;
    std::uint32_t oldest_ = 0;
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
