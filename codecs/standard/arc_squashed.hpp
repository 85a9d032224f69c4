// ARC method 9, squashed: the LZW codes of codecs/standard/arc_lzw.hpp with at most 13
// bits, no width byte in front and no repeat expansion after.
#pragma once
#include "engine/io.hpp"

namespace q9 {

inline constexpr unsigned kSquashBits = 13;

Status arc_squashed_unpack(CodecIo& io);

}  // namespace q9
