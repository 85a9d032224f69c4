// Writing HA archives: "HA" and the member count, a file header in front of each member,
// and the final count written over the first one when the archive is done.
#include <algorithm>
#include <cstring>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/dos_time.hpp"
#include "engine/fatal.hpp"
#include "formats/ha/ha_format.hpp"

namespace q9 {

using namespace ha_layout;

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Machine information as Q9 writes it: MS-DOS, the archive attribute.
constexpr std::uint8_t kMachineInfo[] = {2, kMachineDos, 0x20};

bool is_separator(char c) { return c == '\\' || c == '/'; }

[[noreturn]] void refuse_size(std::string_view name) {
    print_out("\n%.*s - files of 4 GiB or more cannot be stored in an HA archive\n", static_cast<int>(name.size()),
              name.data());
    fatal_exit(Exit::command_not_supported);
}

std::size_t header_length(const HaNameFields& f) { return kFixedSize + f.path.size() + f.name.size() + sizeof kMachineInfo; }

std::uint16_t member_count(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, kMaxMembers)); }

}  // namespace

HaNameFields ha_name_fields(std::string_view stored) {
    std::size_t cut = 0;
    for (std::size_t k = 0; k < stored.size(); ++k)
        if (is_separator(stored[k])) cut = k + 1;
    HaNameFields f;
    // Runs of separators count as one; every separator becomes FF, and the field ends with
    // one (the directory part keeps its last separator).
    for (std::size_t k = 0; k < cut; ++k) {
        if (is_separator(stored[k])) {
            if (f.path.empty() || f.path.back() != kSeparator) f.path.push_back(kSeparator);
        } else {
            f.path.push_back(static_cast<std::uint8_t>(stored[k]));
        }
    }
    if (f.path.size() == 1) f.path.clear();  // the stored name was only rooted: no directory
    f.path.push_back(0);
    f.name.assign(stored.begin() + static_cast<std::ptrdiff_t>(cut), stored.end());
    f.name.push_back(0);
    return f;
}

void ha_begin_archive(CodecIo& io, std::span<const ArchiveEntry> new_files, std::string_view, std::string_view) {
    std::uint8_t h[kArchiveHeaderSize] = {kMagic[0], kMagic[1], 0, 0};
    put16le(h + 2, member_count(new_files.size()));
    io.put_bytes(h, sizeof h);
}

std::size_t ha_header_size(std::span<const ArchiveEntry> group) {
    const ArchiveEntry& e = group.front();
    if (e.unpacked_size > kMax32) refuse_size(e.stored_name());
    return header_length(ha_name_fields(e.stored_name()));
}

std::size_t ha_write_header(std::span<ArchiveEntry> group, const PackResult& result, std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    if (result.packed_size > kMax32) refuse_size(e.stored_name());
    const HaNameFields f = ha_name_fields(e.stored_name());
    e.method = result.method;
    e.crc = result.crc;
    e.packed_size = result.packed_size;
    e.method_flags = 0;
    const std::size_t length = header_length(f);
    e.data_offset = e.header_offset + length;

    buf[field::type] = static_cast<std::uint8_t>(kVersion | (e.method & 0x0F));
    put32le(buf + field::packed, static_cast<std::uint32_t>(e.packed_size));
    put32le(buf + field::unpacked, static_cast<std::uint32_t>(e.unpacked_size));
    put32le(buf + field::crc, e.crc);
    put32le(buf + field::time, static_cast<std::uint32_t>(unix_from_dos(e.date, e.time)));
    std::uint8_t* p = std::copy(f.path.begin(), f.path.end(), buf + field::path);
    p = std::copy(f.name.begin(), f.name.end(), p);
    std::copy(std::begin(kMachineInfo), std::end(kMachineInfo), p);
    return length;
}

void ha_write_trailer(CodecIo& io, std::uint64_t, const TrailerInput& input) {
    if (!io.rewrite) return;  // an output that cannot be changed (testing)
    std::size_t members = 0;
    for (const ArchiveEntry& e : input.entries)
        if (!e.path.empty()) ++members;  // a damage mark is not a member
    std::uint8_t count[2];
    put16le(count, member_count(members));
    io.flush_output();
    io.rewrite(2, count);
}

}  // namespace q9
