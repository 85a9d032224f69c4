#include "formats/own/own_format.hpp"

namespace q9 {
namespace {

// Store only for now; the own methods join these tables as they arrive, the default first.
constexpr MethodEntry kOwnPackers[] = {{0, store_pack}};
constexpr MethodEntry kOwnUnpackers[] = {{0, store_unpack}};

}  // namespace

const FormatDescriptor kOwnFormat{
    .number = FMT_OWN,
    .write_entry_header = own_write_headers,
    .begin_archive = nullptr,
    .write_trailer = nullptr,
    .read_directory = own_read_directory,
    .check = CheckKind::crc32,
    .packers = kOwnPackers,
    .unpackers = kOwnUnpackers,
    .try_list = {},
    .stored_method = 0,
};

}  // namespace q9
