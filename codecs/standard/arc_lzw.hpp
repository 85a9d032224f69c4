// The LZW decoder that ARC's crunched (method 8) and squashed (method 9) members share.
//
// Codes are taken least significant bit first, 9 bits wide at the start. Codes 0 to 255
// are the bytes; code 256 clears the table and sets the width back to 9; new strings are
// numbered from 257 on, each the previous code's string plus the first byte of the
// current one. Before a code is read, the width grows by one when the next new number no
// longer fits in it, up to the largest width; a full table takes no more strings.
// The codes come in groups of eight codes of the current width (as many bytes as the
// width has bits): when the width grows, and after a clear, the rest of the current group
// is skipped and the next code starts the next group. The data ends where fewer bits are
// left than a code needs.
#pragma once
#include <cstdint>
#include <vector>

#include "codecs/common/bit_reader.hpp"
#include "engine/io.hpp"

namespace q9 {

inline constexpr unsigned kArcLzwMinBits = 9;
inline constexpr unsigned kArcLzwMaxBits = 16;  // the widest table a member may ask for

class ArcLzwDecoder {
public:
    // max_bits: the largest code width, kArcLzwMinBits to kArcLzwMaxBits.
    ArcLzwDecoder(CodecIo& io, unsigned max_bits);

    // Decodes the whole stream, handing the bytes on in blocks to out(data, count), which
    // returns false to stop. Returns false when the data is damaged (a code not yet
    // defined, a first code that is not a byte), true at the end of the data or when out
    // stopped.
    template <typename Out>
    bool run(Out&& out);

private:
    // The next code, or -1 at the end of the data.
    std::int32_t next_code() {
        if (cleared_ || (free_ > width_limit_ && width_ < max_bits_)) change_width();
        const std::uint32_t code = bits_.get(width_);
        if (bits_.past_end()) return -1;
        in_group_ = (in_group_ + 1) & 7u;
        return static_cast<std::int32_t>(code);
    }
    // Before the next code: back to 9 bits after a clear, or one bit more when the next
    // new number does not fit; either way the next code starts a new group.
    void change_width();
    void skip_rest_of_group();

    static constexpr std::uint32_t kClear = 256;
    static constexpr std::uint32_t kFirstFree = 257;

    LsbBitReader bits_;
    unsigned max_bits_;
    std::uint32_t table_size_;      // 1 << max_bits
    unsigned width_ = kArcLzwMinBits;
    std::uint32_t width_limit_;     // the largest number the current width holds
    std::uint32_t free_ = kFirstFree;  // the number the next new string gets
    unsigned in_group_ = 0;         // codes read from the current group
    bool cleared_ = false;          // a clear came: the next code starts a group at width 9
    // The strings: each the string of prefix_[c] plus suffix_[c], length_[c] bytes long.
    std::vector<std::uint16_t> prefix_;
    std::vector<std::uint8_t> suffix_;
    std::vector<std::uint16_t> length_;
    // Decoded bytes gather here and go to the caller a block at a time; a string is
    // written whole, back to front, so the block has room for the longest one behind
    // kBlock bytes.
    static constexpr std::size_t kBlock = 16384;
    std::vector<std::uint8_t> block_;
};

template <typename Out>
bool ArcLzwDecoder::run(Out&& out) {
    std::int32_t code = next_code();
    if (code < 0) return true;  // no data at all
    if (code >= 256) return false;
    std::uint8_t* const block = block_.data();
    std::size_t fill = 0;
    std::uint32_t old = static_cast<std::uint32_t>(code);
    std::uint8_t first = static_cast<std::uint8_t>(code);
    block[fill++] = first;
    while ((code = next_code()) >= 0) {
        std::uint32_t c = static_cast<std::uint32_t>(code);
        if (c == kClear) {
            free_ = kFirstFree - 1;
            cleared_ = true;
            code = next_code();
            if (code < 0) break;
            c = static_cast<std::uint32_t>(code);
            // The first code after a clear is a byte. The table slot 256 that it fills
            // below is never looked up: 256 is the clear code.
            if (c >= 256) return false;
        }
        const std::uint32_t incoming = c;
        std::uint8_t* p = block + fill;
        std::size_t len;
        if (c >= free_) {
            // The string being defined by this very code: the previous string plus its
            // own first byte.
            if (c > free_ || free_ >= table_size_) return false;
            len = length_[old] + 1u;
            c = old;
            p[len - 1] = first;  // the previous string's first byte, put right below
            std::size_t j = len - 1;
            while (c >= 256) {
                p[--j] = suffix_[c];
                c = prefix_[c];
            }
            p[0] = static_cast<std::uint8_t>(c);
        } else {
            len = length_[c];
            std::size_t j = len;
            while (c >= 256) {
                p[--j] = suffix_[c];
                c = prefix_[c];
            }
            p[0] = static_cast<std::uint8_t>(c);
        }
        first = static_cast<std::uint8_t>(c);
        fill += len;
        if (free_ < table_size_) {
            prefix_[free_] = static_cast<std::uint16_t>(old);
            suffix_[free_] = first;
            length_[free_] = static_cast<std::uint16_t>(length_[old] + 1u);
            ++free_;
        }
        old = incoming;
        if (fill >= kBlock) {
            if (!out(block, fill)) return true;
            fill = 0;
        }
    }
    if (fill > 0) out(block, fill);
    return true;
}

}  // namespace q9
