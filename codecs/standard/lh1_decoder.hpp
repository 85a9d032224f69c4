// -lh1-: LZSS over a 4 KiB window with an adaptive Huffman code for literals and match
// lengths and a fixed code for the upper six bits of match positions. Unpacking only; no
// Q9 family packs with it.
#pragma once
#include <cstdint>

#include "engine/io.hpp"

namespace q9 {

namespace lh1 {

// The fixed position code: the code of the upper six bits of a position, read from the
// first 8 bits of the code (MSB first). `value` is the six-bit value (0..63), `length` the
// number of code bits (3..8).
struct PositionCode {
    std::uint8_t value;
    std::uint8_t length;
};
PositionCode decode_position_prefix(std::uint8_t first_eight_bits);

}  // namespace lh1

// Unpacks io.member_unpacked bytes exactly: a match that would run past that size is cut.
// The stream carries no end mark, so damage shows up as a wrong check value, or as
// Status::damaged when the input runs out well before the output is complete.
Status lh1_unpack(CodecIo& io);

}  // namespace q9
