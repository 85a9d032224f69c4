// The ARC and PAK containers: one member header in front of each member's data, an end
// mark after the last, no central directory. PAK archives are laid out as ARC archives
// are (PAK adds methods of its own, which are listed only). Both are read, tested and
// extracted; neither is written.
//
// Member header (little-endian numbers, 29 bytes):
//   0  1  the byte 0x1A
//   1  1  method (0: the end mark, which is two bytes long)
//   2 13  name, padded with zero bytes
//  15  4  packed size
//  19  2  MS-DOS date
//  21  2  MS-DOS time
//  23  2  CRC-16 of the unpacked data
//  25  4  unpacked size
// Method 1, the oldest stored form, has a 25-byte header without the unpacked size (it is
// the packed size).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kArcFormat;
extern const FormatDescriptor kPakFormat;

namespace arc {
inline constexpr std::uint8_t kMark = 0x1A;
inline constexpr std::size_t kHeaderSize = 29;
inline constexpr std::size_t kOldHeaderSize = 25;  // method 1
inline constexpr std::size_t kNameSize = 13;
inline constexpr std::uint8_t kOldStored = 1;
}  // namespace arc

// Reads the member headers from the start of the window up to the end mark. Each header
// makes an entry (name, sizes, date, time, CRC-16, method; host 255, no attributes) whose
// data follows its header. A walk that stops anywhere but at an end mark (a header without
// its mark, cut short, or past the end of the data) adds an entry with an empty path and
// the status `damaged`; a window without a single member is `empty`.
Directory arc_read_directory(ArchiveWindow& in);

}  // namespace q9
