// Byte layout of ARJ headers. Every header: the id 60 EA, a 16-bit basic-header size B, B
// bytes of basic header, the CRC-32 of those B bytes, then extended headers (each a 16-bit
// size, that many bytes and their CRC-32) ended by a size of 0. A B of 0 is the end mark.
// Offsets below are within the basic header (which starts 4 bytes into the header).
#pragma once
#include <cstddef>
#include <cstdint>

namespace q9::arj {

inline constexpr std::uint8_t kId0 = 0x60, kId1 = 0xEA;
inline constexpr std::size_t kIdSize = 4;          // id and basic-header size
inline constexpr std::size_t kMaxBasic = 2600;     // a basic header is shorter than this
inline constexpr std::size_t kFirstSize = 30;      // first-header size as written
// The longest stored name a written header holds: the fixed fields, the name, its NUL and
// the NUL of an empty comment must stay below kMaxBasic.
inline constexpr std::size_t kMaxWrittenName = kMaxBasic - 1 - kFirstSize - 2;
inline constexpr std::size_t kMainSearch = 25000;  // the main header starts before this

namespace basic {
inline constexpr std::size_t first_size = 0;  // where the name starts within the basic header
inline constexpr std::size_t version = 1;
inline constexpr std::size_t min_version = 2;
inline constexpr std::size_t host = 3;
inline constexpr std::size_t flags = 4;
inline constexpr std::size_t method = 5;  // main header: security version
inline constexpr std::size_t file_type = 6;
inline constexpr std::size_t reserved = 7;
inline constexpr std::size_t datetime = 8;  // MS-DOS time low, date high; Unix hosts: seconds
inline constexpr std::size_t packed = 12;
inline constexpr std::size_t unpacked = 16;
inline constexpr std::size_t crc = 20;
inline constexpr std::size_t spec_pos = 24;
inline constexpr std::size_t mode = 26;
inline constexpr std::size_t host_data = 28;
}  // namespace basic

// ARJ flags of a file header.
inline constexpr std::uint8_t kFlagGarbled = 0x01;
inline constexpr std::uint8_t kFlagVolume = 0x04;      // continued in the next volume
inline constexpr std::uint8_t kFlagExtFile = 0x08;     // continued from the previous volume
inline constexpr std::uint8_t kFlagPathSym = 0x10;     // '/' separates directories
// File types.
inline constexpr std::uint8_t kTypeBinary = 0, kTypeMain = 2, kTypeDirectory = 3, kTypeLabel = 4;
// ARJ's host byte for Unix: its date-time field then holds seconds since 1970.
inline constexpr std::uint8_t kHostUnix = 2;

}  // namespace q9::arj
