#include "formats/rar/rar_format.hpp"

#include "codecs/standard/rar15_decoder.hpp"
#include "formats/rar/rar_layout.hpp"

namespace q9 {

namespace {

// Members are written stored. RAR 1.5 writes its settings '1' to '5' in one stream format,
// so all five method numbers of version 15 go to the one decoder; other versions (RAR 2.x
// and later) are listed and reported as unknown methods.
constexpr MethodEntry kPackers[] = {{0, store_pack}};
constexpr MethodEntry kUnpackers[] = {
    {0, store_unpack},       {0x0F01, rar15_unpack}, {0x0F02, rar15_unpack},
    {0x0F03, rar15_unpack},  {0x0F04, rar15_unpack}, {0x0F05, rar15_unpack},
};

}  // namespace

const FormatDescriptor kRarFormat{
    .number = FMT_RAR,
    .traits = {.deletable = true, .max_name_bytes = 0xFFFF - rar::kFileFixed},
    .header_size = rar_header_size,
    .write_header = rar_write_entry_header,
    .begin_archive = rar_begin_archive,
    .read_directory = rar_read_directory,
    .check = CheckKind::crc32,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .stored_method = 0,
};

}  // namespace q9
