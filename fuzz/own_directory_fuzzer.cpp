// Reads arbitrary bytes as an own archive directory, and walks them group by group. The reader must never read outside
// its window, never loop forever and never produce an entry whose header or name lies
// outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/own/own_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kOwnFormat, window);

    if (r.status == q9::DirStatus::empty && !r.entries.empty()) std::abort();
    bool marked = false;
    for (const auto& e : r.entries) marked = marked || e.path.empty();
    if (marked != r.damaged()) std::abort();  // damage marks and the status agree
    for (const auto& e : r.entries) {
        if (e.path.empty()) continue;  // the mark of a damaged header
        if (e.header_offset >= size || e.data_offset > size || e.data_offset <= e.header_offset)
            std::abort();
    }
    // The group walk that places the volumes of a set ends, and a sound walk reaches its limit.
    const q9::OwnChainStop stop = q9::own_walk_groups(window, 0, size);
    if (stop.sound && stop.pos < size) std::abort();
    return 0;
}
