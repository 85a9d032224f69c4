/*
 * Wraps a POSIX descriptor so that opens, reads and writes interrupted by a signal are retried and
 * short transfers are continued. pos_ caches the file offset to spare tell a system call; reads,
 * writes and seeks keep it in step, and it becomes kUnknown when an error leaves the offset in
 * doubt.
 */
#include "engine/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace q9 {

File File::open_read(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK: opening a FIFO must not wait for a writer; callers check with fstat
        // that what they opened is a regular file.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return File(fd, 0);
}

File File::create(const std::string& path, bool exclusive, unsigned mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return File(fd, 0);
}

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    pos_ = kUnknown;
}

// Returns less than len at the end of the file or when an error follows some bytes; -1 means that
// the error came before the first byte, and 0 that the end was already reached.
std::int64_t File::read_some(void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd_, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            pos_ = kUnknown;
            return got ? static_cast<std::int64_t>(got) : -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (pos_ != kUnknown) pos_ += got;
    return static_cast<std::int64_t>(got);
}

// pread does not move the file offset, so pos_ stays valid. Meeting the end before len bytes
// counts as failure.
bool File::read_at(std::uint64_t offset, void* buf, std::size_t len) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd_, p + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::write_all(const void* buf, std::size_t len) {
    const auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd_, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            pos_ = kUnknown;
            return false;
        }
        // Without this a write that accepts nothing would loop forever; ENOSPC gives the caller a
        // meaningful errno.
        if (n == 0) {
            errno = ENOSPC;
            pos_ = kUnknown;
            return false;
        }
        if (pos_ != kUnknown) pos_ += static_cast<std::uint64_t>(n);
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::seek(std::uint64_t offset) {
    const bool ok = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
    pos_ = ok ? offset : kUnknown;
    return ok;
}

// Asks the system only when the cached offset is unknown, then keeps the answer for later calls.
std::uint64_t File::tell() const {
    if (pos_ != kUnknown) return pos_;
    off_t r = ::lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return 0;
    pos_ = static_cast<std::uint64_t>(r);
    return pos_;
}

std::uint64_t File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// ftruncate does not move the file offset, so pos_ needs no change, even if it now lies beyond the
// end.
bool File::truncate(std::uint64_t length) { return ::ftruncate(fd_, static_cast<off_t>(length)) == 0; }

bool File::sync() { return ::fsync(fd_) == 0; }

}  // namespace q9
