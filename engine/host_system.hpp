// Host-system codes: the program keeps one code of its own per member and translates it to
// and from the codes that each archive family records.
#pragma once
#include <cstdint>

namespace q9 {

enum class HostColumn : std::uint8_t { zip, arj, lzh, rar, sqz, zoo };

inline constexpr std::uint16_t kNoHostCode = 0xFFFF;
// The running system's own code: every member written is marked as made on MS-DOS.
inline constexpr std::uint16_t kRunningHost = 0;

std::uint16_t host_to_format(HostColumn column, std::uint16_t own_code);
std::uint16_t host_from_format(HostColumn column, std::uint16_t format_code);

}  // namespace q9
