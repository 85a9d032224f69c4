// The ZOO container: the archive header written first, a directory entry in front of each
// member, and after the last one an end entry followed by the comments; the trailer then
// writes every entry again with its final positions. The reader follows the chain of
// entries from the archive header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kZooFormat;

// How a stored path is split into the three ZOO names.
struct ZooNames {
    std::string short_name;  // at most 12 characters (the 13-byte field ends with a NUL)
    std::string long_name;   // empty when the file name fits the short name
    std::string directory;   // lower case, '/' between levels, no trailing separator
};
ZooNames zoo_names(std::string_view stored);

// The 42-byte archive header of a new archive (the archive comment goes into the trailer).
void zoo_begin_archive(CodecIo& io, std::span<const ArchiveEntry> new_files,
                       std::string_view archive_name, std::string_view comment);

// Length of group[0]'s directory entry: 71 + long-name and directory-name lengths (each
// with its NUL when present). A file name or directory part longer than 254 bytes, or a size
// or offset of 4 GiB or more, is refused (error exit "Command not supported").
std::size_t zoo_header_size(std::span<const ArchiveEntry> group);

// Builds group[0]'s type-2 directory entry from the result of packing (comment position 0,
// next position behind the data), keeps it in the entry's directory_record, and returns its
// length.
std::size_t zoo_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf);

// The end entry, the archive comment and the member comments, then every entry written again
// over its place with its final next, data and comment positions and its entry CRC, and the
// archive comment's place in the archive header. Entries whose positions did not change come
// out as they were.
void zoo_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);

// Follows the chain of directory entries. Deleted entries are passed over; a bad entry CRC,
// a next position outside the archive or met before, or an entry or its data running past
// the end ends the chain with a damage mark.
Directory zoo_read_directory(ArchiveWindow& in);

// The entry CRC of a directory record (its field taken as 0) and the number of bytes it
// covers: 56 + V for type 2 (51 + V for a type-1 entry that has the field); 0 when the
// record has none.
std::size_t zoo_entry_crc_span(std::span<const std::uint8_t> record);
std::uint16_t zoo_entry_crc(std::span<const std::uint8_t> record, std::size_t span);

}  // namespace q9
