// Feeds arbitrary data to the DEFLATE unpacker. Input: bytes 0..2 give the member's
// unpacked size (little-endian, up to 16 MB), the rest is the packed data. The unpacker
// must never produce more than the member's size, must produce exactly that size when it
// reports success, and must not read past the packed size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/standard/deflate_zlib.hpp"
#include "engine/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t unpacked = data[0] | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16);
    const std::uint8_t* packed = data + 3;
    const std::size_t packed_size = size - 3;

    q9::CodecIo io;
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
    q9::Status status = q9::deflate_unpack(io);
    io.flush_output();
    if (produced > unpacked || pos > packed_size) std::abort();
    if (status == q9::Status::ok && produced != unpacked) std::abort();
    return 0;
}
