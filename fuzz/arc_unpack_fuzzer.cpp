// Feeds arbitrary packed data to the ARC decoders: packed (repeat expansion), squeezed,
// crunched and squashed. Input: byte 0 picks the decoder, bytes 1..3 the unpacked size
// (little-endian, capped at 1 MB), the rest is the packed data. Squeeze trees with loops or
// children out of range, LZW codes not yet defined and data that ends early must all end
// cleanly, never producing more than the size.
#include <cstddef>
#include <cstdint>

#include "codecs/standard/arc_crunched.hpp"
#include "codecs/standard/arc_packed.hpp"
#include "codecs/standard/arc_squashed.hpp"
#include "codecs/standard/arc_squeezed.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static const q9::MethodFn kDecoders[] = {q9::arc_packed_unpack, q9::arc_squeezed_unpack,
                                             q9::arc_crunched_unpack, q9::arc_squashed_unpack,
                                             q9::arc_stored_unpack};
    q9::fuzz::check_unpacker(kDecoders[data[0] % 5], data + 4, size - 4,
                             q9::fuzz::size_prefix(data + 1, 3, 1u << 20));
    return 0;
}
