// Shared pieces of the fuzz targets: running an unpacker over bytes in memory with its
// output checked against the member size, and a scratch file for the directory readers.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/file.hpp"
#include "engine/io.hpp"

namespace q9::fuzz {

// Unpacks `packed` with `unpack` into nothing, claiming `unpacked` bytes. Aborts (a finding)
// when the unpacker produces more than the size, reads beyond the packed data, or reports
// success with a different size.
inline void check_unpacker(MethodFn unpack, const std::uint8_t* packed, std::size_t packed_size,
                           std::uint64_t unpacked) {
    CodecIo io;
    std::size_t pos = 0;
    std::uint64_t produced = 0;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        std::size_t n = std::min(len, packed_size - pos);
        std::copy_n(packed + pos, n, buf);
        pos += n;
        return n;
    };
    io.sink = [&](const std::uint8_t*, std::size_t len) { produced += len; };
    io.member_unpacked = unpacked;
    io.member_packed = packed_size;
    io.begin_member_counters();
    Status status = unpack(io);
    io.flush_output();
    if (produced > unpacked || pos > packed_size) std::abort();
    if (status == Status::ok && produced != unpacked) std::abort();
}

// The little-endian number in the first `width` bytes, capped.
inline std::uint64_t size_prefix(const std::uint8_t* data, int width, std::uint64_t cap) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | data[i];
    return std::min(v, cap);
}

// One scratch file per process, rewritten with every input; returns it opened for reading.
inline File scratch_file(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/q9_fuzz_XXXXXX";
        int fd = ::mkstemp(p.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(path.c_str()); });
        return p;
    }();
    {
        File out = File::create(path, false);
        if (!out.is_open() || (size && !out.write_all(data, size))) std::abort();
    }
    File in = File::open_read(path);
    if (!in.is_open()) std::abort();
    return in;
}

}  // namespace q9::fuzz
