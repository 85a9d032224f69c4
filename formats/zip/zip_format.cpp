#include "formats/zip/zip_format.hpp"

#include "codecs/standard/deflate_zlib.hpp"
#include "formats/zip/zip_layout.hpp"

namespace q9 {

namespace {

// Shrink (method 1) joins these tables once it exists; unshrink (1) and explode (6)
// join the unpackers likewise.
constexpr MethodEntry kPackers[] = {{8, deflate_pack}, {0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {8, deflate_unpack}};
constexpr std::uint16_t kTryList[] = {8};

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
