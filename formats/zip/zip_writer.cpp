// Writing ZIP archives: local headers and the trailer (central directory and end record).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/console.hpp"
#include "engine/crc.hpp"
#include "engine/fatal.hpp"
#include "engine/host_system.hpp"
#include "engine/member_names.hpp"
#include "formats/zip/zip_format.hpp"
#include "formats/zip/zip_layout.hpp"

namespace q9 {

using namespace zip;

namespace {

constexpr std::uint16_t kWrittenVersion = 20;
// Internal attributes: marked as text, as members have always been.
constexpr std::uint16_t kInternalAttributes = 1;
// The refusal exit: "Command not supported (for specified archive type)".

// The ZIP code of the running system (MS-DOS): every member written is marked with it.
std::uint8_t written_host() {
    std::uint16_t code = host_to_format(HostColumn::zip, kRunningHost);
    return code == kNoHostCode ? 0 : static_cast<std::uint8_t>(code);
}

[[noreturn]] void refuse(const std::string& why) {
    print_out("\n%s\n", why.c_str());
    fatal_exit(Exit::command_not_supported);
}

// The classic ZIP records hold 16-bit name lengths and 32-bit sizes and offsets. A value
// that does not fit would be written wrapped, and the all-ones value itself tells readers
// (this one included) to look for a ZIP64 record that is not there; either way the archive
// would be misread, so both are refused before the archive is replaced.
void check_name(std::string_view name) {
    if (name.size() > kMax16)
        refuse(format_text("%.60s... - name longer than 65535 bytes cannot be stored in a ZIP archive",
                           std::string(name.substr(0, 60)).c_str()));
}
void check_32(std::uint64_t value, std::string_view what, std::string_view name) {
    if (value >= kMax32)
        refuse(format_text("%s - %s of 4 GiB - 1 or more needs ZIP64, which is not supported",
                           std::string(name).c_str(), std::string(what).c_str()));
}

// A central header read from the old archive, whole and with its signature.
bool carried(const ArchiveEntry& e) {
    return e.directory_record.size() >= kCentralSize && get32le(e.directory_record.data()) == kCentralSig;
}

std::string stored_zip_name(const ArchiveEntry& e) {
    std::string name(e.stored_name());
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Whether a stored name is written as UTF-8: it has bytes above 127 and is valid UTF-8.
// Plain ASCII names keep flags 0 and no extra field.
bool utf8_name(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return is_valid_utf8(name);
    return false;
}

// For a UTF-8 name, besides flag 0x800: a Unicode path field (version 1, the CRC-32 of the
// stored name, the name), which readers that convert names of DOS archives from a code page
// whatever the flag says take as the name. Empty for other names.
std::vector<std::uint8_t> unicode_path_field(std::string_view name) {
    std::vector<std::uint8_t> f;
    if (!utf8_name(name) || name.size() > kMax16 - 9) return f;
    f.resize(9);
    put16le(f.data(), kExtraUnicodePath);
    put16le(f.data() + 2, static_cast<std::uint32_t>(5 + name.size()));
    f[4] = 1;
    put32le(f.data() + 5, crc32_of({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}));
    f.insert(f.end(), name.begin(), name.end());
    return f;
}

}  // namespace

std::size_t zip_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    const std::string_view stored = e.stored_name();
    check_name(stored);
    // Known before packing: a member too large, or starting too far in, is refused before
    // its data is read. The packed size is never larger, since a member that does not
    // shrink is stored.
    check_32(e.unpacked_size, "size", stored);
    check_32(e.header_offset, "offset", stored);
    return kLocalSize + stored.size() + unicode_path_field(stored).size();
}

std::size_t zip_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::string_view stored = e.stored_name();
    check_name(stored);
    const std::vector<std::uint8_t> extra = unicode_path_field(stored);
    const std::size_t length = kLocalSize + stored.size() + extra.size();
    e.method = result.method;
    e.crc = result.crc;
    e.packed_size = result.packed_size;

    check_32(e.unpacked_size, "size", stored);
    check_32(e.packed_size, "packed size", stored);
    check_32(e.header_offset, "offset", stored);

    e.version = kWrittenVersion;
    // A UTF-8 name is marked as such in both headers, so that readers do not take it for a
    // DOS code page.
    e.method_flags = utf8_name(stored) ? kFlagUtf8 : 0;
    // The stored name uses '/' in the entry too, so the central header repeats it.
    std::replace(e.path.begin() + static_cast<std::ptrdiff_t>(std::min(e.stored_name_offset, e.path.size())),
                 e.path.end(), '\\', '/');

    std::uint8_t* h = buf;
    put32le(h + local::sig, kLocalSig);
    put16le(h + local::version, kWrittenVersion);
    put16le(h + local::flags, e.method_flags);
    put16le(h + local::method, e.method);
    put16le(h + local::time, e.time);
    put16le(h + local::date, e.date);
    put32le(h + local::crc, e.crc);
    put32le(h + local::packed, static_cast<std::uint32_t>(e.packed_size));
    put32le(h + local::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    put16le(h + local::name_len, static_cast<std::uint32_t>(stored.size()));
    put16le(h + local::extra_len, static_cast<std::uint32_t>(extra.size()));
    std::copy(e.stored_name().begin(), e.stored_name().end(), h + kLocalSize);
    std::copy(extra.begin(), extra.end(), h + kLocalSize + stored.size());
    return length;
}

void zip_write_trailer(CodecIo& io, std::uint64_t at, const TrailerInput& input) {
    io.flush_output();
    const std::uint64_t cd_start = at;
    const std::span<const ArchiveEntry> list = input.entries;
    const std::string archive_name(input.archive_name);
    const std::string_view archive_comment = input.comment;

    // Everything is checked before the first byte goes out.
    std::size_t members = 0;
    std::uint64_t cd_size = 0;
    for (const ArchiveEntry& e : list) {
        if (e.path.empty()) continue;  // a damage mark is not a member
        const std::string name = stored_zip_name(e);
        check_name(name);
        check_32(e.unpacked_size, "size", name);
        check_32(e.packed_size, "packed size", name);
        check_32(e.header_offset, "offset", name);
        ++members;
        cd_size += carried(e) ? e.directory_record.size()
                              : kCentralSize + name.size() + unicode_path_field(name).size() +
                                    std::min<std::size_t>(e.comment.size(), kMax16);
    }
    if (members > kMaxMembers)
        refuse(format_text("%s - %zu members: more than %u need ZIP64, which is not supported",
                           archive_name.c_str(), members, static_cast<unsigned>(kMaxMembers)));
    check_32(cd_start, "central directory offset", archive_name);
    check_32(cd_size, "central directory size", archive_name);

    std::vector<std::uint8_t> rec;
    for (const ArchiveEntry& e : list) {
        if (e.path.empty()) continue;
        if (carried(e)) {
            // A member carried over from the old archive keeps its central header as it
            // was (the maker's version and system, flags, Unix mode, extra fields, name
            // bytes); only the offset of its local header moves.
            rec = e.directory_record;
            put32le(rec.data() + central::offset, static_cast<std::uint32_t>(e.header_offset));
            io.put_bytes(rec.data(), rec.size());
            continue;
        }
        const std::string name = stored_zip_name(e);
        const std::vector<std::uint8_t> extra = unicode_path_field(name);
        const std::size_t comment_len = std::min<std::size_t>(e.comment.size(), kMax16);
        rec.assign(kCentralSize, 0);
        std::uint8_t* h = rec.data();
        put32le(h + central::sig, kCentralSig);
        h[central::made_by] = static_cast<std::uint8_t>(e.version);
        h[central::host] = written_host();
        put16le(h + central::needed, e.version);
        put16le(h + central::flags, e.method_flags);
        put16le(h + central::method, e.method);
        put16le(h + central::time, e.time);
        put16le(h + central::date, e.date);
        put32le(h + central::crc, e.crc);
        put32le(h + central::packed, static_cast<std::uint32_t>(e.packed_size));
        put32le(h + central::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
        put16le(h + central::name_len, static_cast<std::uint32_t>(name.size()));
        put16le(h + central::extra_len, static_cast<std::uint32_t>(extra.size()));
        put16le(h + central::comment_len, static_cast<std::uint32_t>(comment_len));
        put16le(h + central::disk, 0);
        put16le(h + central::internal, kInternalAttributes);
        put32le(h + central::external, e.attributes);
        put32le(h + central::offset, static_cast<std::uint32_t>(e.header_offset));
        rec.insert(rec.end(), name.begin(), name.end());
        rec.insert(rec.end(), extra.begin(), extra.end());
        rec.insert(rec.end(), e.comment.begin(), e.comment.begin() + static_cast<std::ptrdiff_t>(comment_len));
        io.put_bytes(rec.data(), rec.size());
    }

    const std::size_t comment_len = std::min<std::size_t>(archive_comment.size(), kMax16);
    rec.assign(kEndSize, 0);
    std::uint8_t* h = rec.data();
    put32le(h + end::sig, kEndSig);
    put16le(h + end::disk_entries, static_cast<std::uint32_t>(members));
    put16le(h + end::total, static_cast<std::uint32_t>(members));
    put32le(h + end::cd_size, static_cast<std::uint32_t>(cd_size));
    put32le(h + end::cd_offset, static_cast<std::uint32_t>(cd_start));
    put16le(h + end::comment_len, static_cast<std::uint32_t>(comment_len));
    rec.insert(rec.end(), archive_comment.begin(),
               archive_comment.begin() + static_cast<std::ptrdiff_t>(comment_len));
    io.put_bytes(rec.data(), rec.size());
    io.flush_output();
}

}  // namespace q9
