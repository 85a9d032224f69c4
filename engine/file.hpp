// A file descriptor that closes itself, with reads and writes that loop over short
// transfers and EINTR. Every descriptor is opened with O_CLOEXEC and 64-bit offsets.
// The file position is remembered once known, so that tell() costs no system call; it is
// moved only through this class (pread and pwrite on fd() leave it alone). Two objects must
// not share one open file description: each would miss the other's moves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace q9 {

class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File() { close(); }
    File(File&& o) noexcept : fd_(o.fd_), pos_(o.pos_) {
        o.fd_ = -1;
        o.pos_ = kUnknown;
    }
    File& operator=(File&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            pos_ = o.pos_;
            o.fd_ = -1;
            o.pos_ = kUnknown;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static File open_read(const std::string& path);
    // Creates a new file; fails if it exists (O_EXCL) when `exclusive`.
    static File create(const std::string& path, bool exclusive, unsigned mode = 0666);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // Reads up to len bytes, fewer only at the end of the file; -1 on error.
    std::int64_t read_some(void* buf, std::size_t len);
    // Reads exactly len bytes at offset; false when fewer are there.
    bool read_at(std::uint64_t offset, void* buf, std::size_t len);
    // Writes all bytes; false on any error (errno tells which).
    bool write_all(const void* buf, std::size_t len);
    bool seek(std::uint64_t offset);
    std::uint64_t tell() const;
    std::uint64_t size() const;
    bool truncate(std::uint64_t length);
    bool sync();

private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    File(int fd, std::uint64_t pos) : fd_(fd), pos_(fd >= 0 ? pos : kUnknown) {}
    int fd_ = -1;
    mutable std::uint64_t pos_ = kUnknown;  // the file position, when known
};

}  // namespace q9
