// ZOO method 1: the zoo program's LZW coding, unpacked here (Q9 packs ZOO members with
// method 2 only).
//
// The stream is a sequence of codes of 9 to 13 bits, each taken least significant bit
// first. Codes 0 to 255 are the single bytes, 256 clears the string table (back to 9-bit
// codes, new strings numbered from 258 again) and 257 ends the data. Every code after the
// first one following a clear defines a new string: the previous code's string followed by
// the first byte of this code's string; a code may name that very string (it is then the
// previous string plus its own first byte). The width grows by one when the next number
// the decoder is to give a string reaches 2^width, up to 13 bits; once 8,192 strings exist no
// new ones are made until the next clear.
#pragma once
#include "engine/io.hpp"

namespace q9 {

namespace zoo_lzw {
inline constexpr unsigned kMinBits = 9;
inline constexpr unsigned kMaxBits = 13;
inline constexpr unsigned kClear = 256;
inline constexpr unsigned kEnd = 257;
inline constexpr unsigned kFirstFree = 258;
inline constexpr unsigned kTableSize = 1u << kMaxBits;  // 8,192 strings
}  // namespace zoo_lzw

// Unpacks io.member_packed bytes into io.member_unpacked bytes through the main buffer.
// Damaged: a code naming a string not yet defined, data running out before the end code,
// or more bytes than the member holds.
Status zoo_lzw_unpack(CodecIo& io);

}  // namespace q9
