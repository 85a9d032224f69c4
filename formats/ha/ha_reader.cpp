// Reading the directory of an HA archive: the archive header is found by a scan for "HA"
// followed by a plausible file header, then the file headers are followed one after the
// other, each behind the data of the one before.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/dos_time.hpp"
#include "formats/ha/ha_format.hpp"

namespace q9 {

using namespace ha_layout;

namespace {

constexpr std::uint16_t kHostDos = 0, kHostUnix = 3, kHostOther = 255;

// A header that a packer could have written: sizes that agree with each other and fit the
// archive, and a path or a name. h holds at least kFixedSize + 2 bytes.
bool plausible(const std::uint8_t* h, std::uint64_t archive_size) {
    const std::uint32_t packed = get32le(h + field::packed);
    const std::uint32_t unpacked = get32le(h + field::unpacked);
    return unpacked >= packed && (packed == 0) == (unpacked == 0) && packed < archive_size &&
           (h[field::path] != 0 || h[field::path + 1] != 0);
}

// Where the first file header starts (4 bytes after an "HA"), and the count after that
// "HA"; false when there is none.
bool find_first(ArchiveWindow& in, std::uint64_t& first, std::uint16_t& count) {
    const std::uint64_t size = in.size();
    std::vector<std::uint8_t> piece(kScanPiece + kArchiveHeaderSize + kFixedSize + 2);
    for (std::uint64_t at = 0; at < size; at += kScanPiece) {
        const std::size_t got = in.read_some(at, piece.data(), piece.size());
        for (std::size_t i = 0; i < kScanPiece && i + piece.size() - kScanPiece <= got; ++i) {
            const std::uint8_t* p = piece.data() + i;
            if (p[0] == kMagic[0] && p[1] == kMagic[1] && plausible(p + kArchiveHeaderSize, size)) {
                first = at + i + kArchiveHeaderSize;
                count = get16le(p + 2);
                return true;
            }
        }
    }
    return false;
}

// The path an HA path field and name field give: FF bytes (and '/') are separators, those
// at the end of the path are dropped, and one '\' stands between path and name.
std::string member_path(std::string_view path_field, std::string_view name) {
    std::string path(path_field);
    std::replace(path.begin(), path.end(), static_cast<char>(kSeparator), '\\');
    std::replace(path.begin(), path.end(), '/', '\\');
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (!path.empty() && path.back() != ':') path += '\\';
    return path + std::string(name);
}

class Reader {
public:
    Reader(ArchiveWindow& in, Directory& dir) : in_(in), dir_(dir), size_(in.size()) {}
    void run();

private:
    ArchiveWindow& in_;
    Directory& dir_;
    const std::uint64_t size_;

    enum class Step { member, end, cut, bad };
    // Reads the header at pos; a member is appended and pos moved behind its data.
    Step read_member(std::uint64_t& pos);
};

void Reader::run() {
    std::uint64_t pos = 0;
    std::uint16_t count = 0;
    if (!find_first(in_, pos, count)) return;  // no member: status stays empty
    Step step = Step::member;
    std::size_t members = 0;
    while ((step = read_member(pos)) == Step::member) ++members;
    if (members == 0 && step == Step::end) return;
    dir_.status = DirStatus::ok;
    if (step != Step::end || members != count) {
        new_entry(dir_.entries, "");  // an entry with an empty path marks the damage
        dir_.status = DirStatus::damaged;
        dir_.notice = step == Step::cut   ? "The archive ends inside an HA member"
                      : step == Step::bad ? "HA file header damaged"
                                          : "The HA member count disagrees with the members found";
    } else if (pos < size_) {
        dir_.notice = "Data follows the last HA member";
    }
}

Reader::Step Reader::read_member(std::uint64_t& pos) {
    std::vector<std::uint8_t> h(kHeaderRead, 0);
    std::size_t got = in_.read_some(pos, h.data(), h.size());
    if (got < kFixedSize + 2 || !plausible(h.data(), size_)) return Step::end;
    // The path and name fields end with zero bytes; a long path needs a longer read.
    auto field_ends = [&](std::size_t& path_end, std::size_t& name_end) {
        const std::uint8_t* end = h.data() + got;
        const std::uint8_t* z1 = std::find(static_cast<const std::uint8_t*>(h.data()) + field::path, end, std::uint8_t{0});
        if (z1 == end) return false;
        const std::uint8_t* z2 = std::find(z1 + 1, end, std::uint8_t{0});
        if (z2 == end) return false;
        path_end = static_cast<std::size_t>(z1 - h.data());
        name_end = static_cast<std::size_t>(z2 - h.data());
        return true;
    };
    std::size_t path_end = 0, name_end = 0;
    if (!field_ends(path_end, name_end)) {
        if (got < h.size()) return Step::cut;
        h.resize(kLongestHeader);
        got = in_.read_some(pos, h.data(), h.size());
        if (!field_ends(path_end, name_end)) return got < h.size() ? Step::cut : Step::bad;
    }
    // The machine information, as long as its length byte says.
    if (name_end + 1 >= got) return Step::cut;
    const std::size_t machine_len = h[name_end + 1];
    const std::uint64_t header_len = name_end + 2 + machine_len;
    std::vector<std::uint8_t> machine(machine_len);
    if (!in_.read_at(pos + name_end + 2, machine.data(), machine_len)) return Step::cut;
    const std::uint32_t packed = get32le(h.data() + field::packed);
    if (pos + header_len + packed > size_) return Step::cut;

    const std::string_view path_field(reinterpret_cast<const char*>(h.data() + field::path), path_end - field::path);
    const std::string_view name(reinterpret_cast<const char*>(h.data() + path_end + 1), name_end - path_end - 1);
    const std::uint8_t type = h[field::type];
    std::string path = member_path(path_field, name);
    if ((type & 0x0F) == kDirectoryType && !path.empty() && path.back() != '\\') path += '\\';
    if (path.empty()) return Step::bad;  // nothing but separators: no name to list or extract
    ArchiveEntry& e = new_entry(dir_.entries, path);
    e.method = type & 0x0F;
    e.packed_size = packed;
    e.unpacked_size = get32le(h.data() + field::unpacked);
    e.crc = get32le(h.data() + field::crc);
    dos_datetime_from_unix(static_cast<std::time_t>(get32le(h.data() + field::time)), e.date, e.time);
    e.host = kHostOther;
    e.attributes = 0;
    if (machine_len >= 2 && machine[0] == kMachineDos) {
        e.host = kHostDos;
        e.attributes = machine[1];
    } else if (machine_len >= 3 && machine[0] == kMachineUnix) {
        e.host = kHostUnix;
        e.attributes = get16le(machine.data() + 1);
    }
    e.header_offset = pos;
    e.data_offset = pos + header_len;
    pos = e.data_offset + packed;
    return Step::member;
}

}  // namespace

Directory ha_read_directory(ArchiveWindow& in) {
    Directory dir;
    Reader(in, dir).run();
    return dir;
}

}  // namespace q9
