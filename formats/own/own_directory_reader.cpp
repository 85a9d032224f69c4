// Reads the directory of an own archive: finds the first group (leading bytes such as an
// executable stub are allowed), then walks header by header; after a damaged header it marks
// the spot with an empty-named entry and resumes at the next group that passes the check.
//
// Everything is read through the archive window, and every header, name and field is checked
// to lie inside it. Each step moves forward by at least one byte, so the walk ends.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "formats/own/own_format.hpp"
#include "formats/own/own_names.hpp"

namespace q9 {
namespace {

constexpr std::size_t kMarkSize = 2;
constexpr std::size_t kLongestHeader = 28;  // every optional field present, before the name
constexpr std::size_t kReadChunk = 65536 + kLongestHeader + kMarkSize;
// Where the members' data between headers averages this much or more, each header is read
// with a short read: a read costs about as much as copying a few kilobytes.
constexpr std::uint64_t kLargeGap = 4096;
constexpr std::size_t kShortRead = 1024;  // a header and a name of common length

// Reads through the window with one cached chunk, so that scanning byte by byte stays cheap.
// The walk says how far to read ahead, from the data it passes over between headers (a
// running average of the last few members): a whole chunk among small members, so that
// one read serves many headers; a short read among large ones, so that listing an archive
// of large members does not read most of their data.
class WindowBytes {
public:
    explicit WindowBytes(ArchiveWindow& in) : in_(in) {}

    std::uint64_t size() const { return in_.size(); }

    // Up to n bytes at pos; fewer only at the end of the window.
    std::span<const std::uint8_t> view(std::uint64_t pos, std::size_t n) {
        if (pos >= in_.size()) return {};
        const std::uint64_t want_end = std::min<std::uint64_t>(pos + n, in_.size());
        if (!(pos >= pos_ && want_end <= pos_ + len_)) {
            // The read ahead, or what is left of the window when that is less: a small
            // archive takes a small buffer. The buffer is read into, never cleared.
            const std::size_t chunk = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(n, read_ahead_), in_.size() - pos));
            if (chunk > capacity_) {
                data_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
                capacity_ = chunk;
            }
            len_ = in_.read_some(pos, data_.get(), chunk);
            pos_ = pos;
            if (want_end > pos_ + len_) return {data_.get(), len_};
        }
        return {data_.get() + (pos - pos_), static_cast<std::size_t>(want_end - pos)};
    }

    // The walk is about to pass over `gap` bytes of member data to the next header.
    void passing(std::uint64_t gap) {
        gap = std::min<std::uint64_t>(gap, kReadChunk);
        average_gap_ = (3 * average_gap_ + gap) / 4;
        read_ahead_ = average_gap_ >= kLargeGap ? kShortRead : kReadChunk;
    }

    // The next position at or after pos where the mark "Q9" starts; size() when none.
    std::uint64_t find_mark(std::uint64_t pos) {
        while (pos + kMarkSize <= in_.size()) {
            auto chunk = cached_from(pos);
            if (chunk.size() < kMarkSize) break;
            for (std::size_t i = 0; i + 1 < chunk.size(); ++i)
                if (chunk[i] == kOwnMark[0] && chunk[i + 1] == kOwnMark[1]) return pos + i;
            pos += chunk.size() - 1;  // the last byte may start a mark across the chunk end
        }
        return in_.size();
    }

private:
    // The cached bytes from pos on, or a fresh chunk when fewer than a mark's worth are cached.
    std::span<const std::uint8_t> cached_from(std::uint64_t pos) {
        if (pos >= pos_ && pos + kMarkSize <= pos_ + len_)
            return {data_.get() + (pos - pos_), static_cast<std::size_t>(pos_ + len_ - pos)};
        return view(pos, kReadChunk);
    }

    ArchiveWindow& in_;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;  // bytes of data_
    std::size_t len_ = 0;       // bytes of data_ read, from pos_ on
    std::size_t read_ahead_ = kReadChunk;
    std::uint64_t average_gap_ = 0;
    std::uint64_t pos_ = 0;
};

struct Header {
    std::uint64_t offset = 0;  // of the mark for a group start, else of the flags byte
    std::uint64_t data_offset = 0;
    std::uint8_t flags = 0;
    std::uint16_t time = 0;
    std::uint32_t crc = 0, packed_crc = 0;
    std::uint32_t unpacked = 0, packed = 0;
    std::optional<std::uint8_t> method;
    std::optional<std::uint16_t> date;
    std::optional<std::uint8_t> host;
    std::uint16_t attributes = 0;
    std::string text;  // the stored name text
};

std::uint32_t le(std::span<const std::uint8_t> h, std::size_t& at, int width) {
    std::uint32_t v = get_le(h.data() + at, static_cast<std::size_t>(width));
    at += width;
    return v;
}

// The check that every header must pass before it becomes an entry: the mark (unless the
// header continues a unit), the byte sum, a first name byte that is not 0, and for a single
// member a packed size no larger than the unpacked size, both 0 or both non-zero. Further,
// the whole name must lie inside the window, be at least one byte long and hold no NUL.
std::optional<Header> check_header(WindowBytes& w, std::uint64_t pos, bool continues) {
    Header hd;
    hd.offset = pos;
    std::uint64_t hp = pos;
    if (!continues) {
        auto mark = w.view(pos, kMarkSize);
        if (mark.size() < kMarkSize || mark[0] != kOwnMark[0] || mark[1] != kOwnMark[1])
            return std::nullopt;
        hp += kMarkSize;
    }
    auto h = w.view(hp, kLongestHeader);
    if (h.empty()) return std::nullopt;
    const std::uint8_t flags = h[0];
    const bool more = flags & OWN_UNIT_MORE;
    const bool short_sizes = flags & OWN_SHORT_SIZES;
    const std::size_t len = 8 + (more ? 0 : 4) + (short_sizes ? 2 : 4) +
                            (more ? 0 : (short_sizes && !continues ? 2 : 4)) +
                            ((flags & OWN_SHORT_NAME) ? 1 : 2) + (more ? 0 : 1) +
                            ((flags & OWN_HAS_DATE) ? 2 : 0) + ((flags & OWN_HAS_HOST) ? 3 : 0);
    if (h.size() < len) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::size_t k = 0; k < len; ++k) sum = static_cast<std::uint8_t>(sum + h[k]);
    if (sum != 0) return std::nullopt;

    hd.flags = flags;
    std::size_t at = 2;
    hd.time = static_cast<std::uint16_t>(le(h, at, 2));
    hd.crc = le(h, at, 4);
    if (!more) hd.packed_crc = le(h, at, 4);
    hd.unpacked = le(h, at, short_sizes ? 2 : 4);
    if (!more) hd.packed = le(h, at, short_sizes && !continues ? 2 : 4);
    const std::size_t name_len = le(h, at, (flags & OWN_SHORT_NAME) ? 1 : 2);
    if (!more) hd.method = h[at++];
    if (flags & OWN_HAS_DATE) hd.date = static_cast<std::uint16_t>(le(h, at, 2));
    if (flags & OWN_HAS_HOST) {
        hd.host = h[at++];
        hd.attributes = static_cast<std::uint16_t>(le(h, at, 2));
    }

    if (name_len == 0) return std::nullopt;
    auto name = w.view(hp + len, name_len);
    if (name.size() < name_len || name[0] == 0) return std::nullopt;
    if (std::memchr(name.data(), 0, name.size()) != nullptr) return std::nullopt;
    if (!continues && !more) {
        if (hd.packed > hd.unpacked || (hd.packed == 0) != (hd.unpacked == 0)) return std::nullopt;
    }
    hd.text.assign(name.begin(), name.end());
    hd.data_offset = hp + len + name_len;
    return hd;
}

// Rebuilds a full name from the stored text and the previous full name.
std::string rebuild_name(std::uint8_t mode, const std::string& text, std::string_view prev) {
    if (mode == OWN_NAME_WHOLE || prev.empty()) return text;
    std::string_view dir = prev.substr(0, own_names::directory_length(prev));
    if (mode == OWN_NAME_UPDIR_EXT && !dir.empty()) {
        dir.remove_suffix(1);  // the separator that ends the last directory
        dir = dir.substr(0, own_names::directory_length(dir));
    }
    std::string name(dir);
    name += text;
    if (mode != OWN_NAME_DIR) name += own_names::extension(prev);
    return name;
}

}  // namespace

Directory own_read_directory(ArchiveWindow& in) {
    Directory dir;
    EntryList& list = dir.entries;

    WindowBytes w(in);
    std::optional<Header> hd;
    const std::uint64_t search_end = std::min(kOwnSearchSpan, w.size());
    for (std::uint64_t pos = w.find_mark(0); pos < search_end && !hd; pos = w.find_mark(pos + 1))
        hd = check_header(w, pos, false);
    if (!hd) return dir;
    dir.status = DirStatus::ok;

    std::string prev_name;
    std::uint16_t prev_date = 0, prev_host = 0, prev_attr = 0, last_method = 0;
    while (true) {
        if (hd->date) prev_date = *hd->date;
        if (hd->host) {
            prev_host = *hd->host;
            prev_attr = prev_host == 0   ? static_cast<std::uint16_t>(hd->attributes & 0xFF)
                        : prev_host == 3 ? hd->attributes
                                         : 0;
        }
        if (hd->method) last_method = *hd->method;
        prev_name = rebuild_name(hd->flags & OWN_NAME_MODE, hd->text, prev_name);

        const bool more = hd->flags & OWN_UNIT_MORE;
        ArchiveEntry& e = new_entry(list, prev_name);
        e.unpacked_size = hd->unpacked;
        e.packed_size = more ? 0 : hd->packed;
        e.time = hd->time;
        e.date = prev_date;
        e.crc = hd->crc;
        e.packed_crc = hd->packed_crc;
        e.attributes = prev_attr;
        e.host = prev_host;
        e.method = last_method;
        e.entry_flags = more ? ENTRY_UNIT_NEXT : 0;
        e.header_offset = hd->offset;
        e.data_offset = hd->data_offset;

        const std::uint64_t next = e.data_offset + e.packed_size;
        if (next >= w.size()) break;
        w.passing(e.packed_size);
        hd = check_header(w, next, more);
        if (hd) continue;

        new_entry(list, "");
        dir.status = DirStatus::damaged;
        for (std::uint64_t pos = w.find_mark(next); pos < w.size() && !hd;
             pos = w.find_mark(pos + 1))
            hd = check_header(w, pos, false);
        if (!hd) break;
    }
    return dir;
}

OwnChainStop own_walk_groups(ArchiveWindow& in, std::uint64_t from, std::uint64_t limit) {
    WindowBytes w(in);
    std::uint64_t pos = from;
    while (pos < limit) {
        std::optional<Header> hd = check_header(w, pos, false);
        while (hd && (hd->flags & OWN_UNIT_MORE)) hd = check_header(w, hd->data_offset, true);
        if (!hd) return {pos, false};
        w.passing(hd->packed);
        pos = hd->data_offset + hd->packed;
    }
    return {pos, true};
}

}  // namespace q9
