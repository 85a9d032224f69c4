// The ARJ container: a main header (archive name and comment), a local header in front of
// each packed member, and the end mark 60 EA 00 00; the directory reader finds the main
// header behind a self-extractor stub and walks the headers, checking each one's CRC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kArjFormat;

// Length of the local header of group[0]: 4 + B + 4 + 2, with B = 30 + name + NUL + comment
// (+ line feed) + NUL. The add driver leaves out files whose names are too long for any
// header (the trait max_name_bytes); a name and a carried comment that together make B
// 2,600 or more are refused before packing ("Path %s too long", error exit 16).
std::size_t arj_header_size(std::span<const ArchiveEntry> group);

// Local header of group[0] from the result of packing: method, CRC-32 and packed size from
// the result, time, date, size and attributes from the entry; '/' between directories and
// ARJ flag 0x10; NUL bytes of the member comment become '_' (in the entry too).
std::size_t arj_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf);

// Main header: the archive's name and comment, the current date and time.
void arj_begin_archive(CodecIo& io, std::span<const ArchiveEntry> new_files, std::string_view archive_name,
                       std::string_view comment);

// The end mark 60 EA 00 00.
void arj_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);

// Reads the directory: the main header (with a correct CRC, starting within the first
// 25,000 bytes) gives the archive comment, every later header a member. A header whose CRC
// does not match becomes a damage mark (an entry with an empty path), and reading goes on
// at the next header with a correct CRC.
Directory arj_read_directory(ArchiveWindow& in);

}  // namespace q9
