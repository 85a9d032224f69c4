#include "engine/host_system.hpp"

namespace q9 {
namespace {

constexpr std::uint16_t D = kNoHostCode;  // the format has no code for that system

struct HostRow {
    std::uint16_t own;
    std::uint16_t codes[6];  // zip, arj, lzh, rar, sqz, zoo
};

// clang-format off
constexpr HostRow kHosts[] = {
    {0,  {0, 0, 'M', 0, 0, 1}},   // MS-DOS
    {1,  {1, 3, D,   D, 4, D}},   // Amiga
    {2,  {2, 9, D,   D, 2, D}},   // VMS
    {3,  {3, 2, 'U', 3, 6, 0}},   // Unix
    {4,  {4, D, D,   D, D, D}},   // VM/CMS
    {5,  {5, 7, D,   D, D, D}},   // Atari ST
    {6,  {6, 5, '2', 1, 3, D}},   // OS/2
    {7,  {7, 4, 'm', D, 5, D}},   // Macintosh
    {8,  {8, D, D,   D, D, D}},   // Z-System
    {9,  {9, D, 'C', D, D, D}},   // CP/M
    {20, {D, D, D,   2, D, D}},   // Win32
    {21, {D, 1, D,   D, D, D}},   // PRIMOS
    {22, {D, 6, D,   D, D, D}},   // Apple GS
    {23, {D, 8, D,   D, D, D}},   // NeXT
    {24, {D, D, '9', D, D, D}},   // OS-9
    {25, {D, D, 'K', D, D, D}},
    {26, {D, D, '3', D, D, D}},
    {27, {D, D, 'H', D, D, D}},
    {28, {D, D, 'F', D, D, D}},
    {29, {D, D, 'R', D, D, D}},
    {30, {D, D, D,   D, D, 2}},
};
// clang-format on

}  // namespace

std::uint16_t host_to_format(HostColumn column, std::uint16_t own_code) {
    for (const auto& r : kHosts)
        if (r.own == own_code) return r.codes[static_cast<int>(column)];
    return kNoHostCode;
}

std::uint16_t host_from_format(HostColumn column, std::uint16_t format_code) {
    if (format_code == kNoHostCode) return kNoHostCode;
    for (const auto& r : kHosts)
        if (r.codes[static_cast<int>(column)] == format_code) return r.own;
    return kNoHostCode;
}

}  // namespace q9
