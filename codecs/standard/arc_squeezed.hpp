// ARC method 4, squeezed: a Huffman tree stored in the data, the coded bytes, and then the
// repeat expansion of method 3 (codecs/standard/arc_packed.hpp).
//
// The data begins with a 16-bit little-endian node count, then that many nodes, each two
// signed 16-bit little-endian children (the branch for bit 0, then for bit 1). A child of
// 0 or more is another node; a negative child -(v + 1) is the leaf of value v. Decoding
// starts at node 0 for every value and takes the bits least significant first. Leaf 256
// ends the data. A count of 0 is the tree of an empty member.
#pragma once
#include "engine/io.hpp"

namespace q9 {

// Trees of more nodes than this, and children that name no node or a value above 256, are
// damaged data.
inline constexpr unsigned kSqueezeMaxNodes = 256;

Status arc_squeezed_unpack(CodecIo& io);

}  // namespace q9
