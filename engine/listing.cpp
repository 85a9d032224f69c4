/*
 * Turns an archive's entry list into a column-aligned text table. print_listing goes over the list
 * twice: once to find how wide the packed-size column must be, then to print the rows and gather
 * sums. The extra width from the first pass goes to the header, the dashes, full_member_line and
 * totals_line, which must agree on it to stay aligned. Rows are assembled by Row, which counts
 * terminal columns through display_width rather than bytes. The list has to be walked in order,
 * because a solid unit's ratio depends on a running total of the members before it.
 */
#include "engine/listing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/archive_set.hpp"
#include "engine/console.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// Indexed by host code plus one, so the blank first entry belongs to code -1. Each name is four
// characters, the same width as the attribute string that can stand in its column.
const char* const kHostNames[] = {
    "    ", "DOS ", "AMIG", "VMS ", "UNIX", "VCMS", "ATRI", "OS/2", "MAC ", "ZSYS", "CPM ",
    "WI32", "PRIM", "APPL", "NEXT", "OS9 ", "OS68", "O386", "HUMA", "FLEX", "RUNS", "GENR",
};

// The top seven bits of a DOS date count years from 1980. A stored 25 gives 2005 and so 5, which
// the callers print as "05".
unsigned year_of(std::uint16_t date) { return ((date >> 9) + 1980u) % 100u; }

}  // namespace

std::string format_dos_attributes(std::uint16_t a) {
    std::string s = "----";
    if (a & 0x20) s[0] = 'a';
    if (a & 0x04) s[1] = 's';
    if (a & 0x02) s[2] = 'h';
    // This position has no '-' state: a member that is not read-only shows 'w'.
    s[3] = (a & 0x01) ? 'r' : 'w';
    return s;
}

const char* host_name(int host) {
    int i = host + 1;
    // Codes outside the table give four blanks, so the caller's columns keep their width.
    if (i < 0 || i >= static_cast<int>(std::size(kHostNames))) return "    ";
    return kHostNames[i];
}

// Replaces byte for byte, so the length stays the same. Bytes from 0x80 up are left alone, which
// keeps UTF-8 sequences whole.
std::string printable_comment(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7F) c = '?';
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    if (text_selection().charset != kUtf8Charset) return text.size();
    // Plain ASCII, the usual name, takes a column a byte: the scan below starts at the
    // first byte that is not.
    std::size_t width = 0;
    while (width < text.size() && static_cast<unsigned char>(text[width]) < 0x80) ++width;
    for (std::size_t i = width; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. A stray continuation byte matches
        // none of the patterns and counts as one byte, one column.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is measured byte by byte, so the loop below
        // never reads past the end.
        if (i + len > text.size()) len = 1;
        char32_t cp = b;
        if (len > 1) {
            // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4.
            // For E3 81 82 this gives 3, then 0xC1, then 0x3042, which falls in a wide block and
            // takes two columns.
            cp = b & (0x7Fu >> len);
            for (std::size_t k = 1; k < len; ++k) {
                auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) {  // not a sequence after all: one byte, one column
                    len = 1;
                    cp = b;
                    break;
                }
                cp = (cp << 6) | (c & 0x3Fu);
            }
        }
        // Must come before the continue below, or a combining mark would be read again without
        // end.
        i += len;
        // Combining marks take no column; the wide East Asian blocks take two.
        if (cp >= 0x300 && cp <= 0x36F) continue;
        bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                    (cp >= 0x20000 && cp <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

std::string pad_to_width(std::string text, std::size_t width) {
    std::size_t w = display_width(text);
    // The comparison also guards the unsigned subtraction, which would wrap for a text wider than
    // the target.
    if (w < width) text.append(width - w, ' ');
    return text;
}

namespace {

// A listing line built from left to right: each field goes to its column, or one space
// after the field before it when that one ran long, so no field overwrites another.
class Row {
public:
    explicit Row(std::string start = {}) : text_(std::move(start)), width_(display_width(text_)) {}
    // Places text whose first character belongs at the 1-based column.
    void at(std::size_t column, std::string_view field) {
        std::size_t pos = column - 1;
        // An empty row may start right at column 1, while later fields keep at least one space.
        // With three columns filled, a field meant for column 3 starts at column 5. This also
        // keeps pos from falling below width_, so the subtraction that follows cannot wrap.
        if (width_ > 0 && pos < width_ + 1) pos = width_ + 1;
        text_.append(pos - width_, ' ');
        text_ += field;
        width_ = pos + display_width(field);
    }
    // Places text whose last character belongs at the 1-based column.
    void ending_at(std::size_t column, std::string_view field) {
        std::size_t w = display_width(field);
        // A four-digit number ending at column 29 starts at 26. A field wider than its column asks
        // for column 1, and at() then moves it behind what is already there.
        at(column >= w ? column - w + 1 : 1, field);
    }
    void pad_to(std::size_t width) {
        if (width_ < width) text_.append(width - width_, ' ');
        width_ = std::max(width_, width);
    }
    std::size_t width() const { return width_; }
    const std::string& text() const { return text_; }

private:
    // Declared before width_ because the constructor measures text_ to initialise width_, and
    // members are initialised in declaration order.
    std::string text_;
    std::size_t width_;
};

}  // namespace

// unit_total must hold the unpacked sizes of the members before this one in its solid unit. It
// counts only when this member closes the unit.
std::string full_member_line(CheckColumn check_column, const EntryList& list, std::size_t index,
                             std::uint64_t unit_total, std::size_t packed_extra) {
    const ArchiveEntry& e = list[index];
    const std::size_t x = packed_extra;
    std::string name = display_path(e);
    // Added before the width is measured, so the mark counts towards the space the name needs.
    if (e.has(ENTRY_ENCRYPTED)) name += " *";
    std::string size = format_text("%llu", static_cast<unsigned long long>(e.unpacked_size));

    // The size ends at column 29; a name that would reach within one space of it gets a
    // line of its own and the columns follow on the next line.
    std::string lead;
    Row row;
    // With a five-digit size, a name of up to 23 columns still fits: 23 + 1 + 5 = 29.
    if (display_width(name) + 1 + size.size() <= 29) {
        row = Row(name);
    } else {
        lead = name + "\n";
    }
    row.ending_at(29, size);

    // No packed size of its own can be shown for a member that continues into the next one, or
    // that has data but a packed size of zero.
    bool unit_mark = (e.packed_size == 0 && e.unpacked_size != 0) || e.has(ENTRY_UNIT_NEXT);
    row.ending_at(39 + x, unit_mark ? std::string("<..>")
                                    : format_text("%llu", static_cast<unsigned long long>(e.packed_size)));

    bool last_of_unit = !e.has(ENTRY_UNIT_NEXT) && index > 0 && list[index - 1].has(ENTRY_UNIT_NEXT);
    // The last member carries the packed size that is set against the whole unit. With 300 bytes
    // before it, 700 of its own and 250 packed, the ratio is 250 * 100 / 1000 = 25, not the 35 its
    // own size would give.
    std::uint64_t divisor = last_of_unit ? unit_total + e.unpacked_size : e.unpacked_size;
    std::uint64_t ratio = divisor ? e.packed_size * 100 / divisor : 0;
    // A ratio above 99 takes a third digit: 105 fills columns 41 to 43, and Row then moves the
    // date from column 44 to 45.
    row.at(41 + x, ratio == 100 || e.packed_size == 0
                       ? std::string("--")
                       : format_text("%02llu", static_cast<unsigned long long>(ratio)));

    // DOS packing: month and day sit below the year, and seconds are stored halved. A time of
    // 0x6A2F splits into 13, 17 and 15, shown as 13:17:30.
    row.at(44 + x, format_text("%02u-%02u-%02u %02u:%02u:%02u", year_of(e.date), (e.date >> 5) & 15u,
                               e.date & 31u, static_cast<unsigned>(e.time >> 11), (e.time >> 5) & 63u,
                               (e.time & 31u) * 2));

    // Four digits start two columns further in than eight, which centres them in the same field.
    // When nothing is placed, the next at() fills the gap with spaces.
    switch (check_column) {
        case CheckColumn::none: break;
        case CheckColumn::crc16: row.at(64 + x, format_text("%04X", e.crc & 0xFFFFu)); break;
        case CheckColumn::crc16_if_set:
            if (e.crc != 0) row.at(64 + x, format_text("%04X", e.crc & 0xFFFFu));
            break;
        case CheckColumn::crc32: row.at(62 + x, format_text("%08X", e.crc)); break;
    }
    std::string attributes =
        e.host == 0 ? format_dos_attributes(e.attributes) : std::string(host_name(e.host));
    row.at(71 + x, attributes);
    // The method is read from the entry that ends the unit, so each member of a unit shows the
    // same code. If the list ends while the flag is still set, there is no such entry and question
    // marks are shown.
    std::size_t u = index;
    while (u < list.size() && list[u].has(ENTRY_UNIT_NEXT)) ++u;
    row.pad_to(74 + x);
    row.at(76 + x, u < list.size() ? format_text("%04X", list[u].method) : std::string("????"));
    return lead + row.text() + "\n";
}

namespace {

// The totals line: the catalogue's text with its three numbers placed under their
// columns, widened as the member lines are.
std::string totals_line(unsigned count, std::uint64_t unpacked, std::uint64_t packed,
                        std::uint64_t ratio, std::size_t packed_extra) {
    std::string format = message_text(Msg::totals_line);
    const std::string numbers = "%9lu %9lu %2lu";
    std::size_t at = format.find(numbers);
    // The whole text is then formatted in one go, with the sums cast to unsigned long to match the
    // %lu conversions.
    if (at == std::string::npos) {  // a text without the three numbers in a row
        return format_text(format.c_str(), count, static_cast<unsigned long>(unpacked),
                           static_cast<unsigned long>(packed), static_cast<unsigned long>(ratio));
    }
    // Only the part before the numbers is formatted here, with the count as its argument. Its
    // trailing spaces go so that Row alone decides the gap before the first number.
    std::string prefix = format_text(format.substr(0, at).c_str(), count);
    while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
    Row row(prefix);
    row.ending_at(29, format_text("%llu", static_cast<unsigned long long>(unpacked)));
    row.ending_at(39 + packed_extra, format_text("%llu", static_cast<unsigned long long>(packed)));
    // Ends at 42 because a two-digit ratio in the member lines starts at 41.
    row.ending_at(42 + packed_extra, ratio == 100 ? std::string("--")
                                                  : format_text("%llu", static_cast<unsigned long long>(ratio)));
    return row.text() + format.substr(at + numbers.size());
}

}  // namespace

void print_listing(Engine& eng, CheckColumn check_column, const EntryList& list) {
    // The packed-size column widens for sizes of more than nine digits.
    std::uint64_t widest = 0, packed_sum = 0;
    for (const auto& e : list) {
        // Nested members are left out because their lines do not use the widened column.
        if (e.list_depth != 0 || e.path.empty() || !is_selected(readable_path(e), eng.opts)) continue;
        widest = std::max(widest, e.packed_size);
        packed_sum += e.packed_size;
    }
    // The sum shares the column with the single sizes and may have more digits than any of them.
    widest = std::max(widest, packed_sum);
    const std::size_t widest_digits = format_text("%llu", static_cast<unsigned long long>(widest)).size();
    // Nine digits fit without widening; an eleven-digit number gives 2.
    const std::size_t extra = widest_digits > 9 ? widest_digits - 9 : 0;

    std::string header = message_text(Msg::listing_header);
    // Makes sure the three characters replaced next exist, since replace throws when its start
    // lies beyond the end.
    if (header.size() < 66) header.resize(66, ' ');
    header.replace(63, 3, check_column == CheckColumn::none ? "   " : "CRC");
    // Done after the CRC label is set, because the insertion shifts everything from offset 29 on.
    if (extra > 0) header.insert(29, extra, ' ');
    const std::string dashes(79 + extra, '-');

    unsigned count = 0;
    // unit_total also grows for members the masks leave out, since a unit's ratio needs the sizes
    // of its unselected members too.
    std::uint64_t total_unpacked = 0, total_packed = 0, unit_total = 0;
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ArchiveEntry& e = list[i];
        if (e.path.empty()) {
            put_out(message_text(Msg::header_corrupted_entry));
            put_out("\n");
            continue;
        }
        bool unit_member = e.has(ENTRY_UNIT_NEXT);
        if (is_selected(readable_path(e), eng.opts)) {
            // The header waits for the first match, so a listing without matches shows just the
            // message.
            if (!any) {
                print_out("\n%s\n%s\n", header.c_str(), dashes.c_str());
                any = true;
            }
            ++count;
            if (e.list_depth == 0) {
                put_out(full_member_line(check_column, list, i, unit_total, extra));
                total_unpacked += e.unpacked_size;
                // The same test as in full_member_line: a packed size shown as "<..>" stays out of
                // the total.
                bool unit_mark = (e.packed_size == 0 && e.unpacked_size != 0) || unit_member;
                if (!unit_mark) total_packed += e.packed_size;
            } else {
                // Two spaces for each level of nesting.
                std::string indent(2u * e.list_depth, ' ');
                std::string name = display_path(e);
                if (e.has(ENTRY_ENCRYPTED)) name += " *";
                if (e.has(ENTRY_NESTED_AFTER)) {
                    std::string shown = indent + name;
                    if (shown.size() < 20) shown.resize(20, ' ');
                    print_out("%s <subarc>\n", shown.c_str());
                } else {
                    std::string digits = format_text("%llu", static_cast<unsigned long long>(e.unpacked_size));
                    std::string out = indent + name;
                    if (name.size() + digits.size() < 19) {
                        if (out.size() < 20) out.resize(20, ' ');
                        out += format_text("%9llu ", static_cast<unsigned long long>(e.packed_size));
                    } else {
                        out += format_text(" %llu ", static_cast<unsigned long long>(e.packed_size));
                    }
                    out += format_text("%02u-%02u-%02u\n", year_of(e.date), (e.date >> 5) & 15u, e.date & 31u);
                    put_out(out);
                }
            }
        }
        // Members of a solid unit other than the last add to the unit's running total.
        if (e.list_depth == 0) unit_total = unit_member ? unit_total + e.unpacked_size : 0;
    }
    if (!any) {
        print_out("\n");
        put_out(message_text(Msg::no_matching_files_in_archive));
        print_out("\n");
        return;
    }
    print_out("%s\n", dashes.c_str());
    // An archive whose selected members are all empty would otherwise divide by zero.
    std::uint64_t ratio = total_unpacked ? total_packed * 100 / total_unpacked : 0;
    put_out(totals_line(count, total_unpacked, total_packed, ratio, extra));
    print_out("\n");
}

}  // namespace q9
