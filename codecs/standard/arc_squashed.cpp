/*
 * Passes LZW blocks straight to the size-limited output; exact() catches streams too short or too
 * long, since run returns true when the output stops it.
 */
#include "codecs/standard/arc_squashed.hpp"

#include "codecs/standard/arc_lzw.hpp"
#include "codecs/standard/arc_packed.hpp"

namespace q9 {

Status arc_squashed_unpack(CodecIo& io) {
    ArcOutput out(io);
    ArcLzwDecoder lzw(io, kSquashBits);
    const bool sound = lzw.run([&out](const std::uint8_t* p, std::size_t n) { return out.put(p, n); });
    out.finish();
    return sound && out.exact() ? Status::ok : Status::damaged;
}

}  // namespace q9
