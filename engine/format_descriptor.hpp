// One record per archive family: its header writer, begin and trailer routines, directory
// reader, check routine and method tables. engine/format_table.cpp lists them by number;
// a new container is one folder under formats/ and one row there.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "engine/archive_entry.hpp"
#include "engine/crc.hpp"
#include "engine/io.hpp"

namespace q9 {

struct Engine;
class ArchiveWindow;

enum FormatNumber : std::uint8_t {
    FMT_ZIP = 0, FMT_ARJ = 1, FMT_LZH = 2, FMT_ZOO = 3, FMT_HA = 4, FMT_RAR = 5, FMT_ARX = 6,
    FMT_PUT = 7, FMT_SQZ = 8, FMT_HAP = 9, FMT_TAR = 10, FMT_TGZ = 11, FMT_PAK = 12,
    FMT_ARC = 13, FMT_OWN = 14, FMT_EXE = 15, FMT_NONE = 255,
};
inline constexpr int kFormatCount = 15;

struct MethodEntry {
    std::uint16_t method;
    MethodFn run;
};

// Status words of a read-directory routine.
enum DirStatus : int { DIR_OK = 1, DIR_EMPTY = 3, DIR_DAMAGED = 4 };

struct FormatDescriptor {
    std::uint8_t number;
    // With size_only, the size the header (for a solid unit: the mark and all headers of the
    // unit starting at `first`) will take; otherwise builds it into `buf` and returns its
    // length. `group` starts at the first entry of the member or unit and runs to the end of
    // the list.
    std::size_t (*write_entry_header)(Engine& eng, bool size_only, std::uint8_t* buf,
                                      std::span<ArchiveEntry> group) = nullptr;
    // Writes the format's leading records through the output buffer; may be null.
    void (*begin_archive)(Engine& eng, EntryList& new_files, const std::string& archive_name) =
        nullptr;
    // Writes what follows the last member (central directory, end mark); may be null.
    void (*write_trailer)(Engine& eng) = nullptr;
    // Reads the directory of the archive in `in` and appends one entry per member.
    void (*read_directory)(Engine& eng, ArchiveWindow& in, int& status, EntryList& list) = nullptr;
    CheckKind check = CheckKind::none;
    std::span<const MethodEntry> packers;    // first row = the default method
    std::span<const MethodEntry> unpackers;
    std::span<const std::uint16_t> try_list;  // methods tried by M#
    std::uint16_t stored_method = 0;
    // Where the bytes of the member (or unit) whose last entry is list[last] end in the
    // archive, for raw copies; null: at its data offset plus packed size.
    std::uint64_t (*member_end)(const EntryList& list, std::size_t last,
                                std::uint64_t archive_size) = nullptr;
};

// The end of the bytes of the member or unit ending at list[last].
std::uint64_t member_end(const FormatDescriptor& d, const EntryList& list, std::size_t last,
                         std::uint64_t archive_size);

// The descriptor of a number, or null when the number has none (EXE, 255).
const FormatDescriptor* format_descriptor(int number);

const MethodEntry* find_method(std::span<const MethodEntry> table, std::uint16_t method);

// Archive-type table: names (extensions), G letters and descriptor numbers.
struct ArchiveType {
    const char* name;
    char g_letter;  // 0: none
    std::uint8_t descriptor;
};
std::span<const ArchiveType> archive_types();
// Descriptor number for an extension or G letter; 255 when none (the search stops at the
// end marker).
int type_by_name(std::string_view ext);
int type_by_letter(char letter);
// The name of a descriptor number's first type row ("ZIP", "Q", ...), "???" for none.
const char* type_name(int descriptor);
// The extension (after the last '.', when the last of '.', '\', '/', ':' is a '.') looked up.
int type_by_extension(std::string_view archive_name);

// Descriptor number from the first bytes of a file, 255 when unknown.
int identify_archive(std::span<const std::uint8_t> head);

}  // namespace q9
