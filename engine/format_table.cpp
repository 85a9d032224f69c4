// The archive families by descriptor number, the archive-type table (names, G letters) and
// identification by content.
#include <cstring>

#include "engine/case_fold.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/update_plan.hpp"
#include "formats/arc/arc_format.hpp"
#include "formats/arj/arj_format.hpp"
#include "formats/ha/ha_format.hpp"
#include "formats/hap/hap_format.hpp"
#include "formats/own/own_format.hpp"
#include "formats/rar/rar_format.hpp"
#include "formats/tar_tgz/tar_tgz_format.hpp"
#include "formats/lha/lha_format.hpp"
#include "formats/sqz/sqz_format.hpp"
#include "formats/zip/zip_format.hpp"
#include "formats/zoo/zoo_format.hpp"

namespace q9 {
namespace {

// Archive-type table: names (extensions), G letters and descriptor numbers.
struct ArchiveType {
    const char* name;
    // Stored in the form fold_case() yields, since type_by_letter() folds only the letter it is
    // given, not this field.
    char g_letter;  // 0: none
    // FMT_NONE here ends each lookup loop, so a row meant to be found must stand before the first
    // such row.
    std::uint8_t descriptor;
};

// Rows 0..16 are searched by name and letter; row 17 is the end marker, so the two rows
// behind it are never reached.
constexpr ArchiveType kTypes[] = {
    {"ARJ", 'J', FMT_ARJ}, {"LZH", 'L', FMT_LZH}, {"LHA", 'L', FMT_LZH}, {"ZIP", 'Z', FMT_ZIP},
    {"ZOO", 'O', FMT_ZOO}, {"HA", 'H', FMT_HA},   {"RAR", 'R', FMT_RAR}, {"TAR", 'T', FMT_TAR},
    {"TGZ", 'G', FMT_TGZ}, {"ARC", 'C', FMT_ARC}, {"PAK", 'K', FMT_PAK}, {"ARX", 'A', FMT_ARX},
    {"PUT", 'U', FMT_PUT}, {"SQZ", 'S', FMT_SQZ}, {"HAP", 'P', FMT_HAP}, {"Q", 'Q', FMT_OWN},
    {"EXE", 0, FMT_EXE},   {"???", 0, FMT_NONE},  {"HYP", 0, 16},        {"UC2", 0, 17},
    {"", 0, FMT_NONE},
};

}  // namespace

// The descriptors by family number.
const FormatDescriptor* const kDescriptors[kFormatCount] = {
    &kZipFormat,  // 0 ZIP
    &kArjFormat,  // 1 ARJ
    &kLzhFormat,  // 2 LZH/LHA
    &kZooFormat,  // 3 ZOO
    &kHaFormat,   // 4 HA
    &kRarFormat,  // 5 RAR
    &kArxFormat,  // 6 ARX
    &kPutFormat,  // 7 PUT
    &kSqzFormat,  // 8 SQZ
    &kHapFormat,  // 9 HAP
    &kTarFormat,  // 10 TAR
    &kTgzFormat,  // 11 TGZ
    &kPakFormat,  // 12 PAK
    &kArcFormat,  // 13 ARC
    &kOwnFormat,  // 14 own
};

// The number is used directly as an index, so the order of kDescriptors must follow FormatNumber.
// FMT_EXE is 15, equal to kFormatCount, and so fails the range test.
const FormatDescriptor* format_descriptor(int number) {
    if (number < 0 || number >= kFormatCount) return nullptr;
    return kDescriptors[number];
}

// The first matching row wins, and a row with a null routine counts as absent. The result points
// into the caller's table and is valid only as long as that table.
const MethodEntry* find_method(std::span<const MethodEntry> table, std::uint16_t method) {
    for (const auto& m : table)
        if (m.run && m.method == method) return &m;
    return nullptr;
}

// `last` must be a valid index into `list`; it is not checked. Without a family routine, data at
// offset 100 with packed size 40 ends at 140, the first byte behind the member.
std::uint64_t member_end(const FormatDescriptor& d, const EntryList& list, std::size_t last,
                         std::uint64_t archive_size) {
    if (d.member_end) return d.member_end(list, last, archive_size);
    return list[last].data_offset + list[last].packed_size;
}

int type_by_name(std::string_view ext) {
    for (const auto& t : kTypes) {
        if (t.descriptor == FMT_NONE) break;
        if (equal_folded(t.name, ext)) return t.descriptor;
    }
    return FMT_NONE;
}

int type_by_letter(char letter) {
    for (const auto& t : kTypes) {
        if (t.descriptor == FMT_NONE) break;
        // The zero test keeps rows without a letter, such as EXE, from matching a zero argument.
        if (t.g_letter != 0 && t.g_letter == fold_case(letter)) return t.descriptor;
    }
    return FMT_NONE;
}

// Row order matters where a family has two names: FMT_LZH gives "LZH" because that row precedes
// "LHA".
const char* type_name(int descriptor) {
    for (const auto& t : kTypes) {
        if (t.descriptor == FMT_NONE) break;
        if (t.descriptor == descriptor) return t.name;
    }
    return "???";
}

int type_by_extension(std::string_view name) {
    // A compressed tarball is named NAME.tar.gz as often as NAME.tgz.
    constexpr std::string_view kTarGz = ".tar.gz";
    // The last test wants a base name before the suffix. "a.tar.gz" passes, but in "dir/.tar.gz"
    // (11 characters) the last separator is at 3 = 11 - 7 - 1, so the name falls through to a
    // lookup of "gz".
    if (name.size() > kTarGz.size() && equal_folded(name.substr(name.size() - kTarGz.size()), kTarGz) &&
        name.find_last_of("\\/:") != name.size() - kTarGz.size() - 1)
        return FMT_TGZ;
    // Searching for separators too keeps a dot in a folder name from counting: "dir.zip/file"
    // stops at the slash and has no type.
    std::size_t p = name.find_last_of(".\\/:");
    if (p == std::string_view::npos || name[p] != '.') return FMT_NONE;
    return type_by_name(name.substr(p + 1));
}

int identify_archive(std::span<const std::uint8_t> h) {
    // The length test comes first, so a short head fails to match instead of being read past its
    // end.
    auto at = [&](std::size_t off, const char* sig, std::size_t n) {
        return h.size() >= off + n && std::memcmp(h.data() + off, sig, n) == 0;
    };
    // A program is judged only by the marks at these offsets; without one it ends as unknown and
    // the tests below are not tried.
    if (at(0, "MZ", 2)) {
        if (at(28, "RJSX", 4)) return FMT_ARJ;
        if (at(13, " SFX", 4) || at(40, " SFX", 4) || at(41, " SFX", 4)) return FMT_LZH;
        if (at(30, "PKLI", 4) || at(45, "PKWA", 4) || at(50, "PKWA", 4)) return FMT_ZIP;
        return FMT_NONE;
    }
    // Tested before the signatures at offset 0, so a head that starts with 0x1A but has "-lh" at
    // offset 2 is LZH, not ARC.
    if (at(2, "-lh", 3)) return FMT_LZH;
    if (at(0, "PK\x03\x04", 4)) return FMT_ZIP;
    if (at(0, "ZOO ", 4)) return FMT_ZOO;
    if (at(0, "Rar!", 4)) return FMT_RAR;
    if (at(0, "\x91\x33\x48\x46", 4)) return FMT_HAP;
    if (at(0, "HLSQ", 4)) return FMT_SQZ;
    if (at(0, "Q9", 2)) return FMT_OWN;
    if (at(0, "HA", 2)) return FMT_HA;
    if (at(0, "\x1F\x8B", 2)) return FMT_TGZ;
    if (at(0, "\x60\xEA", 2)) return FMT_ARJ;
    // One byte is the weakest test, so it comes last. PAK archives also end up here as ARC; TAR,
    // ARX and PUT are never returned.
    if (at(0, "\x1A", 1)) return FMT_ARC;
    return FMT_NONE;
}

}  // namespace q9
