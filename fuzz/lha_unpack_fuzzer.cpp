// Feeds arbitrary packed data to the -lh5-, ARJ and ZOO decoders.
// Input: byte 0 picks the decoder, bytes 1..3 the unpacked size (little-endian, capped at
// 1 MB), the rest is the packed data. The decoders must stop cleanly on anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static const q9::MethodFn kDecoders[] = {q9::lh5_unpack, q9::arj_unpack, q9::zoo_lh_unpack};
    q9::MethodFn decode = kDecoders[data[0] % 3];
    std::uint64_t unpacked = data[1] | (std::uint32_t{data[2]} << 8) | (std::uint32_t{data[3]} << 16);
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
    q9::Status status = decode(io);
    io.flush_output();
    if (produced > unpacked) std::abort();
    if (status == q9::Status::ok && produced != unpacked) std::abort();
    return 0;
}
