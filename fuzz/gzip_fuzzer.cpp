// Reads arbitrary bytes as a gzip member. The reader must end on anything with one of its
// results, and the header and DEFLATE data it reports must lie within the input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codecs/standard/gzip.hpp"
#include "engine/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::CodecIo io;
    std::size_t pos = 0;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        std::size_t n = std::min(len, size - pos);
        std::copy_n(data + pos, n, buf);
        pos += n;
        return n;
    };
    io.sink = [](const std::uint8_t*, std::size_t) {};
    io.begin_member_counters();
    q9::GzipReadResult r = q9::gzip_read(io);
    switch (r.result) {
        case q9::GZIP_DONE:
            if (r.header_size + r.deflate_size > size) std::abort();
            break;
        case q9::GZIP_NOT_GZIP:
        case q9::GZIP_BAD_METHOD:
        case q9::GZIP_ENCRYPTED:
            break;
        default:
            std::abort();
    }
    return 0;
}
