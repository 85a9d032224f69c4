#include "codecs/standard/arc_squeezed.hpp"

#include <array>
#include <cstdint>

#include "codecs/common/bit_reader.hpp"
#include "codecs/standard/arc_packed.hpp"

namespace q9 {
namespace {

constexpr unsigned kEndValue = 256;

// One child: a node index, or a leaf value with kLeaf added.
constexpr std::uint16_t kLeaf = 0x8000;

// Reads the tree; false when it cannot be decoded (a child out of range). Loops in the tree
// are left in: every step of the walk takes a bit, so a loop ends with the input.
bool read_tree(CodecIo& io, unsigned count, std::array<std::array<std::uint16_t, 2>, kSqueezeMaxNodes>& nodes) {
    for (unsigned n = 0; n < count; ++n) {
        for (unsigned side = 0; side < 2; ++side) {
            const std::uint8_t lo = io.get_byte();
            const std::uint8_t hi = io.get_byte();
            const auto child = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
            if (child >= 0) {
                if (static_cast<unsigned>(child) >= count) return false;
                nodes[n][side] = static_cast<std::uint16_t>(child);
            } else {
                const int value = -(child + 1);
                if (value > static_cast<int>(kEndValue)) return false;
                nodes[n][side] = static_cast<std::uint16_t>(kLeaf + value);
            }
        }
    }
    return io.padding_delivered() == 0;
}

}  // namespace

Status arc_squeezed_unpack(CodecIo& io) {
    ArcOutput out(io);
    const std::uint8_t lo = io.get_byte();
    const unsigned count = lo | (static_cast<unsigned>(io.get_byte()) << 8);
    if (io.padding_delivered() > 0 || count > kSqueezeMaxNodes) return Status::damaged;
    if (count == 0) {
        out.finish();
        return out.exact() ? Status::ok : Status::damaged;
    }
    std::array<std::array<std::uint16_t, 2>, kSqueezeMaxNodes> nodes{};
    if (!read_tree(io, count, nodes)) return Status::damaged;

    RepeatExpander rle(out);
    LsbBitReader bits(io);
    bool ended = false;  // leaf 256 was reached
    while (true) {
        std::uint16_t at = 0;
        do {
            at = nodes[at][bits.get(1)];
            if (bits.past_end()) break;
        } while (!(at & kLeaf));
        if (bits.past_end()) break;
        const unsigned value = at - kLeaf;
        if (value == kEndValue) {
            ended = true;
            break;
        }
        if (!rle.take(static_cast<std::uint8_t>(value))) break;
    }
    out.finish();
    return ended && out.exact() && !rle.pending() ? Status::ok : Status::damaged;
}

}  // namespace q9
