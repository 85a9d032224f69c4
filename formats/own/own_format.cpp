#include "formats/own/own_format.hpp"

#include "codecs/arith/context_model.hpp"
#include "codecs/arith/lz77_arith.hpp"
#include "codecs/own/block_sorting_coder.hpp"
#include "codecs/own/run_length_ppm.hpp"
#include "codecs/own/sorted_copy.hpp"
#include "codecs/standard/ranked_lz.hpp"

namespace q9 {
namespace {

// The default method first, store after the packing methods. Further own methods join
// these tables as they are built.
constexpr MethodEntry kOwnPackers[] = {{1, own_m1_pack},    {2, xsc_pack},    {3, gsc_pack},    {4, fsc_pack},
                                       {5, ranked_lz_pack}, {6, own_m6_pack}, {7, own_m7_pack}, {10, own_m10_pack},
                                       {0, store_pack}};
constexpr MethodEntry kOwnUnpackers[] = {{0, store_unpack}, {1, own_m1_unpack},    {2, xsc_unpack},
                                         {3, gsc_unpack},   {4, fsc_unpack},       {5, ranked_lz_unpack},
                                         {6, own_m6_unpack}, {7, own_m7_unpack}, {10, own_m10_unpack}};
// Tried one after another when every method is to be tried.
constexpr std::uint16_t kOwnTryList[] = {4, 1};

}  // namespace

const FormatDescriptor kOwnFormat{
    .number = FMT_OWN,
    .traits = {.deletable = true, .solid_units = true, .packed_check = true},
    .header_size = own_header_size,
    .write_header = own_write_headers,
    .read_directory = own_read_directory,
    .check = CheckKind::crc32,
    .packers = kOwnPackers,
    .unpackers = kOwnUnpackers,
    .try_list = kOwnTryList,
    .stored_method = 0,
    .limit_units = own_limit_units,
    .write_volumes = own_write_volumes,
    .join_volumes = own_join_volumes,
};

}  // namespace q9
