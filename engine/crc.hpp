// CRC-16/ARC (reflected 0xA001, start 0) and CRC-32 (reflected 0xEDB88320, start all
// ones, final complement), and the three check routines that the formats choose from.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace q9 {

struct CrcTables {
    std::array<std::uint16_t, 256> t16{};
    std::array<std::uint32_t, 256> t32{};
};

// Built on first use; build_crc_tables() only forces that at start-up.
const CrcTables& crc_tables();
inline void build_crc_tables() { (void)crc_tables(); }

std::uint32_t crc16_update(const std::uint8_t* data, std::size_t len, std::uint32_t value);
std::uint32_t crc32_update(const std::uint8_t* data, std::size_t len, std::uint32_t value);
// The same, from the table one byte at a time (the definition the fast routine must match).
std::uint32_t crc32_update_bytewise(const std::uint8_t* data, std::size_t len, std::uint32_t value);

inline std::uint32_t crc32_of(std::span<const std::uint8_t> d) {
    return ~crc32_update(d.data(), d.size(), 0xFFFFFFFFu);
}
inline std::uint16_t crc16_of(std::span<const std::uint8_t> d) {
    return static_cast<std::uint16_t>(crc16_update(d.data(), d.size(), 0));
}

class CodecIo;

// Check routines of the formats: phase 0 installs the CRC in both check entries and sets
// both running values to the start value; phase 1 finishes both values.
enum class CheckKind : std::uint8_t { none, crc32, crc16, crc16_low_byte };
void run_check(CodecIo& io, CheckKind kind, int phase);

}  // namespace q9
