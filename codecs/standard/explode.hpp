// ZIP method 6, unpacking only: LZ77 over a sliding dictionary of 4 KB (8 KB when bit 1 of
// the general-purpose flags is set), with literals, lengths and distances coded through
// Shannon-Fano trees: two trees (lengths, distances; literals as plain bytes, shortest
// match 2), or three when bit 2 is set (a literal tree too, shortest match 3). Bits are read
// least significant first; the trees come first, in their compact byte form.
#pragma once
#include <cstdint>
#include <span>

#include "engine/io.hpp"

namespace q9 {

inline constexpr std::uint16_t kImplode8kDictionary = 0x0002;
inline constexpr std::uint16_t kImplodeLiteralTree = 0x0004;

// Unpacks member_packed bytes into member_unpacked bytes handed to io.emit(), with the
// dictionary and tree count from io.method_flags. A tree that is not a complete prefix code
// of lengths 1 to 16, or data that ends before the member's size is reached: damaged.
// A distance reaching before the member's first byte copies zero bytes.
Status explode(CodecIo& io);

// Expands a tree in its compact form (a count byte, then bytes of (number of codes - 1) << 4
// | (length - 1)) into one length per symbol. False when the bytes do not give exactly
// lengths.size() lengths. `next` supplies the bytes.
template <class NextByte>
bool expand_tree(NextByte&& next, std::span<std::uint8_t> lengths) {
    const unsigned groups = unsigned{next()} + 1;
    std::size_t filled = 0;
    for (unsigned g = 0; g < groups; ++g) {
        const std::uint8_t b = next();
        const std::size_t count = static_cast<std::size_t>(b >> 4) + 1;
        if (count > lengths.size() - filled) return false;
        for (std::size_t i = 0; i < count; ++i) lengths[filled++] = static_cast<std::uint8_t>((b & 0x0F) + 1);
    }
    return filled == lengths.size();
}

}  // namespace q9
