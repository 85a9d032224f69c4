// Reads arbitrary bytes as an LZH and as an ARX archive directory. The readers must never
// read outside their window or loop forever (extended-header chains that loop or run past
// the end, header sizes that point backwards); a damage mark always comes with the damaged
// status, and a directory reported as read holds members whose data lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/lha/lha_format.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

void check(const q9::FormatDescriptor& format, const std::uint8_t* data, std::size_t size) {
    q9::ArchiveWindow window(std::span<const std::uint8_t>(data, size));
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(format, window);
    bool marked = false;
    for (const auto& e : r.entries) marked = marked || e.path.empty();
    if (marked && !r.damaged()) std::abort();
    for (const auto& e : r.entries) {
        if (e.path.empty()) continue;
        if (r.status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
        if (e.data_offset <= e.header_offset) std::abort();  // headers never point backwards
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    check(q9::kLzhFormat, data, size);
    check(q9::kArxFormat, data, size);
    return 0;
}
