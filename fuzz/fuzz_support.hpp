// Shared pieces of the fuzz targets. Directory readers and unpackers are called through
// tests/support/archive_in_memory.hpp, the one place the tests use as well: reading an
// image through a memory window, running an unpacker over bytes in memory.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/io.hpp"
#include "tests/support/archive_in_memory.hpp"

namespace q9::fuzz {

using test::read_directory;

// Unpacks `packed` with `unpack` into nothing, claiming `unpacked` bytes (with the member's
// method flags). Aborts (a finding) when the unpacker produces more than the size or reports
// success with a different size. The source hands out the packed bytes and nothing after
// them, as the program's member source does, so the unpacker cannot read past them; its own
// buffers are watched by the sanitizers the fuzz build uses.
inline void check_unpacker(MethodFn unpack, const std::uint8_t* packed, std::size_t packed_size,
                           std::uint64_t unpacked, std::uint16_t method_flags = 0) {
    const test::UnpackRun run = test::run_unpacker(unpack, std::span<const std::uint8_t>(packed, packed_size),
                                                   unpacked, CheckKind::none, method_flags);
    if (run.produced > unpacked) std::abort();
    if (run.status == Status::ok && run.produced != unpacked) std::abort();
}

// The little-endian number in the first `width` bytes, capped.
inline std::uint64_t size_prefix(const std::uint8_t* data, int width, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | data[i];
    return std::min(v, cap);
}

// One ZIP member's packed data, for the targets of ZIP's own methods. An input that starts
// with a local header (so the sample archives serve as seeds) gives its first member; any
// other input is byte 0 for the general-purpose flags, bytes 1..3 for the unpacked size,
// then the packed data. Sizes are capped at 1 MB.
struct ZipMember {
    std::uint16_t method = 0;  // 0xFFFF: no method given (a raw input)
    std::uint16_t flags = 0;
    std::uint64_t unpacked = 0;
    const std::uint8_t* packed = nullptr;
    std::size_t packed_size = 0;
};
inline bool zip_member_input(const std::uint8_t* data, std::size_t size, ZipMember& m) {
    constexpr std::uint64_t kCap = 1u << 20;
    if (size >= 30 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4) {
        m.flags = static_cast<std::uint16_t>(size_prefix(data + 6, 2, 0xFFFF));
        m.method = static_cast<std::uint16_t>(size_prefix(data + 8, 2, 0xFFFF));
        const std::uint64_t packed = size_prefix(data + 18, 4, ~std::uint64_t{0});
        m.unpacked = size_prefix(data + 22, 4, kCap);
        const std::uint64_t start = 30 + size_prefix(data + 26, 2, 0xFFFF) + size_prefix(data + 28, 2, 0xFFFF);
        if (start > size) return false;
        m.packed = data + start;
        m.packed_size = static_cast<std::size_t>(std::min<std::uint64_t>(packed, size - start));
        return true;
    }
    if (size < 4) return false;
    m.method = 0xFFFF;
    m.flags = data[0];
    m.unpacked = size_prefix(data + 1, 3, kCap);
    m.packed = data + 4;
    m.packed_size = size - 4;
    return true;
}

// Reads `image` with the family's reader and tests every member found, as `q9 t` would.
// Aborts when a damage mark comes without the damaged status, when a directory read as
// sound lists data outside the input, or when testing a member ends in an error exit.
// Members claiming more than 1 MB are cut to it so that one input stays quick.
inline void check_directory_and_members(const FormatDescriptor& format, std::span<const std::uint8_t> image) {
    static const bool quiet = [] {
        // The reports are not of interest here (standard error stays for the fuzzer).
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    const test::DirectoryRead r = read_directory(format, image);
    bool marked = false;
    for (const auto& e : r.entries) {
        if (e.path.empty()) {
            marked = true;
            continue;
        }
        if (r.status == DirStatus::ok && e.data_offset + e.packed_size > image.size()) std::abort();
    }
    if (marked && !r.damaged()) std::abort();
    EntryList list = r.entries;
    for (auto& e : list) e.unpacked_size = std::min<std::uint64_t>(e.unpacked_size, 1u << 20);
    for (const auto& m : test::test_members(format, image, list))
        if (m.outcome == test::MemberOutcome::fatal) std::abort();
}

}  // namespace q9::fuzz
