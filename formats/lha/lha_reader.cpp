// Reading the directory of LZH, PUT and ARX archives: the first header is searched for
// within the first 3,072 bytes (a self-extracting program may come first), then the headers
// are followed member by member. A header that cannot be read is marked by an entry with an
// empty path, and the reader looks for the next plausible header after it.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/dos_time.hpp"
#include "formats/lha/lha_format.hpp"

namespace q9 {

std::uint16_t lha_method_number(const std::uint8_t* id, bool* directory) {
    *directory = false;
    if (id[0] != '-' || id[1] != 'l' || id[2] != 'h' || id[4] != '-') return lha::kUnknownMethod;
    if (id[3] >= '0' && id[3] <= '9') return static_cast<std::uint16_t>(id[3] - '0');
    if (id[3] == 'd') {
        *directory = true;
        return lha::kDirectoryMethod;
    }
    return lha::kUnknownMethod;
}

namespace {

constexpr std::size_t kBaseMax = 257;        // a level-0/1 header: size byte + 2 bytes at most
constexpr std::size_t kLevel2Fixed = 26;     // level-2 base header up to the first extended size
constexpr std::size_t kExtMin = 3;           // type byte and the next size field
constexpr std::uint8_t kExtName = 0x01;
constexpr std::uint8_t kExtDirectory = 0x02;
constexpr std::uint8_t kExtAttributes = 0x40;

std::uint8_t checksum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint8_t>(sum);
}

bool method_shape(const std::uint8_t* p) { return p[2] == '-' && p[6] == '-'; }

// Directory components are separated and ended by 0xFF; names from Unix programs use '/'
// and DOS ones '\'. All become '\'.
std::string as_entry_path(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) == 0xFF || c == '/') c = '\\';
    return s;
}

enum class Kind { lzh, arx };

class Reader {
public:
    Reader(ArchiveWindow& in, Kind kind) : in_(in), kind_(kind), len_(in.size()) {}

    Directory run();

private:
    struct Header {
        ArchiveEntry entry;
        std::uint64_t next = 0;  // where the next header starts
    };
    enum class Step { member, end, damaged, unsupported };

    std::size_t limit() const { return kind_ == Kind::lzh ? 22 : 23; }
    bool plausible(std::uint64_t at);
    std::optional<std::uint64_t> search(std::uint64_t from, std::uint64_t until);
    Step read_header(std::uint64_t at, Header& h);
    Step read_lzh(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h);
    Step read_level2(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h);
    Step read_arx(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h);
    // Follows a chain of extended headers starting with `size` at `at`; false when it
    // leaves `end` or holds a size too small to move on.
    bool read_extended(std::uint64_t at, std::uint16_t size, std::uint64_t end, std::uint64_t& total,
                       std::string& name, std::string& dir, std::optional<std::uint16_t>& attributes);

    ArchiveWindow& in_;
    Kind kind_;
    std::uint64_t len_;
    std::string notice_;
};

bool Reader::plausible(std::uint64_t at) {
    std::array<std::uint8_t, kBaseMax> b{};
    const std::size_t got = in_.read_some(at, b.data(), b.size());
    if (got < 24) return false;
    const std::uint8_t* p = b.data();
    if (!method_shape(p)) return false;
    // Level 3 (a 4-byte word size in front) is not read, but is found so that the reader
    // can say why it stops.
    if (kind_ == Kind::lzh && p[20] == 3 && get16le(p) == 4) return true;
    if (kind_ == Kind::lzh && p[20] == 2) {
        const std::uint16_t hs = get16le(p);
        return hs >= kLevel2Fixed && get32le(p + 7) < len_;
    }
    const std::size_t hs = p[0];
    if (got < hs + 2 || checksum(p + 2, hs) != p[1]) return false;
    const bool arx = kind_ == Kind::arx;
    const std::uint32_t packed = get32le(p + (arx ? 8 : 7));
    const std::uint32_t unpacked = get32le(p + (arx ? 12 : 11));
    const std::size_t n = p[arx ? 22 : 21];
    const std::size_t name_at = arx ? 23 : 22;
    if (p[name_at] == 0 || n == 0 || hs < n + 22) return false;
    if (!arx && packed >= len_) return false;
    // A level-1 packed size counts the extended headers too, so only level 0 and ARX
    // compare the sizes.
    if (arx || p[20] == 0)
        if (unpacked < packed || ((unpacked == 0) != (packed == 0))) return false;
    return true;
}

std::optional<std::uint64_t> Reader::search(std::uint64_t from, std::uint64_t until) {
    for (std::uint64_t at = from; at < until && at < len_; ++at)
        if (plausible(at)) return at;
    return std::nullopt;
}

bool Reader::read_extended(std::uint64_t at, std::uint16_t size, std::uint64_t end, std::uint64_t& total,
                           std::string& name, std::string& dir, std::optional<std::uint16_t>& attributes) {
    std::vector<std::uint8_t> ext;
    total = 0;
    while (size != 0) {
        if (size < kExtMin || at + size > end) return false;
        ext.resize(size);
        if (!in_.read_at(at, ext.data(), size)) return false;
        const std::uint8_t type = ext[0];
        const auto data = std::string(reinterpret_cast<const char*>(ext.data()) + 1, size - kExtMin);
        if (type == kExtName) name = data;
        if (type == kExtDirectory) {
            dir = as_entry_path(data);
            if (!dir.empty() && dir.back() != '\\') dir += '\\';
        }
        if (type == kExtAttributes && data.size() >= 2)
            attributes = get16le(reinterpret_cast<const std::uint8_t*>(data.data()));
        total += size;
        at += size;
        size = get16le(ext.data() + size - 2);
    }
    return true;
}

Reader::Step Reader::read_header(std::uint64_t at, Header& h) {
    if (at >= len_) return Step::end;
    std::array<std::uint8_t, kBaseMax> b{};
    const std::size_t got = in_.read_some(at, b.data(), b.size());
    const std::uint8_t* p = b.data();
    if (p[0] == 0) return Step::end;  // the end byte (anything after it is not looked at)
    if (kind_ == Kind::arx) return read_arx(at, p, got, h);
    if (got >= 21 && method_shape(p) && p[20] > 2) {
        notice_ = "LZH header level " + std::to_string(p[20]) + " is not supported";
        return Step::unsupported;
    }
    if (got >= 21 && method_shape(p) && p[20] == 2) return read_level2(at, p, got, h);
    return read_lzh(at, p, got, h);
}

Reader::Step Reader::read_lzh(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h) {
    const std::size_t hs = p[0];
    if (hs <= limit()) return Step::end;  // the end bytes 0x0D 0x0A 0x00, or a file that ends
    if (got < hs + 2 || checksum(p + 2, hs) != p[1]) return Step::damaged;
    const std::size_t n = p[21];
    if (hs < n + 22) return Step::damaged;
    std::uint64_t packed = get32le(p + 7);
    std::string name(reinterpret_cast<const char*>(p + 22), n);
    std::string dir;
    std::optional<std::uint16_t> attributes;
    std::uint64_t ext_total = 0;
    std::uint16_t crc = 0xFFFF;
    if (hs >= n + 22) crc = get16le(p + 22 + n);
    if (p[20] == 1) {
        // Level 1: the base header ends with the size of the first extended header; the
        // extended headers lie between the base header and the data and are counted in the
        // packed size.
        if (hs < n + 25) return Step::damaged;
        std::string ext_name;
        if (!read_extended(at + hs + 2, get16le(p + hs), std::min(len_, at + hs + 2 + packed), ext_total,
                           ext_name, dir, attributes))
            return Step::damaged;
        packed -= ext_total;
        if (!ext_name.empty()) name = ext_name;
    }
    bool directory = false;
    const std::uint16_t method = lha_method_number(p + 2, &directory);
    ArchiveEntry& e = h.entry;
    e.path = dir + as_entry_path(name);
    e.method = method;
    e.packed_size = packed;
    e.unpacked_size = get32le(p + 11);
    e.time = get16le(p + 15);
    e.date = get16le(p + 17);
    e.attributes = attributes ? *attributes : p[19];
    if (p[20] == 1) e.attributes = attributes ? *attributes : kAttrArchive;
    if (directory) e.attributes = static_cast<std::uint16_t>(e.attributes | kAttrDirectory);
    e.crc = crc;
    e.header_offset = at;
    e.data_offset = at + hs + 2 + ext_total;
    h.next = e.data_offset + e.packed_size;
    return e.path.empty() ? Step::damaged : Step::member;
}

// Level 2: a 16-bit header size covering the base header and all extended headers, the
// time as seconds since 1970, and the name and directory in extended headers only.
Reader::Step Reader::read_level2(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h) {
    const std::uint16_t hs = get16le(p);
    if (got < kLevel2Fixed || hs < kLevel2Fixed || at + hs > len_) return Step::damaged;
    std::string name, dir;
    std::optional<std::uint16_t> attributes;
    std::uint64_t ext_total = 0;
    if (!read_extended(at + kLevel2Fixed, get16le(p + 24), at + hs, ext_total, name, dir, attributes))
        return Step::damaged;
    bool directory = false;
    ArchiveEntry& e = h.entry;
    e.path = dir + as_entry_path(name);
    e.method = lha_method_number(p + 2, &directory);
    e.packed_size = get32le(p + 7);
    e.unpacked_size = get32le(p + 11);
    dos_datetime_from_unix(static_cast<std::time_t>(get32le(p + 15)), e.date, e.time);
    e.attributes = attributes ? *attributes : kAttrArchive;
    if (directory) e.attributes = static_cast<std::uint16_t>(e.attributes | kAttrDirectory);
    e.crc = get16le(p + 21);
    e.header_offset = at;
    e.data_offset = at + hs;
    h.next = e.data_offset + e.packed_size;
    return e.path.empty() ? Step::damaged : Step::member;
}

Reader::Step Reader::read_arx(std::uint64_t at, const std::uint8_t* p, std::size_t got, Header& h) {
    const std::size_t hs = p[0];
    if (hs <= limit()) return Step::end;
    if (got < hs + 2 || checksum(p + 2, hs) != p[1]) return Step::damaged;
    const std::size_t n = p[22];
    if (n == 0 || hs < n + 22) return Step::damaged;
    bool directory = false;
    ArchiveEntry& e = h.entry;
    e.path = as_entry_path(std::string(reinterpret_cast<const char*>(p + 23), n));
    e.method = lha_method_number(p + 2, &directory);
    e.packed_size = get32le(p + 8);
    e.unpacked_size = get32le(p + 12);
    e.time = get16le(p + 16);
    e.date = get16le(p + 18);
    e.attributes = get16le(p + 20);
    if (directory) e.attributes = static_cast<std::uint16_t>(e.attributes | kAttrDirectory);
    e.crc = hs >= n + 22 ? p[23 + n] : 0xFFFF;
    e.header_offset = at;
    e.data_offset = at + hs + 2;
    h.next = e.data_offset + e.packed_size;
    return Step::member;
}

Directory Reader::run() {
    Directory dir;
    auto first = search(0, lha::kSearchLimit);
    if (!first) return dir;  // status empty
    dir.status = DirStatus::ok;
    std::uint64_t at = *first;
    for (;;) {
        Header h;
        const Step step = read_header(at, h);
        if (step == Step::end) break;
        if (step == Step::unsupported) {
            dir.status = DirStatus::damaged;
            dir.notice = notice_;
            break;
        }
        if (step == Step::damaged) {
            // A stretch that cannot be read: mark it and look for the next header after it.
            dir.status = DirStatus::damaged;
            new_entry(dir.entries, "").header_offset = at;
            auto next = search(at + limit() + 1, len_);
            if (!next) break;
            at = *next;
            continue;
        }
        ArchiveEntry& e = new_entry(dir.entries, h.entry.path);
        const std::string path = e.path;
        e = std::move(h.entry);
        e.path = path;
        e.host = 0;
        if (e.data_offset + e.packed_size > len_) {
            // The member's data runs past the end of the archive: a truncated archive.
            dir.status = DirStatus::damaged;
            dir.notice = "The archive ends inside the data of " + e.path;
            break;
        }
        at = h.next;
    }
    return dir;
}

}  // namespace

Directory lzh_read_directory(ArchiveWindow& in) { return Reader(in, Kind::lzh).run(); }
Directory arx_read_directory(ArchiveWindow& in) { return Reader(in, Kind::arx).run(); }

}  // namespace q9
