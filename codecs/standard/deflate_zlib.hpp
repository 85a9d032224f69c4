// DEFLATE (ZIP method 8 and the body of a gzip member) on zlib's raw-stream interface:
// 32 KB window, no zlib or gzip wrapper, level 9 with memory level 8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/io.hpp"

namespace q9 {

// Packs member_unpacked bytes (or, when that is kUnknownSize, everything up to the end of
// the input) read through io.read(), and appends the stream to the main buffer behind what
// is already there. The tail stays in the main buffer for the caller to flush.
Status deflate_pack(CodecIo& io);

// Unpacks one raw DEFLATE stream read through io.read() (at most member_packed bytes) and
// hands the output to io.emit() in pieces, stopping at exactly member_unpacked bytes.
// Invalid data, a stream that ends early or one that runs past member_unpacked is damaged.
Status deflate_unpack(CodecIo& io);

// The lower-level inflater behind deflate_unpack, for callers that need to know where the
// stream ended (the gzip reader takes its trailer from the bytes that follow).
struct InflateResult {
    Status status = Status::ok;
    bool stream_ended = false;         // the final block was decoded
    std::uint64_t consumed = 0;        // packed bytes up to the end of the stream
    std::uint64_t produced = 0;        // bytes handed to io.emit()
    std::uint32_t crc = 0;             // CRC-32 (finished) of the produced bytes
    std::vector<std::uint8_t> unused;  // bytes read past the end of the stream
};
// `limit` is the most output the stream may produce (kUnknownSize: no limit); with
// `want_crc` the CRC-32 of the output is kept in the result.
InflateResult inflate_stream(CodecIo& io, std::uint64_t limit, bool want_crc = false);

}  // namespace q9
