// The A and F commands: build the complete new archive in a temporary file, copying the
// unchanged members of the old archive byte for byte and packing the new files, then
// replace the old archive with it in one atomic rename. What goes where is decided by the
// update plan; the member packer writes each new member. The old members of a solid unit
// that files partly replace are unpacked into a scratch file first and packed again with
// the unit, so that no replaced member stays behind its replacement.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ecc/ecc.hpp"
#include "engine/add_settings.hpp"
#include "engine/archive_set.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/copy.hpp"
#include "engine/dos_time.hpp"
#include "engine/extract_names.hpp"
#include "engine/fatal.hpp"
#include "engine/member_packer.hpp"
#include "engine/select.hpp"
#include "engine/temp_archive.hpp"
#include "engine/update_plan.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// The file's identity when it was found, to see whether it changed before a move deletes it.
bool unchanged_on_disk(const ArchiveEntry& e) {
    struct stat st;
    if (::stat(e.disk_path.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == e.unpacked_size && st.st_mtime == e.disk_mtime;
}

// An old member packed again reads its data from the run's scratch file: its entry has no
// disk path, and disk_ino holds where its bytes start in that file.
bool from_scratch(const ArchiveEntry& e) { return e.disk_path.empty(); }

class AddRun {
public:
    AddRun(Engine& eng, const AddSettings& settings)
        : eng_(eng),
          settings_(settings),
          desc_(*settings.desc),
          io_(eng.io),
          packer_(eng, settings, [this](const ArchiveEntry& e) { return open_data(e); }) {}

    void run();

private:
    Engine& eng_;
    const AddSettings settings_;
    const FormatDescriptor& desc_;
    CodecIo& io_;
    MemberPacker packer_;
    EntryList files_;
    Directory old_;
    bool have_old_ = false;
    std::uint64_t old_size_ = 0;
    EntryList written_;
    std::vector<std::string> moved_sources_;  // sources written completely (move option)
    // Old members packed again, by their index in the old list, and their data.
    std::map<std::size_t, ArchiveEntry> repacked_;
    File scratch_;
    std::uint64_t scratch_end_ = 0;
    // The run of old bytes still to be copied (see copy_old).
    std::uint64_t copy_start_ = 0, copy_end_ = 0;

    File open_data(const ArchiveEntry& e);
    void collect_new_files();
    void report_missing_names();
    void drop_unreadable_files();
    void link_units();
    void read_old_archive();
    void collect_fresher_files();
    void check_limits(const UpdatePlan& plan);
    void unpack_repacked(const UpdatePlan& plan);
    void unpack_unit(std::size_t first, std::size_t last, const std::vector<bool>& wanted);
    void copy_old(std::size_t first, std::size_t last);
    void flush_copy();
    void pack(const PlanStep& step);
    void run_stream();
    void keep_protection();
};

File AddRun::open_data(const ArchiveEntry& e) {
    if (!from_scratch(e)) return open_source(e);
    // A descriptor of its own for each reader, positioned at the member's bytes; the packer
    // reads from one at a time.
    File f(::fcntl(scratch_.fd(), F_DUPFD_CLOEXEC, 0));
    if (f.is_open() && !f.seek(e.disk_ino)) f.close();
    return f;
}

void AddRun::collect_new_files() {
    ArchiveIdentity skip;
    skip.archive = identity_of(eng_.archive_name);
    skip.temp = identity_of(make_temporary_name(eng_.archive_name));
    files_ = collect_files(eng_.opts, skip);
    report_missing_names();
    if (files_.empty()) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
    drop_unreadable_files();
    if (eng_.opts.flag_test(FLAG_O)) order_files(files_, eng_.opts, desc_.traits.solid_units);
    link_units();
}

// These reports come before the "Creating" or "Updating" line, one line each.
//
// A name given without wildcards that found nothing on disk is reported with the reason;
// the others are still packed, and the run ends with "No matching files" (20). A directory
// named that cannot be read is reported too, and counts as a file that could not be read.
void AddRun::report_missing_names() {
    const Options& o = eng_.opts;
    const std::size_t including = o.file_args.size() - std::min<std::size_t>(o.exclusion_count, o.file_args.size());
    for (std::size_t k = 0; k < including; ++k) {
        const std::string& arg = o.file_args[k];
        if (arg.empty() || (o.exclusion_prefix != 0 && arg[0] == o.exclusion_prefix)) continue;
        if (arg.find_first_of("*?") != std::string::npos) continue;
        struct stat st;
        if (::stat(arg.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(arg.c_str()), ::closedir);
                if (!d) {
                    print_out("%s - %s\n", arg.c_str(), std::strerror(errno));
                    ++eng_.failures;
                }
            }
            continue;
        }
        const int error = errno;
        // Masks ignore case and, with R, match below the directory too: a name that is not
        // on disk as written may still have found files.
        Options alone = o;
        alone.file_args = {arg};
        alone.exclusion_count = 0;
        if (std::any_of(files_.begin(), files_.end(),
                        [&](const ArchiveEntry& e) { return is_selected(e.disk_path, alone); }))
            continue;
        print_out("%s - %s\n", arg.c_str(), std::strerror(error));
        eng_.fall_short(Exit::no_matching_files);
    }
}

namespace {

// A catalogue text with its "%s" places filled in order. Each value is put in as it is:
// a "%s" inside a file name is not filled again.
std::string fill_in(std::string text, std::initializer_list<std::string_view> values) {
    std::size_t from = 0;
    for (std::string_view v : values) {
        const std::size_t at = text.find("%s", from);
        if (at == std::string::npos) break;
        text.replace(at, 2, v);
        from = at + v.size();
    }
    return text;
}

}  // namespace

// Files whose stored names the family cannot hold, files that the family would store under
// a name an earlier file of the run takes, and files that cannot be opened, are named (the
// last with the reason) and left out before the update is planned, so that an old member
// of the same name stays. Each counts as a failed member;
// when none is left the run ends as when no file was found.
void AddRun::drop_unreadable_files() {
    EntryList readable;
    readable.reserve(files_.size());
    const std::size_t max_name = desc_.traits.max_name_bytes;
    const HeldNameFn held_name = desc_.held_name;
    std::unordered_set<std::string> held;  // names held so far, for a family that shortens them
    for (auto& e : files_) {
        if (max_name != 0 && e.stored_name().size() > max_name) {
            put_out(fill_in(message_text(Msg::err_path_too_long), {e.disk_path}));
            print_out("\n");
            ++eng_.failures;
            continue;
        }
        if (held_name) {
            // Two files that the family would store under one name: the second would stand
            // beside the first with the same name, or replace it. It is left out.
            const std::string name = held_name(e.stored_name());
            if (!held.insert(name_key(name)).second) {
                put_out(fill_in(message_text(Msg::name_held_by_other_file),
                                {e.disk_path, name, type_name(desc_.number)}));
                print_out("\n");
                ++eng_.failures;
                continue;
            }
        }
        // Whether the file can be read, asked without opening it: it is opened once, to be
        // packed. (The search found it as a regular file; the packer checks that again.)
        if (::faccessat(AT_FDCWD, e.disk_path.c_str(), R_OK, AT_EACCESS) != 0) {
            const int error = errno;
            print_out("%s", e.disk_path.c_str());
            put_out(message_text(Msg::cannot_open_data_file));
            print_out(" (%s)\n", std::strerror(error));
            ++eng_.failures;
            continue;
        }
        readable.push_back(std::move(e));
    }
    files_ = std::move(readable);
    if (files_.empty()) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
}

void AddRun::link_units() {
    if (settings_.solid)
        for (std::size_t i = 0; i + 1 < files_.size(); ++i) files_[i].entry_flags |= ENTRY_UNIT_NEXT;
    if (!desc_.traits.solid_units)
        for (auto& e : files_) e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
    if (desc_.limit_units) desc_.limit_units(files_);
}

void AddRun::read_old_archive() {
    struct stat st;
    if (::stat(eng_.archive_name.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {  // a directory, FIFO or device is never taken for an archive
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::cannot_open_archive);
    }
    if (::access(eng_.archive_name.c_str(), W_OK) != 0) {
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::write_protected);
    }
    if (st.st_size == 0) return;  // an empty file counts as a new archive
    // An existing archive that cannot be read is never replaced.
    if (!open_archive_for_reading(eng_, eng_.archive_name)) {
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::cannot_open_archive);
    }
    // A volume of a set is never rewritten on its own: that would cut the set apart.
    if (is_volume_set(eng_, desc_, eng_.archive_name)) {
        eng_.in.close();
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::multipart);
    }
    old_size_ = eng_.in.size();
    old_ = read_archive_directory(eng_, desc_).dir;
    if (old_.entries.empty()) {
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::not_an_archive);
    }
    if (old_.damaged()) {
        print_name_prefix(eng_.archive_name);
        fatal_exit(Exit::header_corrupted);
    }
    // A member continued in another volume cannot be carried over whole.
    if (std::any_of(old_.entries.begin(), old_.entries.end(), [](const ArchiveEntry& e) { return e.has(ENTRY_SPLIT); })) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::multipart);
    }
    if (old_.chained) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::unit_compressed);
    }
    have_old_ = true;
}

// F: the members that the masks select and whose file of the same name is there, one file
// per name.
void AddRun::collect_fresher_files() {
    if (!have_old_) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
    std::unordered_set<std::string> taken;
    for (const auto& o : old_.entries) {
        if (!is_selected(o.path, eng_.opts)) continue;
        if (eng_.opts.flag_test(FLAG_E) && o.stored_name().find_first_of("\\/:") != std::string_view::npos)
            continue;
        std::string disk = std::string(o.stored_name());
        std::replace(disk.begin(), disk.end(), '\\', '/');
        struct stat st;
        if (::stat(disk.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!taken.insert(name_key(o.stored_name())).second) continue;
        // Size, date, time and attributes come from the file on disk: a file that grew
        // must be stored whole.
        ArchiveEntry& e = new_entry(files_, o.path);
        e.stored_name_offset = o.stored_name_offset;
        e.disk_path = disk;
        e.unpacked_size = static_cast<std::uint64_t>(st.st_size);
        dos_datetime_from_unix(st.st_mtime, e.date, e.time);
        e.disk_mtime = st.st_mtime;
        e.attributes = static_cast<std::uint16_t>(kAttrArchive | ((st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly));
        e.host = 0;
    }
    if (files_.empty()) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
    drop_unreadable_files();
}

// What the family cannot hold is refused before anything is packed: each file's header
// (the family's size query checks its name and size) and the number of members.
void AddRun::check_limits(const UpdatePlan& plan) {
    std::size_t members = 0;
    auto check_file = [&](std::size_t k) { (void)desc_.header_size({&files_[k], 1}); };
    for (const PlanStep& step : plan.steps) {
        switch (step.kind) {
            case PlanStep::Kind::copy: members += step.last - step.first + 1; break;
            case PlanStep::Kind::pack_single:
            case PlanStep::Kind::label:
                ++members;
                check_file(step.first);
                break;
            case PlanStep::Kind::pack_unit:
                members += step.unit.size();
                for (const UnitMember& u : step.unit)
                    if (!u.old) check_file(u.index);
                break;
        }
    }
    const std::uint32_t most = desc_.traits.max_members;
    if (most != 0 && members > most) {
        print_out("\n%s - %zu members: a %s archive holds at most %u\n", eng_.archive_name.c_str(), members,
                  type_name(desc_.number), static_cast<unsigned>(most));
        fatal_exit(Exit::command_not_supported);
    }
}

// Unpacks the old members that the plan packs again into the scratch file, one pass over
// each unit that holds some. An old member that does not come out whole and sound stops
// the run: a damaged archive is not rewritten.
void AddRun::unpack_repacked(const UpdatePlan& plan) {
    if (plan.repacked.empty()) return;
    scratch_ = make_scratch_file(eng_.archive_name);
    if (!scratch_.is_open()) {
        print_out("\n%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::cannot_open_temp);
    }
    const EntryList& old = old_.entries;
    std::vector<bool> wanted(old.size(), false);
    for (std::size_t m : plan.repacked) wanted[m] = true;
    for (std::size_t i = 0; i < old.size();) {
        std::size_t last = i;
        while (last + 1 < old.size() && old[last].has(ENTRY_UNIT_NEXT)) ++last;
        if (std::find(wanted.begin() + static_cast<std::ptrdiff_t>(i),
                      wanted.begin() + static_cast<std::ptrdiff_t>(last) + 1, true) !=
            wanted.begin() + static_cast<std::ptrdiff_t>(last) + 1)
            unpack_unit(i, last, wanted);
        i = last + 1;
    }
}

void AddRun::unpack_unit(std::size_t first, std::size_t last, const std::vector<bool>& wanted) {
    const EntryList& old = old_.entries;
    const ArchiveEntry& tail = old[last];
    const MethodEntry* method = find_method(desc_.unpackers, tail.method);
    if (!method || tail.has(ENTRY_ENCRYPTED)) {
        print_out("\n%s - ", printable_name(old[first].path).c_str());
        put_out(message_text(Msg::unknown_method));
        print_out(" %04X\n", tail.method);
        fatal_exit(Exit::command_not_supported);
    }
    std::uint64_t unit_size = 0;
    for (std::size_t m = first; m <= last; ++m) unit_size += old[m].unpacked_size;

    // The unit's stream is walked member by member; the wanted members' bytes go to the end
    // of the scratch file, each with its running CRC.
    struct Piece {
        std::uint64_t left = 0;
        std::uint32_t crc = 0xFFFFFFFFu;
    };
    std::vector<Piece> pieces(last - first + 1);
    for (std::size_t m = first; m <= last; ++m) {
        pieces[m - first].left = old[m].unpacked_size;
        if (wanted[m]) {
            ArchiveEntry e = old[m];
            e.disk_path.clear();
            e.disk_ino = scratch_end_;
            e.entry_flags = 0;
            e.packed_size = 0;
            e.packed_crc = 0;
            e.directory_record.clear();
            repacked_[m] = std::move(e);
            scratch_end_ += old[m].unpacked_size;
        }
    }
    if (!scratch_.seek(repacked_.lower_bound(first)->second.disk_ino)) fatal_exit(Exit::disk_full);
    std::size_t cur = first;
    io_.sink = [&](const std::uint8_t* buf, std::size_t len) {
        while (len > 0 && cur <= last) {
            Piece& p = pieces[cur - first];
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, p.left));
            if (wanted[cur]) {
                p.crc = crc32_update(buf, n, p.crc);
                if (!scratch_.write_all(buf, n)) fatal_exit(Exit::disk_full);
            }
            buf += n;
            len -= n;
            p.left -= n;
            while (cur <= last && pieces[cur - first].left == 0) ++cur;
        }
    };
    eng_.in.seek(tail.data_offset);
    std::uint64_t remaining = tail.packed_size;
    io_.source = [this, &remaining](std::uint8_t* buf, std::size_t len) -> std::size_t {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining));
        if (want == 0) return 0;
        const std::int64_t n = eng_.in.read_some(buf, want);
        if (n <= 0) return 0;
        remaining -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    io_.progress_on = CodecIo::ProgressOn::none;
    io_.member_packed = tail.packed_size;
    io_.member_unpacked = unit_size;
    io_.main_fill = 0;
    io_.begin_member_counters();
    io_.method_flags = tail.method_flags;
    io_.entry_flags = tail.entry_flags;
    io_.level = eng_.opts.level;
    io_.model = eng_.opts.model;
    run_check(io_, desc_.check, 0);
    io_.input_check = nullptr;
    const Status status = method->run(io_);
    io_.flush_output();
    run_check(io_, desc_.check, 1);
    io_.sink = nullptr;
    io_.source = nullptr;
    for (std::size_t m = first; m <= last; ++m) {
        const Piece& p = pieces[m - first];
        if (!wanted[m] || (status == Status::ok && p.left == 0 && ~p.crc == old[m].crc)) continue;
        print_out("\n%s ", printable_name(old[m].path).c_str());
        put_out(message_text(Msg::crc_error));
        print_out("\n%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::header_corrupted);
    }
}

// Old members are copied in runs: consecutive members whose bytes lie one after the other
// in the old archive go in one copy.
void AddRun::copy_old(std::size_t first, std::size_t last) {
    const EntryList& old = old_.entries;
    if (copy_end_ > copy_start_ && old[first].header_offset != copy_end_) flush_copy();
    if (copy_end_ == copy_start_) {
        io_.flush_output();
        copy_start_ = copy_end_ = old[first].header_offset;
    }
    const std::uint64_t new_start = eng_.out.tell() + (copy_end_ - copy_start_);
    for (std::size_t k = first; k <= last; ++k) {
        ArchiveEntry e = old[k];
        e.header_offset = e.header_offset - old[first].header_offset + new_start;
        e.data_offset = e.data_offset - old[first].header_offset + new_start;
        written_.push_back(std::move(e));
    }
    copy_end_ = member_end(desc_, old, last, old_size_);
}

void AddRun::flush_copy() {
    if (copy_end_ > copy_start_) {
        eng_.in.seek(copy_start_);
        copy_member_raw(eng_, copy_end_ - copy_start_);
    }
    copy_start_ = copy_end_ = 0;
}

void AddRun::pack(const PlanStep& step) {
    switch (step.kind) {
        case PlanStep::Kind::label: {
            // Each file is planned once and the list is not read again: its record moves.
            ArchiveEntry e = std::move(files_[step.first]);
            packer_.pack_label(e);
            written_.push_back(std::move(e));
            return;
        }
        case PlanStep::Kind::pack_single: {
            ArchiveEntry e = std::move(files_[step.first]);
            e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            // A member packed again from a newer file keeps the comment it had.
            if (step.replaced != kNoMember && e.comment.empty()) e.comment = old_.entries[step.replaced].comment;
            if (!packer_.pack_single(e)) {
                // Left out: the old member it was to replace stays.
                if (step.replaced != kNoMember) copy_old(step.replaced, step.replaced);
                return;
            }
            moved_sources_.push_back(e.disk_path);
            written_.push_back(std::move(e));
            return;
        }
        case PlanStep::Kind::pack_unit: {
            EntryList unit;
            for (const UnitMember& u : step.unit)
                unit.push_back(u.old ? repacked_.at(u.index) : std::move(files_[u.index]));
            if (!packer_.pack_unit(unit)) {
                // Only a unit of one member can be left out. One planned on its own comes
                // from an old unit and replaces a member of it, which cannot be copied alone.
                print_out("\n%s - ", eng_.archive_name.c_str());
                fatal_exit(Exit::file_error);
            }
            for (auto& e : unit) {
                if (!from_scratch(e)) moved_sources_.push_back(e.disk_path);
                written_.push_back(std::move(e));
            }
            return;
        }
        case PlanStep::Kind::copy: return;
    }
}

// An archive that was protected with error-correction data stays protected, with the same
// group size, before the new archive replaces it.
void AddRun::keep_protection() {
    if (eng_.protection_factor != 0 && !ecc::protect_in_place(eng_.out, eng_.protection_factor, eng_.archive_name))
        fatal_exit(Exit::disk_full);
}

// A family written as one stream (TGZ) packs all files in one go; an existing archive is
// replaced as a whole after a question, never updated.
void AddRun::run_stream() {
    const std::string& name = eng_.archive_name;
    if (eng_.opts.command != 'A') fatal_exit(Exit::command_not_supported);
    collect_new_files();
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            print_out("%s - ", name.c_str());
            fatal_exit(Exit::cannot_open_archive);
        }
        if (::access(name.c_str(), W_OK) != 0) {
            print_out("%s - ", name.c_str());
            fatal_exit(Exit::write_protected);
        }
        bool replace = eng_.answers.always_yes;
        if (!replace && !eng_.answers.always_no) {
            print_out("\n%s", name.c_str());
            put_out(message_text(Msg::already_exists_overwrite));
            replace = eng_.terminal.ask(eng_.answers);
        }
        if (!replace) {
            print_out("\n%s - ", name.c_str());
            fatal_exit(Exit::unit_compressed);
        }
        // The old archive is not read, only replaced: its protection, if any, is kept.
        File old = File::open_read(name);
        if (old.is_open()) eng_.protection_factor = ecc::protection_factor(old);
    }
    measure_selection(eng_, files_, false);
    put_out(message_text(Msg::creating));
    print_out(": %s", name.c_str());
    TempArchive temp;
    std::string temp_name = make_temporary_name(name);
    if (!temp.create(temp_name, eng_.out)) {
        print_out("\n%s - ", temp_name.c_str());
        put_out(message_text(Msg::cannot_open_temp));
        fatal_exit(Exit::cannot_open_temp);
    }
    eng_.sink_to_output();
    io_.main_fill = 0;
    io_.header_skip = 0;
    io_.output_check = nullptr;
    StreamWriteInput input{files_, [this](const ArchiveEntry& e) { return open_data(e); }};
    StreamWriteResult r = desc_.write_stream(io_, input);
    io_.flush_output();
    eng_.failures += r.failures;
    if (r.written.empty()) {
        // No file could be packed: no archive is made.
        print_out("\n");
        return;
    }
    const std::uint64_t packed = eng_.out.tell();
    print_out("\n");
    put_out(message_text(Msg::size_compressed_uncompressed));
    print_out(" %lu/%lu, compression: %lu%%", static_cast<unsigned long>(packed),
              static_cast<unsigned long>(r.unpacked),
              static_cast<unsigned long>(r.unpacked ? packed * 100 / r.unpacked : 100));
    keep_protection();
    if (!temp.commit(eng_.out, name, name)) fatal_exit(Exit::disk_full);
    // Move: only when every file went in whole.
    if (eng_.opts.flag_test(FLAG_F) && r.failures == 0)
        for (const auto& e : r.written)
            if (!e.disk_path.empty() && unchanged_on_disk(e)) ::unlink(e.disk_path.c_str());
    print_out("\n");
}

void AddRun::run() {
    eng_.archive_name = eng_.opts.archive_name;
    if (desc_.write_stream) {
        run_stream();
        return;
    }
    if (eng_.opts.command == 'A') collect_new_files();
    read_old_archive();
    if (eng_.opts.command == 'F') collect_fresher_files();
    measure_selection(eng_, files_, false);
    end_line();
    put_out(message_text(have_old_ ? Msg::updating : Msg::creating));
    print_out(": %s", eng_.archive_name.c_str());

    const UpdatePlan plan = plan_update(old_.entries, files_, desc_.held_name);
    check_limits(plan);
    unpack_repacked(plan);

    TempArchive temp;
    std::string temp_name = make_temporary_name(eng_.archive_name);
    if (!temp.create(temp_name, eng_.out)) {
        print_out("\n%s - ", temp_name.c_str());
        fatal_exit(Exit::cannot_open_temp);
    }
    eng_.sink_to_output();
    io_.main_fill = 0;
    io_.header_skip = 0;
    if (desc_.begin_archive) {
        desc_.begin_archive(io_, files_, eng_.archive_name, old_.comment);
        io_.flush_output();
    }
    for (const PlanStep& step : plan.steps) {
        if (step.kind == PlanStep::Kind::copy) {
            copy_old(step.first, step.last);
            continue;
        }
        flush_copy();
        pack(step);
    }
    flush_copy();
    io_.flush_output();
    eng_.in.close();
    if (written_.empty()) {
        // No file could be packed and there was no old member: no archive is made.
        print_out("\n");
        return;
    }
    if (desc_.write_trailer) {
        desc_.write_trailer(io_, eng_.out.tell(), {written_, old_.comment, eng_.archive_name});
        io_.flush_output();
    }
    if (eng_.opts.flag_test(FLAG_V) && desc_.has_volumes() && eng_.opts.volume_size != 0xFFFFFFFFu)
        desc_.write_volumes(eng_.out, eng_.archive_name, eng_.opts.volume_size);
    keep_protection();
    if (!temp.commit(eng_.out, eng_.archive_name, eng_.archive_name)) fatal_exit(Exit::disk_full);
    // Move: delete the sources that were written completely and did not change meanwhile.
    if (eng_.opts.flag_test(FLAG_F)) {
        for (const auto& e : written_) {
            if (e.disk_path.empty() || (e.attributes & kAttrVolumeLabel)) continue;
            if (std::find(moved_sources_.begin(), moved_sources_.end(), e.disk_path) == moved_sources_.end())
                continue;
            if (unchanged_on_disk(e)) ::unlink(e.disk_path.c_str());
        }
    }
    print_out("\n");
}

}  // namespace

void add_command(Engine& eng) {
    // A's type and method were settled on the command line; F names an existing archive
    // whose type and method are settled the same way here.
    AddRun(eng, settle_add(eng.opts)).run();
}

}  // namespace q9
