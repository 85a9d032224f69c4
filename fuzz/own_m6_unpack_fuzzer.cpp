// Feeds arbitrary blocks to the unpacker of own method 6 (run-length pass and PPM model):
// header, side stream and PPM stream together.
// Input: bytes 0..3 the unpacked size (little-endian, capped at 64 KB), the rest the block.
// The unpacker must stop cleanly on anything, never produce more than the size, and report
// success only when it produced exactly the size.
#include <cstddef>
#include <cstdint>

#include "codecs/own/run_length_ppm.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    q9::fuzz::check_unpacker(q9::own_m6_unpack, data + 4, size - 4, q9::fuzz::size_prefix(data, 4, 1u << 16));
    return 0;
}
