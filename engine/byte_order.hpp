// Little-endian fields of archive headers and packed streams, read from and written to byte
// buffers. Every format and codec uses these; none keeps a private copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace q9 {

constexpr std::uint16_t get16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t get32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
// The first `width` bytes (0..4) at p as a little-endian number.
constexpr std::uint32_t get_le(const std::uint8_t* p, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t k = width; k-- > 0;) v = (v << 8) | p[k];
    return v;
}

// The low 16 or 32 bits of v.
constexpr void put16le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void put32le(std::uint8_t* p, std::uint32_t v) {
    put16le(p, v);
    put16le(p + 2, v >> 16);
}

// The same, appended to a growing header.
inline void append16le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    append16le(out, v);
    append16le(out, v >> 16);
}

}  // namespace q9
