// Reads arbitrary bytes as a ZIP archive directory. The reader must never read outside
// its window or loop forever; a directory reported as read must hold members whose data
// lies inside the file; the member extents used for raw copies must be computable for
// every entry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/archive_window.hpp"
#include "engine/file.hpp"
#include "fuzz/fuzz_support.hpp"
#include "formats/zip/zip_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::File in = q9::fuzz::scratch_file(data, size);
    q9::ArchiveWindow window(in);
    const q9::Directory dir = q9::zip_read_directory(window);
    const q9::EntryList& list = dir.entries;
    const q9::DirStatus status = dir.status;

    bool marked = false;
    for (const auto& e : list) marked = marked || e.path.empty();
    if (marked && !dir.damaged()) std::abort();  // a damage mark always comes with the status
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        if (e.path.empty()) continue;  // the mark of a damaged stretch
        if (status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
        (void)q9::zip_member_end(list, i, size);
    }
    return 0;
}
