// Feeds arbitrary packed data to the RAR 1.5 decoder, as one member or as two members of a
// solid archive, the second continuing the state the first left.
// Input: byte 0 bit 0 set for two members; bytes 1..3 the unpacked size of each member
// (little-endian, capped at 1 MB); the rest the packed data, split in half for two members.
// The decoder must never hand on more than a member's size, read beyond its packed data,
// or report success with less.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codecs/standard/rar15_decoder.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

void run_member(q9::CodecIo& io, const std::uint8_t* packed, std::size_t packed_size, std::uint64_t unpacked,
                std::uint16_t flags) {
    std::size_t consumed = 0;
    std::uint64_t produced = 0;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        const std::size_t n = std::min(len, packed_size - consumed);
        std::copy_n(packed + consumed, n, buf);
        consumed += n;
        return n;
    };
    io.sink = [&](const std::uint8_t*, std::size_t len) { produced += len; };
    io.member_unpacked = unpacked;
    io.member_packed = packed_size;
    io.main_fill = 0;
    io.begin_member_counters();
    io.method_flags = flags;
    const q9::Status s = q9::rar15_unpack(io);
    io.flush_output();
    if (produced > unpacked || consumed > packed_size) std::abort();
    if (s == q9::Status::ok && produced != unpacked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool chained = data[0] & 1u;
    const std::uint64_t unpacked = q9::fuzz::size_prefix(data + 1, 3, 1u << 20);
    const std::uint8_t* packed = data + 4;
    const std::size_t packed_size = size - 4;
    q9::CodecIo io;
    if (!chained) {
        run_member(io, packed, packed_size, unpacked, 0);
        return 0;
    }
    const std::size_t half = packed_size / 2;
    run_member(io, packed, half, unpacked, 0);
    run_member(io, packed + half, packed_size - half, unpacked, q9::rar15::kContinues);
    return 0;
}
