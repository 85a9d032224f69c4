/*
 * Copies stored members chunk by chunk through the main buffer, and expands packed ones byte by
 * byte until the input ends or the output refuses a byte.
 */
#include "codecs/standard/arc_packed.hpp"

#include <algorithm>

namespace q9 {

Status arc_stored_unpack(CodecIo& io) {
    std::uint64_t left = io.member_unpacked;
    io.main_fill = 0;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        const std::size_t got = io.read(io.main_buf(), want);
        io.main_fill = got;
        io.bytes_produced += got;
        io.flush_output();
        left -= got;
        // Checked after the flush, so a member cut short still delivers the bytes it had.
        if (got < want) return Status::damaged;
    }
    return Status::ok;
}

Status arc_packed_unpack(CodecIo& io) {
    ArcOutput out(io);
    RepeatExpander rle(out);
    while (true) {
        const std::uint8_t c = io.get_byte();
        // Padding shows only after the read; c is then filler and must not reach the expander.
        if (io.padding_delivered() > 0) break;  // the packed data has ended
        if (!rle.take(c)) break;
    }
    out.finish();
    return out.exact() && !rle.pending() ? Status::ok : Status::damaged;
}

}  // namespace q9
