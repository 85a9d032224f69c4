// The gzip member around a DEFLATE stream: the writer used for new TGZ archives and the
// reader that unpacks one member through the caller's output routine.
#pragma once
#include <cstdint>
#include <string>

#include "engine/io.hpp"

namespace q9 {

// Reader results.
enum GzipResult : int {
    GZIP_DONE = 1,
    GZIP_NOT_GZIP = 3,    // no 1F 8B magic (or the header is cut short)
    GZIP_BAD_METHOD = 7,  // method byte other than 8
    GZIP_ENCRYPTED = 8,   // flag 0x20: nothing is unpacked
};

// The current local date and time at 2-second resolution as seconds since 1970.
std::uint32_t gzip_time_now();

// Writes the 10-byte header (method 8, no flags, `mtime`, OS code 0) into the main buffer,
// packs the input that io.read() delivers (member_unpacked bytes, or everything up to the
// end when it is kUnknownSize) with deflate_pack, and appends the CRC-32 and the length of
// that input. Installs CRC-32 as the input check routine. The tail stays in the main buffer.
Status gzip_write(CodecIo& io, std::uint32_t mtime);

struct GzipReadResult {
    int result = GZIP_NOT_GZIP;
    bool damaged = false;  // invalid DEFLATE data, or the trailer is missing
    std::string name;      // the stored original name (flag 0x08), if any
    std::uint32_t crc_found = 0;     // CRC-32 of the unpacked bytes
    std::uint32_t crc_expected = 0;  // CRC-32 in the trailer
    std::uint64_t size_found = 0;    // unpacked bytes
    std::uint32_t size_expected = 0; // length in the trailer (modulo 2^32)
    // crc_found - crc_expected: 0 for a correct member; the caller keeps it as the
    // member's check value so that the usual CRC test reports a bad member.
    std::uint32_t check = 0;
    std::uint64_t header_size = 0;   // bytes of the gzip header
    std::uint64_t deflate_size = 0;  // bytes from the end of the header to the stream's end

    // The trailer agrees with what was unpacked (CRC-32 and length modulo 2^32).
    bool trailer_matches() const {
        return crc_found == crc_expected && static_cast<std::uint32_t>(size_found) == size_expected;
    }
};

// Reads one gzip member from io.read(): header, DEFLATE data (unpacked through io.emit(),
// so the caller's sink receives it), trailer. Sets member_packed and member_unpacked to
// kUnknownSize. Prints nothing: the caller reports an encrypted member (GZIP_ENCRYPTED) and
// a trailer that disagrees (trailer_matches(), with the found and expected values).
GzipReadResult gzip_read(CodecIo& io);

}  // namespace q9
