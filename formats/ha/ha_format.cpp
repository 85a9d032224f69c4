/*
 * Ties the HA header and directory functions to tables that map method numbers to codecs, for
 * packing and for unpacking.
 */
#include "formats/ha/ha_format.hpp"

#include "codecs/arith/context_model.hpp"
#include "codecs/arith/lz77_arith.hpp"
#include "codecs/standard/ranked_lz.hpp"

namespace q9 {

namespace {

// The default method first, store last.
constexpr MethodEntry kPackers[] = {{2, hsc_pack}, {1, ha_m1_pack}, {3, ha_m3_pack},
                                    {6, fsc_pack}, {7, ranked_lz_pack}, {0, store_pack}};
// Methods 1 and 3 have packers of their own but share one unpacker. A method that can be packed
// needs a row here too, or its members could not be unpacked.
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {1, ha_lz_unpack}, {2, hsc_unpack},
                                      {3, ha_lz_unpack}, {6, fsc_unpack},   {7, ranked_lz_unpack}};
constexpr std::uint16_t kTryList[] = {2, 1};

}  // namespace

// The stored method's number, 0, must match the store rows in both tables.
const FormatDescriptor kHaFormat{
    .number = FMT_HA,
    .traits = {.deletable = true, .max_members = ha_layout::kMaxMembers},
    .header_size = ha_header_size,
    .write_header = ha_write_header,
    .begin_archive = ha_begin_archive,
    .write_trailer = ha_write_trailer,
    .read_directory = ha_read_directory,
    .check = CheckKind::crc32,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .try_list = kTryList,
    .stored_method = 0,
};

}  // namespace q9
