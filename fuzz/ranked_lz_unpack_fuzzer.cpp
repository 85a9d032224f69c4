// Feeds arbitrary packed data to the ranked-context LZ decoder (own method 5, HA method 7).
// Input: bytes 0..3 the unpacked size (little-endian, capped at 1 MB), the rest the packed
// data. The decoder must stop cleanly on anything (ranks outside the array, matches past
// the member's end, streams that end early), never produce more than the size, and report
// success only when it produced exactly the size.
#include <cstddef>
#include <cstdint>

#include "codecs/standard/ranked_lz.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    q9::fuzz::check_unpacker(q9::ranked_lz_unpack, data + 4, size - 4, q9::fuzz::size_prefix(data, 4, 1u << 20));
    return 0;
}
