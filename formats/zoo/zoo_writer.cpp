// Writing ZOO archives: the archive header, type-2 directory entries and the trailer.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/crc.hpp"
#include "engine/fatal.hpp"
#include "formats/zoo/zoo_format.hpp"
#include "formats/zoo/zoo_layout.hpp"

namespace q9 {

using namespace zoo;

namespace {

// Members are written in two stages. While packing, zoo_header_size reserves room for a record and
// zoo_write_entry_header later fills it, keeping a copy in the entry's directory_record. At the
// end zoo_write_trailer appends the end entry and the comments, then rewrites the archive header's
// comment fields and the fixed part of each listed record, because only then are the comment
// positions known. Names are split by zoo_names in both stages, so both arrive at the same record
// length, on which the data offset depends.
constexpr char kHeaderText[] = "ZOO 2.10 archive.";
constexpr std::size_t kMaxNamePart = 254;  // a length byte counts the NUL too
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// The name is a string_view with no guaranteed NUL, so it is printed with an explicit length.
[[noreturn]] void refuse(std::string_view name, const char* why) {
    print_out("\n%.*s - %s\n", static_cast<int>(name.size()), name.data(), why);
    fatal_exit(Exit::command_not_supported);
}

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// Bytes a name takes in the variable part: the text and its NUL, nothing when empty.
std::size_t stored_length(const std::string& s) { return s.empty() ? 0 : s.size() + 1; }

// Runs before a record is built for a new member, because build_record narrows lengths and offsets
// without checking: 254 characters plus the NUL give 255, the most a length byte holds. The packed
// size may not be known yet, so zoo_write_entry_header tests it separately.
void check_entry(const ArchiveEntry& e, const ZooNames& n) {
    const std::string_view stored = e.stored_name();
    if (n.long_name.size() > kMaxNamePart || n.directory.size() > kMaxNamePart)
        refuse(stored, "name or directory longer than 254 bytes cannot be stored in a ZOO archive");
    if (e.unpacked_size >= kMax32 || e.header_offset >= kMax32)
        refuse(stored, "sizes and offsets of 4 GiB or more cannot be stored in a ZOO archive");
}

std::vector<std::uint8_t> build_record(const ArchiveEntry& e, const ZooNames& n) {
    const std::size_t L = stored_length(n.long_name), D = stored_length(n.directory);
    // The zero fill does real work: it supplies the NULs after the names, and leaves the comment
    // position and the deleted flag at 0.
    std::vector<std::uint8_t> r(kFixedSize + 2 + L + D + kTailSize, 0);
    std::uint8_t* h = r.data();
    put32le(h + entry::tag, kTag);
    h[entry::type] = 2;
    h[entry::method] = static_cast<std::uint8_t>(e.method);
    // Provisional: assumes the next entry follows the data directly. Data at 1100 with 500 packed
    // bytes gives 1600. patch_record later sets the real position.
    put32le(h + entry::next, static_cast<std::uint32_t>(e.data_offset + e.packed_size));
    put32le(h + entry::data, static_cast<std::uint32_t>(e.data_offset));
    put16le(h + entry::date, e.date);
    put16le(h + entry::time, e.time);
    put16le(h + entry::crc, e.crc);
    put32le(h + entry::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    put32le(h + entry::packed, static_cast<std::uint32_t>(e.packed_size));
    h[entry::major] = 2;
    h[entry::minor] = 1;
    // Counts the line feed that stored_comment adds and has the same ceiling of 65535.
    put16le(h + entry::comment_len, static_cast<std::uint32_t>(std::min<std::size_t>(e.comment.size() + (e.comment.empty() ? 0 : 1), 0xFFFF)));
    std::copy(n.short_name.begin(), n.short_name.end(), h + entry::short_name);
    // A name of up to 12 characters without a directory gives L = D = 0 and a value of 11; a
    // 17-character name in directory "src" gives 18 + 4 + 11 = 33.
    put16le(h + entry::var_len, static_cast<std::uint32_t>(L + D + 11));
    h[entry::time_zone] = kUnknownTimeZone;
    h[entry::long_len] = static_cast<std::uint8_t>(L);
    h[entry::dir_len] = static_cast<std::uint8_t>(D);
    std::copy(n.long_name.begin(), n.long_name.end(), h + entry::names);
    std::copy(n.directory.begin(), n.directory.end(), h + entry::names + L);
    std::copy(std::begin(kTailMark), std::end(kTailMark), h + entry::names + L + D + 8);
    // Must come last, since the CRC covers the fields filled above.
    put16le(h + entry::entry_crc, zoo_entry_crc(r, zoo_entry_crc_span(r)));
    return r;
}

// Sets a record's positions and comment length and its entry CRC to match.
void patch_record(std::vector<std::uint8_t>& r, std::uint64_t next, std::uint64_t data,
                  std::uint64_t comment_pos, std::size_t comment_len) {
    std::uint8_t* h = r.data();
    put32le(h + entry::next, static_cast<std::uint32_t>(next));
    put32le(h + entry::data, static_cast<std::uint32_t>(data));
    put32le(h + entry::comment_pos, static_cast<std::uint32_t>(comment_pos));
    put16le(h + entry::comment_len, static_cast<std::uint32_t>(comment_len));
    // A span of 0 means the record has no CRC field, as with a type-1 record of 51 bytes; writing
    // one would run past its end.
    if (const std::size_t span = zoo_entry_crc_span(r)) put16le(h + entry::entry_crc, zoo_entry_crc(r, span));
}

// A comment as stored: its text and a final line feed, at most 65535 bytes.
std::string stored_comment(std::string_view text) {
    if (text.empty()) return {};
    // Cuts the text to 65534 bytes so that the line feed still fits a 16-bit length.
    std::string s(text.substr(0, 0xFFFE));
    s += '\n';
    return s;
}

}  // namespace

// Returns 0 when the record holds no complete CRC-covered range. Type 1 with a variable length of
// 5 gives 51 + 5 = 56 and has a CRC; with 0 it gives 51 and has none. A length reaching beyond the
// bytes at hand also gives 0.
std::size_t zoo_entry_crc_span(std::span<const std::uint8_t> r) {
    if (r.size() < kFixedSize) return 0;
    const std::size_t span = (r[entry::type] == 1 ? kType1Size : kFixedSize) + get16le(r.data() + entry::var_len);
    return span >= kFixedSize && span <= r.size() ? span : 0;
}

// The CRC field itself is counted as two zero bytes, so the result is the same whether or not it
// is already filled in. The span must be at least kFixedSize, or the subtraction below wraps. The
// directory reader verifies entries with this same function.
std::uint16_t zoo_entry_crc(std::span<const std::uint8_t> r, std::size_t span) {
    std::uint32_t crc = crc16_update(r.data(), entry::entry_crc, 0);
    const std::uint8_t zero[2] = {0, 0};
    crc = crc16_update(zero, 2, crc);
    crc = crc16_update(r.data() + kFixedSize, span - kFixedSize, crc);
    return static_cast<std::uint16_t>(crc);
}

// Splits at the last separator, so "DOCS\Sub\a.txt" gives directory "docs/sub" and short name
// "a.txt". Only the directory is lowercased, and only its ASCII letters; the file name keeps its
// case.
ZooNames zoo_names(std::string_view stored) {
    std::size_t cut = 0;
    for (std::size_t k = 0; k < stored.size(); ++k)
        if (is_separator(stored[k])) cut = k + 1;
    ZooNames n;
    const std::string_view file = stored.substr(cut);
    std::string_view dir = stored.substr(0, cut);
    while (!dir.empty() && is_separator(dir.back())) dir.remove_suffix(1);
    for (char c : dir) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        n.directory += c;
    }
    // The short-name field ends with a NUL, so it holds 12 characters: readers stop there,
    // and a 13-character name would come back cut. Longer names go into the long name.
    if (file.size() <= kShortNameLength) {
        n.short_name = file;
    } else {
        n.long_name = file;
        // Up to (not including) the second dot, at most 12 characters.
        std::size_t end = std::min(file.size(), kShortNameLength);
        // "archive.tar.gz" has its second dot at 11, giving "archive.tar"; "documentation.txt" has
        // only one dot and is cut at 12 to "documentatio".
        const std::size_t dot1 = file.find('.');
        if (dot1 != std::string_view::npos) {
            const std::size_t dot2 = file.find('.', dot1 + 1);
            if (dot2 != std::string_view::npos) end = std::min(end, dot2);
        }
        n.short_name = file.substr(0, end);
    }
    return n;
}

void zoo_begin_archive(CodecIo& io, std::span<const ArchiveEntry>, std::string_view, std::string_view) {
    std::uint8_t h[kArchiveHeaderSize] = {};
    // Leaves out the literal's NUL; the end-of-file mark takes its place at offset 17, and the
    // reader looks for the tag 3 bytes after that mark.
    std::copy(std::begin(kHeaderText), std::end(kHeaderText) - 1, h);
    h[sizeof kHeaderText - 1] = kEndOfFileMark;
    put32le(h + arc::tag, kTag);
    put32le(h + arc::first, static_cast<std::uint32_t>(kArchiveHeaderSize));
    // The two fields must add up to 0 in 32 bits, or the reader reports a damaged header.
    put32le(h + arc::first_neg, static_cast<std::uint32_t>(-static_cast<std::int32_t>(kArchiveHeaderSize)));
    h[arc::major] = 2;
    h[arc::minor] = 0;
    // The reader looks for an archive comment only when this is at least 1. Its position and
    // length stay 0 until zoo_write_trailer sets them.
    h[arc::type] = 1;
    h[arc::vdata] = 3;
    io.put_bytes(h, sizeof h);
}

std::size_t zoo_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    const ZooNames n = zoo_names(e.stored_name());
    check_entry(e, n);
    return kFixedSize + 2 + stored_length(n.long_name) + stored_length(n.directory) + kTailSize;
}

// The buffer must have room for the size zoo_header_size returned for the same entry.
std::size_t zoo_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const ZooNames n = zoo_names(e.stored_name());
    check_entry(e, n);
    if (result.packed_size >= kMax32) refuse(e.stored_name(), "sizes and offsets of 4 GiB or more cannot be stored in a ZOO archive");
    e.method = result.method;
    e.crc = result.crc & 0xFFFFu;
    e.packed_size = result.packed_size;
    e.method_flags = 0;
    const std::size_t length = kFixedSize + 2 + stored_length(n.long_name) + stored_length(n.directory) + kTailSize;
    // Set before build_record, which derives both the data and next positions from it.
    e.data_offset = e.header_offset + length;
    e.directory_record = build_record(e, n);
    std::copy(e.directory_record.begin(), e.directory_record.end(), buf);
    return length;
}

void zoo_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input) {
    io.flush_output();
    std::vector<ArchiveEntry> list;
    for (const ArchiveEntry& e : input.entries)
        if (!e.path.empty()) list.push_back(e);  // a damage mark is not a member

    // End entry, then the comments one after the other.
    std::uint8_t end[kFixedSize] = {};
    // Everything but tag and type stays 0; the zero next position is what ends the chain for a
    // reader.
    put32le(end + entry::tag, kTag);
    end[entry::type] = 2;
    io.put_bytes(end, sizeof end);
    std::uint64_t pos = at + kFixedSize;
    const std::string archive_comment = stored_comment(input.comment);
    // Position 0 stands for no comment. With the end entry at 1000, comments start at 1056; an
    // archive comment "Hi" takes 3 bytes, so the first member comment lies at 1059.
    const std::uint64_t archive_comment_pos = archive_comment.empty() ? 0 : pos;
    io.put_bytes(reinterpret_cast<const std::uint8_t*>(archive_comment.data()), archive_comment.size());
    pos += archive_comment.size();
    std::vector<std::uint64_t> comment_pos(list.size(), 0);
    std::vector<std::size_t> comment_len(list.size(), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string c = stored_comment(list[i].comment);
        if (c.empty()) continue;
        comment_pos[i] = pos;
        comment_len[i] = c.size();
        io.put_bytes(reinterpret_cast<const std::uint8_t*>(c.data()), c.size());
        pos += c.size();
    }
    // The highest position reached, so this one test covers the end entry and all comment
    // positions.
    if (pos > kMax32) refuse(input.archive_name, "sizes and offsets of 4 GiB or more cannot be stored in a ZOO archive");
    io.flush_output();
    // The records then keep their provisional next positions, and new ones a comment position of
    // 0.
    if (!io.rewrite) return;  // an output that cannot be changed (testing)

    // The archive header's comment fields, when the header has room for them before the
    // first entry (a foreign archive's older, shorter header has none).
    if (list.empty() || list.front().header_offset >= kArchiveHeaderSize) {
        // Written even without a comment, so that values left from an earlier state are cleared.
        std::uint8_t fields[6];
        put32le(fields, static_cast<std::uint32_t>(archive_comment_pos));
        put16le(fields + 4, static_cast<std::uint32_t>(archive_comment.size()));
        io.rewrite(arc::comment_pos, fields);
    }
    // Every entry again, pointing at the next entry (the end entry for the last), its data
    // and its comment where they now are.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ArchiveEntry& e = list[i];
        std::vector<std::uint8_t> r = e.directory_record;
        // A record that was read or built earlier is reused, keeping fields that ArchiveEntry does
        // not carry; an entry without a ZOO record gets a new one.
        if (r.size() < kType1Size || get32le(r.data()) != kTag) r = build_record(e, zoo_names(e.stored_name()));
        const std::uint64_t next = i + 1 < list.size() ? list[i + 1].header_offset : at;
        patch_record(r, next, e.data_offset, comment_pos[i], comment_len[i]);
        // Names and tail do not change, so the fixed part, which also holds the new CRC, is
        // enough. A short type-1 record gets just its 51 bytes, as more would overwrite what
        // follows it.
        const std::size_t head = r[entry::type] == 1 && r.size() < kFixedSize ? kType1Size : kFixedSize;
        io.rewrite(e.header_offset, std::span<const std::uint8_t>(r.data(), std::min(head, r.size())));
    }
}

}  // namespace q9
