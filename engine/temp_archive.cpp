/*
 * Carries an archive from its temporary file to its final name, and works out the other names and
 * scratch files a run needs. Every path is placed beside the file that archive_target finds, so
 * the closing rename stays within one directory. TempArchive::create must come first. After it,
 * path_ is non-empty as long as a file is owed deletion, and either commit or discard clears it.
 */
#include "engine/temp_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <random>

#include "engine/fatal.hpp"

namespace q9 {
namespace {

// Zero means that no value has been drawn yet, so the drawing loop rejects zero.
std::uint32_t g_temp_value = 0;

std::string directory_part(const std::string& name) {
    std::size_t p = name.find_last_of("\\/:");
    return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

// Takes the low four bits first, so 0x1234567 gives "Q7654321.SWP". Seven digits hold 28 bits,
// which is why the drawn value is masked with 0x0FFFFFFF.
std::string name_for(const std::string& dir, std::uint32_t v) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = dir + "Q";
    for (int i = 0; i < 7; ++i) {
        s += hex[v & 15u];
        v >>= 4;
    }
    return s + ".SWP";
}

// Uses lstat, so a symbolic link that leads nowhere still counts as a taken name.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string archive_target(const std::string& archive_name) {
    std::string path = archive_name;
    // As many links as the system itself follows in one path.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        // One byte more than the link's reported length: a result that fills the whole buffer may
        // have been cut short, and the path reached so far is returned instead.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        target.resize(static_cast<std::size_t>(n));
        if (target.front() == '/') {
            path = target;
        } else {
            // A relative target counts from the directory of the link, not from the working
            // directory: "d/a" leading to "b" becomes "d/b".
            std::size_t slash = path.find_last_of('/');
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
    return path;
}

std::string make_temporary_name(const std::string& archive_name) {
    std::string dir = directory_part(archive_target(archive_name));
    if (g_temp_value == 0) {
        std::mt19937 gen(static_cast<std::uint32_t>(std::time(nullptr)) ^
                         (static_cast<std::uint32_t>(getpid()) << 16));
        do {
            std::uint32_t hi = gen() & 0xFFFFu, lo = gen() & 0xFFFFu;
            g_temp_value = ((hi << 16) | lo) & 0x0FFFFFFFu;
        } while (g_temp_value == 0 || exists(name_for(dir, g_temp_value)));
    }
    return name_for(dir, g_temp_value);
}

std::string volume_name(const std::string& archive_name, unsigned long index) {
    std::size_t sep = archive_name.find_last_of("\\/:");
    std::size_t dot = archive_name.find_last_of('.');
    // Only a dot after the last separator starts an extension: "v.1/set" with index 3 gives
    // "v.1/set.q03", while "set.x" gives "set.q03".
    std::string base = (dot != std::string::npos && (sep == std::string::npos || dot > sep))
                           ? archive_name.substr(0, dot)
                           : archive_name;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%02lu", index);
    return base + ".q" + digits;
}

File make_scratch_file(const std::string& archive_name) {
    std::string dir = directory_part(archive_target(archive_name));
    const std::string where = dir.empty() ? std::string(".") : dir;
    int fd;
    do {
        fd = ::open(where.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(fd);
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "Q9XXXXXX";
    // mkostemp writes the name it chose into the string, so the unlink below removes the right
    // file. The open descriptor keeps the data reachable.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return File();
    ::unlink(name.c_str());
    return File(fd);
}

TempArchive::~TempArchive() { discard(); }

bool TempArchive::create(const std::string& path, File& out) {
    // Read and write: the volume splitter and the method trial read back what was written.
    int fd;
    do {
        // O_EXCL makes an existing file a failure instead of overwriting it. Only after success is
        // path_ set, so a failed create never leads to deleting someone else's file.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    out = File(fd);
    path_ = path;
    cleanup_set_temp_path(path_.c_str());
    return true;
}

bool TempArchive::commit(File& out, const std::string& final_name, const std::string& mode_from) {
    // The data must reach the disk before the rename, or a crash could leave the archive's name on
    // an incomplete file.
    if (!out.sync()) return false;
    struct stat st;
    // umask can only be read by setting it, so it is put back at once. With a umask of 022 a new
    // archive gets 0644 instead of the 0600 it was created with.
    mode_t mode = 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }();
    if (::stat(mode_from.c_str(), &st) == 0) mode = st.st_mode & 07777;
    ::fchmod(out.fd(), mode);
    out.close();
    // On failure path_ stays set, so the destructor still deletes the temporary file.
    if (::rename(path_.c_str(), archive_target(final_name).c_str()) != 0) return false;
    path_.clear();
    cleanup_set_temp_path(nullptr);
    return true;
}

void TempArchive::discard() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
        cleanup_set_temp_path(nullptr);
    }
}

}  // namespace q9
