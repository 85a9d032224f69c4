// The LHA family of containers: LZH (also named LHA), PUT (an LZH archive under another
// name) and ARX (the same outline with a header of its own). Q9 writes level-0 LZH headers
// and ARX headers, and reads LZH header levels 0, 1 and 2 and ARX headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kLzhFormat;
extern const FormatDescriptor kPutFormat;
extern const FormatDescriptor kArxFormat;

namespace lha {

inline constexpr std::size_t kMaxLevel0Name = 233;  // 22 + n must fit the header-size byte
inline constexpr std::uint16_t kDirectoryMethod = 0;    // -lhd- entries: no data
inline constexpr std::uint16_t kUnknownMethod = 0xFF;   // every id but -lh0- .. -lh9- and -lhd-
inline constexpr std::size_t kSearchLimit = 3072;       // the first header lies within this

}  // namespace lha

// Header sizes: 24 + name length (LZH level 0), 24 + name length (ARX). A name longer than
// lha::kMaxLevel0Name bytes cannot be written; the add driver leaves such files out first.
std::size_t lzh_header_size(std::span<const ArchiveEntry> group);
std::size_t arx_header_size(std::span<const ArchiveEntry> group);
std::size_t lzh_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf);
std::size_t arx_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf);
// LZH and PUT end with the single byte 0; ARX with 0x0D 0x0A 0x00.
void lzh_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);
void arx_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input);

Directory lzh_read_directory(ArchiveWindow& in);
Directory arx_read_directory(ArchiveWindow& in);

// The method number of a five-byte method id: -lh0- .. -lh9- give 0 to 9, every other id
// lha::kUnknownMethod; `directory` is set for -lhd-.
std::uint16_t lha_method_number(const std::uint8_t* id, bool* directory);

}  // namespace q9
