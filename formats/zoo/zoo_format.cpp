#include "formats/zoo/zoo_format.hpp"

#include "codecs/standard/lha_engine.hpp"
#include "codecs/standard/zoo_lzw.hpp"

namespace q9 {

namespace {

// Q9 packs with method 2 (the -lh5- coding closed by an empty block header) or stores;
// method 1, the zoo program's LZW, is only unpacked.
constexpr MethodEntry kPackers[] = {{2, zoo_lh_pack}, {0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {1, zoo_lzw_unpack}, {2, zoo_lh_unpack}};
constexpr std::uint16_t kTryList[] = {2};

}  // namespace

const FormatDescriptor kZooFormat{
    .number = FMT_ZOO,
    .traits = {.deletable = true, .check_column = CheckColumn::crc16},
    .header_size = zoo_header_size,
    .write_header = zoo_write_entry_header,
    .begin_archive = zoo_begin_archive,
    .write_trailer = zoo_write_trailer,
    .read_directory = zoo_read_directory,
    .check = CheckKind::crc16,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .try_list = kTryList,
    .stored_method = 0,
};

}  // namespace q9
