// Walks arbitrary bytes as a TAR archive and tests every member found, as `q9 l` and `q9 t`
// would. Every member's data must lie inside the image, and no member may produce more
// than its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "formats/tar_tgz/tar_tgz_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> image(data, size);
    q9::Directory dir = q9::fuzz::read_directory(q9::kTarFormat, image);
    for (const auto& e : dir.entries) {
        if (e.path.empty()) continue;
        if (e.data_offset > size || e.packed_size > size - e.data_offset) std::abort();
        if (e.packed_size > e.unpacked_size) std::abort();
    }
    for (const auto& m : q9::test::test_members(q9::kTarFormat, image, dir.entries))
        (void)m;
    return 0;
}
