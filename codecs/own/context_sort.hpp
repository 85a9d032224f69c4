// Sorting a block by preceding context, for the block-sorting coder (own method 7).
//
// The rows of the table are the positions 0..m of a block s[1..m]: row 0 is position 0,
// rows 1..m are the positions ordered by their backward strings s[j], s[j-1], ..., s[1],
// compared byte by byte, a proper prefix first. Those are the suffixes of the reversed
// block, so the order comes from a linear-time suffix sort (induced sorting), which stays
// fast on long runs and short periods where comparison sorts degrade.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace q9 {

// The positions of `block` (block[0] is s[1]) in row order; the result has
// block.size() + 1 entries and starts with 0.
std::vector<std::uint32_t> sort_by_preceding_context(std::span<const std::uint8_t> block);

// The suffix array of `text` (a suffix that is a prefix of another sorts first), written
// to sa[0 .. text.size()).
void suffix_array(std::span<const std::uint8_t> text, std::uint32_t* sa);

}  // namespace q9
