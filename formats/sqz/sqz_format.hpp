// The SQZ container: an 8-byte archive header, then member headers each followed by the
// member's data, and an end byte 0. Q9 reads members of every method and unpacks and writes
// stored ones (method 0); SQZ's own methods are listed only.
//
// Archive header: "HLSQZ", the character '1', the host byte, a flags byte (written as 2).
// An optional comment block follows it: the type byte 1, then (16-bit number at offset 3 of
// the block + 9) bytes, which Q9 shows as the archive comment and does not write back.
// Member header (little-endian numbers, 20 bytes and the name):
//   0  1  header size - 2 (a value below 19 ends the directory)
//   1  1  checksum: the sum of the bytes from offset 2 to the header's end, modulo 256
//   2  1  method (low four bits) and method flags (high four bits)
//   3  4  packed size
//   7  4  unpacked size
//  11  2  MS-DOS time
//  13  2  MS-DOS date
//  15  1  attributes (low byte)
//  16  4  CRC-32 of the unpacked data
//  20  n  stored path
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kSqzFormat;

namespace sqz_layout {
inline constexpr char kMagic[] = "HLSQZ";
inline constexpr std::size_t kMagicSize = 5;
inline constexpr std::size_t kArchiveHeaderSize = 8;
inline constexpr std::size_t kHostByte = 6;
inline constexpr std::size_t kMagicSearch = 8192;
inline constexpr std::uint8_t kCommentBlock = 1;
inline constexpr std::size_t kFixedSize = 20;
inline constexpr std::uint8_t kSmallestSizeByte = 19;  // header size - 2 of a one-byte name
inline constexpr std::size_t kMaxName = 255 - 18;
namespace field {
inline constexpr std::size_t size = 0, checksum = 1, method = 2, packed = 3, unpacked = 7, time = 11,
                             date = 13, attributes = 15, crc = 16, name = 20;
}
}  // namespace sqz_layout

// The checksum of a member header of `length` bytes (its size byte + 2).
std::uint8_t sqz_checksum(const std::uint8_t* header, std::size_t length);

// Reads the directory. A header that fails its checks gives an entry with an empty path,
// and the next plausible header is searched for to the end of the archive; the status is
// then `damaged`. A stored member whose two sizes differ fails the checks too. A member
// whose data runs past the end of the archive is marked the same way in its place and ends
// the directory. A size byte below 19 (the end byte 0) ends the directory cleanly.
Directory sqz_read_directory(ArchiveWindow& in);

}  // namespace q9
