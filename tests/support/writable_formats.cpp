#include "writable_formats.hpp"

#include "engine/format_descriptor.hpp"

namespace q9::test {
namespace {

// ARJ's main header: id, basic-header size B, B bytes, CRC-32, extended-header size 0.
std::size_t arj_main_header(const std::string& a) {
    if (a.size() < 4) return 0;
    return 4 + (static_cast<unsigned char>(a[2]) | static_cast<std::size_t>(static_cast<unsigned char>(a[3])) << 8) + 6;
}

}  // namespace

// A container that Q9 learns to write gets a row here: its label, descriptor number and
// extension, one add mode per packing method (the default method first, then store and any
// other method, each with the option letters that select it), and the signature of a trailing
// directory that a rewrite builds anew, if it has one.
const std::vector<WritableFormat>& writable_formats() {
    static const std::vector<WritableFormat> rows = {
        {"Own", FMT_OWN, "q",
         {{"Method1", "", 1}, {"Store", "M0", 0}, {"SolidUnit", "U", 1}, {"Method2", "M2", 2}, {"Method3", "M3", 3},
          {"Method4", "M4", 4}, {"SolidUnitM4", "UM4", 4}, {"RankedLz", "M5", 5}, {"SolidRankedLz", "UM5", 5},
          {"Method6", "M6", 6}, {"Method7", "M7", 7}, {"SortedCopy", "M10", 10},
          {"SolidSortedCopy", "UM10", 10}},
         ""},
        {"Zip", FMT_ZIP, "zip", {{"Deflate", "", 8}, {"Shrink", "M1", 1}, {"Store", "M0", 0}}, "PK\x01\x02"},
        {"Arj", FMT_ARJ, "arj", {{"Method1", "", 1}, {"Store", "M0", 0}}, "", arj_main_header},
        {"Zoo", FMT_ZOO, "zoo", {{"Lh5", "", 2}, {"Store", "M0", 0}}, ""},
        {"Tgz", FMT_TGZ, "tgz", {{"Deflate", "", 8}}, "", nullptr, false},
        {"Lzh", FMT_LZH, "lzh", {{"Lh5", "", 5}, {"Store", "M0", 0}}, ""},
        {"Put", FMT_PUT, "put", {{"Lh5", "", 5}, {"Store", "M0", 0}}, ""},
        {"Arx", FMT_ARX, "arx", {{"Store", "", 0}}, ""},
        {"Rar", FMT_RAR, "rar", {{"Store", "", 0}}, ""},
        {"Sqz", FMT_SQZ, "sqz", {{"Store", "", 0}}, ""},
        {"Hap", FMT_HAP, "hap", {{"Hap", "", 1}, {"Store", "M0", 0}}, "", nullptr, true, false},
        {"Ha", FMT_HA, "ha",
         {{"ContextModel", "", 2}, {"Store", "M0", 0}, {"Lz", "M1", 1}, {"LzParsed", "M3", 3}, {"LargeContextModel", "M6", 6},
          {"RankedLz", "M7", 7}},
         ""},
    };
    return rows;
}

std::vector<FormatMode> writable_format_modes() {
    std::vector<FormatMode> out;
    for (const auto& f : writable_formats())
        for (const auto& m : f.modes) out.push_back({&f, &m});
    return out;
}

std::string format_param_name(const WritableFormat& f) { return f.label; }

std::string format_mode_param_name(const FormatMode& m) { return m.format->label + m.mode->label; }

}  // namespace q9::test
