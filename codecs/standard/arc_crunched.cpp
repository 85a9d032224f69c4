/*
 * Checks the width byte, then decodes in one pass: each block from the LZW decoder goes through
 * the repeat expander into the size-limited output.
 */
#include "codecs/standard/arc_crunched.hpp"

#include "codecs/standard/arc_lzw.hpp"
#include "codecs/standard/arc_packed.hpp"

namespace q9 {

Status arc_crunched_unpack(CodecIo& io) {
    const unsigned max_bits = io.get_byte();
    if (io.padding_delivered() > 0 || max_bits < kArcLzwMinBits || max_bits > kArcLzwMaxBits)
        return Status::damaged;
    ArcOutput out(io);
    RepeatExpander rle(out);
    ArcLzwDecoder lzw(io, max_bits);
    const bool sound = lzw.run([&rle](const std::uint8_t* p, std::size_t n) { return rle.take(p, n); });
    out.finish();
    // run also returns true when a full output stopped it, so exact() is what rejects an overlong
    // stream.
    return sound && out.exact() && !rle.pending() ? Status::ok : Status::damaged;
}

}  // namespace q9
