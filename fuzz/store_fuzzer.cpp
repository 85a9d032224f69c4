// Stored members: bytes 0..3 are the size the header claims (little-endian, capped at
// 256 KiB), the rest the member's data. Unpacking must copy exactly the claimed size when the
// data holds it, and otherwise hand on all the data there is and report the member damaged;
// packing must end with the read error (11) when the file holds fewer bytes than claimed.
// Packing the data and unpacking it again must give back the same bytes, across the
// 64512-byte chunk limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/fatal.hpp"
#include "engine/io.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// Runs `method` over `in`, claiming `claimed` bytes; returns whether it copied them all. Only
// short input may stop it: as damage when unpacking, as the read error when packing.
bool run(q9::MethodFn method, const std::uint8_t* in, std::size_t in_size, std::uint64_t claimed,
         std::vector<std::uint8_t>& out) {
    q9::CodecIo io;
    std::size_t pos = 0;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        std::size_t n = std::min(len, in_size - pos);
        std::copy_n(in + pos, n, buf);
        pos += n;
        return n;
    };
    io.sink = [&](const std::uint8_t* buf, std::size_t len) { out.insert(out.end(), buf, buf + len); };
    io.member_unpacked = claimed;
    io.member_packed = in_size;
    io.begin_member_counters();
    const bool unpacking = method == q9::store_unpack;
    try {
        const q9::Status s = method(io);
        io.flush_output();
        if (s != q9::Status::ok) {
            if (!unpacking || claimed <= in_size || out.size() != in_size) std::abort();
            return false;
        }
    } catch (const q9::FatalError& e) {
        if (unpacking || e.code != q9::Exit::file_error || claimed <= in_size) std::abort();
        return false;
    }
    if (pos > in_size || out.size() != claimed) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t* body = data + 4;
    const std::size_t body_size = size - 4;
    // The data is repeated to reach sizes past one chunk without needing huge inputs.
    std::uint64_t claimed = q9::fuzz::size_prefix(data, 4, 1u << 18);
    std::vector<std::uint8_t> in;
    if (body_size > 0) {
        in.resize(claimed + 1);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = body[i % body_size];
        // Bit 0 of the first byte makes the data one byte longer than claimed, bit 1 one short.
        std::size_t want = claimed;
        if (data[0] & 1) want += 1;
        else if ((data[0] & 2) && want > 0) want -= 1;
        in.resize(std::min(in.size(), want));
    }
    std::vector<std::uint8_t> unpacked;
    run(q9::store_unpack, in.data(), in.size(), claimed, unpacked);
    if (!std::equal(unpacked.begin(), unpacked.end(), in.begin())) std::abort();
    std::vector<std::uint8_t> packed;
    if (run(q9::store_pack, in.data(), in.size(), in.size(), packed)) {
        std::vector<std::uint8_t> back;
        if (!run(q9::store_unpack, packed.data(), packed.size(), in.size(), back) || back != in) std::abort();
    }
    return 0;
}
