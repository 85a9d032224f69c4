/*
 * Copies bytes in bounded pieces, either from the input archive to the output or within the output
 * file itself. A short read or a failed write ends in fatal_exit, so no partial count is reported
 * to callers.
 */
#include "engine/copy.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/console.hpp"
#include "engine/fatal.hpp"

namespace q9 {

void copy_member_raw(Engine& eng, std::uint64_t count) {
    std::vector<std::uint8_t> buf(kWritePiece);
    while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
        if (eng.in.read_some(buf.data(), n) != static_cast<std::int64_t>(n)) {
            print_out("\n");
            fatal_exit(Exit::file_error);
        }
        if (!eng.out.write_all(buf.data(), n)) fatal_exit(Exit::disk_full);
        count -= n;
    }
}

// Pieces go from low to high offsets: with to < from, each write covers only bytes already read,
// even when the ranges overlap. pread and pwrite leave the descriptor's file position unchanged.
void move_output_down(Engine& eng, std::uint64_t from, std::uint64_t to, std::uint64_t len) {
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buf.size()));
        if (::pread(eng.out.fd(), buf.data(), n, static_cast<off_t>(from + done)) != static_cast<ssize_t>(n))
            fatal_exit(Exit::disk_full);
        if (::pwrite(eng.out.fd(), buf.data(), n, static_cast<off_t>(to + done)) != static_cast<ssize_t>(n))
            fatal_exit(Exit::disk_full);
        done += n;
    }
}

}  // namespace q9
