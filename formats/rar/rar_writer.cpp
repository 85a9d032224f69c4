// Writing RAR archives: the marker, a main header without flags, and a file header in front
// of each stored member.
#include <algorithm>
#include <string>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/crc.hpp"
#include "engine/fatal.hpp"
#include "engine/host_system.hpp"
#include "formats/rar/rar_format.hpp"
#include "formats/rar/rar_layout.hpp"

namespace q9 {

using namespace rar;

namespace {

// Builds headers in memory and fills in each CRC last, because it covers the fields behind it.
// rar_begin_archive sends its bytes straight to the output, while rar_write_entry_header fills the
// caller's buffer and returns the length used. That length comes from checked_size, as does the
// answer of rar_header_size, so both agree and both apply the 32-bit size limit. Only the front
// entry of a group is used.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

std::size_t checked_size(const ArchiveEntry& e) {
    const std::string_view name = e.stored_name();
    if (e.unpacked_size >= kMax32) {
        print_out("\n%.*s - %s\n", static_cast<int>(name.size()), name.data(),
                  "files of 4 GiB or more cannot be stored in a RAR archive");
        fatal_exit(Exit::command_not_supported);
    }
    return kFileFixed + name.size();
}

}  // namespace

std::uint16_t rar_header_crc(const std::uint8_t* header, std::size_t span) {
    // span counts from the start of the header, so 13 sums 11 bytes; it must be at least 2, or the
    // subtraction wraps around.
    return static_cast<std::uint16_t>(crc32_of(std::span<const std::uint8_t>(header + block::type, span - block::type)));
}

void rar_begin_archive(CodecIo& io, std::span<const ArchiveEntry>, std::string_view, std::string_view) {
    // Zeroed first, which leaves the main header's flags and reserved bytes at 0.
    std::uint8_t h[sizeof kMarker + kMainSize] = {};
    std::copy(std::begin(kMarker), std::end(kMarker), h);
    std::uint8_t* m = h + sizeof kMarker;
    m[block::type] = kTypeMain;
    put16le(m + block::size, kMainSize);
    put16le(m + block::crc, rar_header_crc(m, kMainSize));
    io.put_bytes(h, sizeof h);
}

std::size_t rar_header_size(std::span<const ArchiveEntry> group) { return checked_size(group.front()); }

// header_offset must be set beforehand, since data_offset is derived from it, and buf needs room
// for the 32 fixed bytes and the name. The entry is updated along with the buffer, so it holds the
// values the reader would take from this header.
std::size_t rar_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::size_t length = checked_size(e);
    const std::string_view name = e.stored_name();
    e.method = result.method;
    e.crc = result.crc;
    // Capped so that the 32-bit field cannot wrap: 0x100000005 would otherwise be written as 5.
    e.packed_size = std::min<std::uint64_t>(result.packed_size, kMax32);
    e.version = kWrittenVersion;
    e.method_flags = kFlagAddSize;
    e.host = kRunningHost;
    e.data_offset = e.header_offset + length;
    // Only the fixed part needs clearing, as the name overwrites the rest.
    std::fill(buf, buf + kFileFixed, std::uint8_t{0});
    buf[block::type] = kTypeFile;
    put16le(buf + block::flags, kFlagAddSize);
    put16le(buf + block::size, static_cast<std::uint32_t>(length));
    put32le(buf + file::packed, static_cast<std::uint32_t>(e.packed_size));
    put32le(buf + file::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    buf[file::host] = static_cast<std::uint8_t>(host_to_format(HostColumn::rar, kRunningHost));
    put32le(buf + file::crc, e.crc);
    put32le(buf + file::datetime, std::uint32_t{e.time} | (std::uint32_t{e.date} << 16));
    buf[file::version] = kWrittenVersion;
    buf[file::method] = static_cast<std::uint8_t>(kStoredMethod + e.method);
    put16le(buf + file::name_len, static_cast<std::uint32_t>(name.size()));
    put32le(buf + file::attributes, e.attributes);
    std::copy(name.begin(), name.end(), buf + file::name);
    // Must stay the last step: a field changed after it would no longer match the sum.
    put16le(buf + block::crc, rar_header_crc(buf, length));
    return length;
}

}  // namespace q9
