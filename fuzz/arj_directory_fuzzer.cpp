// Reads arbitrary bytes as an ARJ archive directory. The reader must never read outside its
// window or loop forever; a damage mark always comes with the damaged status, and a
// directory read cleanly holds members whose headers and data lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/arj/arj_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kArjFormat, window);
    bool marked = false;
    for (const auto& e : r.entries) {
        if (e.path.empty()) {
            marked = true;
            continue;
        }
        if (e.header_offset >= e.data_offset || e.data_offset > size) std::abort();
        if (r.status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
    }
    if (marked && !r.damaged()) std::abort();
    return 0;
}
