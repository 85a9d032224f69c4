// A read-only view of a byte range of an archive held in an open file or in memory. A
// directory reader sees only its window: offsets are relative to the window's start and
// nothing outside it can be read, so a nested archive (a stored member that is itself an
// archive) is read through the window of the member's data. Memory windows let reader tests
// and fuzz targets work on byte images without scratch files; they behave exactly as file
// windows do, including a window reaching past the end of the bytes behind it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/file.hpp"

namespace q9 {

class ArchiveWindow {
public:
    ArchiveWindow(File& file, std::uint64_t start, std::uint64_t length)
        : file_(&file), start_(start), length_(length) {}
    explicit ArchiveWindow(File& file) : file_(&file), start_(0), length_(file.size()) {}
    // A window over bytes in memory, which must outlive it and every window taken from it.
    explicit ArchiveWindow(std::span<const std::uint8_t> bytes)
        : memory_(bytes), start_(0), length_(bytes.size()) {}

    std::uint64_t size() const { return length_; }
    std::uint64_t start() const { return start_; }
    bool in_memory() const { return file_ == nullptr; }
    // The file behind a file window; a memory window has none (calling this is a bug).
    File& file() {
        if (file_ == nullptr) std::abort();
        return *file_;
    }

    // Reads up to len bytes at a window offset; returns the count (0 past the end).
    std::size_t read_some(std::uint64_t offset, void* buf, std::size_t len) {
        // Nothing lies past the window's end, nor at positions that a damaged offset would
        // wrap around to.
        if (offset >= length_ || offset > ~std::uint64_t{0} - start_) return 0;
        std::uint64_t avail = length_ - offset;
        std::size_t n = len < avail ? len : static_cast<std::size_t>(avail);
        if (file_ == nullptr) return read_memory(start_ + offset, buf, n);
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
        ArchiveWindow w(*this);
        w.start_ = start_ + offset;
        w.length_ = length;
        return w;
    }

private:
    // Copies what the memory holds of n bytes at an absolute position.
    std::size_t read_memory(std::uint64_t pos, void* buf, std::size_t n) const {
        if (pos >= memory_.size()) return 0;
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, memory_.size() - pos));
        if (count > 0) std::memcpy(buf, memory_.data() + pos, count);
        return count;
    }

    File* file_ = nullptr;
    std::span<const std::uint8_t> memory_;
    std::uint64_t start_;
    std::uint64_t length_;
};

}  // namespace q9
