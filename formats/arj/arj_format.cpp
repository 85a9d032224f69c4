#include "formats/arj/arj_format.hpp"

#include "codecs/standard/arj_fastest.hpp"
#include "codecs/standard/lha_engine.hpp"
#include "formats/arj/arj_layout.hpp"

namespace q9 {

namespace {

constexpr MethodEntry kPackers[] = {{1, arj_pack}, {0, store_pack}};
// Methods 1 to 3 differ only in how hard the packer searched; 4 has a coding of its own.
constexpr MethodEntry kUnpackers[] = {
    {0, store_unpack}, {1, arj_unpack}, {2, arj_unpack}, {3, arj_unpack}, {4, arj_fastest_unpack},
};
constexpr std::uint16_t kTryList[] = {1};

}  // namespace

const FormatDescriptor kArjFormat{
    .number = FMT_ARJ,
    .traits = {.deletable = true, .max_name_bytes = arj::kMaxWrittenName},
    .header_size = arj_header_size,
    .write_header = arj_write_entry_header,
    .begin_archive = arj_begin_archive,
    .write_trailer = arj_write_trailer,
    .read_directory = arj_read_directory,
    .check = CheckKind::crc32,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .try_list = kTryList,
    .stored_method = 0,
};

}  // namespace q9
