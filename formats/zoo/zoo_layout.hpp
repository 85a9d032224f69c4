// Byte layout of ZOO archives: the archive header and the directory entries. All numbers
// are little-endian; dates and times are MS-DOS packed values.
#pragma once
#include <cstddef>
#include <cstdint>

namespace q9::zoo {

inline constexpr std::uint32_t kTag = 0xFDC4A7DCu;
inline constexpr std::uint8_t kEndOfFileMark = 26;

// Archive header as written: text, end-of-file mark, tag, first entry's position.
inline constexpr std::size_t kArchiveHeaderSize = 42;
inline constexpr std::size_t kHeadSearch = 256;  // the end-of-file mark lies in these bytes
namespace arc {
inline constexpr std::size_t tag = 20, first = 24, first_neg = 28, major = 32, minor = 33,
                             type = 34, comment_pos = 35, comment_len = 39, vdata = 41;
}

// Directory entry: a fixed part (51 bytes for type 1, 56 for type 2) and, for type 2, a
// variable part of V bytes whose length is at offset 51.
inline constexpr std::size_t kType1Size = 51;
inline constexpr std::size_t kFixedSize = 56;
inline constexpr std::size_t kShortNameSize = 13;   // the field, its NUL included
inline constexpr std::size_t kShortNameLength = 12;  // the most characters it holds
namespace entry {
inline constexpr std::size_t tag = 0, type = 4, method = 5, next = 6, data = 10, date = 14,
                             time = 16, crc = 18, unpacked = 20, packed = 24, major = 28,
                             minor = 29, deleted = 30, structure = 31, comment_pos = 32,
                             comment_len = 36, short_name = 38, var_len = 51, time_zone = 53,
                             entry_crc = 54, long_len = 56, dir_len = 57, names = 58;
}
// Behind the names of an entry Q9 writes: system id (2), attribute and version fields (6),
// the mark below and a zero byte.
inline constexpr std::size_t kTailSize = 13;
inline constexpr std::uint8_t kTailMark[4] = {0x40, 0x29, 0x23, 0x28};
inline constexpr std::uint8_t kUnknownTimeZone = 127;

}  // namespace q9::zoo
