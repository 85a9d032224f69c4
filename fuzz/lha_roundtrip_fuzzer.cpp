// Packs arbitrary data with the -lh5-, ARJ or ZOO packer (byte 0 picks it) and unpacks it
// again: the result must be the data, with status ok.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/io.hpp"

namespace {

// Runs one packer or unpacker over a memory buffer and collects what it writes. The source returns
// 0 once the input is used up, which is how the method sees the end of its data.
std::vector<std::uint8_t> run(q9::MethodFn method, const std::uint8_t* in, std::size_t in_size,
                              std::uint64_t unpacked, q9::Status& status) {
    q9::CodecIo io;
    std::size_t pos = 0;
    std::vector<std::uint8_t> out;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        std::size_t n = std::min(len, in_size - pos);
        std::copy_n(in + pos, n, buf);
        pos += n;
        return n;
    };
    io.sink = [&](const std::uint8_t* buf, std::size_t len) { out.insert(out.end(), buf, buf + len); };
    // When packing, both sizes equal the input's length. When unpacking, the caller passes the
    // original length, since the packed buffer does not tell it.
    io.member_unpacked = unpacked;
    io.member_packed = in_size;
    io.begin_member_counters();
    status = method(io);
    // Push out what is still buffered before out is returned, or the tail could be missing.
    io.flush_output();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const q9::MethodFn kPack[] = {q9::lh5_pack, q9::arj_pack, q9::zoo_lh_pack};
    static const q9::MethodFn kUnpack[] = {q9::lh5_unpack, q9::arj_unpack, q9::zoo_lh_unpack};
    // One index serves both tables, so their orders must match: byte 4 gives 1, arj_pack with
    // arj_unpack.
    const unsigned k = data[0] % 3;
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;

    q9::Status status = q9::Status::damaged;
    std::vector<std::uint8_t> packed = run(kPack[k], body, n, n, status);
    if (status != q9::Status::ok) std::abort();
    std::vector<std::uint8_t> out = run(kUnpack[k], packed.data(), packed.size(), n, status);
    // The length test must come before std::equal, which reads out.size() bytes from body.
    if (status != q9::Status::ok || out.size() != n || !std::equal(out.begin(), out.end(), body)) std::abort();
    return 0;
}
