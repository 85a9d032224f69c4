#include "codecs/standard/arc_crunched.hpp"
#include "codecs/standard/arc_packed.hpp"
#include "codecs/standard/arc_squashed.hpp"
#include "codecs/standard/arc_squeezed.hpp"
#include "formats/arc/arc_format.hpp"

namespace q9 {

namespace {

// Methods 5 to 7 (older LZW forms) and PAK's 10 and 11 are listed and reported as unknown.
constexpr MethodEntry kUnpackers[] = {
    {1, arc_stored_unpack},  {2, arc_stored_unpack},   {3, arc_packed_unpack},
    {4, arc_squeezed_unpack}, {8, arc_crunched_unpack}, {9, arc_squashed_unpack},
};

}  // namespace

const FormatDescriptor kArcFormat{
    .number = FMT_ARC,
    .traits = {.check_column = CheckColumn::crc16},
    .read_directory = arc_read_directory,
    .check = CheckKind::crc16,
    .unpackers = kUnpackers,
};

// A PAK archive begins with the same byte as an ARC archive, so identification by content
// names ARC for it: that is no sign of a misnamed archive.
const FormatDescriptor kPakFormat{
    .number = FMT_PAK,
    .traits = {.check_column = CheckColumn::crc16, .signature_family = FMT_ARC},
    .read_directory = arc_read_directory,
    .check = CheckKind::crc16,
    .unpackers = kUnpackers,
};

}  // namespace q9
