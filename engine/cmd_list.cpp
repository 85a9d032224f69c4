// The L command: one line per member with sizes, ratio, date, time, check value,
// attributes or host, and method; nested archives (stored members that are archives) are
// opened and listed in place.
#include <algorithm>
#include <string>

#include "engine/archive_set.hpp"
#include "engine/archive_window.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/listing.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// Nested listing stops here whatever the level says: a crafted archive cannot make the
// listing grow without end.
constexpr int kMaxNestingDepth = 32;
// An expansion that would take the list past 1048576 rows is dropped whole; the rows already
// there, the container's included, stay as they are.
constexpr std::size_t kMaxListedEntries = 1u << 20;

// Equal non-zero sizes stand for "stored", since the method itself is not looked at.
// ENTRY_NESTED_AFTER refuses a member already expanded, so later passes do not insert its rows
// twice.
bool is_nesting_candidate(const EntryList& list, std::size_t i) {
    const ArchiveEntry& e = list[i];
    if (e.path.empty() || e.unpacked_size != e.packed_size || e.packed_size == 0) return false;
    if (e.entry_flags & (ENTRY_ENCRYPTED | ENTRY_SPLIT | ENTRY_UNIT_NEXT | ENTRY_NESTED_AFTER))
        return false;
    // The flag sits on the earlier member of a unit, so the later one is recognised only through
    // its predecessor.
    if (i > 0 && list[i - 1].has(ENTRY_UNIT_NEXT)) return false;
    return is_known_type(type_by_extension(e.path));
}

}  // namespace

// Expands the list in place, one nesting level per pass: new rows are skipped until the next pass.
// With limit 1 only archives among the rows passed in are opened, with 2 also those directly
// inside them; 0 leaves kMaxNestingDepth as the bound. eng.in must still be open, as the windows
// read through it.
void expand_nested_archives(Engine& eng, int limit, EntryList& list) {
    // Window sizes by depth, to check that a nested window lies strictly inside its container.
    int passes = 0;
    while (true) {
        bool expanded = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!is_nesting_candidate(list, i)) continue;
            ArchiveEntry& c = list[i];
            if (c.list_depth + 1 > kMaxNestingDepth) continue;
            int type = type_by_extension(c.path);
            // Offsets count from the window a row was read from, so a row with window_start 1000
            // and data_offset 200 has its data at 1200 in the outer file.
            std::uint64_t start = c.window_start + c.data_offset;
            ArchiveWindow outer(eng.in);
            // The member's data must lie inside the file and be smaller than the window it
            // came from, so that nesting always shrinks and cannot loop.
            std::uint64_t container = c.list_depth == 0 ? outer.size() : 0;
            if (c.list_depth > 0) {
                // The container's own window: its parent entry's data.
                for (std::size_t k = i; k-- > 0;) {
                    // The nearest earlier expanded row one level up is the container, because
                    // nested rows are inserted right behind it. If none is found, container stays
                    // 0 and the size test below refuses the candidate.
                    if (list[k].list_depth + 1 == c.list_depth && list[k].has(ENTRY_NESTED_AFTER)) {
                        container = list[k].packed_size;
                        break;
                    }
                }
            }
            if (start + c.packed_size > outer.size() || c.packed_size >= container) continue;
            ArchiveWindow window = outer.sub(start, c.packed_size);
            std::vector<std::uint8_t> head(512);
            head.resize(window.read_some(0, head.data(), head.size()));
            if (type == kTypeByContent) type = identify_archive(head);
            const FormatDescriptor* d = format_descriptor(type);
            if (d == nullptr || !d->can_read()) continue;
            EntryList nested = read_directory_in(*d, window).entries;
            if (nested.empty() || list.size() + nested.size() > kMaxListedEntries) continue;
            std::uint8_t depth = static_cast<std::uint8_t>(c.list_depth + 1);
            // Must precede the insert, which may reallocate the list and leave c dangling.
            c.entry_flags |= ENTRY_NESTED_AFTER;
            for (auto& n : nested) {
                n.list_depth = depth;
                n.window_start = start;
            }
            nested.back().entry_flags |= ENTRY_NESTED_LAST;
            std::size_t count = nested.size();
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
            expanded = true;
            // With the candidate at 3 and 4 new rows, i becomes 7, the last of them, and the
            // loop's ++i goes to 8.
            i += count;  // go on with the candidate's old successor
        }
        if (!expanded) break;
        ++passes;
        if ((limit > 0 && passes >= limit) || passes >= kMaxNestingDepth) break;
    }
}

void list_command(Engine& eng) {
    bool found = false;
    bool first = true;
    for (ArchiveRef ref : find_archives(eng.opts)) {
        bool from_exe = false;
        // The file is opened just to learn its type and closed again; one that cannot be opened or
        // is not recognised is passed over silently and does not count as found.
        if (ref.type == kTypeByContent) {
            if (!open_archive_for_reading(eng, ref.name)) continue;
            int id = identify_archive(read_archive_head(eng));
            eng.in.close();
            if (!is_known_type(id)) continue;
            ref.type = id;
            from_exe = true;
        }
        const FormatDescriptor* desc = format_descriptor(ref.type);
        if (desc == nullptr) continue;
        if (report_unsupported_type(eng, ref)) {
            found = true;
            continue;
        }
        if (!first) print_out("\n");
        first = false;
        if (!open_archive_for_reading(eng, ref.name)) {
            report_cannot_open(ref.name);
            print_out("\n");
            found = true;
            eng.fall_short(Exit::cannot_open_archive);
            continue;
        }
        put_out(message_text(Msg::listing_contents_of));
        print_out(": %s", ref.name.c_str());
        int id = identify_archive(read_archive_head(eng));
        // A signature of the format's family also counts as its own, unless the family is
        // FMT_NONE.
        const bool own_signature =
            id == ref.type || (desc->traits.signature_family != FMT_NONE && id == desc->traits.signature_family);
        if ((!own_signature || from_exe) && desc->traits.signature)
            print_out(" (%s ?)", type_name(is_known_type(id) ? id : ref.type));
        ArchiveRead archive = read_archive_directory(eng, *desc, ref.name);
        if (archive.incomplete_set) ++eng.failures;
        EntryList& list = archive.dir.entries;
        // Has to run before eng.in is closed below; level -1 turns expansion off.
        if (eng.opts.level != -1) expand_nested_archives(eng, eng.opts.level, list);
        eng.in.close();
        if (!list.empty()) {
            found = true;
            if (!archive.dir.comment.empty())
                print_out("\n%s", printable_comment(archive.dir.comment).c_str());
            print_listing(eng, archive.desc->traits.check_column, list);
            for (const auto& e : list)
                if (!e.comment.empty())
                    print_out("\n%s : %s", display_stored_name(e).c_str(),
                              printable_comment(e.comment).c_str());
        } else {
            print_out("\n");
            put_out(message_text(Msg::no_matching_files_in_archive));
        }
        print_out("\n");
    }
    // An archive without members does not set found, so a run that met only such archives ends
    // here, after their messages, as if none had matched.
    if (!found) {
        print_out("\n");
        fatal_exit(Exit::no_matching_archives);
    }
}

}  // namespace q9
