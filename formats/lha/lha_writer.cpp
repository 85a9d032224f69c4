// Writing LZH (level 0) and ARX member headers, and the end of both archives.
#include <algorithm>
#include <string>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "formats/lha/lha_format.hpp"

namespace q9 {

namespace {

constexpr std::size_t kLzhFixed = 24;  // header bytes besides the name (both kinds)

std::uint8_t checksum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint8_t>(sum);
}

// The add driver leaves out files whose names do not fit; one that gets here anyway would
// give a header whose size byte wraps, so the run stops before anything is written.
std::string_view checked_name(const ArchiveEntry& e) {
    const std::string_view name = e.stored_name();
    if (name.size() > lha::kMaxLevel0Name) fatal_exit(Exit::path_too_long);
    return name;
}

void check_32(std::uint64_t value, std::string_view name) {
    if (value > 0xFFFFFFFFu) {
        print_out("\n%s - a size of 4 GiB or more cannot be stored in this archive type\n",
                  std::string(name).c_str());
        fatal_exit(Exit::command_not_supported);
    }
}

// Fills the entry from the packing result and checks what both header kinds need; the
// returned name is the one to store.
std::string_view settle_entry(ArchiveEntry& e, const PackResult& result, std::uint32_t crc_mask) {
    const std::string_view name = checked_name(e);
    e.method = result.method;
    e.crc = result.crc & crc_mask;
    e.packed_size = result.packed_size;
    check_32(e.packed_size, name);
    return name;
}

void method_id(std::uint8_t* p, std::uint16_t method) {
    p[0] = '-';
    p[1] = 'l';
    p[2] = 'h';
    p[3] = static_cast<std::uint8_t>('0' + method);
    p[4] = '-';
}

}  // namespace

std::size_t lzh_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    check_32(e.unpacked_size, e.stored_name());
    return kLzhFixed + checked_name(e).size();
}

std::size_t arx_header_size(std::span<const ArchiveEntry> group) { return lzh_header_size(group); }

std::size_t lzh_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::string_view name = settle_entry(e, result, 0xFFFF);
    const std::size_t n = name.size();
    buf[0] = static_cast<std::uint8_t>(22 + n);
    method_id(buf + 2, e.method);
    put32le(buf + 7, static_cast<std::uint32_t>(e.packed_size));
    put32le(buf + 11, static_cast<std::uint32_t>(e.unpacked_size));
    put16le(buf + 15, e.time);
    put16le(buf + 17, e.date);
    buf[19] = static_cast<std::uint8_t>(e.attributes);
    buf[20] = 0;
    buf[21] = static_cast<std::uint8_t>(n);
    std::copy(name.begin(), name.end(), buf + 22);
    put16le(buf + 22 + n, static_cast<std::uint16_t>(e.crc));
    buf[1] = checksum(buf + 2, 22 + n);
    return kLzhFixed + n;
}

std::size_t arx_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::string_view name = settle_entry(e, result, 0xFF);
    const std::size_t n = name.size();
    buf[0] = static_cast<std::uint8_t>(22 + n);
    method_id(buf + 2, e.method);
    buf[7] = 0;
    put32le(buf + 8, static_cast<std::uint32_t>(e.packed_size));
    put32le(buf + 12, static_cast<std::uint32_t>(e.unpacked_size));
    put16le(buf + 16, e.time);
    put16le(buf + 18, e.date);
    put16le(buf + 20, e.attributes);
    buf[22] = static_cast<std::uint8_t>(n);
    std::copy(name.begin(), name.end(), buf + 23);
    buf[23 + n] = static_cast<std::uint8_t>(e.crc);
    buf[1] = checksum(buf + 2, 22 + n);
    return kLzhFixed + n;
}

// A single 0 byte: every LZH reader takes it as the end, where 0x0D 0x0A 0x00 makes some
// report a header error.
void lzh_write_trailer(CodecIo& io, std::uint64_t, const TrailerInput&) {
    io.put_byte(0);
    io.flush_output();
}

void arx_write_trailer(CodecIo& io, std::uint64_t, const TrailerInput&) {
    const std::uint8_t end[3] = {0x0D, 0x0A, 0x00};
    io.put_bytes(end, sizeof end);
    io.flush_output();
}

}  // namespace q9
