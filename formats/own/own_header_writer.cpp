// Builds the mark and member headers of one group of the own archive type.
//
// Header layout, all numbers little-endian:
//   flags, check byte, time(2), CRC(4), [packed CRC(4)], unpacked size(2|4), [packed size(2|4)],
//   name length(1|2), [method(1)], [date(2)], [host(1) attributes(2)], name text.
// The check byte makes the sum of the bytes from the flags up to the name 0 modulo 256.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "formats/own/own_format.hpp"
#include "formats/own/own_names.hpp"

namespace q9 {
namespace {

// Every member written is marked as made on the running system, MS-DOS.
constexpr std::uint8_t kWrittenHost = 0;

[[noreturn]] void refuse(std::string_view name, const char* why) {
    print_out("\n%.*s - %s\n", static_cast<int>(name.size()), name.data(), why);
    fatal_exit(Exit::command_not_supported);
}

struct StoredName {
    std::uint8_t mode;
    std::string_view text;
};

// Chooses how a later header of a unit stores its name against the name before it. The
// reader rebuilds modes 1 and 2 from the previous name's directory part (up to its last
// '\', '/' or ':'), so a previous name with any separator beyond the shared prefix must be
// stored whole. The shared prefix and the extension are compared exactly, case included:
// the rebuilt name takes them from the previous name, and on a case-sensitive file system
// "dir\a.txt" followed by "DIR\B.TXT" must not come back as "dir\B.txt".
StoredName choose_name_mode(std::string_view prev, std::string_view name) {
    using own_names::is_separator;
    std::size_t run = 0;
    while (run < prev.size() && run < name.size() && prev[run] == name[run]) ++run;
    std::size_t p = 0;
    for (std::size_t k = 0; k < run; ++k)
        if (is_separator(name[k])) p = k + 1;

    StoredName whole{OWN_NAME_WHOLE, name};
    for (std::size_t k = p; k < prev.size(); ++k)
        if (is_separator(prev[k])) return whole;

    std::string_view prev_ext = own_names::extension(prev);
    std::size_t dot = own_names::extension_start(name);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    StoredName chosen{OWN_NAME_DIR, name.substr(p)};
    if (prev_ext.size() > 1 && prev_ext == ext)
        chosen = {OWN_NAME_DIR_EXT, name.substr(p, dot - p)};
    // A header needs at least one name byte.
    return chosen.text.empty() ? whole : chosen;
}

// Builds the mark and headers of the group into `out`. Without a result (the size query)
// the values known only after packing are left 0 and the entries are not changed.
// Without a result only the size is wanted and nothing changes; with one, the values written
// are also set in `written` (the same entries as `group`).
void build_headers(std::span<const ArchiveEntry> group, const PackResult* result,
                   std::vector<std::uint8_t>& out, std::span<ArchiveEntry> written = {}) {
    const bool size_only = result == nullptr;
    out.clear();
    if (group.empty()) return;
    out.assign(std::begin(kOwnMark), std::end(kOwnMark));
    std::size_t count = 1;
    while (count < group.size() && group[count - 1].has(ENTRY_UNIT_NEXT)) ++count;
    // A unit needs at least two members: an entry marked as linked on but last in the list
    // is packed as a single member, so it is written as one.
    const bool unit = count > 1;
    std::uint16_t prev_date = 0, prev_attr = 0;
    std::string_view prev_name;

    for (std::size_t i = 0; i < count; ++i) {
        const ArchiveEntry& e = group[i];
        const bool first = i == 0, last = i + 1 == count;
        const bool carries = !unit || last;  // packed CRC, packed size and method
        const std::string_view name = e.stored_name();

        if (e.unpacked_size > 0xFFFFFFFFu) refuse(name, "member of 4 GB or more");
        const std::uint64_t packed = size_only ? 0 : result->packed_size;
        if (!size_only && carries && packed > 0xFFFFFFFFu)
            refuse(name, "packed data of 4 GB or more");

        StoredName stored{OWN_NAME_WHOLE, name};
        if (unit && !first) stored = choose_name_mode(prev_name, name);
        if (stored.text.size() > 0xFFFFu) refuse(name, "name longer than 65535 bytes");

        const std::size_t start = out.size();
        std::uint8_t flags = stored.mode;
        out.push_back(0);  // flags, set below
        out.push_back(0);  // check byte, set below
        append16le(out, e.time);
        const std::uint32_t crc = unit ? ~e.crc : size_only ? 0 : result->crc;
        append32le(out, crc);
        if (unit && !last) flags |= OWN_UNIT_MORE;
        std::uint32_t packed_crc = 0;
        if (carries) {
            packed_crc = size_only ? 0 : result->packed_crc;
            append32le(out, packed_crc);
        }

        const auto usize = static_cast<std::uint32_t>(e.unpacked_size);
        if (usize < 0x10000u) {
            flags |= OWN_SHORT_SIZES;
            append16le(out, usize);
            if (!unit) {
                // A single member is stored only when packing made it smaller, so its packed
                // size fits beside a short unpacked size; anything else would be unreadable.
                if (!size_only && packed > 0xFFFFu)
                    refuse(name, "packed data larger than the member");
                append16le(out, static_cast<std::uint32_t>(packed));
            } else if (last) {
                append32le(out, static_cast<std::uint32_t>(packed));
            }
        } else {
            append32le(out, usize);
            if (carries) append32le(out, static_cast<std::uint32_t>(packed));
        }

        if (stored.text.size() < 253) {
            flags |= OWN_SHORT_NAME;
            out.push_back(static_cast<std::uint8_t>(stored.text.size()));
        } else {
            append16le(out, static_cast<std::uint32_t>(stored.text.size()));
        }
        if (carries) out.push_back(static_cast<std::uint8_t>(e.method));
        if (!unit || first || e.date != prev_date) {
            flags |= OWN_HAS_DATE;
            append16le(out, e.date);
        }
        if (!unit || first || e.attributes != prev_attr) {
            flags |= OWN_HAS_HOST;
            out.push_back(kWrittenHost);
            append16le(out, e.attributes);
        }

        out[start] = flags;
        std::uint8_t sum = 0;
        for (std::size_t k = start; k < out.size(); ++k) sum = static_cast<std::uint8_t>(sum + out[k]);
        out[start + 1] = static_cast<std::uint8_t>(-sum);
        out.insert(out.end(), stored.text.begin(), stored.text.end());
        if (out.size() > kOwnHeaderSpace) refuse(name, "headers of the unit too large");

        if (!size_only) {
            ArchiveEntry& w = written[i];
            w.crc = crc;
            if (carries) {
                w.packed_crc = packed_crc;
                w.packed_size = packed;
            }
        }
        prev_date = e.date;
        prev_attr = e.attributes;
        prev_name = name;
    }

}

// The headers are built in one buffer kept for the whole run: every member asks for its
// header's size twice and writes it once, and a fresh buffer each time cost more than
// building the header.
std::vector<std::uint8_t>& header_buffer() {
    static std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> v;
        v.reserve(kOwnHeaderSpace);
        return v;
    }();
    return buffer;
}

}  // namespace

std::size_t own_header_size(std::span<const ArchiveEntry> group) {
    std::vector<std::uint8_t>& out = header_buffer();
    build_headers(group, nullptr, out);
    return out.size();
}

std::size_t own_write_headers(std::span<ArchiveEntry> group, const PackResult& result,
                              std::uint8_t* buf) {
    std::vector<std::uint8_t>& out = header_buffer();
    build_headers(group, &result, out, group);
    std::copy(out.begin(), out.end(), buf);
    return out.size();
}

}  // namespace q9
