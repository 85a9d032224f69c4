// The HA container: "HA" and a 16-bit member count, then each member as a file header and
// its packed data; nothing follows the last member. Members are checked with a CRC-32.
//
// File header (little-endian numbers):
//   0  1  type: version 2 in the high four bits, method in the low four (14: a directory,
//         15: a special file that only HA itself restores)
//   1  4  packed size
//   5  4  unpacked size
//   9  4  CRC-32 of the unpacked data
//  13  4  time, seconds since 1970 (UTC)
//  17     path: the directory part, each separator stored as the byte FF and one FF at its
//         end, then a zero byte; only the zero byte when there is no directory
//         name: the file name, then a zero byte
//      1  machine-information length M
//      M  machine information: type 1 (MS-DOS) then the attribute byte; type 2 (Unix) then
//         the 16-bit mode and more bytes that Q9 passes over
//
// Methods: 0 store, 1 and 3 the LZ77 arithmetic methods (3 chooses its matches with the
// LHA-family parser and is read only by Q9), 2 the context model (the default), 6 the
// context model with the larger tables, 7 the ranked-context LZ (6 and 7 read only by Q9).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kHaFormat;

namespace ha_layout {
inline constexpr std::uint8_t kMagic[2] = {'H', 'A'};
inline constexpr std::size_t kArchiveHeaderSize = 4;
inline constexpr std::size_t kFixedSize = 17;      // the header up to the path field
inline constexpr std::size_t kScanPiece = 512;
inline constexpr std::size_t kHeaderRead = 217;    // bytes looked at for one header first
inline constexpr std::size_t kLongestHeader = 4096; // path and name fields must end within
inline constexpr std::uint8_t kVersion = 0x20;
inline constexpr std::uint8_t kSeparator = 0xFF;
inline constexpr std::uint8_t kDirectoryType = 14;
inline constexpr std::uint8_t kMachineDos = 1;
inline constexpr std::uint8_t kMachineUnix = 2;
inline constexpr std::uint32_t kMaxMembers = 0xFFFF;
namespace field {
inline constexpr std::size_t type = 0, packed = 1, unpacked = 5, crc = 9, time = 13, path = 17;
}
}  // namespace ha_layout

// The path and name fields a stored name is written as (each with its zero byte).
struct HaNameFields {
    std::vector<std::uint8_t> path;
    std::vector<std::uint8_t> name;
};
HaNameFields ha_name_fields(std::string_view stored);

// "HA" and the number of files of the new archive.
void ha_begin_archive(CodecIo& io, std::span<const ArchiveEntry> new_files, std::string_view archive_name,
                      std::string_view comment);
// 17 + path field + name field + 3. Sizes of 4 GiB or more are refused (error exit
// "Command not supported").
std::size_t ha_header_size(std::span<const ArchiveEntry> group);
std::size_t ha_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf);
// Writes the final member count into the archive header.
void ha_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);

// Finds "HA" followed by a plausible file header (searched in 512-byte pieces), then takes
// one member after the other. No member: `empty`; a count that disagrees with the members
// read, or a header or data cut short: `damaged` with a damage mark; bytes after the last
// member: `ok` with a notice.
Directory ha_read_directory(ArchiveWindow& in);

}  // namespace q9
