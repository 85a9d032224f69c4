/*
 * Reads and writes the SQZ container, and offers both directions to the engine through one
 * descriptor. The writing side emits the archive signature, builds member headers in a caller's
 * buffer from an entry and its packing result, and closes with an end byte. The reading side walks
 * from header to header by adding packed sizes, and after a damaged header it probes byte by byte
 * for the next one that passes the same checks. Both sides share the field offsets and the
 * checksum function, so a layout change has to reach both.
 */
#include "formats/sqz/sqz_format.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/host_system.hpp"

namespace q9 {

using namespace sqz_layout;

namespace {

constexpr MethodEntry kPackers[] = {{0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}};
constexpr std::uint16_t kSqzEntryFlag = 0x08;  // method byte bit 4

[[noreturn]] void refuse(std::string_view name, const char* why) {
    print_out("\n%.*s - %s\n", static_cast<int>(name.size()), name.data(), why);
    fatal_exit(Exit::command_not_supported);
}

// The header at pos, read whole into h; false when it is cut short or fails its checks.
bool read_header(ArchiveWindow& in, std::uint64_t pos, std::vector<std::uint8_t>& h) {
    // The size byte is read alone first because it sets how much to read. A header takes 21 to 257
    // bytes, so there is at least one byte of name for the check below.
    std::uint8_t size_byte = 0;
    if (!in.read_at(pos, &size_byte, 1) || size_byte < kSmallestSizeByte) return false;
    h.resize(std::size_t{size_byte} + 2);
    if (!in.read_at(pos, h.data(), h.size())) return false;
    const std::uint32_t packed = get32le(h.data() + field::packed);
    const std::uint32_t unpacked = get32le(h.data() + field::unpacked);
    // A stored member (method 0) is its own bytes, so its two sizes are the same.
    const bool stored = (h[field::method] & 0x0F) == 0;
    // A one-byte sum matches random data about once in 256 tries, so the sizes and the name are
    // tested too; this matters when the directory reader probes successive offsets. Packed data
    // may not exceed unpacked data, and either both sizes are zero or neither is.
    return sqz_checksum(h.data(), h.size()) == h[field::checksum] && h[field::name] != 0 &&
           unpacked >= packed && (packed == 0) == (unpacked == 0) && (!stored || packed == unpacked);
}

std::size_t sqz_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    const std::string_view name = e.stored_name();
    // The size byte holds the header length less 2, so 20 fixed bytes and 237 of name give exactly
    // 255.
    if (name.size() > kMaxName) refuse(name, "names longer than 237 bytes cannot be stored in a SQZ archive");
    if (e.unpacked_size > 0xFFFFFFFFu) refuse(name, "files of 4 GiB or more cannot be stored in a SQZ archive");
    return kFixedSize + name.size();
}

// Updates the entry from the packing result as well as building its header in buf, which needs
// room for the returned length. The entry's header_offset has to be set beforehand, since
// data_offset is derived from it.
std::size_t sqz_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::size_t length = sqz_header_size(group);
    e.method = result.method;
    e.crc = result.crc;
    e.packed_size = result.packed_size;
    e.data_offset = e.header_offset + length;
    std::memset(buf, 0, length);
    buf[field::size] = static_cast<std::uint8_t>(length - 2);
    buf[field::method] = static_cast<std::uint8_t>(e.method + 16 * e.method_flags);
    put32le(buf + field::packed, static_cast<std::uint32_t>(e.packed_size));
    put32le(buf + field::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    put16le(buf + field::time, e.time);
    put16le(buf + field::date, e.date);
    buf[field::attributes] = static_cast<std::uint8_t>(e.attributes);
    put32le(buf + field::crc, e.crc);
    const std::string_view name = e.stored_name();
    std::copy(name.begin(), name.end(), buf + field::name);
    // The sum comes last because it covers the fields from the method byte to the end of the name.
    buf[field::checksum] = sqz_checksum(buf, length);
    return length;
}

void sqz_begin_archive(CodecIo& io, std::span<const ArchiveEntry>, std::string_view, std::string_view) {
    std::uint8_t h[kArchiveHeaderSize] = {'H', 'L', 'S', 'Q', 'Z', '1', 0, 2};
    io.put_bytes(h, sizeof h);
}

void sqz_write_trailer(CodecIo& io, std::uint64_t, const TrailerInput&) {
    const std::uint8_t end = 0;
    io.put_bytes(&end, 1);
}

}  // namespace

// The size byte and the checksum itself stay outside the sum, so it comes out the same before and
// after the checksum is stored.
std::uint8_t sqz_checksum(const std::uint8_t* header, std::size_t length) {
    unsigned sum = 0;
    for (std::size_t i = field::method; i < length; ++i) sum += header[i];
    return static_cast<std::uint8_t>(sum);
}

Directory sqz_read_directory(ArchiveWindow& in) {
    Directory dir;
    const std::uint64_t size = in.size();
    std::vector<std::uint8_t> head(kMagicSearch + kArchiveHeaderSize);
    const std::size_t got = in.read_some(0, head.data(), head.size());
    std::uint16_t host = 0;
    // The host byte is used only when the signature stands at offset 0; behind other leading data,
    // and for a code without a mapping, the host stays 0.
    if (got >= kArchiveHeaderSize && std::memcmp(head.data(), kMagic, kMagicSize) == 0) {
        const std::uint16_t own = host_from_format(HostColumn::sqz, head[kHostByte]);
        host = own == kNoHostCode ? 0 : own;
    }
    std::size_t magic = 0;
    while (magic < kMagicSearch && magic + kMagicSize <= got && std::memcmp(head.data() + magic, kMagic, kMagicSize) != 0)
        ++magic;
    if (magic >= kMagicSearch || magic + kMagicSize > got) return dir;  // no SQZ archive
    dir.status = DirStatus::ok;
    std::uint64_t pos = magic + kArchiveHeaderSize;

    std::uint8_t type = 0;
    // This has to be tested before the member loop, where a type byte of 1 is below 19 and would
    // end the directory.
    if (in.read_at(pos, &type, 1) && type == kCommentBlock) {
        std::uint8_t len[2];
        if (!in.read_at(pos + 3, len, 2)) {
            new_entry(dir.entries, "");
            dir.status = DirStatus::damaged;
            dir.notice = "SQZ comment block cut short";
            return dir;
        }
        // The count starts after the type byte and takes in the number itself: a stored 10 gives
        // 19 bytes, and the first member header then lies 20 bytes past the block's start.
        const std::size_t n = std::size_t{get16le(len)} + 9;
        std::string comment(n, '\0');
        if (!in.read_at(pos + 1, comment.data(), n)) {
            new_entry(dir.entries, "");
            dir.status = DirStatus::damaged;
            dir.notice = "SQZ comment block cut short";
            return dir;
        }
        dir.comment = std::move(comment);
        pos += 1 + n;
    }

    std::vector<std::uint8_t> h;
    for (;;) {
        std::uint8_t size_byte = 0;
        if (!in.read_at(pos, &size_byte, 1)) {
            new_entry(dir.entries, "");
            dir.status = DirStatus::damaged;
            dir.notice = "SQZ archive ends without its end byte";
            break;
        }
        if (size_byte < kSmallestSizeByte) break;  // the end byte
        if (!read_header(in, pos, h)) {
            // Damage: mark it, then look for the next header that passes every check.
            new_entry(dir.entries, "").header_offset = pos;
            dir.status = DirStatus::damaged;
            dir.notice = "SQZ header damaged";
            // The search starts one byte on, since a damaged header's own length cannot be relied
            // on. read_header leaves the header it found in h, which the code below uses.
            std::uint64_t next = pos + 1;
            while (next < size && !read_header(in, next, h)) ++next;
            if (next >= size) break;
            pos = next;
        }
        // pos is 64 bits wide, so the sum is not cut to 32 bits. Data that ends exactly at the
        // archive's end passes; the next round then reports the missing end byte.
        if (pos + h.size() + get32le(h.data() + field::packed) > size) {
            // The archive ends inside this member's data: a cut archive. The member is
            // marked as damage in its place, so that the ones before it are still processed.
            new_entry(dir.entries, "").header_offset = pos;
            dir.status = DirStatus::damaged;
            dir.notice = "The archive ends inside the data of a SQZ member";
            break;
        }
        const std::size_t name_len = h.size() - kFixedSize;
        const char* name = reinterpret_cast<const char*>(h.data() + field::name);
        ArchiveEntry& e = new_entry(dir.entries, std::string(name, name_len));
        const std::uint8_t method = h[field::method];
        e.method = method & 0x0F;
        e.method_flags = method >> 4;
        if (method & 0x10) e.entry_flags |= kSqzEntryFlag;
        e.packed_size = get32le(h.data() + field::packed);
        e.unpacked_size = get32le(h.data() + field::unpacked);
        e.time = get16le(h.data() + field::time);
        e.date = get16le(h.data() + field::date);
        e.attributes = h[field::attributes];
        e.crc = get32le(h.data() + field::crc);
        e.host = host;
        e.header_offset = pos;
        e.data_offset = pos + h.size();
        pos = e.data_offset + e.packed_size;
    }
    return dir;
}

const FormatDescriptor kSqzFormat{
    .number = FMT_SQZ,
    .traits = {.deletable = true, .max_name_bytes = kMaxName},
    .header_size = sqz_header_size,
    .write_header = sqz_write_header,
    .begin_archive = sqz_begin_archive,
    .write_trailer = sqz_write_trailer,
    .read_directory = sqz_read_directory,
    .check = CheckKind::crc32,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .stored_method = 0,
};

}  // namespace q9
