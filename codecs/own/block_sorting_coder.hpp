// Own method 7: the block-sorting coder.
//
// The member is cut into blocks. Each block goes through four stages, undone in reverse
// order by the unpacker:
//   1. pair-run pass: a run of three or more equal bytes becomes its first two bytes and
//      the count of the rest in bijective base-2 digits (the byte D for digit 1, D^1 for
//      digit 2), then the byte ending the run, after the separator D^2 when that byte could
//      be read as a digit or as the separator; the separator alone ends a run at the end of
//      the input;
//   2. context sort: the positions 0..m of the block sorted by the bytes before them, read
//      backwards (codecs/own/context_sort.hpp); each row outputs the byte after its
//      position, the last position the end symbol 256;
//   3. move-to-front over the 257 symbols, runs of index 0 written as bijective base-2
//      digits (symbols 0 and 1), index k as symbol k + 1, 258 ends the block;
//   4. a canonical Huffman code per block, at most 23 bits, whose lengths lead the block
//      as nibbles.
// The stream is a level byte (block size 163840 << (level + 1), level 0: 163840) and the
// blocks, each starting on a byte boundary and ending with 9 to 16 zero bits.
// The unpacker holds, for the largest block it meets (never more than R + 16 rows), 4 bytes a
// row for the rows (8 when the member could pass 2^24 rows in a block), one byte a row for the
// restored bytes and 64 chunks of about 2 KB beside them.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/io.hpp"

namespace q9 {

Status own_m7_pack(CodecIo& io);
Status own_m7_unpack(CodecIo& io);

namespace block_sorting {

inline constexpr unsigned kMaxLevel = 12;
inline constexpr unsigned kDefaultLevel = 2;
inline constexpr unsigned kSymbols = 259;      // Huffman alphabet
inline constexpr unsigned kEndOfBlock = 258;   // Huffman symbol ending a block
inline constexpr unsigned kEndOfRows = 256;    // sorted output of the last position
inline constexpr unsigned kMaxCodeLength = 23;
inline constexpr std::uint64_t kBlockSlack = 50;  // input stops this far before R

using Lengths = std::array<std::uint8_t, kSymbols>;
using Frequencies = std::array<std::uint64_t, kSymbols>;

// Block size R of a level (0 to 12).
constexpr std::uint64_t block_size(unsigned level) {
    return level == 0 ? 163840 : std::uint64_t{163840} << (level + 1);
}
// The level the packer writes for option L (-1 when not given).
constexpr unsigned level_for_option(int option) {
    return option >= 0 && option <= static_cast<int>(kMaxLevel) ? static_cast<unsigned>(option) : kDefaultLevel;
}

// Pair-run pass over one block: appends to `out` while fewer than `limit` symbols are
// there and input remains (a run's digits and its last byte may go past the limit).
// Input: has() tells whether a byte remains, peek() shows it, take() uses it.
template <class Input>
void pair_run_block(Input& in, std::uint64_t limit, std::vector<std::uint8_t>& out) {
    int prev = -1;
    while (out.size() < limit && in.has()) {
        const std::uint8_t c = in.take();
        out.push_back(c);
        if (c != prev) {
            prev = c;
            continue;
        }
        std::uint64_t n = 0;
        while (in.has() && in.peek() == c) {
            in.take();
            ++n;
        }
        for (; n > 0; n = (n - 1) / 2) out.push_back(n & 1 ? c : static_cast<std::uint8_t>(c ^ 1));
        if (!in.has()) {
            out.push_back(static_cast<std::uint8_t>(c ^ 2));
            return;
        }
        const std::uint8_t end = in.take();
        if ((end ^ c) <= 2) out.push_back(static_cast<std::uint8_t>(c ^ 2));
        out.push_back(end);
        prev = end;
    }
}

// Move-to-front stage over the sorted rows (`rows` from the context sort of `block`): the
// Huffman symbols of the block without the closing 258.
std::vector<std::uint16_t> move_to_front(std::span<const std::uint8_t> block, std::span<const std::uint32_t> rows);

// Code lengths for the symbol frequencies (0: unused) by the fixed construction: the
// symbols in descending order, a gapped insertion sort by frequency, a two-queue merge,
// then the limit of 23 bits.
Lengths code_lengths(const Frequencies& freq);

// Canonical codes: per length, higher symbols get smaller codes; longer codes lie below
// the prefixes of shorter ones.
std::array<std::uint32_t, kSymbols> canonical_codes(const Lengths& lengths);

// The nibbles of the length table (the end symbol must have a non-zero length).
std::vector<std::uint8_t> length_nibbles(const Lengths& lengths);

}  // namespace block_sorting
}  // namespace q9
