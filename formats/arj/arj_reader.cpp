// Reading the directory of an ARJ archive: the main header is searched for (a
// self-extractor's program may come first), then the headers are walked one after the
// other, each checked against its CRC-32.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "engine/dos_time.hpp"
#include "engine/host_system.hpp"
#include "formats/arj/arj_format.hpp"
#include "formats/arj/arj_layout.hpp"

namespace q9 {

using namespace arj;

namespace {

// One header read whole and found sound.
struct Header {
    std::vector<std::uint8_t> basic;  // the B bytes of the basic header
    std::uint64_t length = 0;         // bytes from the id to the end of the extended headers
};

class Reader {
public:
    Reader(ArchiveWindow& in, Directory& dir) : in_(in), dir_(dir), len_(in.size()) {}

    void run();

private:
    ArchiveWindow& in_;
    Directory& dir_;
    const std::uint64_t len_;

    std::optional<Header> read_header(std::uint64_t pos);
    std::optional<std::uint64_t> find_header(std::uint64_t from, std::uint64_t limit);
    bool take_member(const Header& h, std::uint64_t pos);
};

// The header at `pos` when its id, size and CRC are right, with its extended headers
// passed over; nothing when any of them is wrong or runs past the end of the archive.
std::optional<Header> Reader::read_header(std::uint64_t pos) {
    std::array<std::uint8_t, kIdSize> id{};
    if (!in_.read_at(pos, id.data(), id.size()) || id[0] != kId0 || id[1] != kId1) return std::nullopt;
    const std::size_t b = get16le(id.data() + 2);
    if (b == 0 || b >= kMaxBasic) return std::nullopt;
    Header h;
    h.basic.resize(b + 4);
    if (!in_.read_at(pos + kIdSize, h.basic.data(), h.basic.size())) return std::nullopt;
    const std::uint32_t stored = get32le(h.basic.data() + b);
    h.basic.resize(b);
    if (crc32_of(h.basic) != stored) return std::nullopt;
    // Extended headers: each a 16-bit size, its bytes and a CRC-32; a size of 0 ends them.
    std::uint64_t at = pos + kIdSize + b + 4;
    while (true) {
        std::array<std::uint8_t, 2> size{};
        if (!in_.read_at(at, size.data(), size.size())) return std::nullopt;
        const std::uint16_t x = get16le(size.data());
        at += 2;
        if (x == 0) break;
        at += std::uint64_t{x} + 4;
        if (at > len_) return std::nullopt;
    }
    h.length = at - pos;
    return h;
}

// The first sound header at or after `from` and before `limit`.
std::optional<std::uint64_t> Reader::find_header(std::uint64_t from, std::uint64_t limit) {
    constexpr std::size_t kPiece = 65536;
    std::vector<std::uint8_t> buf(kPiece + 1);
    limit = std::min(limit, len_);
    for (std::uint64_t base = from; base < limit; base += kPiece) {
        const std::size_t got = in_.read_some(base, buf.data(), buf.size());
        for (std::size_t i = 0; i + 1 < got && i < kPiece && base + i < limit; ++i) {
            if (buf[i] != kId0 || buf[i + 1] != kId1) continue;
            if (read_header(base + i)) return base + i;
        }
        if (got < buf.size()) break;
    }
    return std::nullopt;
}

// Makes an entry of a file header; false when the header's fields cannot be a member's.
bool Reader::take_member(const Header& h, std::uint64_t pos) {
    const std::vector<std::uint8_t>& b = h.basic;
    const std::size_t first = b[basic::first_size];
    if (first < kFirstSize || first > b.size()) return false;
    // The name starts where the fixed fields end, which later ARJ versions made longer.
    std::size_t name_end = first;
    while (name_end < b.size() && b[name_end] != 0) ++name_end;
    if (name_end == first) return false;
    std::size_t comment_end = std::min(name_end + 1, b.size());
    while (comment_end < b.size() && b[comment_end] != 0) ++comment_end;

    ArchiveEntry& e = new_entry(dir_.entries, std::string_view(reinterpret_cast<const char*>(&b[first]), name_end - first));
    if (name_end + 1 < comment_end) {
        e.comment.assign(reinterpret_cast<const char*>(&b[name_end + 1]), comment_end - name_end - 1);
        if (e.comment.back() == '\n') e.comment.pop_back();
    }
    const std::uint8_t flags = b[basic::flags];
    const std::uint8_t host = b[basic::host];
    const std::uint8_t type = b[basic::file_type];
    const std::uint32_t stamp = get32le(&b[basic::datetime]);
    e.version = b[basic::version];
    e.method = b[basic::method];
    e.method_flags = flags;
    e.packed_size = get32le(&b[basic::packed]);
    e.unpacked_size = get32le(&b[basic::unpacked]);
    e.crc = get32le(&b[basic::crc]);
    // ARJ on Unix keeps seconds since 1970 here; the others the MS-DOS date and time.
    if (host == kHostUnix) {
        dos_datetime_from_unix(static_cast<std::time_t>(stamp), e.date, e.time);
    } else {
        e.time = static_cast<std::uint16_t>(stamp & 0xFFFF);
        e.date = static_cast<std::uint16_t>(stamp >> 16);
    }
    e.host = host_from_format(HostColumn::arj, host);
    const std::uint16_t mode = get16le(&b[basic::mode]);
    e.attributes = e.host == 0 ? static_cast<std::uint16_t>(mode & 0xFF) : mode;
    if (type == kTypeLabel && e.host == 0) e.attributes |= kAttrVolumeLabel;
    if (type == kTypeDirectory) {
        // Members made elsewhere carry a mode, not the DOS directory attribute.
        if (e.host != 0) e.host = 0, e.attributes = 0;
        e.attributes |= kAttrDirectory;
    }
    if (flags & kFlagGarbled) e.entry_flags |= ENTRY_ENCRYPTED;
    // Data continued into, or from, another volume is not all here.
    if (flags & (kFlagVolume | kFlagExtFile)) e.entry_flags |= ENTRY_SPLIT;
    e.header_offset = pos;
    e.data_offset = pos + h.length;
    return true;
}

void Reader::run() {
    auto main = find_header(0, kMainSearch);
    if (!main) return;  // not an ARJ archive
    dir_.status = DirStatus::ok;
    bool marked = false;
    bool clean_end = false;
    bool main_read = false;
    std::uint64_t pos = *main;
    while (true) {
        std::array<std::uint8_t, kIdSize> id{};
        if (!in_.read_at(pos, id.data(), id.size()) || id[0] != kId0 || id[1] != kId1) break;
        if (get16le(id.data() + 2) == 0) {
            clean_end = true;
            break;
        }
        auto h = read_header(pos);
        if (h && !main_read) {
            const std::vector<std::uint8_t>& b = h->basic;
            const std::size_t first = std::min<std::size_t>(b[basic::first_size], b.size());
            std::size_t name_end = first;
            while (name_end < b.size() && b[name_end] != 0) ++name_end;
            std::size_t comment_end = std::min(name_end + 1, b.size());
            while (comment_end < b.size() && b[comment_end] != 0) ++comment_end;
            if (name_end + 1 < comment_end) {
                dir_.comment.assign(reinterpret_cast<const char*>(&b[name_end + 1]), comment_end - name_end - 1);
                if (dir_.comment.back() == '\n') dir_.comment.pop_back();
            }
            main_read = true;
            pos += h->length;
            continue;
        }
        if (h && take_member(*h, pos)) {
            const ArchiveEntry& e = dir_.entries.back();
            pos = e.data_offset + e.packed_size;
            continue;
        }
        // A header that is not sound: mark the place and go on at the next sound one.
        new_entry(dir_.entries, "");
        marked = true;
        auto next = find_header(pos + 1, ~std::uint64_t{0});
        if (!next) break;
        pos = *next;
    }
    if (marked || !clean_end) {
        dir_.status = DirStatus::damaged;
        dir_.notice = marked ? "ARJ header damaged: members behind it found again" : "ARJ archive ends without its end mark";
    }
}

}  // namespace

Directory arj_read_directory(ArchiveWindow& in) {
    Directory dir;
    Reader(in, dir).run();
    return dir;
}

}  // namespace q9
