#include "formats/lha/lha_format.hpp"

#include "codecs/standard/lh1_decoder.hpp"
#include "codecs/standard/lha_engine.hpp"

namespace q9 {

namespace {

constexpr MethodEntry kLzhPackers[] = {{5, lh5_pack}, {0, store_pack}};
constexpr MethodEntry kArxPackers[] = {{0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {1, lh1_unpack}, {5, lh5_unpack}};
constexpr std::uint16_t kTryList[] = {5};

// PUT and ARX archives begin with LZH headers: identification by content names LZH for them.
constexpr FormatTraits kLzhTraits{.deletable = true,
                                  .check_column = CheckColumn::crc16,
                                  .signature_family = FMT_LZH,
                                  .max_name_bytes = lha::kMaxLevel0Name};

// An LZH descriptor under the given number: a PUT archive is an LZH archive under another name.
constexpr FormatDescriptor lzh_descriptor(std::uint8_t number) {
    return {
        .number = number,
        .traits = kLzhTraits,
        .header_size = lzh_header_size,
        .write_header = lzh_write_header,
        .write_trailer = lzh_write_trailer,
        .read_directory = lzh_read_directory,
        .check = CheckKind::crc16,
        .packers = kLzhPackers,
        .unpackers = kUnpackers,
        .try_list = kTryList,
        .stored_method = 0,
    };
}

}  // namespace

const FormatDescriptor kLzhFormat = lzh_descriptor(FMT_LZH);
const FormatDescriptor kPutFormat = lzh_descriptor(FMT_PUT);

// ARX members are always stored when written; the check byte is the low byte of the CRC-16.
const FormatDescriptor kArxFormat{
    .number = FMT_ARX,
    .traits = kLzhTraits,
    .header_size = arx_header_size,
    .write_header = arx_write_header,
    .write_trailer = arx_write_trailer,
    .read_directory = arx_read_directory,
    .check = CheckKind::crc16_low_byte,
    .packers = kArxPackers,
    .unpackers = kUnpackers,
    .stored_method = 0,
};

}  // namespace q9
