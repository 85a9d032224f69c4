// Feeds arbitrary packed data to the -lh1- decoder.
// Input: bytes 0..2 the unpacked size (little-endian, capped at 1 MB), the rest the packed
// data. The decoder must stop cleanly on anything, producing at most that size.
#include <cstddef>
#include <cstdint>

#include "codecs/standard/lh1_decoder.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    q9::fuzz::check_unpacker(q9::lh1_unpack, data + 3, size - 3, q9::fuzz::size_prefix(data, 3, 1u << 20));
    return 0;
}
