// The HAP container: a 15-byte archive header, then each member as a 40-byte header and its
// packed data; nothing follows the last member. Members are packed with the HAP method
// (codecs/standard/hap_method.hpp) or stored, and checked with a CRC-16 (0: none kept).
//
// Archive header: the bytes 91 33 48 46, then 11 zero bytes.
// Member header (little-endian numbers):
//   0  4  signature 0x574A688E
//   4  4  packed size
//   8  7  zero
//  15  2  CRC-16 of the unpacked data
//  17  1  attributes (low byte)
//  18  2  MS-DOS time
//  20  2  MS-DOS date
//  22  4  unpacked size
//  26 13  file name without its directory, 8.3 style, ending with a zero byte
//  39  1  method + 21
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kHapFormat;

namespace hap_layout {
inline constexpr std::uint8_t kArchiveMagic[4] = {0x91, 0x33, 0x48, 0x46};
inline constexpr std::size_t kArchiveHeaderSize = 15;
inline constexpr std::uint32_t kSignature = 0x574A688Eu;
inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::size_t kNameSize = 13;
inline constexpr std::uint8_t kMethodBase = 21;
inline constexpr std::size_t kScanPiece = 512;
namespace field {
inline constexpr std::size_t signature = 0, packed = 4, crc = 15, attributes = 17, time = 18,
                             date = 20, unpacked = 22, name = 26, method = 39;
}
}  // namespace hap_layout

// The name a member header holds for a stored path: the file name without its directory;
// up to 12 characters as they are, longer ones cut to 11 characters and '~' when the
// twelfth is '.', else to 10 characters and '~'.
std::string hap_stored_name(std::string_view stored_path);

// Finds the first plausible member header (searched in 512-byte pieces), then takes one
// member after the other. No member: `empty`; bytes after the last member: `ok` with a
// notice (the archive's members are all there). A member whose data runs past the end of
// the archive, or a stored member whose two sizes differ, is marked in its place by an
// entry with an empty path, and the status is `damaged`.
Directory hap_read_directory(ArchiveWindow& in);

}  // namespace q9
