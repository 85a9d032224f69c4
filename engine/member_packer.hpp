// Packs one member or one solid unit into the new archive at the output's position: reserves
// the header space, runs the packing method (every method of the try list with M#, keeping
// the shortest result), falls back to storing when packing did not shrink the data, and
// writes the header from the result. Reports each file's name and progress as it goes.
//
// A member written here always passes its own check: the stored fallback reads the file
// again and takes the check value from the bytes it stores, and says so by name when they
// differ from what packing read (the file changed meanwhile). A file that cannot be opened,
// fails to read or ends before the size it had when it was found is reported by name with
// the reason.
#pragma once
#include <functional>
#include <span>
#include <string>

#include "engine/add_settings.hpp"
#include "engine/engine.hpp"
#include "engine/file.hpp"

namespace q9 {

// Opens the data of an entry for packing, positioned at its first byte; a closed File when
// it cannot be opened (errno tells why). The packer reads exactly the entry's unpacked size
// from there, opens again to read again, and reads from one opened file at a time.
using SourceOpener = std::function<File(const ArchiveEntry&)>;

// Opens a file to pack; only regular files (a FIFO or device could hang or never end).
File open_source(const ArchiveEntry& e);

class MemberPacker {
public:
    MemberPacker(Engine& eng, const AddSettings& settings, SourceOpener open = open_source);

    // Packs the file of `e` as a single member. False when the file could not be opened,
    // failed to read or ended early: it is reported, counted as a failed member
    // (eng.failures), and nothing of it is left in the output.
    bool pack_single(ArchiveEntry& e);
    // Packs the files of `unit` as one solid unit; a unit of one file is packed as a single
    // member (and may then be left out as above). A file of a larger unit that cannot be
    // opened or read whole is reported and ends the run with "File error": the unit cannot
    // be written without it. False only for an empty unit.
    bool pack_unit(EntryList& unit);
    // Writes the header of a volume label, which has no data.
    void pack_label(ArchiveEntry& e);

private:
    Engine& eng_;
    const FormatDescriptor& desc_;
    const AddSettings settings_;
    SourceOpener open_;
    CodecIo& io_;
    std::string padded_;
    std::uint64_t source_left_ = 0;
    // This member's output was cut back or moved after it was written (see finish).
    bool output_moved_ = false;

    struct Reserved {
        std::uint64_t header_offset;
        std::size_t header_size;
    };

    std::uint64_t out_pos() { return eng_.out.tell(); }
    void print_padded(std::string_view stored);
    void source_from_file(File& f, const ArchiveEntry& e);
    Reserved reserve_header(std::span<ArchiveEntry> group, std::uint16_t method);
    void run_packer(const MethodEntry& m, std::size_t header_skip);
    void write_header(std::span<ArchiveEntry> group, const Reserved& at, const PackResult& r);
    PackResult store_again(std::span<ArchiveEntry> group, const Reserved& at, bool single);
    void finish(std::span<ArchiveEntry> group, const Reserved& at, bool single);
    void abandon(const Reserved& at);
};

}  // namespace q9
