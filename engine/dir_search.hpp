// Directory enumeration for the file search of the add command and for archive names given
// as wildcard patterns. All name matching is done by wildcard_match (engine/select.hpp); this
// layer only lists what a directory holds, in an order that does not depend on the file
// system.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q9 {

struct DirEntryInfo {
    std::string name;
    bool is_symlink = false;  // the entry itself is a symbolic link
    bool is_dir = false;      // a real directory (a link to a directory is not one)
    bool is_regular = false;  // a regular file, or a link to one
    std::uint64_t size = 0;   // of the file a link points to
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime = 0;
    unsigned mode = 0;        // permission bits and file type (st_mode)
};

// The entries of `dir` except "." and "..", sorted bytewise by name. An empty `dir` means the
// current directory. False when the directory cannot be opened (out stays empty).
bool list_directory(const std::string& dir, std::vector<DirEntryInfo>& out);

// The archive names that a pattern such as "dir/*.zip" stands for: the pattern is split at its
// last '\', '/' or ':' into a directory part and a name pattern; every regular file of that
// directory whose name matches is returned as directory part + name, sorted. Names that begin
// with '.' and directories are left out. The directory part is returned with '\' written as
// '/', so that the names can be opened.
std::vector<std::string> enumerate_archive_names(std::string_view pattern);

}  // namespace q9
