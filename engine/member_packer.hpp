// Packs one member or one solid unit into the new archive at the output's position: reserves
// the header space, runs the packing method (every method of the try list with M#, keeping
// the shortest result), falls back to storing when packing did not shrink the data, and
// writes the header from the result. Reports each file's name and progress as it goes.
#pragma once
#include <span>
#include <string>

#include "engine/add_settings.hpp"
#include "engine/engine.hpp"
#include "engine/file.hpp"

namespace q9 {

class MemberPacker {
public:
    MemberPacker(Engine& eng, const AddSettings& settings);

    // Packs the file of `e` as a single member. False when the file could not be opened
    // (reported; nothing was written).
    bool pack_single(ArchiveEntry& e);
    // Packs the files of `unit` as one solid unit. Files that cannot be opened are reported
    // and left out of `unit`; a unit of one file is packed as a single member. False when
    // no file was left.
    bool pack_unit(EntryList& unit);
    // Writes the header of a volume label, which has no data.
    void pack_label(ArchiveEntry& e);

private:
    Engine& eng_;
    const FormatDescriptor& desc_;
    const AddSettings settings_;
    CodecIo& io_;
    std::string padded_;
    std::uint64_t source_left_ = 0;

    struct Reserved {
        std::uint64_t header_offset;
        std::size_t header_size;
    };

    std::uint64_t out_pos() { return eng_.out.tell(); }
    void print_padded(std::string_view stored);
    void source_from_file(File& f, std::uint64_t size);
    Reserved reserve_header(std::span<ArchiveEntry> group, std::uint16_t method);
    void run_packer(const MethodEntry& m, std::size_t header_skip);
    void write_header(std::span<ArchiveEntry> group, const Reserved& at, const PackResult& r);
    PackResult store_again(std::span<ArchiveEntry> group, const Reserved& at, bool recompute_crc);
    void finish(std::span<ArchiveEntry> group, const Reserved& at, bool single);
};

// Opens a file to pack; only regular files (a FIFO or device could hang or never end).
File open_source(const ArchiveEntry& e);

}  // namespace q9
