// RAR version-1.5 decoding: an LZ77 stream in a 64 KiB window whose literals, distances and
// flag bytes are coded with fixed prefix codes over ranks in adaptive tables. Unpacking only;
// RAR members are written stored.
//
// The decoder keeps its window, tables and averages in CodecIo::persistent, so that a
// member of a solid archive (RAR file flag 0x10 in the method flags) continues the state
// of the member decoded before it in the same archive; any other member starts fresh.
#pragma once
#include <cstdint>

#include "engine/io.hpp"

namespace q9 {

namespace rar15 {

// The RAR file-header flag of a member that continues the one before it (solid archive).
inline constexpr std::uint16_t kContinues = 0x10;

// One decoded value of a fixed code and the number of bits it took.
struct Code {
    std::uint16_t value;
    std::uint8_t length;
};

// The seven fixed codes by their index: length codes A and B, place codes 0 to 4.
enum FixedCode : unsigned { kLengthA = 0, kLengthB, kPlace0, kPlace1, kPlace2, kPlace3, kPlace4 };
// Decodes the code that the 12 bits (first bit most significant) begin with.
Code decode_fixed(FixedCode code, unsigned twelve_bits);
// The short-match symbol (0..14) that 8 bits begin with, for the four codes: `alternate`
// is the alternate-short-codes flag, `high_average` the short-length average being 37 or
// more.
Code decode_short(bool alternate, bool high_average, unsigned eight_bits);

// What a test can see of the state carried between members.
struct Snapshot {
    std::uint16_t write_pos, flushed_pos;
    std::uint16_t literal_average, distance_average, short_average, long_average, zero_average;
    std::uint16_t far_limit;
    bool literal_mode, alternate_short;
    unsigned repeat_count;
    std::uint16_t literal_table_0, flag_table_0, distance_table_0;
};
// The state left in io.persistent by the last run; false when there is none.
bool snapshot(const CodecIo& io, Snapshot& out);

}  // namespace rar15

// Unpacks io.member_unpacked bytes; never hands on more. Status::damaged when the stream
// runs well past its packed data.
Status rar15_unpack(CodecIo& io);

}  // namespace q9
