#include "engine/listing.hpp"

#include <cstdio>
#include <cstring>

#include "engine/archive_set.hpp"
#include "engine/console.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

const char* const kHostNames[] = {
    "    ", "DOS ", "AMIG", "VMS ", "UNIX", "VCMS", "ATRI", "OS/2", "MAC ", "ZSYS", "CPM ",
    "WI32", "PRIM", "APPL", "NEXT", "OS9 ", "OS68", "O386", "HUMA", "FLEX", "RUNS", "GENR",
};

// Writes text into the line at a 1-based column, growing the line when it runs past the end.
void put_at(std::string& line, std::size_t column, const std::string& text) {
    std::size_t pos = column - 1;
    if (line.size() < pos + text.size()) line.resize(pos + text.size(), ' ');
    line.replace(pos, text.size(), text);
}

unsigned year_of(std::uint16_t date) { return ((date >> 9) + 1980u) % 100u; }

}  // namespace

std::string format_dos_attributes(std::uint16_t a) {
    std::string s = "----";
    if (a & 0x20) s[0] = 'a';
    if (a & 0x04) s[1] = 's';
    if (a & 0x02) s[2] = 'h';
    s[3] = (a & 0x01) ? 'r' : 'w';
    return s;
}

const char* host_name(int host) {
    int i = host + 1;
    if (i < 0 || i >= static_cast<int>(std::size(kHostNames))) return "    ";
    return kHostNames[i];
}

std::string printable_comment(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7F) c = '?';
    }
    return out;
}

std::string full_member_line(CheckColumn check_column, const EntryList& list, std::size_t index,
                             std::uint64_t unit_total) {
    const ArchiveEntry& e = list[index];
    std::string line = printable_name(e.path);
    if (e.has(ENTRY_ENCRYPTED)) line += " *";
    // A name that reaches the size column is shown whole on a line of its own, the columns
    // on the next.
    std::string whole;
    if (line.size() > 28) {
        whole = line + "\n";
        line.clear();
    }
    if (line.size() < 79) line.resize(79, ' ');
    line.resize(79);

    std::string size = format_text("%llu ", static_cast<unsigned long long>(e.unpacked_size));
    if (size.size() <= 30) put_at(line, 30 - (size.size() - 1), size);

    bool unit_mark = (e.packed_size == 0 && e.unpacked_size != 0) || e.has(ENTRY_UNIT_NEXT);
    put_at(line, 31, unit_mark ? std::string("     <..> ")
                               : format_text("%9llu ", static_cast<unsigned long long>(e.packed_size)));

    bool last_of_unit = !e.has(ENTRY_UNIT_NEXT) && index > 0 && list[index - 1].has(ENTRY_UNIT_NEXT);
    std::uint64_t divisor = last_of_unit ? unit_total + e.unpacked_size : e.unpacked_size;
    std::uint64_t ratio = divisor ? e.packed_size * 100 / divisor : 0;
    if (ratio == 100 || e.packed_size == 0)
        put_at(line, 41, "--    ");
    else
        put_at(line, 41, format_text("%02llu    ", static_cast<unsigned long long>(ratio)));

    put_at(line, 44,
           format_text("%02u-%02u-%02u %02u:%02u:%02u     ", year_of(e.date), (e.date >> 5) & 15u,
                       e.date & 31u, static_cast<unsigned>(e.time >> 11), (e.time >> 5) & 63u,
                       (e.time & 31u) * 2));

    std::string check;
    switch (check_column) {
        case CheckColumn::none: check = "            "; break;
        case CheckColumn::crc16: check = format_text("  %04X      ", e.crc & 0xFFFFu); break;
        case CheckColumn::crc16_if_set:
            check = e.crc == 0 ? "            " : format_text("  %04X      ", e.crc & 0xFFFFu);
            break;
        case CheckColumn::crc32: check = format_text("%08X    ", e.crc); break;
    }
    put_at(line, 62, check);
    put_at(line, 71, e.host == 0 ? format_dos_attributes(e.attributes) : std::string(host_name(e.host)));

    std::size_t u = index;
    while (u < list.size() && list[u].has(ENTRY_UNIT_NEXT)) ++u;
    std::string method = u < list.size() ? format_text(" %04X", list[u].method) : " ????";
    put_at(line, 75, method);
    line.resize(79);
    return whole + line + "\n";
}

void print_listing(Engine& eng, CheckColumn check_column, const EntryList& list) {
    std::string header = message_text(Msg::listing_header);
    if (header.size() < 66) header.resize(66, ' ');
    header.replace(63, 3, check_column == CheckColumn::none ? "   " : "CRC");
    const std::string dashes(79, '-');

    unsigned count = 0;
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
        if (is_selected(e.path, eng.opts)) {
            if (!any) {
                print_out("\n%s\n%s\n", header.c_str(), dashes.c_str());
                any = true;
            }
            ++count;
            if (e.list_depth == 0) {
                put_out(full_member_line(check_column, list, i, unit_total));
                total_unpacked += e.unpacked_size;
                bool unit_mark = (e.packed_size == 0 && e.unpacked_size != 0) || unit_member;
                if (!unit_mark) total_packed += e.packed_size;
            } else {
                std::string indent(2u * e.list_depth, ' ');
                std::string name = printable_name(e.path);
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
    std::uint64_t ratio = total_unpacked ? total_packed * 100 / total_unpacked : 0;
    std::string totals = message_text(Msg::totals_line);
    std::string line = format_text(totals.c_str(), count, static_cast<unsigned long>(total_unpacked),
                                   static_cast<unsigned long>(total_packed),
                                   static_cast<unsigned long>(ratio == 100 ? 0 : ratio));
    if (ratio == 100 && line.size() >= 42) line.replace(40, 2, "--");
    put_out(line);
    print_out("\n");
}

}  // namespace q9
