// The ZIP container: local headers written in front of each packed member, the central
// directory and end record written after the last one, and the directory reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kZipFormat;

// Length of the local file header of group[0]: 30 + the stored name's length. Asked before
// the member is packed, it refuses (error exit "Command not supported") a name longer than
// 65535 bytes, and an unpacked size or a header offset of 0xFFFFFFFF or more.
std::size_t zip_header_size(std::span<const ArchiveEntry> group);

// Local file header of group[0], built into buf from the result of packing: takes the
// method, CRC-32 and packed size from the result and time, date and unpacked size from the
// entry, sets the entry's version to 20 and its flags to 0, turns '\' into '/' in the
// stored part of its path, and returns the header's length. Sizes or a header offset of
// 0xFFFFFFFF or more are refused (error exit "Command not supported").
std::size_t zip_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf);

// Central directory (one header per entry, in list order, damage marks left out) and end
// record with the archive comment, written through io's main buffer; `at` is the archive
// offset where it begins. An entry read from an old archive (its directory_record holds its
// central header) is written back as it was, with the new offset of its local header; the
// others get a header built from their fields. More than zip::kMaxMembers members, or
// offsets and sizes of 0xFFFFFFFF or more, are refused (error exit "Command not supported")
// before anything is written.
void zip_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);

// Reads the directory: from the central directory when the end record closes the file,
// otherwise rebuilt from the local headers and checked against the central directory. A
// stretch of damage found while rebuilding is marked by an entry with an empty path.
// ZIP64 archives are refused: status "damaged" and no entries.
Directory zip_read_directory(ArchiveWindow& in);

// Where the bytes of member `index` end in the archive (exclusive): the start of the next
// member's local header in file order or, for the last member, the end of its packed data
// and of the 16-byte data descriptor behind it when general-purpose flag bit 3 is set,
// bounded by archive_size. The byte length of member i for a raw copy is
// zip_member_end(list, i, size) - list[i].header_offset.
std::uint64_t zip_member_end(const EntryList& list, std::size_t index, std::uint64_t archive_size);

}  // namespace q9
