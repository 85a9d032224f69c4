// ARJ method 4 ("fastest"): LZ77 without Huffman coding. Every item starts with a length
// value in a unary-prefixed code; 0 is a literal of 8 bits, v >= 1 a match of v + 2 bytes
// whose offset follows in a second unary-prefixed code. Bits are read most significant
// first.
#pragma once
#include "engine/io.hpp"

namespace q9 {

// Largest distance a method-4 match can reach: 2^13 - 512 + 2^13 - 1 offsets, plus one.
inline constexpr std::uint32_t kArjFastestWindow = 15872;

// Unpacks exactly io.member_unpacked bytes. A match reaching before the first byte, or
// input that runs out well before the size is produced, is damage.
Status arj_fastest_unpack(CodecIo& io);

}  // namespace q9
