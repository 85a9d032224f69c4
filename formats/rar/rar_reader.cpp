// Reading the directory of a RAR archive: the marker is searched for in the first 25,000
// bytes, then the blocks behind it are read one after the other, each header checked by its
// CRC; file blocks become entries, other blocks are passed over by their sizes.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/host_system.hpp"
#include "formats/rar/rar_format.hpp"
#include "formats/rar/rar_layout.hpp"

namespace q9 {

using namespace rar;

namespace {

// Walks the blocks in a single forward pass and fills the caller's Directory on the way. run()
// finds the marker, then loads one header at a time into header_, which crc_ok and file_entry both
// read, so their offsets always refer to the block at hand. The flags of the main header stay in
// main_flags_ for the file blocks behind it. A failed check ends the walk with the status damaged,
// but the entries gathered before it stay in the directory.
class Reader {
public:
    Reader(ArchiveWindow& in, Directory& dir) : in_(in), dir_(dir), size_(in.size()) {}

    void run() {
        std::uint64_t pos = 0;
        if (!find_marker(pos)) return;  // not a RAR archive: status stays empty
        dir_.status = DirStatus::ok;
        pos += sizeof kMarker;
        bool first_file = true;
        while (pos < size_) {
            std::uint8_t head[kBlockHead];
            // Fewer than 7 bytes left over cannot hold a block head; they end the walk without an
            // error.
            if (in_.read_some(pos, head, sizeof head) < sizeof head) break;
            const std::size_t hsize = get16le(head + block::size);
            // The size counts the head itself, so this check keeps the type and flags inside
            // header_ and makes pos grow on every turn, which is what ends the loop.
            if (hsize < kBlockHead) return damage("RAR block header smaller than 7 bytes");
            header_.resize(hsize);
            if (!in_.read_at(pos, header_.data(), hsize)) return damage("RAR block header cut short");
            const std::uint8_t type = header_[block::type];
            const std::uint16_t flags = get16le(header_.data() + block::flags);
            if (!crc_ok(type, flags)) return damage("RAR block header CRC error");
            std::uint64_t data = 0;
            if (type == kTypeMain) {
                main_flags_ = flags;
            } else if (type == kTypeFile) {
                ArchiveEntry e;
                if (!file_entry(pos, flags, e)) return damage("RAR file header damaged");
                // The archive-wide solid flag is handed down to each member as its own flag,
                // except the first, which has no member before it to continue.
                if (main_flags_ & kMainSolid) {
                    dir_.chained = true;
                    if (!first_file) e.method_flags |= kFileSolid;
                }
                first_file = false;
                // A file block's packed size stands at offset 7, where other blocks keep their
                // added size, and is used whether or not flag 0x8000 is set.
                data = e.packed_size;
                // Stored before the bounds check below, so a member whose data is cut off is still
                // listed in the damaged archive.
                dir_.entries.push_back(std::move(e));
            } else if ((flags & kFlagAddSize) != 0) {
                // The added size takes bytes 7 to 10, so the header needs at least 11.
                if (hsize < kBlockHead + 4) return damage("RAR block header damaged");
                data = get32le(header_.data() + block::add_size);
            }
            const std::uint64_t next = pos + hsize + data;
            // A block may end exactly at the end of the archive; only going beyond it is damage.
            if (next > size_) return damage("RAR block runs past the end of the archive");
            pos = next;
        }
    }

private:
    ArchiveWindow& in_;
    Directory& dir_;
    const std::uint64_t size_;
    std::vector<std::uint8_t> header_;
    std::uint16_t main_flags_ = 0;

    void damage(const char* why) {
        dir_.status = DirStatus::damaged;
        dir_.notice = why;
    }

    bool find_marker(std::uint64_t& at) {
        std::vector<std::uint8_t> head(kMarkerSearch);
        // Shrunk to what was really read, so a file shorter than the search range is not searched
        // past its end.
        head.resize(in_.read_some(0, head.data(), head.size()));
        const auto it = std::search(head.begin(), head.end(), std::begin(kMarker), std::end(kMarker));
        if (it == head.end()) return false;
        at = static_cast<std::uint64_t>(it - head.begin());
        return true;
    }

    // The CRC covers the whole header, or, in the version-1.5 layout of a header that holds
    // a comment, the main header's first 13 bytes or a file header up to the end of its name.
    bool crc_ok(std::uint8_t type, std::uint16_t flags) const {
        const std::uint16_t stored = get16le(header_.data() + block::crc);
        // The whole header is tried first; the shorter span counts only when that fails. A file
        // header with a comment and an 8-byte name is then summed over its first 40 bytes.
        if (rar_header_crc(header_.data(), header_.size()) == stored) return true;
        std::size_t span = 0;
        if (type == kTypeMain && (flags & kMainComment)) span = kMainSize;
        if (type == kTypeFile && (flags & kFileComment) && header_.size() >= kFileFixed)
            span = kFileFixed + get16le(header_.data() + file::name_len);
        return span != 0 && span <= header_.size() && rar_header_crc(header_.data(), span) == stored;
    }

    bool file_entry(std::uint64_t pos, std::uint16_t flags, ArchiveEntry& e) const {
        const std::uint8_t* h = header_.data();
        if (header_.size() < kFileFixed) return false;
        const std::size_t name_len = get16le(h + file::name_len);
        // Keeps the name inside the header that was read, as name_len comes from the archive.
        if (kFileFixed + name_len > header_.size() || name_len == 0) return false;
        // A name with a Unicode form behind it ends at a zero byte.
        std::string path(reinterpret_cast<const char*>(h + file::name), name_len);
        // Without a zero byte find gives npos, the largest value, and min leaves the length as it
        // is.
        path.resize(std::min(path.size(), path.find('\0')));
        if (path.empty()) return false;
        // Done before the directory test, so that "a/" counts as already ending in a separator and
        // gets no second one.
        std::replace(path.begin(), path.end(), '/', '\\');
        if ((flags & kFileDirectory) == kFileDirectory && path.back() != '\\') path += '\\';
        e.path = std::move(path);
        e.packed_size = get32le(h + file::packed);
        e.unpacked_size = get32le(h + file::unpacked);
        const std::uint8_t host = h[file::host];
        e.host = host_from_format(HostColumn::rar, host);
        e.crc = get32le(h + file::crc);
        const std::uint32_t datetime = get32le(h + file::datetime);
        e.time = static_cast<std::uint16_t>(datetime);
        e.date = static_cast<std::uint16_t>(datetime >> 16);
        e.version = h[file::version];
        const std::uint8_t method = h[file::method];
        // Version and method digit form the key of the unpacker table: version 15 with '3' gives
        // 256 * 15 + 3 = 0x0F03. Stored members get 0 whatever their version.
        e.method = method == kStoredMethod ? 0 : static_cast<std::uint16_t>(256 * e.version + (method - '0'));
        const std::uint32_t attributes = get32le(h + file::attributes);
        e.attributes = static_cast<std::uint16_t>(host == 0 ? attributes & 0xFFu : attributes);
        if (flags & kFilePassword) e.entry_flags |= ENTRY_ENCRYPTED;
        if (flags & (kFileSplitBefore | kFileSplitAfter)) e.entry_flags |= ENTRY_SPLIT;
        e.method_flags = flags;
        e.header_offset = pos;
        // Counts the declared header size, not just the name's end, so a comment inside the header
        // is skipped too.
        e.data_offset = pos + header_.size();
        return true;
    }
};

}  // namespace

Directory rar_read_directory(ArchiveWindow& in) {
    Directory dir;
    Reader(in, dir).run();
    return dir;
}

}  // namespace q9
