// ARC method 8, crunched: a first byte giving the largest code width (ARC writes 12), then
// the LZW codes of codecs/standard/arc_lzw.hpp, whose output is then repeat-expanded as in
// method 3 (codecs/standard/arc_packed.hpp).
#pragma once
#include "engine/io.hpp"

namespace q9 {

Status arc_crunched_unpack(CodecIo& io);

}  // namespace q9
