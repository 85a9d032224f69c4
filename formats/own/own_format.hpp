// The own archive type (Q, descriptor 14): a plain run of groups, each the mark "Q9", one or
// more member headers and the group's packed data. There is no archive header, no central
// directory and no trailer. A group with several headers is a solid unit whose packed data
// is one stream holding all its members in header order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

struct Engine;
class ArchiveWindow;

extern const FormatDescriptor kOwnFormat;

// Header flag bits of the own archive type.
enum OwnHeaderFlag : std::uint8_t {
    OWN_NAME_MODE = 0x03,    // how the name is rebuilt from the previous one (below)
    OWN_HAS_DATE = 0x04,     // date present; else the previous header's date
    OWN_HAS_HOST = 0x08,     // host byte and attributes present; else the previous ones
    OWN_SHORT_SIZES = 0x10,  // unpacked size in 2 bytes (packed size: 2 or 4, see reader)
    OWN_SHORT_NAME = 0x20,   // name length in 1 byte
    OWN_UNIT_MORE = 0x40,    // another header of the same unit follows; no packed CRC,
                             // packed size or method in this header
};

// Name modes (flag bits 0x03). "Directory part" is everything up to and including the
// previous name's last '\', '/' or ':'; "extension" runs from the first '.' after it.
enum OwnNameMode : std::uint8_t {
    OWN_NAME_WHOLE = 0,       // the stored text is the name
    OWN_NAME_DIR = 1,         // previous directory part + text
    OWN_NAME_DIR_EXT = 2,     // previous directory part + text + previous extension
    OWN_NAME_UPDIR_EXT = 3,   // previous directory part less its last directory + text
                              // + previous extension (read only; the writer never makes it)
};

inline constexpr std::uint8_t kOwnMark[2] = {'Q', '9'};
// Leading bytes (a self-extractor stub, say) may precede the first mark: it is looked for
// at offsets 0 .. kOwnSearchSpan - 1.
inline constexpr std::uint64_t kOwnSearchSpan = 3071;
// A group's headers are built in the main buffer; this is the most they may take.
inline constexpr std::size_t kOwnHeaderSpace = 64512;

// Builds the mark and the headers of the group that starts at group[0] into buf (which must
// hold kOwnHeaderSpace bytes), or with size_only just returns how many bytes that takes.
// The group is group[0] alone, or, when group[0] has ENTRY_UNIT_NEXT, runs on through the
// entries that have it and ends with the first that does not (or at the span's end).
//
// Values taken from the engine after packing (not used by the size query):
//  - eng.io.input_crc: the finished CRC-32 of the unpacked data (single member; also the
//    packed CRC of a stored group);
//  - eng.io.output_crc: the finished CRC-32 of the packed data;
//  - eng.io.member_packed: the group's packed size; the add driver sets it from the
//    output's byte count once packing has finished.
// A unit member's entry holds its running CRC uncomplemented; it is complemented here.
// Written back into the entries: each CRC and, for the header that carries them, the packed
// CRC and packed size.
// Sizes beyond 32 bits, stored names of more than 65535 bytes and groups whose headers do
// not fit into kOwnHeaderSpace are refused: a message, then fatal_exit(Exit::command_not_supported).
std::size_t own_write_headers(Engine& eng, bool size_only, std::uint8_t* buf,
                              std::span<ArchiveEntry> group);

// Reads the directory of the own archive in `in` and appends one entry per member. A header
// that fails its check after the first one gives an entry with an empty path and all fields
// 0, and reading resumes at the next group that passes the check. Sets status (DIR_OK, or
// DIR_EMPTY when no first header lies within the first kOwnSearchSpan offsets) and
// eng.archive_type; clears eng's size totals.
void own_read_directory(Engine& eng, ArchiveWindow& in, int& status, EntryList& list);

}  // namespace q9
