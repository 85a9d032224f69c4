// Reads arbitrary bytes as an ARC archive and tests every member found, as `q9 t` would.
// The walk must stay inside its window and end; a damage mark always comes with the
// status `damaged`; a directory read as sound has its members' data inside the input; the
// decoders must stop cleanly on whatever the members hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive_window.hpp"
#include "formats/arc/arc_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The reports are not of interest here (standard error stays for the fuzzer).
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    const std::span<const std::uint8_t> image(data, size);
    const q9::test::DirectoryRead r = q9::fuzz::read_directory(q9::kArcFormat, image);

    bool marked = false;
    for (const auto& e : r.entries) {
        if (e.path.empty()) {
            marked = true;
            continue;
        }
        if (r.status == q9::DirStatus::ok && e.data_offset + e.packed_size > size) std::abort();
    }
    if (marked && !r.damaged()) std::abort();
    // Members claiming more than this are cut to it so that one input stays quick.
    q9::EntryList list = r.entries;
    for (auto& e : list) e.unpacked_size = std::min<std::uint64_t>(e.unpacked_size, 1u << 20);
    for (const auto& m : q9::test::test_members(q9::kArcFormat, image, list))
        if (m.outcome == q9::test::MemberOutcome::fatal) std::abort();
    return 0;
}
