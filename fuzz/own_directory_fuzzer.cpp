// Reads arbitrary bytes as an own archive directory. The reader must never read outside
// its window, never loop forever and never produce an entry whose header or name lies
// outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/archive_window.hpp"
#include "engine/file.hpp"
#include "fuzz/fuzz_support.hpp"
#include "formats/own/own_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::File in = q9::fuzz::scratch_file(data, size);
    q9::ArchiveWindow window(in);
    const q9::Directory dir = q9::own_read_directory(window);
    const q9::EntryList& list = dir.entries;

    if (dir.status == q9::DirStatus::empty && !list.empty()) std::abort();
    bool marked = false;
    for (const auto& e : list) marked = marked || e.path.empty();
    if (marked != dir.damaged()) std::abort();  // damage marks and the status agree
    for (const auto& e : list) {
        if (e.path.empty()) continue;  // the mark of a damaged header
        if (e.header_offset >= size || e.data_offset > size || e.data_offset <= e.header_offset)
            std::abort();
    }
    return 0;
}
