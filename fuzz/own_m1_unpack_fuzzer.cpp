// Feeds arbitrary packed data to the LZ77 arithmetic decoder of own method 1 (32-bit coder, 63968-byte window).
// Input: bytes 0..3 the unpacked size (little-endian, capped at 1 MB), the rest the packed
// data. The decoder must stop cleanly on anything, never produce more than the size, and
// report success only when it produced exactly the size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/arith/lz77_arith.hpp"
#include "engine/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint64_t unpacked = data[0] | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
                             (std::uint32_t{data[3]} << 24);
    unpacked = std::min<std::uint64_t>(unpacked, 1u << 20);
    const std::uint8_t* packed = data + 4;
    const std::size_t packed_size = size - 4;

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
    q9::Status status = q9::own_m1_unpack(io);
    if (produced > unpacked) std::abort();
    if (status == q9::Status::ok && produced != unpacked) std::abort();
    return 0;
}
