// Feeds arbitrary packed data to the unpacker of own method 7 (the block-sorting coder).
// Input: bytes 0..3 the unpacked size (little-endian, capped at 1 MB), the rest the packed
// data (level byte, then blocks). The unpacker must stop cleanly on anything, never produce
// more than the size, and report success only when it produced exactly the size.
#include <cstddef>
#include <cstdint>

#include "codecs/own/block_sorting_coder.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    q9::fuzz::check_unpacker(q9::own_m7_unpack, data + 4, size - 4, q9::fuzz::size_prefix(data, 4, 1u << 20));
    return 0;
}
