/*
 * Follows the archive as a chain: each header's length plus its packed size leads to the next
 * header, and member data is never read. The status is settled after the walk, from the entries
 * made and whether an end mark was met.
 */
#include <cstring>
#include <string>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "formats/arc/arc_format.hpp"

namespace q9 {

namespace {
// What the headers say for members that were not made on a known system.
constexpr std::uint16_t kArcHost = 255;
}  // namespace

Directory arc_read_directory(ArchiveWindow& in) {
    Directory dir;
    std::uint64_t pos = 0;
    bool end_mark = false;
    while (true) {
        std::uint8_t h[arc::kHeaderSize];
        const std::size_t got = in.read_some(pos, h, sizeof h);
        // Two bytes are enough here because the end mark may be the last thing in the archive; the
        // full length is checked once the method is known.
        if (got < 2 || h[0] != arc::kMark) break;
        const std::uint8_t method = h[1];
        if (method == 0) {
            end_mark = true;
            break;
        }
        const std::size_t size = method == arc::kOldStored ? arc::kOldHeaderSize : arc::kHeaderSize;
        if (got < size || h[2] == 0) break;
        const std::size_t name_len = ::strnlen(reinterpret_cast<const char*>(h + 2), arc::kNameSize);
        ArchiveEntry& e = new_entry(dir.entries, std::string(reinterpret_cast<const char*>(h + 2), name_len));
        e.method = method;
        e.packed_size = get32le(h + 15);
        e.date = get16le(h + 19);
        e.time = get16le(h + 21);
        e.crc = get16le(h + 23);
        e.unpacked_size = method == arc::kOldStored ? e.packed_size : get32le(h + 25);
        e.host = kArcHost;
        e.attributes = 0;
        e.header_offset = pos;
        e.data_offset = pos + size;
        // With method 2 at 0 and 100 packed bytes, the next header is at 129; with method 1, at
        // 125.
        pos = e.data_offset + e.packed_size;
    }
    if (dir.entries.empty()) {
        dir.status = DirStatus::empty;
        return dir;
    }
    dir.status = DirStatus::ok;
    if (!end_mark) {
        new_entry(dir.entries, "");
        dir.status = DirStatus::damaged;
    }
    return dir;
}

}  // namespace q9
