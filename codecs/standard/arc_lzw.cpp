/*
 * Sets up the decoder's tables and switches code widths; next_code calls change_width before a
 * read when a clear is pending or the next number has outgrown the width.
 */
#include "codecs/standard/arc_lzw.hpp"

namespace q9 {

ArcLzwDecoder::ArcLzwDecoder(CodecIo& io, unsigned max_bits)
    : bits_(io),
      max_bits_(max_bits),
      table_size_(std::uint32_t{1} << max_bits),
      width_limit_((std::uint32_t{1} << kArcLzwMinBits) - 1),
      prefix_(table_size_),
      suffix_(table_size_),
      length_(table_size_, 1),
      block_(kBlock + table_size_) {}

void ArcLzwDecoder::skip_rest_of_group() {
    if (in_group_ > 0) {
        for (unsigned k = in_group_; k < 8; ++k) bits_.skip(width_);
    }
    in_group_ = 0;
}

void ArcLzwDecoder::change_width() {
    // Must come before width_ changes, as the skipped codes have the old width: after 3 codes of 9
    // bits, 5 more go, 45 bits.
    skip_rest_of_group();
    if (cleared_) {
        width_ = kArcLzwMinBits;
        width_limit_ = (std::uint32_t{1} << width_) - 1;
        cleared_ = false;
    } else {
        ++width_;
        // At the largest width every number up to the table's size fits.
        width_limit_ = width_ == max_bits_ ? table_size_ : (std::uint32_t{1} << width_) - 1;
    }
}

}  // namespace q9
