#include "engine/crc.hpp"

#include <zlib.h>

#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The CRC by carry-less multiplication: 64 bytes at a time are folded into four 128-bit
// remainders, which are folded into one and reduced to 32 bits (Barrett reduction). The
// constants are powers of x modulo the CRC polynomial, bit-reflected like the CRC itself:
// x^(4*128+32) and x^(4*128-32) for folding four blocks, x^(128+32) and x^(128-32) for one,
// x^64 for the last 64 bits, then the polynomial and its reciprocal. About ten times zlib's
// speed on large buffers, which matters where no packing work hides it (storing).
#define Q9_CLMUL [[gnu::target("pclmul,sse4.1")]]
Q9_CLMUL __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Needs len >= 64 and a multiple of 16; works on the plain register like crc32_update.
Q9_CLMUL std::uint32_t crc32_clmul(const std::uint8_t* p, std::size_t len, std::uint32_t crc) {
    auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    len -= 64;
    const __m128i k4 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    while (len >= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
        p += 64;
        len -= 64;
    }
    const __m128i k1 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    while (len >= 16) {
        x0 = fold(x0, k1, load(p));
        p += 16;
        len -= 16;
    }
    // 128 bits to 64, then to 32.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
    const __m128i k5 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5, 0x00), _mm_srli_si128(x0, 4));
    // Barrett reduction with the reciprocal (high) and the polynomial (low).
    const __m128i poly = _mm_set_epi64x(0x00000001f7011641LL, 0x00000001db710641LL);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
    x0 = _mm_xor_si128(x0, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x0, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

std::uint32_t crc32_zlib(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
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

}  // namespace

std::uint32_t crc32_update(const std::uint8_t* data, std::size_t len, std::uint32_t value) {
#ifdef Q9_CLMUL
    if (len >= 256 && have_clmul()) {
        const std::size_t whole = len & ~std::size_t{15};
        value = crc32_clmul(data, whole, value);
        data += whole;
        len -= whole;
    }
#endif
    return crc32_zlib(data, len, value);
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
