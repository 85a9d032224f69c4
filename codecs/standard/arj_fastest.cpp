#include "codecs/standard/arj_fastest.hpp"

#include <memory>

#include "codecs/common/bit_reader.hpp"

namespace q9 {
namespace {

// A value coded as up to `max_ones` 1 bits ended by a 0 bit (no 0 bit after the last
// possible 1), then `base + k` bits for k ones; the value is those bits plus
// 2^(base+k) - 2^base, so every prefix length covers its own range.
std::uint32_t read_prefixed(MsbBitReader& bits, unsigned base, unsigned max_ones) {
    unsigned k = 0;
    while (k < max_ones && bits.get(1) != 0) ++k;
    const unsigned width = base + k;
    return bits.get(width) + (std::uint32_t{1} << width) - (std::uint32_t{1} << base);
}

// Zero bytes past the end of the packed data that a sound stream can still be reading
// (the last item's bits); beyond that the member is cut short.
constexpr std::uint64_t kPaddingAllowed = 4;

}  // namespace

Status arj_fastest_unpack(CodecIo& io) {
    std::uint64_t left = io.member_unpacked;
    if (left == 0) return Status::ok;
    // Output goes through a buffer that keeps the last window of history in front of the
    // bytes produced since the last hand-over.
    constexpr std::size_t kHistory = kArjFastestWindow;
    constexpr std::size_t kFlushAt = 65536;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kFlushAt + 260]);
    std::size_t pos = 0;        // write position in buf
    std::size_t emitted = 0;    // bytes of buf already handed over
    std::uint64_t produced = 0;
    MsbBitReader bits(io);
    Status status = Status::ok;
    while (left > 0) {
        if (bits.past_end() && bits.padding_bytes() > kPaddingAllowed) {
            status = Status::damaged;
            break;
        }
        const std::uint32_t v = read_prefixed(bits, 0, 7);
        if (v == 0) {
            buf[pos++] = static_cast<std::uint8_t>(bits.get(8));
            ++produced;
            --left;
        } else {
            std::uint32_t length = v + 2;
            const std::uint32_t distance = read_prefixed(bits, 9, 4) + 1;
            if (distance > produced) {
                status = Status::damaged;
                break;
            }
            if (length > left) {
                length = static_cast<std::uint32_t>(left);
                status = Status::damaged;
            }
            std::uint8_t* b = buf.get();
            for (std::size_t src = pos - distance, end = pos + length; pos < end;) b[pos++] = b[src++];
            produced += length;
            left -= length;
            if (status != Status::ok) break;
        }
        if (pos >= kFlushAt) {
            io.emit(buf.get() + emitted, pos - emitted);
            std::memmove(buf.get(), buf.get() + pos - kHistory, kHistory);
            pos = kHistory;
            emitted = kHistory;
        }
    }
    if (pos > emitted) io.emit(buf.get() + emitted, pos - emitted);
    if (status == Status::ok && bits.past_end() && bits.padding_bytes() > kPaddingAllowed) status = Status::damaged;
    return status;
}

}  // namespace q9
