// Feeds arbitrary packed data to the HAP method's decoder. Input: bytes 0..3 the unpacked
// size (little-endian, capped at 1 MB), the rest the packed data. Any stream decodes to some
// bytes, filling and resetting the model's pool; the decoder must stop cleanly on anything,
// never produce more than the size, and report success only when it produced the size.
#include <cstddef>
#include <cstdint>

#include "codecs/standard/hap_method.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    q9::fuzz::check_unpacker(q9::hap_unpack, data + 4, size - 4, q9::fuzz::size_prefix(data, 4, 1u << 20));
    return 0;
}
