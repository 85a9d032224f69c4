// Reads arbitrary bytes as a ZIP archive directory. The reader must never read outside
// its window or loop forever; a directory reported as read must hold members whose data
// lies inside the input; the member extents used for raw copies must be computable for
// every entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/zip/zip_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The reader's reports are not of interest here (standard error stays for the fuzzer).
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kZipFormat, window);

    bool marked = false;
    for (const auto& e : r.entries) marked = marked || e.path.empty();
    if (marked && !r.damaged()) std::abort();  // a damage mark always comes with the status
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const auto& e = r.entries[i];
        if (e.path.empty()) continue;  // the mark of a damaged stretch
        if (r.status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
        (void)q9::zip_member_end(r.entries, i, size);
    }
    return 0;
}
