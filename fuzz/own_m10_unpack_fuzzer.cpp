// Feeds arbitrary packed data to the unpacker of own method 10 (the sorted-context copy
// coder). Input: bytes 0..3 the unpacked size (little-endian, capped at 128 KB, which lets
// the window slide several times), the rest the arithmetic-coded stream. The unpacker must
// stop cleanly on anything, never produce more than the size, and report success only when
// it produced exactly the size.
#include <cstddef>
#include <cstdint>

#include "codecs/own/sorted_copy.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    q9::fuzz::check_unpacker(q9::own_m10_unpack, data + 4, size - 4, q9::fuzz::size_prefix(data, 4, 1u << 17));
    return 0;
}
