// Feeds arbitrary packed data to the -lh5-, ARJ and ZOO decoders.
// Input: byte 0 picks the decoder, bytes 1..3 the unpacked size (little-endian, capped at
// 1 MB), the rest is the packed data. The decoders must stop cleanly on anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static const q9::MethodFn kDecoders[] = {q9::lh5_unpack, q9::arj_unpack, q9::zoo_lh_unpack};
    q9::fuzz::check_unpacker(kDecoders[data[0] % 3], data + 4, size - 4,
                             q9::fuzz::size_prefix(data + 1, 3, 1u << 20));
    return 0;
}
