// The ZIP container: local headers written in front of each packed member, the central
// directory and end record written after the last one, and the directory reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

struct Engine;
class ArchiveWindow;

extern const FormatDescriptor kZipFormat;

// Local file header of group[0]. With size_only, returns 30 + the stored name's length
// (refusing a name longer than 65535 bytes). Otherwise takes the member's method,
// time, date, CRC-32, packed and unpacked size from the entry (the engine sets them after
// packing), sets its version to 20 and its flags to 0, turns '\' into '/' in the stored
// part of its path, builds the header into buf and returns its length. Sizes or a header
// offset past 4 GiB are refused (error exit 21).
std::size_t zip_write_entry_header(Engine& eng, bool size_only, std::uint8_t* buf,
                                   std::span<ArchiveEntry> group);

// Central directory (one header per entry of *eng.entries, in list order, damage marks
// left out) and end record with eng.archive_comment, written through eng.io at the output's
// current position. More than 65535 members, or offsets and sizes past 4 GiB, are refused
// (error exit 21) before anything is written.
void zip_write_trailer(Engine& eng);

// Appends one entry per member; status DIR_OK, DIR_EMPTY or DIR_DAMAGED. A stretch of
// damage found while rebuilding the directory from the local headers is marked by an entry
// with an empty path. ZIP64 archives are refused with DIR_DAMAGED and no entries.
void zip_read_directory(Engine& eng, ArchiveWindow& in, int& status, EntryList& list);

// Where the bytes of member `index` end in the archive (exclusive): the start of the next
// member's local header in file order or, for the last member, the end of its packed data
// and of the 16-byte data descriptor behind it when general-purpose flag bit 3 is set,
// bounded by archive_size. The byte length of member i for a raw copy is
// zip_member_end(list, i, size) - list[i].header_offset.
std::uint64_t zip_member_end(const EntryList& list, std::size_t index, std::uint64_t archive_size);

}  // namespace q9
