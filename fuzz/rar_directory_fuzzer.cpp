// Reads arbitrary bytes as a RAR archive directory. The reader must never read outside its
// window or loop on a block that does not advance; every member listed has its data behind
// its own header, and inside the input unless the directory is marked damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/rar/rar_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kRarFormat, window);
    for (const auto& e : r.entries) {
        if (e.path.empty()) std::abort();  // the reader marks damage by its status alone
        if (e.data_offset <= e.header_offset) std::abort();
        // A directory read as sound has every member's data inside the input; a damaged
        // one may list the member that runs past the end (its test then fails).
        if (r.status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
    }
    return 0;
}
