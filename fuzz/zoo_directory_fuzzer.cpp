// Reads arbitrary bytes as a ZOO archive directory. The reader must never read outside its
// window or follow a chain forever; a damage mark always comes with the damaged status, and
// every member listed has its data inside the input, behind its own entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/zoo/zoo_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kZooFormat, window);
    for (const auto& e : r.entries) {
        if (e.path.empty()) {
            if (!r.damaged()) std::abort();  // a damage mark always comes with the status
            continue;
        }
        if (e.data_offset + e.packed_size > size || e.data_offset < e.header_offset) std::abort();
    }
    return 0;
}
