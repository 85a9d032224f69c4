// File masks: the wildcard comparison, the selection of members and files by the masks, the
// add command's search of the disk, and the ordering of the files to add.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/options.hpp"
#include "engine/archive_entry.hpp"
#include "engine/dir_search.hpp"  // enumerate_archive_names for the archive-name patterns

namespace q9 {

// DOS-style wildcard comparison; either side may hold wildcards. 1 when the names match.
//
// A name component is split into a name and an extension at its LAST '.', so "*.gz" and
// "*.tar.gz" both match "x.tar.gz" ("*.tar.gz" does not match "x.gz"), and "*.*" matches
// every name, with or without an extension (also ".profile"). "*" stands for the rest of the
// name or of the extension, so "*" alone matches only names without an extension. "?" stands
// for one character other than '.', a separator or the end. Letters compare without regard to
// ASCII case, '/' and '\' are the same, and a name without extension matches the same name
// followed by a dot.
int wildcard_match(std::string_view a, std::string_view b);

// Whether `path` is selected by the file masks of `o`. The last exclusion_count arguments
// exclude every path they match whole. The others are taken in order, each selecting or (when
// it begins with exclusion_prefix) deselecting the paths it matches, so later masks win; a
// mask without a directory part takes the one of the mask before it. A path starts selected
// when no mask (other than prefixed ones) includes. With flag R a mask's name also matches at
// any depth below its directory. With FLAG_UNPACKING or FLAG_TEST, masks that name only a
// directory (a destination) do not restrict the selection.
bool is_selected(std::string_view path, const Options& o);

// A file's identity on disk; `present` is false when the file does not exist.
struct FileIdentity {
    bool present = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool is(std::uint64_t d, std::uint64_t i) const { return present && dev == d && ino == i; }
};
FileIdentity identity_of(const std::string& path);

// The files that the add command must never take in: the archive and its temporary file.
struct ArchiveIdentity {
    FileIdentity archive;
    FileIdentity temp;
};

// A file found on disk by the search.
struct FoundFile {
    std::string disk_path;              // as found, '/' separators
    std::size_t stored_name_offset = 0; // leading characters of the path not stored
    std::uint64_t size = 0;
    std::uint16_t date = 0;             // MS-DOS packed local date and time of the mtime
    std::uint16_t time = 0;
    std::uint16_t attributes = kAttrArchive;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime = 0;
};

// Appends a record for `f` to `list` unless it is the archive or the temporary archive (the
// same device and inode, whatever the name), its stored name is already in the list, or it
// is not selected by the masks. The stored name is the path from the stored-name offset on,
// without empty and "." components: "./a.txt", "x/./a.txt" and "/x/a.txt" are stored as
// "a.txt", "x\a.txt" and "x\a.txt". Other names of the same file (hard links, links to it)
// are members of their own. True when it was appended.
bool add_found_file(EntryList& list, const FoundFile& f, const Options& o,
                    const ArchiveIdentity& skip);

// Searches the disk for the files named by the masks of `o` (flags R, E and X apply) and
// returns their records: path with '\' separators, disk_path as found, stored-name offset,
// size, date, time, attributes (0x20, plus 0x01 when the owner may not write), host 0, the
// method setting, and the file's device, inode and mtime. Only regular files are taken (a
// link to one counts as the file, under the link's name); linked directories are not
// entered. A name holding a '\' cannot be stored and is reported instead. A mask "." is
// taken as "./". A ':' in a mask ends a directory part only as a drive prefix ("C:").
EntryList collect_files(const Options& o, const ArchiveIdentity& skip);

// Reads the sort keys of an O option; `text_at_o` starts at the letter O and may run on to
// the end of the command word. 0, or -1 for a letter that is not allowed.
int parse_sort_keys(std::string_view text_at_o, Options& o);

// With flag O: sorts the list by the sort keys, or, without keys, orders it by content
// similarity, reading the first and last 512 bytes of every file. The similarity order also
// links neighbours into solid units (ENTRY_UNIT_NEXT) unless flag U is set; such links are
// only kept when the archive family has solid units, otherwise they are cleared.
void order_files(EntryList& list, const Options& o, bool solid_units);

}  // namespace q9
