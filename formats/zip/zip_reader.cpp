// Reading the directory of a ZIP archive: from the central directory when the end record
// closes the file, otherwise rebuilt from the local headers and checked against the
// central directory.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/crc.hpp"
#include "engine/host_system.hpp"
#include "engine/member_names.hpp"
#include "formats/zip/zip_format.hpp"
#include "formats/zip/zip_layout.hpp"

namespace q9 {

using namespace zip;

namespace {

// Names compare as file names do: ASCII case ignored, '/' and '\' alike.
bool equal_as_file_names(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto norm = [](char c) {
            if (c == '/') return '\\';
            if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
            return c;
        };
        if (norm(a[i]) != norm(b[i])) return false;
    }
    return true;
}

// The fields the plausibility test looks at, at their offsets in either header kind.
// Bytes in front of the data of a member encrypted with the traditional ZIP cipher.
constexpr std::uint64_t kEncryptionHeader = 12;

struct HeaderView {
    const std::uint8_t* p;
    std::size_t fixed;  // 30 (local) or 46 (central)
    std::uint32_t sig;
    std::size_t packed_at, unpacked_at, name_len_at, method_at, flags_at;

    std::uint32_t packed() const { return get32le(p + packed_at); }
    std::uint32_t unpacked() const { return get32le(p + unpacked_at); }
    std::uint16_t name_len() const { return get16le(p + name_len_at); }
    std::uint16_t method() const { return get16le(p + method_at); }
    std::uint16_t flags() const { return get16le(p + flags_at); }

    // A header is accepted only when its signature matches, its name is not empty and
    // does not start with a zero byte, and its sizes make sense for this archive.
    bool plausible(std::uint64_t archive_len) const {
        std::uint32_t c = packed(), u = unpacked();
        return get32le(p) == sig && p[fixed] != 0 && c <= packed_limit(u) && (u == 0 || c != 0) &&
               name_len() != 0 && c < archive_len;
    }
    // The packed size may not exceed the unpacked size, nor be non-zero for an empty
    // member, except by the block overhead that DEFLATE adds to data it cannot shrink:
    // writers keep such members deflated (Info-ZIP for random data, bsdtar for empty
    // files), and refusing them would lose whole archives. An encrypted member also
    // carries the 12-byte encryption header in front of its data.
    std::uint64_t packed_limit(std::uint32_t u) const {
        const std::uint64_t header = (flags() & kFlagEncrypted) ? kEncryptionHeader : 0;
        if (method() != 8) return std::uint64_t{u} + header;
        return std::uint64_t{u} + (u >> 12) + (u >> 14) + 64 + header;
    }
    // Values that only a ZIP64 archive stores in these fields.
    bool zip64_marks() const {
        return get32le(p) == sig && (packed() == kMax32 || unpacked() == kMax32);
    }
};

HeaderView local_view(const std::uint8_t* p) {
    return {p,           kLocalSize,      kLocalSig,     local::packed, local::unpacked,
            local::name_len, local::method, local::flags};
}
HeaderView central_view(const std::uint8_t* p) {
    return {p,           kCentralSize,      kCentralSig,     central::packed, central::unpacked,
            central::name_len, central::method, central::flags};
}

struct Zip64Refused {};

// The reader's own account of what it found, turned into the directory status at the end.
enum ScanStatus : int { DIR_OK, DIR_EMPTY, DIR_DAMAGED };

class Reader {
public:
    Reader(ArchiveWindow& in, EntryList& list, std::string& comment)
        : comment_(comment), in_(in), list_(list), first_(list.size()), len_(in.size()) {}

    int run();

private:
    std::string& comment_;
    ArchiveWindow& in_;
    EntryList& list_;
    const std::size_t first_;  // entries before this one belong to the caller
    const std::uint64_t len_;

    std::string read_string(std::uint64_t at, std::size_t n, bool* ok) {
        std::string s(n, '\0');
        *ok = in_.read_at(at, s.data(), n);
        return s;
    }
    // Reads n bytes at `at`; bytes past the end of the archive read as zero.
    template <std::size_t N>
    std::array<std::uint8_t, N> read_fixed(std::uint64_t at, std::size_t* got = nullptr) {
        std::array<std::uint8_t, N> b{};
        std::size_t n = in_.read_some(at, b.data(), N);
        if (got) *got = n;
        return b;
    }

    // The whole central header at `at` (fixed part, name, extra field, comment), kept in
    // the entry so that a rewrite carries it over byte for byte.
    bool keep_central_record(ArchiveEntry& e, std::uint64_t at, std::size_t length) {
        e.directory_record.resize(length);
        return in_.read_at(at, e.directory_record.data(), length);
    }

    std::optional<int> central_walk(std::uint64_t cd_offset, std::uint16_t total, std::uint64_t shift);
    void set_data_offsets(std::uint64_t cd_offset);
    int rebuild();
    std::optional<int> commented_central();
    std::optional<std::uint64_t> find_local(std::uint64_t from);
    int cross_check(std::uint64_t pos, std::size_t local_count);
    void read_comment(std::uint64_t end_at, const std::uint8_t* end_rec);
};

int Reader::run() {
    if (len_ > kMax32) throw Zip64Refused{};
    if (len_ >= kEndSize) {
        auto end_rec = read_fixed<kEndSize>(len_ - kEndSize);
        if (get32le(end_rec.data()) == kEndSig) {
            const std::uint16_t total = get16le(end_rec.data() + end::total);
            const std::uint32_t cd_offset = get32le(end_rec.data() + end::cd_offset);
            if (total == kMax16 || get16le(end_rec.data() + end::disk_entries) == kMax16 ||
                cd_offset == kMax32 || get32le(end_rec.data() + end::cd_size) == kMax32)
                throw Zip64Refused{};
            if (len_ >= kEndSize + kZip64LocatorSize &&
                get32le(read_fixed<4>(len_ - kEndSize - kZip64LocatorSize).data()) == kZip64LocatorSig)
                throw Zip64Refused{};
            if (auto status = central_walk(cd_offset, total, 0)) return *status;
            list_.resize(first_);
            // Data put in front of an archive without correcting its offsets (a program
            // stub copied before it) moves everything by the same amount; the central
            // directory then still ends where the end record begins.
            const std::uint64_t cd_end = len_ - kEndSize;
            const std::uint32_t cd_size = get32le(end_rec.data() + end::cd_size);
            if (cd_end >= cd_size && cd_end - cd_size > cd_offset) {
                const std::uint64_t shift = cd_end - cd_size - cd_offset;
                if (auto status = central_walk(cd_offset + shift, total, shift)) return *status;
                list_.resize(first_);
            }
        }
    }
    const int scanned = rebuild();
    if (scanned != DIR_EMPTY) return scanned;
    // The local headers of members written with a data descriptor carry no sizes, so
    // the scan cannot step over them and finds nothing to go on with. When the end record
    // sits before an archive comment and its central directory names intact local
    // headers, that directory is the account of the archive; otherwise the scan's result
    // stands.
    EntryList found(list_.begin() + static_cast<std::ptrdiff_t>(first_), list_.end());
    list_.resize(first_);
    if (auto status = commented_central()) return *status;
    list_.resize(first_);
    list_.insert(list_.end(), found.begin(), found.end());
    return scanned;
}

// The central directory of an archive whose end record is followed by a comment, taken
// only when it reads cleanly and every member's local header is where it says.
std::optional<int> Reader::commented_central() {
    if (len_ <= kEndSize) return std::nullopt;
    const std::uint64_t tail_start = len_ - kEndSize > kMax16 ? len_ - kEndSize - kMax16 : 0;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(len_ - tail_start));
    if (!in_.read_at(tail_start, tail.data(), tail.size())) return std::nullopt;
    for (std::size_t i = tail.size() - kEndSize; i-- > 0;) {
        const std::uint8_t* end_rec = tail.data() + i;
        if (get32le(end_rec) != kEndSig || i + kEndSize + get16le(end_rec + end::comment_len) != tail.size()) continue;
        auto status = central_walk(get32le(end_rec + end::cd_offset), get16le(end_rec + end::total), 0);
        if (status != DIR_OK) return std::nullopt;
        for (std::size_t k = first_; k < list_.size(); ++k) {
            const ArchiveEntry& e = list_[k];
            auto h = read_fixed<kLocalSize>(e.header_offset);
            bool ok;
            std::string name = read_string(e.header_offset + kLocalSize, get16le(h.data() + local::name_len), &ok);
            if (get32le(h.data()) != kLocalSig || !ok || !equal_as_file_names(name, e.path)) return std::nullopt;
        }
        read_comment(tail_start + i, end_rec);
        return status;
    }
    return std::nullopt;
}


namespace {

// What the archive says of a member's name beyond its bytes: flag 0x800 marks it UTF-8, and
// a Unicode path field (version 1) gives the name in UTF-8 when the CRC-32 it carries is
// that of the stored name, so a field left behind by a tool that renamed the member is not
// believed.
void read_name_fields(ArchiveEntry& e, std::uint16_t flags, std::string_view stored, std::string_view extra) {
    if (flags & kFlagUtf8) e.entry_flags |= ENTRY_UTF8_NAME;
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = get16le(p + at);
        const std::size_t size = get16le(p + at + 2);
        if (at + 4 + size > extra.size()) break;
        if (id == kExtraUnicodePath && size > 5 && p[at + 4] == 1) {
            const auto* name = reinterpret_cast<const std::uint8_t*>(stored.data());
            std::string unicode(extra.substr(at + 9, size - 5));
            if (get32le(p + at + 5) == crc32_of({name, stored.size()}) && is_valid_utf8(unicode)) {
                for (auto& c : unicode)
                    if (c == '/') c = '\\';
                e.unicode_path = std::move(unicode);
            }
        }
        at += 4 + size;
    }
}

}  // namespace

// Walks the central directory, adding `shift` to the stored header offsets; no value when
// its count disagrees with the end record.
std::optional<int> Reader::central_walk(std::uint64_t cd_offset, std::uint16_t total, std::uint64_t shift) {
    std::uint64_t pos = cd_offset;
    std::size_t count = 0;
    while (true) {
        std::size_t got;
        auto h = read_fixed<kCentralSize + 1>(pos, &got);
        if (got < h.size()) break;
        HeaderView v = central_view(h.data());
        if (v.zip64_marks() || (get32le(h.data()) == kCentralSig && get32le(h.data() + central::offset) == kMax32))
            throw Zip64Refused{};
        if (!v.plausible(len_)) break;
        const std::uint16_t name_len = v.name_len();
        const std::uint16_t extra_len = get16le(h.data() + central::extra_len);
        const std::uint16_t comment_len = get16le(h.data() + central::comment_len);
        bool ok;
        std::string name = read_string(pos + kCentralSize, name_len, &ok);
        if (!ok) break;
        std::string comment = read_string(pos + kCentralSize + name_len + extra_len, comment_len, &ok);
        if (!ok) break;

        const std::uint16_t flags = get16le(h.data() + central::flags);
        const std::uint16_t host = host_from_format(HostColumn::zip, h[central::host]);
        const std::uint32_t external = get32le(h.data() + central::external);
        ArchiveEntry& e = new_entry(list_, name);
        e.comment = std::move(comment);
        e.unpacked_size = v.unpacked();
        e.packed_size = v.packed();
        e.time = get16le(h.data() + central::time);
        e.date = get16le(h.data() + central::date);
        e.crc = get32le(h.data() + central::crc);
        e.host = host;
        e.attributes = static_cast<std::uint16_t>(host == 0 ? external & 0xFF : external & 0xFFFF);
        e.method = get16le(h.data() + central::method);
        e.entry_flags = (flags & kFlagEncrypted) ? ENTRY_ENCRYPTED : 0;
        e.method_flags = flags;
        read_name_fields(e, flags, name, read_string(pos + kCentralSize + name_len, extra_len, &ok));
        if (!ok) break;
        e.header_offset = get32le(h.data() + central::offset) + shift;
        const std::size_t record = kCentralSize + name_len + extra_len + comment_len;
        if (!keep_central_record(e, pos, record)) break;

        pos += record;
        ++count;
    }
    if (count != total) return std::nullopt;
    set_data_offsets(cd_offset);
    comment_.clear();
    return get32le(read_fixed<4>(pos).data()) == kEndSig ? DIR_OK : DIR_DAMAGED;
}

// Each member's data starts behind its own local header when that header is there, names
// the same member and leaves room for the data before the next header: members followed
// by a data descriptor (written by streaming writers) do not end where the next header
// begins. Otherwise the data is taken to end where the next member's header (in file
// order), or the central directory, begins.
void Reader::set_data_offsets(std::uint64_t cd_offset) {
    std::vector<std::uint64_t> starts;
    starts.reserve(list_.size() - first_);
    for (std::size_t i = first_; i < list_.size(); ++i) starts.push_back(list_[i].header_offset);
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = first_; i < list_.size(); ++i) {
        ArchiveEntry& e = list_[i];
        auto after = std::upper_bound(starts.begin(), starts.end(), e.header_offset);
        const std::uint64_t next = after != starts.end() ? std::min<std::uint64_t>(*after, cd_offset) : cd_offset;
        auto h = read_fixed<kLocalSize>(e.header_offset);
        if (get32le(h.data()) == kLocalSig) {
            const std::uint16_t name_len = get16le(h.data() + local::name_len);
            const std::uint64_t data = e.header_offset + kLocalSize + name_len + get16le(h.data() + local::extra_len);
            bool ok;
            std::string name = read_string(e.header_offset + kLocalSize, name_len, &ok);
            if (ok && equal_as_file_names(name, e.path) && data + e.packed_size <= next) {
                e.data_offset = data;
                continue;
            }
        }
        e.data_offset = next >= e.packed_size ? next - e.packed_size : 0;
    }
}

// The first plausible local header at or after `from`.
std::optional<std::uint64_t> Reader::find_local(std::uint64_t from) {
    constexpr std::size_t kPiece = 65536;
    constexpr std::size_t kNeed = kLocalSize + 1;
    std::vector<std::uint8_t> buf(kPiece + kNeed);
    std::uint64_t base = from;
    while (base < len_) {
        std::fill(buf.begin(), buf.end(), 0);
        std::size_t got = in_.read_some(base, buf.data(), buf.size());
        // Candidates whose 31 bytes are all in the buffer, or which run into the end of
        // the archive (the bytes past it read as zero).
        const bool at_end = base + got >= len_;
        const std::size_t last = at_end ? got : (got > kNeed ? got - kNeed + 1 : 0);
        for (std::size_t i = 0; i < last; ++i) {
            HeaderView v = local_view(buf.data() + i);
            if (v.zip64_marks() && v.packed() == kMax32 && v.unpacked() == kMax32) throw Zip64Refused{};
            if (v.plausible(len_)) return base + i;
        }
        if (at_end || last == 0) break;
        base += last;
    }
    return std::nullopt;
}

int Reader::rebuild() {
    auto start = find_local(0);
    if (!start) return DIR_EMPTY;
    std::uint64_t pos = *start;
    std::size_t local_count = 0;
    while (true) {
        auto h = read_fixed<kLocalSize>(pos);
        const std::uint16_t name_len = get16le(h.data() + local::name_len);
        const std::uint16_t extra_len = get16le(h.data() + local::extra_len);
        bool ok;
        std::string name = read_string(pos + kLocalSize, name_len, &ok);
        if (!ok) return DIR_EMPTY;
        const std::uint16_t flags = get16le(h.data() + local::flags);
        ArchiveEntry& e = new_entry(list_, name);
        e.unpacked_size = get32le(h.data() + local::unpacked);
        e.packed_size = get32le(h.data() + local::packed);
        e.time = get16le(h.data() + local::time);
        e.date = get16le(h.data() + local::date);
        e.crc = get32le(h.data() + local::crc);
        e.attributes = kAttrArchive;
        e.host = 0;
        e.method = get16le(h.data() + local::method);
        e.entry_flags = (flags & kFlagEncrypted) ? ENTRY_ENCRYPTED : 0;
        e.method_flags = flags;
        read_name_fields(e, flags, name, read_string(pos + kLocalSize + name_len, extra_len, &ok));
        if (!ok) return DIR_EMPTY;
        e.header_offset = pos;
        e.data_offset = pos + kLocalSize + name_len + extra_len;
        ++local_count;

        const std::uint64_t next = e.data_offset + e.packed_size;
        auto n = read_fixed<kLocalSize + 1>(next);
        if (local_view(n.data()).plausible(len_)) {
            pos = next;
            continue;
        }
        if (get32le(n.data()) == kCentralSig) return cross_check(next, local_count);
        // Damage: mark it and go on at the next plausible local header.
        new_entry(list_, "");
        auto resume = find_local(next);
        if (!resume) return DIR_EMPTY;
        pos = *resume;
    }
}

// The central directory must list the members found, in the same order and with the
// same values, and end with an end record that counts them all.
int Reader::cross_check(std::uint64_t pos, std::size_t local_count) {
    std::size_t idx = first_;
    while (true) {
        std::size_t got;
        auto h = read_fixed<kCentralSize + 1>(pos, &got);
        if (got < h.size() || !central_view(h.data()).plausible(len_)) break;
        HeaderView v = central_view(h.data());
        const std::uint16_t name_len = v.name_len();
        const std::uint16_t extra_len = get16le(h.data() + central::extra_len);
        const std::uint16_t comment_len = get16le(h.data() + central::comment_len);
        bool ok;
        std::string name = read_string(pos + kCentralSize, name_len, &ok);
        if (!ok || idx >= list_.size()) return DIR_DAMAGED;
        ArchiveEntry& e = list_[idx];
        if (!equal_as_file_names(name, e.path) || e.unpacked_size != v.unpacked() ||
            e.packed_size != v.packed() || e.time != get16le(h.data() + central::time) ||
            e.date != get16le(h.data() + central::date) || e.crc != get32le(h.data() + central::crc) ||
            e.method != get16le(h.data() + central::method) ||
            e.header_offset != get32le(h.data() + central::offset))
            return DIR_DAMAGED;
        std::string comment = read_string(pos + kCentralSize + name_len + extra_len, comment_len, &ok);
        if (!ok) return DIR_DAMAGED;
        e.attributes = static_cast<std::uint16_t>(get32le(h.data() + central::external) & 0xFF);
        e.comment = std::move(comment);
        const std::size_t record = kCentralSize + name_len + extra_len + comment_len;
        if (!keep_central_record(e, pos, record)) return DIR_DAMAGED;
        ++idx;
        pos += record;
    }
    // The end record must be there whole, with the comment it announces: an archive cut
    // inside it is damaged even when every member it lists is intact.
    std::size_t got;
    auto end_rec = read_fixed<kEndSize>(pos, &got);
    if (got < kEndSize || get32le(end_rec.data()) != kEndSig ||
        get16le(end_rec.data() + end::total) != local_count || idx != list_.size() ||
        pos + kEndSize + get16le(end_rec.data() + end::comment_len) > len_)
        return DIR_DAMAGED;
    read_comment(pos, end_rec.data());
    return DIR_OK;
}

void Reader::read_comment(std::uint64_t end_at, const std::uint8_t* end_rec) {
    const std::uint16_t n = get16le(end_rec + end::comment_len);
    std::string comment(n, '\0');
    comment.resize(in_.read_some(end_at + kEndSize, comment.data(), n));
    comment_ = std::move(comment);
}

}  // namespace

Directory zip_read_directory(ArchiveWindow& in) {
    Directory dir;
    int status = DIR_EMPTY;
    try {
        Reader reader(in, dir.entries, dir.comment);
        status = reader.run();
    } catch (const Zip64Refused&) {
        // Archives past the 32-bit limits keep their real values elsewhere; reading the
        // 32-bit fields would give wrong members, so nothing is taken from them.
        dir.entries.clear();
        dir.comment.clear();
        dir.status = DirStatus::damaged;
        dir.notice = "ZIP64 archives are not supported";
        return dir;
    }
    bool marks = false;
    for (const ArchiveEntry& e : dir.entries)
        if (e.path.empty()) marks = true;
    dir.status = status == DIR_DAMAGED || marks ? DirStatus::damaged
                 : status == DIR_EMPTY && dir.entries.empty() ? DirStatus::empty
                                                              : DirStatus::ok;
    if (dir.entries.empty() || status == DIR_DAMAGED)
        dir.notice = "ZIP local/central header structure mismatch";
    return dir;
}

std::uint64_t zip_member_end(const EntryList& list, std::size_t index, std::uint64_t archive_size) {
    const ArchiveEntry& e = list[index];
    const std::uint64_t data_end = e.data_offset + e.packed_size;
    // Usually the next entry's header follows this member's data, at most a data
    // descriptor later; no other member's header fits in between, so no search is needed.
    if (index + 1 < list.size()) {
        const std::uint64_t cand = list[index + 1].header_offset;
        if (cand >= data_end && cand - data_end < kLocalSize && cand > e.header_offset) return cand;
    }
    std::optional<std::uint64_t> next;
    for (const ArchiveEntry& o : list)
        if (!o.path.empty() && o.header_offset > e.header_offset && (!next || o.header_offset < *next))
            next = o.header_offset;
    if (next) return *next;

    // The last member in the file: its data, then the data descriptor when flag bit 3
    // says there is one. Writers put the optional signature in front of it, which makes
    // it 16 bytes; without the signature it is 12, and the 4 bytes copied too are only
    // slack in front of the new central directory.
    std::uint64_t end_at = data_end;
    if (e.method_flags & kFlagDescriptor) end_at += 16;
    return std::min(end_at, archive_size);
}

}  // namespace q9
