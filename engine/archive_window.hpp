// A read-only view of a byte range of an open archive file. A directory reader sees only its
// window: offsets are relative to the window's start and nothing outside it can be read, so
// a nested archive (a stored member that is itself an archive) is read through the window
// of the member's data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/file.hpp"

namespace q9 {

class ArchiveWindow {
public:
    ArchiveWindow(File& file, std::uint64_t start, std::uint64_t length)
        : file_(&file), start_(start), length_(length) {}
    explicit ArchiveWindow(File& file) : file_(&file), start_(0), length_(file.size()) {}

    std::uint64_t size() const { return length_; }
    std::uint64_t start() const { return start_; }
    File& file() { return *file_; }

    // Reads up to len bytes at a window offset; returns the count (0 past the end).
    std::size_t read_some(std::uint64_t offset, void* buf, std::size_t len) {
        if (offset >= length_) return 0;
        std::uint64_t avail = length_ - offset;
        std::size_t n = len < avail ? len : static_cast<std::size_t>(avail);
        std::size_t got = 0;
        auto* p = static_cast<unsigned char*>(buf);
        // Read in pieces so that a short read at the file's end returns what is there.
        while (got < n) {
            std::size_t piece = n - got < 65536 ? n - got : 65536;
            if (!file_->read_at(start_ + offset + got, p + got, piece)) {
                // Fall back to byte-exact reading of what exists.
                std::size_t i = 0;
                while (i < piece && file_->read_at(start_ + offset + got + i, p + got + i, 1)) ++i;
                return got + i;
            }
            got += piece;
        }
        return got;
    }
    // Reads exactly len bytes; false when the window holds fewer.
    bool read_at(std::uint64_t offset, void* buf, std::size_t len) {
        return read_some(offset, buf, len) == len;
    }
    ArchiveWindow sub(std::uint64_t offset, std::uint64_t length) const {
        return ArchiveWindow(*file_, start_ + offset, length);
    }

private:
    File* file_;
    std::uint64_t start_;
    std::uint64_t length_;
};

}  // namespace q9
