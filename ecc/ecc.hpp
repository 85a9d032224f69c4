// Error-correction data for any file: a parity block and a 48-byte header in front of the
// file's bytes, enough to find and repair damage confined to one aligned group of bytes.
//
// Layout of a protected file, group size g = 512 * f (f = 1, 2, 4, 8, 16 or 32):
//   offset 0       g bytes   parity block, stored masked (see below)
//   offset g       48 bytes  header
//   offset g + 48  N bytes   the file as it was before protection, unchanged
// From offset g on the file is cut into groups of g bytes (group k starts at k * g, the last
// one padded with zeros); group 0 is the parity block. Each group is cut into 16 slices of
// g / 16 bytes.
//
// Header (little-endian numbers):
//   0  4  "Q9Pr"
//   4  1  f - 1
//   5  1  0
//   6  2  CRC-16/ARC of the 48 header bytes with these two bytes taken as 0
//   8  4  CRC-32 of the N protected bytes
//  12  4  N
//  16 16  data slice sums: byte s is the sum mod 256 of slice s of every group from 1 on,
//         the header's own bytes counted as zero
//  32 16  parity slice sums: the same sums over the parity P
// The parity P is the XOR of all groups from 1 on (header counted as zero). The stored block
// is P with the header XORed into its first 48 bytes and then every byte XORed with
// kParityMask.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/file.hpp"

namespace q9::ecc {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kSlices = 16;
inline constexpr std::size_t kUnit = 512;
inline constexpr unsigned kMaxFactor = 32;
inline constexpr std::size_t kMaxGroup = kUnit * kMaxFactor;
// The mask over the stored parity block. It only disguises the block (a parity block of an
// archive full of zeros would otherwise be the bare header), so any fixed value serves; this
// one is part of Q9's format and must never change.
inline constexpr std::uint8_t kParityMask = 0xB6;
// The factors a protected file can carry, in the order the search tries them.
inline constexpr std::array<unsigned, 6> kFactors{1, 2, 4, 8, 16, 32};

// The factor f for a method setting (option M): 0-1 -> 1, 2 -> 2, 3-4 -> 4, 5-8 -> 8,
// 9-16 -> 16, 17-32 -> 32, anything larger (including no setting) -> 1.
unsigned factor_for_method(std::uint32_t method);

struct Header {
    unsigned factor = 1;
    std::uint32_t crc32 = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, kSlices> data_sums{};
    std::array<std::uint8_t, kSlices> parity_sums{};
};
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes encode_header(const Header& h);
// True when the magic is there and the CRC-16 checks.
bool header_valid(std::span<const std::uint8_t> bytes);
Header decode_header(std::span<const std::uint8_t> bytes);

// The offset of the protected content when `f` is a protected file: a valid header at
// 512 * f for one of kFactors whose length equals the file's size less g + 48. 0 otherwise.
std::uint64_t protected_content_offset(File& f);
// The group size factor of a protected file: (content offset - 48) / 512, 0 when the file
// is not protected.
unsigned protection_factor(File& f);

enum class ProtectStatus { added, already_present, too_large, read_failed, write_failed };
// Writes the protected form of `in` (read from its start) to `out`, which must be empty.
ProtectStatus protect(File& in, File& out, unsigned factor);

enum class Outcome { intact, repaired, no_protection, uncorrectable, read_failed };
struct CheckResult {
    Outcome outcome = Outcome::no_protection;
    unsigned factor = 0;
    std::uint64_t content_offset = 0;  // g + 48
    std::uint64_t corrected = 0;       // non-zero bytes of the error pattern
    std::uint64_t group_start = 0;     // the repaired range [group_start, group_end)
    std::uint64_t group_end = 0;
    std::vector<std::uint8_t> repaired;  // its bytes as they must be
};
// Checks a protected file against its error-correction data and, when one aligned group is
// damaged, works out its repaired bytes (verified against the CRC-32). Writes nothing.
CheckResult check(File& f);

// Writes the bytes of `in` from `from` to its end into `out`, with the repair of `r` (if any)
// applied. False when reading or writing fails.
bool copy_repaired(File& in, File& out, const CheckResult& r, std::uint64_t from);

// Puts error-correction data with `factor` in front of the bytes of `f` (open for reading
// and writing: a new archive not yet in place), through a scratch copy beside
// `archive_name`. False when that copy cannot be made or a write fails.
bool protect_in_place(File& f, unsigned factor, const std::string& archive_name);

}  // namespace q9::ecc
