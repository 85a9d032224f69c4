// Byte layout of RAR archives (the version-1.5 block structure). Numbers are little-endian;
// times and dates are MS-DOS packed values.
#pragma once
#include <cstddef>
#include <cstdint>

namespace q9::rar {

// The marker that opens an archive (itself a block of 7 bytes).
inline constexpr std::uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
inline constexpr std::size_t kMarkerSearch = 25000;  // the marker lies in these first bytes

// Every block: header CRC (low 16 bits of the CRC-32 of the header from its third byte),
// type, flags, header size; flag 0x8000 adds a 32-bit size of data behind the header.
inline constexpr std::size_t kBlockHead = 7;
namespace block {
inline constexpr std::size_t crc = 0, type = 2, flags = 3, size = 5, add_size = 7;
}
inline constexpr std::uint8_t kTypeMain = 0x73;
inline constexpr std::uint8_t kTypeFile = 0x74;
inline constexpr std::uint16_t kFlagAddSize = 0x8000;

// Main header: the block head and six reserved bytes; an archive comment may follow inside
// it, outside the header CRC.
inline constexpr std::size_t kMainSize = 13;
inline constexpr std::uint16_t kMainVolume = 0x01;
inline constexpr std::uint16_t kMainComment = 0x02;
inline constexpr std::uint16_t kMainSolid = 0x08;

// File header: 32 fixed bytes, the name, then (flag 0x08) a comment outside the header CRC.
inline constexpr std::size_t kFileFixed = 32;
namespace file {
inline constexpr std::size_t packed = 7, unpacked = 11, host = 15, crc = 16, datetime = 20,
                             version = 24, method = 25, name_len = 26, attributes = 28,
                             name = 32;
}
inline constexpr std::uint16_t kFileSplitBefore = 0x01;
inline constexpr std::uint16_t kFileSplitAfter = 0x02;
inline constexpr std::uint16_t kFilePassword = 0x04;
inline constexpr std::uint16_t kFileComment = 0x08;
inline constexpr std::uint16_t kFileSolid = 0x10;       // continues the member before it
inline constexpr std::uint16_t kFileDirectory = 0xE0;   // all three bits: a directory
inline constexpr std::uint8_t kWrittenVersion = 15;
inline constexpr std::uint8_t kStoredMethod = '0';

}  // namespace q9::rar
