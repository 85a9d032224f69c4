// Reads arbitrary bytes as a TGZ archive (the gzip read with the tar-header collector) and
// tests its members, the stream unpacked again through the streaming tar reader. The
// DEFLATE data reported must lie inside the image; no member may produce more than its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "formats/tar_tgz/tar_tgz_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> image(data, size);
    q9::Directory dir = q9::fuzz::read_directory(q9::kTgzFormat, image);
    for (const auto& e : dir.entries) {
        if (e.path.empty()) continue;
        if (e.data_offset > size || e.packed_size > size - e.data_offset) std::abort();
    }
    const auto results = q9::test::test_members(q9::kTgzFormat, image, dir.entries);
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].produced > dir.entries[i].unpacked_size) std::abort();
    return 0;
}
