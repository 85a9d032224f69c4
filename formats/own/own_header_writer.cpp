// Builds the mark and member headers of one group of the own archive type.
//
// Header layout, all numbers little-endian:
//   flags, check byte, time(2), CRC(4), [packed CRC(4)], unpacked size(2|4), [packed size(2|4)],
//   name length(1|2), [method(1)], [date(2)], [host(1) attributes(2)], name text.
// The check byte makes the sum of the bytes from the flags up to the name 0 modulo 256.
#include <algorithm>
#include <string>
#include <string_view>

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

// Where a header is built: straight into the caller's buffer, or nowhere when only its
// size is asked for. Either way the same fields are laid out in the same order, so the size
// query and the write agree byte for byte, with no buffer in between.
class HeaderOut {
public:
    explicit HeaderOut(std::uint8_t* buf) : buf_(buf) {}
    std::size_t size() const { return n_; }
    void byte(std::uint32_t v) {
        if (buf_) buf_[n_] = static_cast<std::uint8_t>(v);
        ++n_;
    }
    void le16(std::uint32_t v) {
        if (buf_) put16le(buf_ + n_, v);
        n_ += 2;
    }
    void le32(std::uint32_t v) {
        if (buf_) put32le(buf_ + n_, v);
        n_ += 4;
    }
    void text(std::string_view t) {
        if (buf_) std::copy(t.begin(), t.end(), buf_ + n_);
        n_ += t.size();
    }
    // Sets the flags byte of the header that starts at `start` and its check byte, which
    // makes the sum of the bytes from the flags up to here 0 modulo 256.
    void seal(std::size_t start, std::uint8_t flags) {
        if (!buf_) return;
        buf_[start] = flags;
        std::uint8_t sum = 0;
        for (std::size_t k = start; k < n_; ++k) sum = static_cast<std::uint8_t>(sum + buf_[k]);
        buf_[start + 1] = static_cast<std::uint8_t>(-sum);
    }

private:
    std::uint8_t* buf_;
    std::size_t n_ = 0;
};

// Builds the mark and headers of the group into `out`. Without a result (the size query)
// the values known only after packing are left 0 and the entries are not changed; with one,
// the values written are also set in `written` (the same entries as `group`). The layout
// depends on the entries alone, never on the result, so both builds take the same bytes.
void build_headers(std::span<const ArchiveEntry> group, const PackResult* result, HeaderOut& out,
                   std::span<ArchiveEntry> written = {}) {
    const bool size_only = result == nullptr;
    if (group.empty()) return;
    out.byte(kOwnMark[0]);
    out.byte(kOwnMark[1]);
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
        out.byte(0);  // flags, set when the header is sealed
        out.byte(0);  // check byte, likewise
        out.le16(e.time);
        const std::uint32_t crc = unit ? ~e.crc : size_only ? 0 : result->crc;
        out.le32(crc);
        if (unit && !last) flags |= OWN_UNIT_MORE;
        std::uint32_t packed_crc = 0;
        if (carries) {
            packed_crc = size_only ? 0 : result->packed_crc;
            out.le32(packed_crc);
        }

        const auto usize = static_cast<std::uint32_t>(e.unpacked_size);
        if (usize < 0x10000u) {
            flags |= OWN_SHORT_SIZES;
            out.le16(usize);
            if (!unit) {
                // A single member is stored only when packing made it smaller, so its packed
                // size fits beside a short unpacked size; anything else would be unreadable.
                if (!size_only && packed > 0xFFFFu)
                    refuse(name, "packed data larger than the member");
                out.le16(static_cast<std::uint32_t>(packed));
            } else if (last) {
                out.le32(static_cast<std::uint32_t>(packed));
            }
        } else {
            out.le32(usize);
            if (carries) out.le32(static_cast<std::uint32_t>(packed));
        }

        if (stored.text.size() < 253) {
            flags |= OWN_SHORT_NAME;
            out.byte(static_cast<std::uint32_t>(stored.text.size()));
        } else {
            out.le16(static_cast<std::uint32_t>(stored.text.size()));
        }
        if (carries) out.byte(e.method);
        if (!unit || first || e.date != prev_date) {
            flags |= OWN_HAS_DATE;
            out.le16(e.date);
        }
        if (!unit || first || e.attributes != prev_attr) {
            flags |= OWN_HAS_HOST;
            out.byte(kWrittenHost);
            out.le16(e.attributes);
        }
        out.seal(start, flags);
        out.text(stored.text);
        // The size query refuses such a group before anything is packed; a write only ever
        // lays out the size its query found, which its buffer holds.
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

}  // namespace

std::size_t own_header_size(std::span<const ArchiveEntry> group) {
    HeaderOut out(nullptr);
    build_headers(group, nullptr, out);
    return out.size();
}

std::size_t own_write_headers(std::span<ArchiveEntry> group, const PackResult& result,
                              std::uint8_t* buf) {
    HeaderOut out(buf);
    build_headers(group, &result, out, group);
    return out.size();
}

}  // namespace q9
