// ZIP method 1: LZW over bytes with codes of 9 to 13 bits, least significant bit first.
// Codes 0 to 255 are the bytes, 256 is the control code and new strings take codes from 257
// up to 8191. Control code 256 followed by 1 widens the codes by one bit; followed by 2 it
// frees every code that is not the prefix of another one (a partial clear), and the freed
// codes are handed out again lowest first.
#pragma once
#include "engine/io.hpp"

namespace q9 {

// Packs member_unpacked bytes (everything up to the end of the input when that is
// kUnknownSize) read through io.read(), appending the stream to the main buffer behind what
// is there. The tail stays in the main buffer for the caller to flush.
Status shrink_pack(CodecIo& io);

// Unpacks member_packed bytes of shrunk data into member_unpacked bytes handed to io.emit().
// A code that is neither defined, nor the one being defined, nor the control code, a control
// code with another argument than 1 or 2, widening past 13 bits, or data that ends before
// the member's size is reached: damaged (what was produced so far has been handed over).
Status unshrink(CodecIo& io);

}  // namespace q9
