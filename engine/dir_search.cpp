/*
 * Lists a directory through the POSIX calls and finds the archive names a wildcard pattern stands
 * for. list_directory reads and stats the entries, then sorts them; enumerate_archive_names splits
 * its pattern, calls list_directory on the directory part and filters the result. No state is kept
 * between calls.
 */
#include "engine/dir_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "engine/select.hpp"

namespace q9 {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Leaves name, is_symlink and is_dir to the caller, because is_dir must stay false for a link to a
// directory.
void fill_from_stat(DirEntryInfo& info, const struct stat& st) {
    info.is_regular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.dev = static_cast<std::uint64_t>(st.st_dev);
    info.ino = static_cast<std::uint64_t>(st.st_ino);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    info.mode = st.st_mode;
}

}  // namespace

bool list_directory(const std::string& dir, std::vector<DirEntryInfo>& out) {
    out.clear();
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return false;
    // The descriptor belongs to the stream and is closed with it, so it needs no close of its own.
    int fd = dirfd(d.get());
    while (const dirent* de = readdir(d.get())) {
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry that cannot be examined, such as one deleted since readdir returned it, is left
        // out without failing the whole listing.
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntryInfo info;
        info.name.assign(name);
        if (S_ISLNK(st.st_mode)) {
            // A link counts as what it points to, except that it is never a directory to
            // enter; a dangling link is neither file nor directory.
            info.is_symlink = true;
            struct stat target;
            if (fstatat(fd, de->d_name, &target, 0) == 0) fill_from_stat(info, target);
        } else {
            fill_from_stat(info, st);
            info.is_dir = S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(),
              [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
    return true;
}

std::vector<std::string> enumerate_archive_names(std::string_view pattern) {
    // For "dir\*.zip" split is 3 and name_at is 4, giving "dir\" and "*.zip". Without a separator
    // name_at is 0, so dir is empty and the names come back bare.
    std::size_t split = pattern.find_last_of("\\/:");
    std::size_t name_at = split == std::string_view::npos ? 0 : split + 1;
    std::string dir(pattern.substr(0, name_at));
    std::replace(dir.begin(), dir.end(), '\\', '/');
    std::string_view name_pattern = pattern.substr(name_at);

    std::vector<std::string> names;
    std::vector<DirEntryInfo> entries;
    if (!list_directory(dir, entries)) return names;
    for (const auto& e : entries) {
        if (e.name[0] == '.' || !e.is_regular) continue;
        if (!wildcard_match(name_pattern, e.name)) continue;
        names.push_back(dir + e.name);
    }
    return names;
}

}  // namespace q9
