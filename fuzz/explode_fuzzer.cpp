// Feeds arbitrary imploded (ZIP method 6) data to the unpacker, which must stop cleanly on anything:
// never produce more than the member's size, read past its data, or claim success short of it.
// Seeds: the sample ZIP archives (their first member, through its local header).
#include <cstddef>
#include <cstdint>

#include "codecs/standard/explode.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::fuzz::ZipMember m;
    if (!q9::fuzz::zip_member_input(data, size, m)) return 0;
    if (m.method != 6 && m.method != 0xFFFF) return 0;
    q9::fuzz::check_unpacker(q9::explode, m.packed, m.packed_size, m.unpacked, m.flags);
    return 0;
}
