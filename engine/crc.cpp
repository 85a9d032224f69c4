#include "engine/crc.hpp"

#include <zlib.h>

#include <limits>

#include "engine/io.hpp"

namespace q9 {

const CrcTables& crc_tables() {
    static const CrcTables tables = [] {
        CrcTables t;
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c16 = i, c32 = i;
            for (int k = 0; k < 8; ++k) {
                c16 = (c16 & 1) ? (c16 >> 1) ^ 0xA001u : c16 >> 1;
                c32 = (c32 & 1) ? (c32 >> 1) ^ 0xEDB88320u : c32 >> 1;
            }
            t.t16[i] = static_cast<std::uint16_t>(c16);
            t.t32[i] = c32;
        }
        return t;
    }();
    return tables;
}

namespace {

// CRC-16 eight bytes at a time: table k gives the effect of a byte followed by k zero bytes,
// so the eight bytes of a step are looked up independently and the results combined.
struct Crc16Slices {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
};

const Crc16Slices& crc16_slices() {
    static const Crc16Slices slices = [] {
        Crc16Slices s;
        s.t[0] = crc_tables().t16;
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t i = 0; i < 256; ++i)
                s.t[k][i] = static_cast<std::uint16_t>((s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFFu]);
        return s;
    }();
    return slices;
}

// One byte at a time from the table: the definition, and the tail of a sliced run.
std::uint32_t crc16_update_bytewise(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
    const auto& t = crc_tables().t16;
    std::uint32_t v = value & 0xFFFFu;
    for (std::size_t i = 0; i < len; ++i) v = t[(data[i] ^ v) & 0xFFu] ^ (v >> 8);
    return v;
}

}  // namespace

std::uint32_t crc16_update(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
    const auto& t = crc16_slices().t;
    std::uint32_t v = value & 0xFFFFu;
    for (; len >= 8; len -= 8, data += 8) {
        v ^= static_cast<std::uint32_t>(data[0] | (data[1] << 8));
        v = t[7][v & 0xFFu] ^ t[6][v >> 8] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
            t[1][data[6]] ^ t[0][data[7]];
    }
    return crc16_update_bytewise(data, len, v);
}

std::uint32_t crc32_update(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
    // zlib computes the same CRC many bytes at a time; it keeps the value complemented
    // between calls, where the running value here is the plain register.
    uLong v = ~value & 0xFFFFFFFFu;
    while (len > 0) {
        uInt n = len > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max() : static_cast<uInt>(len);
        v = ::crc32(v, data, n);
        data += n;
        len -= n;
    }
    return ~static_cast<std::uint32_t>(v);
}

std::uint32_t crc32_update_bytewise(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
    const auto& t = crc_tables().t32;
    std::uint32_t v = value;
    for (std::size_t i = 0; i < len; ++i) v = t[(data[i] ^ v) & 0xFFu] ^ (v >> 8);
    return v;
}

void run_check(CodecIo& io, CheckKind kind, int phase) {
    switch (kind) {
        case CheckKind::none:
            if (phase == 0) {
                io.input_check = io.output_check = nullptr;
                io.input_crc = io.output_crc = 0;
            }
            return;
        case CheckKind::crc32:
            if (phase == 0) {
                io.input_check = io.output_check = crc32_update;
                io.input_crc = io.output_crc = 0xFFFFFFFFu;
            } else {
                io.input_crc = ~io.input_crc;
                io.output_crc = ~io.output_crc;
            }
            return;
        case CheckKind::crc16:
        case CheckKind::crc16_low_byte:
            if (phase == 0) {
                io.input_check = io.output_check = crc16_update;
                io.input_crc = io.output_crc = 0;
            } else if (kind == CheckKind::crc16_low_byte) {
                io.input_crc &= 0xFFu;
                io.output_crc &= 0xFFu;
            }
            return;
    }
}

}  // namespace q9
