// Own-format archive images built byte by byte, for end-to-end tests that need members no
// file on disk can give (chosen dates, CRCs, methods, names and sizes).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace q9::test {

using Bytes = std::vector<std::uint8_t>;

struct Member {
    std::string name;
    std::uint32_t crc;
    std::uint32_t unpacked;
    std::uint32_t packed;  // for a unit: the unit's packed size, on its last member
    std::uint8_t method;
    std::uint16_t date, time, attributes;
};

inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// One group of the own format: the mark, a header per member, then `data` (the packed data).
inline Bytes own_group(const std::vector<Member>& ms, const Bytes& data) {
    Bytes b = {'Q', '9'};
    for (std::size_t i = 0; i < ms.size(); ++i) {
        const Member& m = ms[i];
        bool last = i + 1 == ms.size(), unit = ms.size() > 1;
        bool small = m.unpacked < 65536;
        std::uint8_t flags = 0x04 | 0x08 | 0x20 | (small ? 0x10 : 0) | (last ? 0 : 0x40);
        Bytes h = {flags, 0};
        put16(h, m.time);
        put32(h, m.crc);
        if (last) put32(h, 0x11111111);  // packed CRC
        if (small) put16(h, m.unpacked); else put32(h, m.unpacked);
        if (last) {
            if (small && !(unit && last)) put16(h, m.packed); else put32(h, m.packed);
        }
        h.push_back(static_cast<std::uint8_t>(m.name.size()));
        if (last) h.push_back(m.method);
        put16(h, m.date);
        h.push_back(0);
        put16(h, m.attributes);
        unsigned sum = 0;
        for (auto c : h) sum += c;
        h[1] = static_cast<std::uint8_t>(-sum);
        b.insert(b.end(), h.begin(), h.end());
        b.insert(b.end(), m.name.begin(), m.name.end());
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

constexpr std::uint16_t dos_date(unsigned y, unsigned m, unsigned d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
constexpr std::uint16_t dos_time(unsigned h, unsigned m, unsigned s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); }

}  // namespace q9::test
