// One archive member (or one file to add) in memory, and the list of them in archive order.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q9 {

enum EntryFlag : std::uint16_t {
    ENTRY_ENCRYPTED = 0x01,
    ENTRY_SPLIT = 0x02,        // data continues from or into another volume
    ENTRY_UNIT_NEXT = 0x04,    // the next entry belongs to the same solid unit
    ENTRY_NESTED_AFTER = 0x10, // list: a nested archive was expanded after this entry
    ENTRY_NESTED_LAST = 0x20,  // list: last entry of an expanded nested archive
    ENTRY_NOT_FILE = 0x40,     // a link, device or FIFO: listed, never written to disk
    ENTRY_UTF8_NAME = 0x80,    // the archive marks the stored name as UTF-8
};

// DOS attribute bits.
inline constexpr std::uint16_t kAttrReadOnly = 0x01;
inline constexpr std::uint16_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint16_t kAttrDirectory = 0x10;
inline constexpr std::uint16_t kAttrArchive = 0x20;

struct ArchiveEntry {
    std::uint16_t version = 10;
    std::uint16_t entry_flags = 0;
    std::uint16_t method_flags = 0;
    std::uint16_t method = 0;
    std::uint16_t date = 0;  // MS-DOS packed
    std::uint16_t time = 0;  // MS-DOS packed
    std::string comment;     // member comment; empty for none
    std::size_t stored_name_offset = 0;  // leading characters of path not stored
    std::string path;        // held whole, with '\' separators
    // The name in UTF-8 from a field of the archive that vouches for it (ZIP's Unicode path
    // field, checked against the stored name), '\' separators; empty for none. Only for
    // reading: the stored bytes in `path` are what a rewrite keeps.
    std::string unicode_path;
    std::uint16_t attributes = 0;
    std::uint16_t host = 0;
    std::uint32_t crc = 0;
    std::uint32_t packed_crc = 0;
    std::uint64_t header_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t unpacked_size = 0;
    std::uint64_t packed_size = 0;
    // The member's directory record exactly as the archive it was read from holds it (ZIP:
    // the central header with its name, extra field and comment), so that a rewrite carries
    // the member over unchanged, offset corrected. Empty for a member packed in this run.
    std::vector<std::uint8_t> directory_record;
    // Add command: the file's path on disk ('/' separators) and its identity, so that a
    // file can be re-read and checked for changes after packing.
    std::string disk_path;
    std::uint64_t disk_dev = 0, disk_ino = 0;
    std::int64_t disk_mtime = 0;
    // List command: nesting depth of the entry, and the absolute start of the byte window
    // its offsets are relative to (0 for the archive itself).
    std::uint8_t list_depth = 0;
    std::uint64_t window_start = 0;

    std::string_view stored_name() const {
        return stored_name_offset < path.size() ? std::string_view(path).substr(stored_name_offset)
                                                : std::string_view();
    }
    bool has(std::uint16_t flag) const { return (entry_flags & flag) != 0; }
};

using EntryList = std::vector<ArchiveEntry>;

// Appends a new entry (version 10, stored-name offset 0) with `path`, every '/' turned into
// '\', and returns it.
ArchiveEntry& new_entry(EntryList& list, std::string_view path);

// A directory entry: host 0 with attribute 0x10, or a path ending in '\', '/' or ':' with
// both sizes 0.
bool is_directory_entry(const ArchiveEntry& e);

}  // namespace q9
