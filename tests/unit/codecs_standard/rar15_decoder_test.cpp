// The RAR 1.5 decoder: its fixed codes pinned at their ends, and streams written bit by bit
// for a fresh state (whose tables are known) that reach the decoder's edge cases: literal
// mode's place value 256 against its escape, the table counter resets, the alternate short
// codes toggled by symbol 10 with length 255, the one-bit repeat test after
// two repeat symbols, long and short matches at exactly the far limit, the empty member, and
// what a continued member keeps and resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/standard/rar15_decoder.hpp"

namespace q9 {
namespace {

using namespace rar15;

// Bits written most significant first, as the decoder reads them.
class Bits {
public:
    Bits& raw(const std::string& s) {
        for (char c : s) bits_.push_back(c == '1');
        return *this;
    }
    Bits& value(unsigned v, unsigned n) {
        for (unsigned k = n; k-- > 0;) bits_.push_back((v >> k) & 1u);
        return *this;
    }
    // The code of `v` in one of the fixed codes, found through the decoder's own table.
    Bits& fixed(FixedCode code, unsigned v) {
        for (unsigned j = 0; j < 4096; ++j) {
            const Code c = decode_fixed(code, j);
            if (c.value == v) return value(j >> (12 - c.length), c.length);
        }
        ADD_FAILURE() << "no code for " << v;
        return *this;
    }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out((bits_.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        return out;
    }

private:
    std::vector<bool> bits_;
};

struct Decoded {
    Status status = Status::damaged;
    std::vector<std::uint8_t> out;
    std::size_t consumed = 0;
};

// One member through `io` (which keeps the state between calls).
Decoded unpack(CodecIo& io, const std::vector<std::uint8_t>& packed, std::uint64_t size, std::uint16_t flags = 0) {
    Decoded r;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        const std::size_t n = std::min(len, packed.size() - r.consumed);
        std::copy_n(packed.data() + r.consumed, n, buf);
        r.consumed += n;
        return n;
    };
    io.sink = [&](const std::uint8_t* buf, std::size_t len) { r.out.insert(r.out.end(), buf, buf + len); };
    io.member_unpacked = size;
    io.member_packed = packed.size();
    io.main_fill = 0;
    io.begin_member_counters();
    io.method_flags = flags;
    r.status = rar15_unpack(io);
    io.flush_output();
    return r;
}

Snapshot state_of(const CodecIo& io) {
    Snapshot s{};
    EXPECT_TRUE(snapshot(io, s));
    return s;
}

TEST(Rar15Codes, FixedAndShortCodesAtTheirEnds) {
    const struct {
        FixedCode code;
        unsigned bits, value, length;
    } fixed[] = {
        {kLengthA, 0x000, 0, 2},   {kLengthA, 0x400, 1, 2},   {kLengthA, 0x800, 2, 3},
        {kLengthA, 0xA00, 3, 4},   {kLengthA, 0xFFF, 255, 12}, {kLengthB, 0x000, 0, 3},
        {kLengthB, 0xFFF, 255, 12}, {kPlace0, 0x000, 0, 4},   {kPlace0, 0xFFF, 256, 12},
        {kPlace1, 0x000, 0, 5},    {kPlace1, 0xFFF, 256, 12}, {kPlace2, 0x000, 0, 5},
        {kPlace2, 0x080, 1, 5},    {kPlace2, 0xFFF, 256, 10}, {kPlace3, 0x000, 0, 6},
        {kPlace3, 0xFFF, 256, 10}, {kPlace4, 0x000, 0, 8},    {kPlace4, 0xFF0, 255, 9},
        {kPlace4, 0xFF8, 256, 9},
    };
    for (const auto& c : fixed) {
        const Code got = decode_fixed(c.code, c.bits);
        EXPECT_EQ(got.value, c.value) << c.code << " " << c.bits;
        EXPECT_EQ(got.length, c.length) << c.code << " " << c.bits;
    }
    const struct {
        bool alternate, high;
        unsigned bits, symbol, length;
    } shorts[] = {
        {false, false, 0x00, 0, 1},  {false, false, 0xA0, 1, 3},  {false, false, 0xFF, 8, 8},
        {false, false, 0x80, 10, 4}, {false, false, 0x9C, 13, 6}, {false, true, 0x00, 0, 2},
        {false, true, 0xB0, 3, 3},   {false, true, 0xFC, 8, 6},   {true, false, 0xA0, 1, 4},
        {true, false, 0xB0, 14, 4},  {true, true, 0xA0, 3, 4},    {true, true, 0xB0, 14, 4},
    };
    for (const auto& c : shorts) {
        const Code got = decode_short(c.alternate, c.high, c.bits);
        EXPECT_EQ(got.value, c.symbol) << c.alternate << c.high << " " << c.bits;
        EXPECT_EQ(got.length, c.length) << c.alternate << c.high << " " << c.bits;
    }
}

TEST(Rar15Decoder, EmptyMemberReadsNothing) {
    CodecIo io;
    const Decoded r = unpack(io, {0xFF, 0x12, 0x34}, 0);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.consumed, 0u);
}

// Flag byte 0 (place value 0) makes every step a short match.
TEST(Rar15Decoder, SymbolTenWithLength255TogglesTheShortCodes) {
    for (unsigned symbol_bits : {0b1000u, 0b10010u}) {  // symbol 10 toggles, 11 does not
        const bool ten = symbol_bits == 0b1000u;
        CodecIo io;
        Bits b;
        b.fixed(kPlace2, 0).value(symbol_bits, ten ? 4 : 5).fixed(kLengthA, 255);
        // Symbol 11 copies 257 bytes (recent distance 0, length 255 + 2); after a toggle the
        // zeros behind read as symbol 0: distance 1, length 2.
        const Decoded r = unpack(io, b.bytes(), ten ? 2 : 257);
        EXPECT_EQ(r.status, Status::ok);
        const Snapshot s = state_of(io);
        EXPECT_EQ(s.alternate_short, ten);
        EXPECT_EQ(s.write_pos, ten ? 2u : 257u);
        EXPECT_EQ(r.out.size(), ten ? 2u : 257u);
    }
}

TEST(Rar15Decoder, TwoRepeatSymbolsStartTheOneBitRepeatTest) {
    CodecIo io;
    Bits b;
    b.fixed(kPlace2, 0)               // flag byte 0x00
        .raw("0").fixed(kPlace2, 0)   // symbol 0: distance 1, length 2
        .raw("1100").raw("1100")      // symbol 9 twice: the last match again
        .raw("1")                     // repeat test: the last match again
        .fixed(kPlace2, 0).raw("1");  // next flag byte, and the repeat test again
    const Decoded r = unpack(io, b.bytes(), 10);
    EXPECT_EQ(r.status, Status::ok);
    const Snapshot s = state_of(io);
    EXPECT_EQ(s.write_pos, 10u);
    EXPECT_EQ(s.repeat_count, 2u);
    EXPECT_EQ(r.out.size(), 10u);
}

// Flag byte 0x60 (flag table rank 160): a long match (bits 01), a second long match (bit 1,
// the match score now leading) and a short match (bits 00).
TEST(Rar15Decoder, MatchesAtExactlyTheFarLimit) {
    CodecIo io;
    Bits b;
    b.fixed(kPlace2, 160)
        .raw("1").fixed(kPlace0, 64).value(1, 7)   // n 0, distance 0x2001 = the far limit: length 4
        .raw("1").fixed(kPlace0, 254).value(0, 7)  // n 0, distance 0x7F00 = the new far limit: length 4
        .raw("1000").fixed(kLengthA, 0);           // symbol 10, distance 0x7F00 again: length 3
    const Decoded r = unpack(io, b.bytes(), 11);
    EXPECT_EQ(r.status, Status::ok);
    const Snapshot s = state_of(io);
    EXPECT_EQ(s.far_limit, 0x7F00u);
    EXPECT_EQ(s.zero_average, 2u);
    EXPECT_EQ(s.write_pos, 11u);
}

// A continued member keeps window position, tables and averages, and resets literal mode and
// the repeat count; a member that does not continue starts fresh.
TEST(Rar15Decoder, ContinuationKeepsTheStateAndFreshStartResetsIt) {
    CodecIo io;
    Bits b;
    b.fixed(kPlace2, 0).raw("0").fixed(kPlace2, 0).raw("1100").raw("1100");
    ASSERT_EQ(unpack(io, b.bytes(), 6).status, Status::ok);
    const Snapshot first = state_of(io);
    ASSERT_EQ(first.repeat_count, 2u);

    ASSERT_EQ(unpack(io, {}, 0, kContinues).status, Status::ok);
    const Snapshot kept = state_of(io);
    EXPECT_EQ(kept.write_pos, 6u);
    EXPECT_EQ(kept.flushed_pos, 6u);
    EXPECT_EQ(kept.repeat_count, 0u);
    EXPECT_FALSE(kept.literal_mode);
    EXPECT_EQ(kept.flag_table_0, first.flag_table_0);
    EXPECT_EQ(kept.short_average, first.short_average);
    EXPECT_EQ(kept.literal_average, first.literal_average);

    // The continued member's copy reaches into the first member's output.
    Bits more;
    more.fixed(kPlace2, 0).raw("0").fixed(kPlace2, 0);
    const Decoded r = unpack(io, more.bytes(), 2, kContinues);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(state_of(io).write_pos, 8u);

    ASSERT_EQ(unpack(io, {}, 0).status, Status::ok);
    const Snapshot fresh = state_of(io);
    EXPECT_EQ(fresh.write_pos, 0u);
    EXPECT_EQ(fresh.literal_average, 0x3500u);
    EXPECT_EQ(fresh.far_limit, 0x2001u);
    EXPECT_EQ(fresh.flag_table_0, 0u);
    EXPECT_EQ(fresh.distance_table_0, 7u);  // rank 0 after the counter reset
}

// 24 literal steps of rank 0 (byte 0) that end in literal mode. Flag table ranks 1, 0, 0 are
// the flag byte 0xFF three times, and with the literal score never below the match score each
// 1 bit is a literal step. The literal run reaches 16 in the third flag byte, and its last bit
// turns literal mode on. The literal average stays in place code 1's band.
Bits& into_literal_mode(Bits& b) {
    for (unsigned flag_rank : {1u, 0u, 0u}) {
        b.fixed(kPlace2, flag_rank);
        for (int k = 0; k < 8; ++k) b.fixed(kPlace1, 0);
    }
    return b;
}

// In literal mode a value v is rank v - 1, place value 256 (which the code table reads as 0,
// with 4,096 or more in view) is rank 255, and value 0 is the escape: 0 then 1 copies 4 bytes
// from the 5-bit distance, 1 leaves literal mode.
TEST(Rar15Decoder, LiteralModeTellsPlaceValue256FromTheEscape) {
    CodecIo io;
    Bits b;
    into_literal_mode(b)
        .fixed(kPlace1, 1)                                          // rank 0: byte 0x00
        .fixed(kPlace1, 256)                                        // rank 255: byte 0xFF
        .fixed(kPlace1, 0).raw("01").fixed(kPlace2, 0).value(1, 5)  // escape: copy 4 at distance 1
        .fixed(kPlace1, 0).raw("1")                                 // escape: literal mode off
        .fixed(kPlace2, 0).fixed(kPlace1, 0);                       // flag byte 0xFF, literal rank 0
    const Decoded r = unpack(io, b.bytes(), 31);
    EXPECT_EQ(r.status, Status::ok);
    std::vector<std::uint8_t> want(25, 0x00);
    want.insert(want.end(), 5, 0xFF);
    want.push_back(0x00);
    EXPECT_EQ(r.out, want);
    EXPECT_FALSE(state_of(io).literal_mode);
}

// A table's counter that has reached its limit (161 literal, 255 flag and distance) resets
// the counters of the whole table before the promotion: rank 0 gets 7, and its promotion 8.
// One stream per table uses rank 0 over and over; it is decoded twice, to just before and
// just after the promotion that meets the limit.
TEST(Rar15Decoder, TableCountersResetAtTheirLimits) {
    Bits literal;  // 24 literals, then literal mode's value 1 (rank 0) 138 times
    into_literal_mode(literal);
    for (int k = 0; k < 138; ++k) literal.fixed(kPlace1, 1);

    // Flag table rank 0 is the flag byte 0x00 (four short matches of symbol 0, distance 1,
    // length 2); the stream is all zero bits, and the 256th flag byte is read for byte 2041.
    Bits flag;
    for (int k = 0; k < 256; ++k) {
        flag.fixed(kPlace2, 0);
        for (int m = 0; m < 4; ++m) flag.raw("0").fixed(kPlace2, 0);
    }

    // Long matches of length 0 + 3 + 8 at distance 1: unary "1", place code 0 value 0 (rank 0
    // of the distance table, which starts at counter 7) and 7 bits. Flag byte 0x7F (rank 129)
    // starts with 01, a long match while the scores are equal; then the match score leads and
    // every bit of the flag bytes 0xFF (ranks 1, 1, then 0) is a long match.
    Bits distance;
    for (int k = 0; k < 32; ++k) {
        distance.fixed(kPlace2, k == 0 ? 129 : k < 3 ? 1 : 0);
        for (int m = 0; m < (k == 0 ? 7 : 8); ++m) distance.raw("1").fixed(kPlace0, 0).value(1, 7);
    }

    const struct {
        const char* table;
        const Bits& stream;
        std::uint64_t before, after;  // unpacked sizes
        std::uint16_t Snapshot::*entry;
        std::uint16_t at_limit;
    } cases[] = {
        {"literal", literal, 161, 162, &Snapshot::literal_table_0, 0x00A1},
        {"flag", flag, 255 * 8, 255 * 8 + 2, &Snapshot::flag_table_0, 0x00FF},
        {"distance", distance, 248 * 11, 249 * 11, &Snapshot::distance_table_0, 0x00FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        CodecIo before, after;
        ASSERT_EQ(unpack(before, c.stream.bytes(), c.before).status, Status::ok);
        ASSERT_EQ(unpack(after, c.stream.bytes(), c.after).status, Status::ok);
        EXPECT_EQ(state_of(before).*c.entry, c.at_limit);
        EXPECT_EQ(state_of(after).*c.entry, 0x0008u);
        EXPECT_EQ(state_of(after).write_pos, c.after);
    }
}

TEST(Rar15Decoder, StreamRunningFarPastItsDataIsDamagedAndNeverOverlong) {
    CodecIo io;
    const Decoded r = unpack(io, {0xFF, 0xFF, 0xFF}, 1u << 20);
    EXPECT_EQ(r.status, Status::damaged);
    EXPECT_LT(r.out.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace q9
