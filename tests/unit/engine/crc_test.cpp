/*
 * Holds the CRC-16 and CRC-32 routines to known check values, to slow reference versions, and to
 * the start and finish steps used through CodecIo. The references go byte by byte or bit by bit,
 * so a mistake in a faster path shows up as a difference at some length, start value or alignment.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "engine/crc.hpp"
#include "engine/io.hpp"

namespace q9 {
namespace {

// Only a view of the characters; they must outlive the span, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc, CheckValuesOf123456789) {
    EXPECT_EQ(crc16_of(bytes("123456789")), 0xBB3D);
    EXPECT_EQ(crc32_of(bytes("123456789")), 0xCBF43926u);
}

// CRC-16 bit by bit, as the polynomial defines it.
std::uint32_t crc16_bitwise(const std::uint8_t* data, std::size_t len, std::uint32_t v) {
    for (std::size_t i = 0; i < len; ++i) {
        v ^= data[i];
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
    }
    return v;
}

TEST(Crc, FastRoutinesMatchTheDefinition) {
    // Exactly the longest length, 100000, plus the largest start offset, 3.
    std::vector<std::uint8_t> data(100003);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
    // Lengths around the large-buffer path's thresholds (256 bytes, whole 16- and 64-byte
    // blocks plus a tail), at an aligned and an odd start.
    for (std::size_t len : {0ul, 1ul, 7ul, 8ul, 9ul, 64ul, 255ul, 256ul, 257ul, 271ul, 320ul, 335ul, 1000ul, 4111ul,
                            100000ul}) {
        for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
            for (std::size_t at : {0ul, 3ul}) {
                const std::uint8_t* p = data.data() + at;
                EXPECT_EQ(crc32_update(p, len, start), crc32_update_bytewise(p, len, start)) << len << " " << start << " " << at;
            }
            EXPECT_EQ(crc16_update(data.data(), len, start & 0xFFFFu), crc16_bitwise(data.data(), len, start & 0xFFFFu))
                << len << " " << start;
        }
    }
}

TEST(Crc, CheckRoutinesStartAndFinish) {
    auto d = bytes("123456789");
    struct Case {
        CheckKind kind;
        std::uint32_t start;
        std::uint32_t finished;
    } cases[] = {
        {CheckKind::crc32, 0xFFFFFFFFu, 0xCBF43926u},
        {CheckKind::crc16, 0, 0xBB3D},
        {CheckKind::crc16_low_byte, 0, 0x3D},
    };
    for (const auto& c : cases) {
        CodecIo io;
        // Step 0 sets the start values and step 1 finishes them. For CRC-32 that means starting
        // from all ones; for the low-byte kind, 0xBB3D is cut to 0x3D. Input and output sums are
        // kept apart, so both are run and compared.
        run_check(io, c.kind, 0);
        EXPECT_EQ(io.input_crc, c.start);
        EXPECT_EQ(io.output_crc, c.start);
        io.input_crc = io.input_check(d.data(), d.size(), io.input_crc);
        io.output_crc = io.output_check(d.data(), d.size(), io.output_crc);
        run_check(io, c.kind, 1);
        EXPECT_EQ(io.input_crc, c.finished);
        EXPECT_EQ(io.output_crc, c.finished);
    }
}

}  // namespace
}  // namespace q9
