// The RAR container: a marker, a main header and one file header in front of each member's
// data. Q9 reads every RAR archive's directory, unpacks stored and version-1.5 members, and
// writes stored members.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kRarFormat;

// The header CRC of a block: the low 16 bits of the CRC-32 of bytes 2 to span.
std::uint16_t rar_header_crc(const std::uint8_t* header, std::size_t span);

// Finds the marker within the first 25,000 bytes and reads every block behind it; a file
// block makes an entry. Blocks of other types are passed over by their sizes.
Directory rar_read_directory(ArchiveWindow& in);

// The marker and a main header without flags.
void rar_begin_archive(CodecIo& io, std::span<const ArchiveEntry> new_files,
                       std::string_view archive_name, std::string_view comment);
// 32 bytes and the stored name.
std::size_t rar_header_size(std::span<const ArchiveEntry> group);
std::size_t rar_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf);

}  // namespace q9
