#include "formats/zip/zip_format.hpp"

#include "codecs/standard/deflate_zlib.hpp"
#include "codecs/standard/explode.hpp"
#include "codecs/standard/shrink.hpp"
#include "formats/zip/zip_layout.hpp"

namespace q9 {

namespace {

// Deflate is the default; shrink (1) is written on request and tried by M#. Reduce (2 to
// 5) is not unpacked: such members are listed and reported as of an unknown method.
constexpr MethodEntry kPackers[] = {{8, deflate_pack}, {1, shrink_pack}, {0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {1, unshrink}, {6, explode}, {8, deflate_unpack}};
constexpr std::uint16_t kTryList[] = {8, 1};

}  // namespace

const FormatDescriptor kZipFormat{
    .number = FMT_ZIP,
    .traits = {.deletable = true, .max_members = zip::kMaxMembers},
    .header_size = zip_header_size,
    .write_header = zip_write_entry_header,
    .write_trailer = zip_write_trailer,
    .read_directory = zip_read_directory,
    .check = CheckKind::crc32,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .try_list = kTryList,
    .stored_method = 0,
    .member_end = zip_member_end,
};

}  // namespace q9
