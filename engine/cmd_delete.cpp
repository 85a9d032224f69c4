// The D command: rewrite each matching archive without the selected members. Kept members
// are copied byte for byte; the format's trailer is written from the kept entries; the
// new archive replaces the old one in one atomic rename.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "ecc/ecc.hpp"
#include "engine/archive_set.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/copy.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "engine/temp_archive.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

bool deletable_type(int t) {
    const FormatDescriptor* d = format_descriptor(t);
    return d != nullptr && d->traits.deletable;
}

using DeletePredicate = std::function<bool(const std::string& archive, const ArchiveEntry&)>;

// Rewrites one archive; returns true when it was processed.
bool delete_from_archive(Engine& eng, const ArchiveRef& ref, const DeletePredicate& doomed) {
    const FormatDescriptor* desc = format_descriptor(ref.type);
    if (desc == nullptr) return false;
    if (::access(ref.name.c_str(), W_OK) != 0 && ::access(ref.name.c_str(), F_OK) == 0) {
        print_name_prefix(ref.name);
        fatal_exit(Exit::write_protected);
    }
    if (!open_archive_for_reading(eng, ref.name)) {
        print_name_prefix(ref.name);
        fatal_exit(Exit::cannot_open_archive);
    }
    eng.archive_name = ref.name;
    // A volume of a set is never rewritten on its own: that would cut the set apart.
    if (is_volume_set(eng, *desc, ref.name)) {
        eng.in.close();
        print_name_prefix(ref.name);
        fatal_exit(Exit::multipart);
    }
    std::uint64_t archive_size = eng.in.size();
    ArchiveRead archive = read_archive_directory(eng, *desc);
    const EntryList& list = archive.dir.entries;
    if (list.empty()) {
        eng.in.close();
        print_name_prefix(ref.name);
        put_out(message_text(Msg::no_matching_files_in_archive));
        return true;
    }
    if (archive.dir.damaged()) {  // a damaged directory is never rewritten
        eng.in.close();
        print_name_prefix(ref.name);
        fatal_exit(Exit::header_corrupted);
    }
    // A member continued in another volume cannot be carried over whole.
    if (std::any_of(list.begin(), list.end(), [](const ArchiveEntry& e) { return e.has(ENTRY_SPLIT); })) {
        eng.in.close();
        print_out("%s - ", ref.name.c_str());
        fatal_exit(Exit::multipart);
    }
    if (archive.dir.chained) {
        eng.in.close();
        print_out("%s - ", ref.name.c_str());
        fatal_exit(Exit::unit_compressed);
    }
    put_out(message_text(Msg::deleting_files_from));
    print_out(": %s", ref.name.c_str());

    // Decide per member or unit.
    struct Group {
        std::size_t first, last;
        bool deleted;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < list.size();) {
        std::size_t last = i;
        while (last + 1 < list.size() && list[last].has(ENTRY_UNIT_NEXT)) ++last;
        bool all = true;
        for (std::size_t k = i; k <= last; ++k)
            if (!doomed(ref.name, list[k])) all = false;
        groups.push_back({i, last, all});
        i = last + 1;
    }
    bool any_deleted = false, any_kept = false;
    for (const auto& g : groups) (g.deleted ? any_deleted : any_kept) = true;

    if (!any_kept) {
        // Nothing is left: the archive goes. Its members are reported deleted only once
        // the file is really gone (a directory without write rights keeps it).
        eng.in.close();
        if (::unlink(ref.name.c_str()) != 0) {
            print_out("\n%s - %s\n", ref.name.c_str(), std::strerror(errno));
            fatal_exit(Exit::write_protected);
        }
        for (const auto& g : groups)
            for (std::size_t k = g.first; k <= g.last; ++k) {
                print_out("\n%s ", printable_name(list[k].path).c_str());
                put_out(message_text(Msg::deleted_from_archive));
            }
        print_out("\n");
        put_out(message_text(Msg::all_files_deleted));
        print_out("\n");
        return true;
    }
    if (!any_deleted) {
        print_out("\n");
        put_out(message_text(Msg::up_to_date));
        eng.in.close();
        print_out("\n");
        return true;
    }

    TempArchive temp;
    std::string temp_name = make_temporary_name(ref.name);
    if (!temp.create(temp_name, eng.out)) {
        print_out("\n%s - ", temp_name.c_str());
        eng.in.close();
        fatal_exit(Exit::cannot_open_temp);
    }
    eng.sink_to_output();
    eng.io.main_fill = 0;
    // The bytes before the first member (another format's archive header, a program stub)
    // stay as they are.
    std::uint64_t lead = list.front().header_offset;
    eng.in.seek(0);
    copy_member_raw(eng, lead);
    std::uint64_t skipped = 0;
    EntryList kept;
    for (const auto& g : groups) {
        std::uint64_t start = list[g.first].header_offset;
        std::uint64_t end = member_end(*desc, list, g.last, archive_size);
        if (g.deleted) {
            for (std::size_t k = g.first; k <= g.last; ++k) {
                print_out("\n%s ", printable_name(list[k].path).c_str());
                put_out(message_text(Msg::deleted_from_archive));
            }
            skipped += end - start;
            continue;
        }
        for (std::size_t k = g.first; k <= g.last; ++k) {
            ArchiveEntry e = list[k];
            e.header_offset -= skipped;
            e.data_offset -= skipped;
            kept.push_back(std::move(e));
        }
        eng.in.seek(start);
        copy_member_raw(eng, end - start);
    }
    if (desc->write_trailer) {
        eng.io.flush_output();
        desc->write_trailer(eng.io, eng.out.tell(), {kept, archive.dir.comment, ref.name});
        eng.io.flush_output();
    }
    eng.in.close();
    // An archive that was protected with error-correction data stays protected.
    if (eng.protection_factor != 0 && !ecc::protect_in_place(eng.out, eng.protection_factor, ref.name))
        fatal_exit(Exit::disk_full);
    if (!temp.commit(eng.out, ref.name, ref.name)) fatal_exit(Exit::disk_full);
    print_out("\n");
    return true;
}

void run_delete(Engine& eng, const std::vector<ArchiveRef>& archives, const DeletePredicate& doomed) {
    bool processed = false;
    std::set<std::string> done;
    for (const ArchiveRef& ref : archives) {
        if (done.count(ref.name)) continue;
        if (report_unsupported_type(eng, ref)) {
            processed = true;
            done.insert(ref.name);
            continue;
        }
        if (!deletable_type(ref.type)) continue;
        struct stat st;
        if (::stat(ref.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (delete_from_archive(eng, ref, doomed)) {
            processed = true;
            done.insert(ref.name);
        }
    }
    if (!processed) {
        print_name_prefix(eng.opts.archive_name);
        fatal_exit(Exit::no_matching_files);
    }
}

}  // namespace

void delete_command(Engine& eng) {
    run_delete(eng, find_archives(eng.opts),
               [&eng](const std::string&, const ArchiveEntry& e) { return is_selected(readable_path(e), eng.opts); });
}

void delete_extracted_members(Engine& eng, const std::set<std::pair<std::string, std::uint64_t>>& members) {
    std::vector<ArchiveRef> archives;
    std::set<std::string> names;
    for (const auto& m : members) names.insert(m.first);
    for (const auto& n : names) {
        for (const ArchiveRef& r : find_archives(eng.opts))
            if (r.name == n) archives.push_back(r);
    }
    run_delete(eng, archives, [&members](const std::string& archive, const ArchiveEntry& e) {
        return members.count({archive, e.header_offset}) != 0;
    });
}

}  // namespace q9
