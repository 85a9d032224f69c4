/*
 * Writes HAP headers and rebuilds an archive's directory from them, and hands both jobs to the
 * engine through one descriptor. A new archive gets its fixed opening bytes first, then a 40-byte
 * header for each member, whose fields depend on the packing result. Reading scans for a
 * believable member header and then hops from header to header by packed size, so one wrong size
 * loses the chain. An entry with an empty path stands for damage, not for a member.
 */
#include "formats/hap/hap_format.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codecs/standard/hap_method.hpp"
#include "engine/archive_window.hpp"
#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"

namespace q9 {

using namespace hap_layout;

namespace {

// Method numbers here are the engine's; on disk kMethodBase is added, so stored is 21 and HAP is
// 22.
constexpr MethodEntry kPackers[] = {{1, hap_pack}, {0, store_pack}};
constexpr MethodEntry kUnpackers[] = {{0, store_unpack}, {1, hap_unpack}};
constexpr std::uint16_t kTryList[] = {1};

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// A header that a packer could have written: the signature, sizes that agree with each
// other and fit the archive, and a name.
bool plausible(const std::uint8_t* h, std::uint64_t archive_size) {
    const std::uint32_t packed = get32le(h + field::packed);
    const std::uint32_t unpacked = get32le(h + field::unpacked);
    // Equal sizes must pass, since stored members have them; packed 100 with unpacked 80 fails,
    // and so does packed 0 with unpacked 50.
    return get32le(h + field::signature) == kSignature && unpacked >= packed &&
           (packed == 0) == (unpacked == 0) && packed < archive_size && h[field::name] != 0;
}

// The offset of the first plausible header, or the archive's size when there is none.
std::uint64_t find_first(ArchiveWindow& in) {
    const std::uint64_t size = in.size();
    // Pieces overlap by one header length: a header starting at offset 511 ends at 551, inside the
    // 552 bytes read, so none is missed across a boundary.
    std::vector<std::uint8_t> piece(kScanPiece + kHeaderSize);
    for (std::uint64_t at = 0; at < size; at += kScanPiece) {
        const std::size_t got = in.read_some(at, piece.data(), piece.size());
        for (std::size_t i = 0; i < kScanPiece && i + kHeaderSize <= got; ++i)
            if (plausible(piece.data() + i, size)) return at + i;
    }
    return size;
}

// Sizes of 4 GiB or more do not fit the header's fields.
std::size_t hap_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    // Checked before packing, when just the unpacked size is known.
    if (e.unpacked_size > 0xFFFFFFFFu) {
        const std::string_view name = e.stored_name();
        print_out("\n%.*s - files of 4 GiB or more cannot be stored in a HAP archive\n",
                  static_cast<int>(name.size()), name.data());
        fatal_exit(Exit::command_not_supported);
    }
    return kHeaderSize;
}

// Needs the packing result and a header_offset already set in the entry; buf must hold 40 bytes.
// The entry is updated along with the buffer so that both describe the same member.
std::size_t hap_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    e.method = result.method;
    e.crc = result.crc & 0xFFFFu;
    e.packed_size = result.packed_size;
    e.data_offset = e.header_offset + kHeaderSize;
    // Clearing first supplies the zero bytes 8 to 14 and the zero that ends the name.
    std::memset(buf, 0, kHeaderSize);
    put32le(buf + field::signature, kSignature);
    put32le(buf + field::packed, static_cast<std::uint32_t>(e.packed_size));
    put16le(buf + field::crc, static_cast<std::uint16_t>(e.crc));
    buf[field::attributes] = static_cast<std::uint8_t>(e.attributes);
    put16le(buf + field::time, e.time);
    put16le(buf + field::date, e.date);
    put32le(buf + field::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    const std::string name = hap_stored_name(e.stored_name());
    std::copy(name.begin(), name.end(), buf + field::name);
    buf[field::method] = static_cast<std::uint8_t>(e.method + kMethodBase);
    return kHeaderSize;
}

void hap_begin_archive(CodecIo& io, std::span<const ArchiveEntry>, std::string_view, std::string_view) {
    std::uint8_t h[kArchiveHeaderSize] = {};
    std::copy(std::begin(kArchiveMagic), std::end(kArchiveMagic), h);
    io.put_bytes(h, sizeof h);
}

}  // namespace

// The result has at most 12 characters, leaving room for the zero byte in the 13-byte field.
// "ABCDEFGHIJK.TXT" becomes "ABCDEFGHIJK~", while "LONGFILENAME.TXT" becomes "LONGFILENA~".
std::string hap_stored_name(std::string_view stored) {
    std::size_t cut = 0;
    for (std::size_t k = 0; k < stored.size(); ++k)
        if (is_separator(stored[k])) cut = k + 1;
    std::string name(stored.substr(cut));
    if (name.size() <= 12) return name;
    if (name[11] == '.') return name.substr(0, 11) + '~';
    return name.substr(0, 10) + '~';
}

Directory hap_read_directory(ArchiveWindow& in) {
    Directory dir;
    const std::uint64_t size = in.size();
    // Without a plausible header this is the archive's size, so the first read fails and the
    // directory stays empty.
    std::uint64_t pos = find_first(in);
    bool cut_short = false;
    bool sizes_disagree = false;
    for (;;) {
        std::array<std::uint8_t, kHeaderSize> h{};
        if (!in.read_at(pos, h.data(), h.size())) break;
        const std::uint32_t packed = get32le(h.data() + field::packed);
        if (!plausible(h.data(), size)) {
            // A member header whose data the archive is too short for: the archive was cut.
            cut_short = get32le(h.data()) == kSignature && packed >= size && plausible(h.data(), ~std::uint64_t{0});
            break;
        }
        // plausible() compares packed with the whole archive, not with what is left: at pos 500 of
        // 1000 bytes, packed 600 passes there but would end at 1140.
        if (pos + kHeaderSize + packed > size) {  // the archive ends inside the data
            cut_short = true;
            break;
        }
        if (h[field::method] == kMethodBase && get32le(h.data() + field::unpacked) != packed) {
            // A stored member is its own bytes: sizes that disagree mean a damaged header.
            // The header is marked in the member's place, and the next one follows its data.
            new_entry(dir.entries, "").header_offset = pos;
            sizes_disagree = true;
            pos += kHeaderSize + packed;
            continue;
        }
        const char* name = reinterpret_cast<const char*>(h.data() + field::name);
        // The length is bounded because a damaged name field may lack its zero byte.
        ArchiveEntry& e = new_entry(dir.entries, std::string(name, ::strnlen(name, kNameSize)));
        e.packed_size = packed;
        e.unpacked_size = get32le(h.data() + field::unpacked);
        e.time = get16le(h.data() + field::time);
        e.date = get16le(h.data() + field::date);
        e.crc = get16le(h.data() + field::crc);
        e.attributes = h[field::attributes];
        e.host = 0;
        // The inner cast wraps a byte below 21 into 235 to 255, so it cannot pass for method 0 or
        // 1.
        e.method = static_cast<std::uint16_t>(static_cast<std::uint8_t>(h[field::method] - kMethodBase));
        e.header_offset = pos;
        e.data_offset = pos + kHeaderSize;
        pos = e.data_offset + packed;
    }
    if (dir.entries.empty()) return dir;
    dir.status = DirStatus::ok;
    if (cut_short) {
        // The loop stopped without moving pos, so it still points at the header of the cut member.
        new_entry(dir.entries, "").header_offset = pos;
        dir.status = DirStatus::damaged;
        dir.notice = "The archive ends inside the data of a HAP member";
    } else if (sizes_disagree) {
        dir.status = DirStatus::damaged;
        dir.notice = "HAP header damaged: a stored member whose sizes disagree";
    } else if (pos < size) {
        dir.notice = "Data follows the last HAP member";
    }
    return dir;
}

// No write_trailer is set, because the format has nothing after its last member.
const FormatDescriptor kHapFormat{
    .number = FMT_HAP,
    .traits = {.deletable = true, .check_column = CheckColumn::crc16_if_set},
    .header_size = hap_header_size,
    .write_header = hap_write_header,
    .begin_archive = hap_begin_archive,
    .read_directory = hap_read_directory,
    .check = CheckKind::crc16,
    .packers = kPackers,
    .unpackers = kUnpackers,
    .try_list = kTryList,
    .stored_method = 0,
    .held_name = hap_stored_name,
};

}  // namespace q9
