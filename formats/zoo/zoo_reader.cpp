// Reading the directory of a ZOO archive: the archive header is found through the
// end-of-file mark of its text, then the chain of directory entries is followed from the
// first entry's position to the end entry (next position 0).
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "formats/zoo/zoo_format.hpp"
#include "formats/zoo/zoo_layout.hpp"

namespace q9 {

using namespace zoo;

namespace {

constexpr std::uint16_t kUnknownHost = 255;

// The text of a NUL-terminated field of at most n bytes.
std::string text_field(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// A comment without its final line feed.
std::string comment_text(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class Reader {
public:
    Reader(ArchiveWindow& in, Directory& dir) : in_(in), dir_(dir), size_(in.size()) {}

    void run();

private:
    ArchiveWindow& in_;
    Directory& dir_;
    const std::uint64_t size_;

    void damage(const char* why) {
        dir_.entries.emplace_back();  // an entry with an empty path marks where it lies
        dir_.status = DirStatus::damaged;
        dir_.notice = why;
    }
    bool read_comment(std::uint64_t at, std::size_t len, std::string& out) {
        if (at == 0 || len == 0) return true;
        std::string s(len, '\0');
        if (!in_.read_at(at, s.data(), len)) return false;
        out = comment_text(std::move(s));
        return true;
    }
    // Reads the entry at pos into e (not appended); false, with the damage marked, when the
    // entry cannot be taken. `end` is set at the end entry.
    bool read_entry(std::uint64_t pos, ArchiveEntry& e, bool& deleted, bool& end);
};

void Reader::run() {
    std::array<std::uint8_t, kHeadSearch + 22> head{};
    const std::size_t got = in_.read_some(0, head.data(), head.size());
    // The tag stands 3 bytes after the end-of-file mark that closes the header's text;
    // without such a mark the tag is looked for at its usual place.
    std::size_t tag_at = 0;
    bool found = false;
    for (std::size_t i = 0; i < std::min(got, kHeadSearch) && !found; ++i)
        if (head[i] == kEndOfFileMark && i + 3 + 4 <= got && get32le(head.data() + i + 3) == kTag) {
            tag_at = i + 3;
            found = true;
        }
    if (!found && got >= arc::tag + 4 && get32le(head.data() + arc::tag) == kTag) {
        tag_at = arc::tag;
        found = true;
    }
    if (!found) return;  // not a ZOO archive: status stays empty
    dir_.status = DirStatus::ok;
    const auto field = [&](std::size_t offset) { return tag_at - arc::tag + offset; };
    if (field(arc::first_neg) + 4 > got) return damage("ZOO archive header cut short");
    const std::uint32_t first = get32le(head.data() + field(arc::first));
    if (first + get32le(head.data() + field(arc::first_neg)) != 0)
        return damage("ZOO archive header damaged");
    // Headers of type 1 and later hold the archive comment's place; older ones end before.
    const bool has_comment = field(arc::vdata) < got && first >= field(arc::vdata) + 1 &&
                             head[field(arc::type)] >= 1;

    std::uint64_t pos = first;
    for (;;) {
        ArchiveEntry e;
        bool deleted = false, end = false;
        if (!read_entry(pos, e, deleted, end)) return;
        if (end) break;
        const std::uint64_t next = get32le(e.directory_record.data() + entry::next);
        if (!deleted) dir_.entries.push_back(std::move(e));
        pos = next;
    }
    if (has_comment) {
        const std::uint32_t at = get32le(head.data() + field(arc::comment_pos));
        const std::uint16_t len = get16le(head.data() + field(arc::comment_len));
        if (!read_comment(at, len, dir_.comment)) return damage("ZOO archive comment lies outside the archive");
    }
}

bool Reader::read_entry(std::uint64_t pos, ArchiveEntry& e, bool& deleted, bool& end) {
    std::array<std::uint8_t, kFixedSize> h{};
    const std::size_t got = in_.read_some(pos, h.data(), h.size());
    if (got < kType1Size || get32le(h.data()) != kTag) {
        damage("ZOO directory chain broken");
        return false;
    }
    const std::uint32_t next = get32le(h.data() + entry::next);
    if (next == 0) {
        end = true;
        return true;
    }
    const std::uint32_t data = get32le(h.data() + entry::data);
    const std::uint32_t packed = get32le(h.data() + entry::packed);
    const bool type1 = h[entry::type] == 1;
    const std::size_t var = got >= kFixedSize ? get16le(h.data() + entry::var_len) : 0;

    // The bytes the entry's CRC covers: 56 + V for type 2 and later; a type-1 entry has a
    // CRC only when the entry reaches beyond its 51 fixed bytes to hold one.
    std::size_t length = kType1Size;
    bool checked = false;
    if (!type1) {
        if (got < kFixedSize) {
            damage("ZOO directory entry cut short");
            return false;
        }
        length = kFixedSize + var;
        checked = true;
    } else if (kType1Size + var >= kFixedSize && data >= pos + kType1Size + var) {
        length = kType1Size + var;
        checked = true;
    }
    e.directory_record.resize(length);
    if (!in_.read_at(pos, e.directory_record.data(), length)) {
        damage("ZOO directory entry cut short");
        return false;
    }
    const std::uint8_t* r = e.directory_record.data();
    if (checked && zoo_entry_crc(e.directory_record, length) != get16le(r + entry::entry_crc)) {
        damage("ZOO directory entry CRC error");
        return false;
    }
    // The data lies behind the entry and inside the archive; the next entry behind the
    // data, so that the chain runs forward and cannot loop.
    if (data < pos + length || std::uint64_t{data} + packed > size_ || next < std::uint64_t{data} + packed ||
        next >= size_) {
        damage("ZOO directory chain broken");
        return false;
    }
    deleted = r[entry::deleted] != 0;

    std::string path;
    std::string long_name;
    if (!type1 && var >= 2) {
        const std::size_t L = r[entry::long_len], D = r[entry::dir_len];
        if (2 + L + D > var) {
            damage("ZOO directory entry damaged");
            return false;
        }
        long_name = text_field(r + entry::names, L);
        path = text_field(r + entry::names + L, D);
        if (!path.empty() && path.back() != '/' && path.back() != ':' && path.back() != '\\') path += '\\';
    }
    path += long_name.empty() ? text_field(r + entry::short_name, kShortNameSize) : long_name;
    if (path.empty() && !deleted) {
        damage("ZOO directory entry without a name");
        return false;
    }
    if (deleted) return true;

    std::replace(path.begin(), path.end(), '/', '\\');
    e.path = std::move(path);
    e.method = r[entry::method];
    e.date = get16le(r + entry::date);
    e.time = get16le(r + entry::time);
    e.crc = get16le(r + entry::crc);
    e.unpacked_size = get32le(r + entry::unpacked);
    e.packed_size = packed;
    e.attributes = 0;
    e.host = kUnknownHost;
    e.header_offset = pos;
    e.data_offset = data;
    if (!read_comment(get32le(r + entry::comment_pos), get16le(r + entry::comment_len), e.comment)) {
        damage("ZOO member comment lies outside the archive");
        return false;
    }
    return true;
}

}  // namespace

Directory zoo_read_directory(ArchiveWindow& in) {
    Directory dir;
    Reader(in, dir).run();
    return dir;
}

}  // namespace q9
