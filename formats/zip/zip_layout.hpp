// Byte layout of the ZIP records, shared by the writer and the reader. All numbers are
// little-endian (engine/byte_order.hpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/byte_order.hpp"

namespace q9::zip {

inline constexpr std::uint32_t kLocalSig = 0x04034B50;
inline constexpr std::uint32_t kCentralSig = 0x02014B50;
inline constexpr std::uint32_t kEndSig = 0x06054B50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074B50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;

inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;  // the name (and comment) are UTF-8
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;

inline constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMax16 = 0xFFFF;
// The member counts of the end record hold at most 0xFFFE: 0xFFFF there means ZIP64.
inline constexpr std::uint16_t kMaxMembers = kMax16 - 1;

// Field offsets of the local header.
namespace local {
inline constexpr std::size_t sig = 0, version = 4, flags = 6, method = 8, time = 10, date = 12,
                             crc = 14, packed = 18, unpacked = 22, name_len = 26, extra_len = 28;
}
// Field offsets of the central header.
namespace central {
inline constexpr std::size_t sig = 0, made_by = 4, host = 5, needed = 6, flags = 8, method = 10,
                             time = 12, date = 14, crc = 16, packed = 20, unpacked = 24,
                             name_len = 28, extra_len = 30, comment_len = 32, disk = 34,
                             internal = 36, external = 38, offset = 42;
}
// Field offsets of the end record.
namespace end {
inline constexpr std::size_t sig = 0, disk = 4, cd_disk = 6, disk_entries = 8, total = 10,
                             cd_size = 12, cd_offset = 16, comment_len = 20;
}

}  // namespace q9::zip
