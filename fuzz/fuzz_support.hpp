// Shared pieces of the fuzz targets. Directory readers and unpackers are called through
// tests/support/archive_in_memory.hpp, the one place the tests use as well: reading an
// image through a memory window, running an unpacker over bytes in memory.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/io.hpp"
#include "tests/support/archive_in_memory.hpp"

namespace q9::fuzz {

using test::read_directory;

// Unpacks `packed` with `unpack` into nothing, claiming `unpacked` bytes. Aborts (a finding)
// when the unpacker produces more than the size, reads beyond the packed data, or reports
// success with a different size.
inline void check_unpacker(MethodFn unpack, const std::uint8_t* packed, std::size_t packed_size,
                           std::uint64_t unpacked) {
    const test::UnpackRun run =
        test::run_unpacker(unpack, std::span<const std::uint8_t>(packed, packed_size), unpacked, CheckKind::none);
    if (run.produced > unpacked || run.consumed > packed_size) std::abort();
    if (run.status == Status::ok && run.produced != unpacked) std::abort();
}

// The little-endian number in the first `width` bytes, capped.
inline std::uint64_t size_prefix(const std::uint8_t* data, int width, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | data[i];
    return std::min(v, cap);
}

}  // namespace q9::fuzz
