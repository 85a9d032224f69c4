/*
 * Turns a member's stored name into a path to write and opens that path, asking before it creates
 * directories or replaces a file. extraction_name cleans the stored name, apply_destination puts a
 * destination directory in front, and open_for_extraction takes the result, has
 * prepare_directories make the way, and leaves the new file in eng.out for close_extracted to date
 * and close. Both questions go through eng.answers, so a standing answer to one also settles the
 * other. The caller keeps last_dir from one member to the next.
 */
#include "engine/extract_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/archive_set.hpp"
#include "engine/case_fold.hpp"
#include "engine/console.hpp"
#include "engine/dos_time.hpp"
#include "engine/fatal.hpp"
#include "engine/listing.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
// A ".." component is dropped, not resolved: "C:\a\..\b.txt" gives "a/b.txt". The result has no
// leading separator, and is empty when no component is left.
std::string extraction_name(const ArchiveEntry& e, const Options& opts) {
    const std::string readable = readable_stored_name(e);
    std::string_view name = readable;
    // Only a drive letter and ':' at the very start are a drive prefix; any other ':' is
    // part of the name ("Foo::Bar.3pm", "a:b.txt").
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive) name.remove_prefix(2);
    // The components between '\' and '/' separators, joined by '/', without the empty, "."
    // and ".." ones.
    std::string out;
    out.reserve(name.size());
    std::string_view last_part;
    std::size_t start = 0;
    // Runs one step past the end, so that the last component is closed like one that a separator
    // follows.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '\\' && name[i] != '/') continue;
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out += '/';
        out += part;
        last_part = part;
    }
    // This return also guards name.back() below, since a bare "C:" leaves name empty.
    if (last_part.empty()) return {};
    // A name ending in a separator names no file: it keeps its separator so that it is
    // refused, rather than becoming a file under the directory's name.
    const bool directory_form = name.back() == '\\' || name.back() == '/';
    if (opts.flag_test(FLAG_E)) {
        out.assign(last_part);
        fold_case_in_place(out);
    }
    if (directory_form) out += '/';
    return out;
}

// The first file argument that ends in a separator or ':' is the destination: "out\" and "a/b.txt"
// give "out/a/b.txt". An empty name stays empty, so that open_for_extraction can still refuse it
// with a reason.
std::string apply_destination(const std::string& name, const Options& opts) {
    if (name.empty()) return name;
    for (const auto& arg : opts.file_args) {
        if (arg.empty()) continue;
        char last = arg.back();
        if (last == '\\' || last == '/' || last == ':') {
            std::string dest = arg;
            for (auto& c : dest)
                if (c == '\\') c = '/';
            if (dest.back() != '/') dest += '/';
            return dest + name;
        }
    }
    return name;
}

DirResult prepare_directories(Engine& eng, const std::string& name, std::string& last_dir) {
    std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return DirResult::ready;
    std::string dir = name.substr(0, slash + 1);
    if (dir == last_dir) return DirResult::ready;
    // Walk the components from the left; stop at the first missing one.
    std::vector<std::string> prefixes;
    // "out/a/b/" gives "out", "out/a" and "out/a/b"; i > 0 passes over the leading '/' of an
    // absolute path.
    for (std::size_t i = 0; i < dir.size(); ++i)
        if (dir[i] == '/' && i > 0) prefixes.push_back(dir.substr(0, i));
    std::size_t missing = prefixes.size();
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
        const std::string& p = prefixes[k];
        std::string_view comp = std::string_view(p).substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
        // A destination may hold such components ("../out//"); they are not tested here.
        if (comp == "." || comp == ".." || comp.empty()) continue;
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) {
            missing = k;
            break;
        }
        if (!S_ISDIR(st.st_mode)) return DirResult::failed;
    }
    if (missing == prefixes.size()) {
        last_dir = dir;
        return DirResult::ready;
    }
    if (!eng.answers.always_yes) {
        if (eng.answers.always_no) return DirResult::refused;
        print_out("\n%s", dir.substr(0, dir.size() - 1).c_str());
        put_out(message_text(Msg::create_directory));
        if (!eng.terminal.ask(eng.answers)) return DirResult::refused;
    }
    last_dir = dir;
    for (std::size_t k = missing; k < prefixes.size(); ++k) {
        // EEXIST is no failure: the prefixes from the first missing one on are not tested
        // beforehand, and "." or ".." may be among them.
        if (::mkdir(prefixes[k].c_str(), 0777) != 0 && errno != EEXIST) return DirResult::failed;
    }
    return DirResult::ready;
}

std::string skip_reason_for_errno(int error) {
    if (error == EACCES || error == EPERM || error == EROFS) return message_text(Msg::reason_permission_denied);
    if (error == ENOTDIR) return message_text(Msg::reason_parent_not_directory);
    return std::string(" (") + std::strerror(error) + ")";
}

void print_skipped(const std::string& why) {
    std::string text = message_text(Msg::skipped);
    // The catalogue text may end in a comma or blanks, which must go before a reason such as "
    // (...)" follows.
    if (!why.empty()) {
        while (!text.empty() && (text.back() == ',' || text.back() == ' ')) text.pop_back();
        text += why;
    }
    put_out(text);
}

OpenResult open_for_extraction(Engine& eng, const std::string& name, const struct stat& archive,
                               std::string& last_dir, std::string* why) {
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    reason.clear();
    if (name.empty() || name.back() == '/') {
        // Nothing is left of the stored name once its unsafe parts are taken off.
        if (name.empty()) reason = message_text(Msg::reason_unsafe_name);
        return OpenResult::failed;
    }
    // prepare_directories can fail without a failing system call, when a component exists but is
    // no directory. errno is then still 0, and the reason below falls back to ENOTDIR.
    errno = 0;
    DirResult d = prepare_directories(eng, name, last_dir);
    if (d == DirResult::refused) return OpenResult::refused;
    if (d == DirResult::failed) {
        reason = skip_reason_for_errno(errno != 0 ? errno : ENOTDIR);
        return OpenResult::failed;
    }
    struct stat st;
    // lstat sees the link itself, so a dangling symlink counts as existing; the stat calls below
    // follow it to its target.
    bool exists = ::lstat(name.c_str(), &st) == 0;
    if (exists) {
        struct stat target;
        if (::stat(name.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
            print_out(" - cannot write file to directory name %s -", name.c_str());
            return OpenResult::failed;
        }
        // Compares device and inode, not names, so a hard link or symlink to the archive is
        // recognised too.
        if (::stat(name.c_str(), &target) == 0 && target.st_dev == archive.st_dev &&
            target.st_ino == archive.st_ino) {
            reason = message_text(Msg::reason_existing_kept);
            return OpenResult::failed;  // never overwrite the archive being read
        }
        // An empty regular file is replaced without a question.
        bool empty_file = S_ISREG(st.st_mode) && st.st_size == 0;
        if (!empty_file && !eng.answers.always_yes) {
            // Set before the question so that both refusals carry it; a Yes clears it again.
            reason = message_text(Msg::reason_existing_kept);
            if (eng.answers.always_no) return OpenResult::refused;
            print_out("\n%s", name.c_str());
            put_out(message_text(Msg::already_exists_overwrite));
            if (!eng.terminal.ask(eng.answers)) return OpenResult::refused;
            reason.clear();
        }
        // Replace what is there (a symlink included) instead of writing through it.
        ::unlink(name.c_str());
    }
    // With O_EXCL, a file that unlink could not remove makes the open fail, and the member is
    // reported as skipped rather than written into it.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = skip_reason_for_errno(errno);
        return OpenResult::failed;
    }
    eng.out = File(fd);
    // The name stays registered as partial output until close_extracted withdraws it.
    cleanup_set_partial_output(name.c_str());
    eng.io.bytes_produced = 0;
    eng.io.main_fill = 0;
    return OpenResult::opened;
}

void close_extracted(Engine& eng, std::uint16_t date, std::uint16_t time) {
    if (!eng.out.is_open()) return;
    struct timespec ts[2];
    // Access and modification time are both set through the descriptor, so this must come before
    // the close.
    ts[0].tv_sec = ts[1].tv_sec = eng.file_times.convert(date, time);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::futimens(eng.out.fd(), ts);
    eng.out.close();
    cleanup_set_partial_output(nullptr);
}

// Sets the width of the name column, the widest name plus 3, and the sum of the unpacked sizes.
void measure_selection(Engine& eng, const EntryList& list, bool selected_only) {
    std::size_t width = 0;
    std::uint64_t total = 0;
    for (const auto& e : list) {
        // Entries with ENTRY_UNIT_NEXT count even when the masks do not select them.
        if (selected_only && !e.has(ENTRY_UNIT_NEXT) && !is_selected(readable_path(e), eng.opts)) continue;
        // A name shown as stored is measured in bytes, any other by its display width.
        const std::size_t w = shown_as_stored(e) ? e.stored_name().size() : display_width(display_stored_name(e));
        width = std::max(width, w);
        total += e.unpacked_size;
    }
    eng.name_width = width + 3;
    eng.total_size = total;
}

}  // namespace q9
