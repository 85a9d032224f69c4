// Feeds arbitrary data to the DEFLATE unpacker. Input: bytes 0..2 give the member's
// unpacked size (little-endian, up to 16 MB), the rest is the packed data. The unpacker
// must never produce more than the member's size, must produce exactly that size when it
// reports success, and must not read past the packed size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/standard/deflate_zlib.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    q9::fuzz::check_unpacker(q9::deflate_unpack, data + 3, size - 3, q9::fuzz::size_prefix(data, 3, 1u << 24));
    return 0;
}
