// The A and F commands: build the complete new archive in a temporary file, copying the
// unchanged members of the old archive byte for byte and packing the new files, then
// replace the old archive with it in one atomic rename. What goes where is decided by the
// update plan; the member packer writes each new member.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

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

class AddRun {
public:
    AddRun(Engine& eng, const AddSettings& settings)
        : eng_(eng), settings_(settings), desc_(*settings.desc), io_(eng.io), packer_(eng, settings) {}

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

    void collect_new_files();
    void read_old_archive();
    void collect_fresher_files();
    void copy_old(std::size_t first, std::size_t last, std::uint64_t& run_start, std::uint64_t& run_end);
    void flush_copy(std::uint64_t& run_start, std::uint64_t& run_end);
    void pack(const PlanStep& step);
};

void AddRun::collect_new_files() {
    ArchiveIdentity skip;
    skip.archive = identity_of(eng_.archive_name);
    skip.temp = identity_of(make_temporary_name(eng_.archive_name));
    files_ = collect_files(eng_.opts, skip);
    if (eng_.opts.flag_test(FLAG_O)) order_files(files_, eng_.opts, desc_.traits.solid_units);
    if (settings_.solid)
        for (std::size_t i = 0; i + 1 < files_.size(); ++i) files_[i].entry_flags |= ENTRY_UNIT_NEXT;
    if (!desc_.traits.solid_units)
        for (auto& e : files_) e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
    if (desc_.limit_units) desc_.limit_units(files_);
    if (files_.empty()) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
}

void AddRun::read_old_archive() {
    struct stat st;
    if (::stat(eng_.archive_name.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {  // a directory, FIFO or device is never taken for an archive
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::cannot_open_archive);
    }
    if (::access(eng_.archive_name.c_str(), W_OK) != 0) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::write_protected);
    }
    if (st.st_size == 0) return;  // an empty file counts as a new archive
    // An existing archive that cannot be read is never replaced.
    if (!open_archive_for_reading(eng_, eng_.archive_name)) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::cannot_open_archive);
    }
    old_size_ = eng_.in.size();
    old_ = read_archive_directory(eng_, desc_).dir;
    if (old_.entries.empty()) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::not_an_archive);
    }
    if (old_.damaged()) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::header_corrupted);
    }
    have_old_ = true;
}

// F: the members that the masks select and whose file of the same name is readable.
void AddRun::collect_fresher_files() {
    if (!have_old_) {
        print_out("\n");
        fatal_exit(Exit::no_matching_files);
    }
    for (const auto& o : old_.entries) {
        if (!is_selected(o.path, eng_.opts)) continue;
        if (eng_.opts.flag_test(FLAG_E) && o.stored_name().find_first_of("\\/:") != std::string_view::npos)
            continue;
        std::string disk = std::string(o.stored_name());
        std::replace(disk.begin(), disk.end(), '\\', '/');
        struct stat st;
        if (::stat(disk.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(disk.c_str(), R_OK) != 0)
            continue;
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
}

// Old members are copied in runs: consecutive members whose bytes lie one after the other
// in the old archive go in one copy.
void AddRun::copy_old(std::size_t first, std::size_t last, std::uint64_t& run_start, std::uint64_t& run_end) {
    const EntryList& old = old_.entries;
    if (run_end > run_start && old[first].header_offset != run_end) flush_copy(run_start, run_end);
    if (run_end == run_start) {
        io_.flush_output();
        run_start = run_end = old[first].header_offset;
    }
    const std::uint64_t new_start = eng_.out.tell() + (run_end - run_start);
    for (std::size_t k = first; k <= last; ++k) {
        ArchiveEntry e = old[k];
        e.header_offset = e.header_offset - old[first].header_offset + new_start;
        e.data_offset = e.data_offset - old[first].header_offset + new_start;
        written_.push_back(std::move(e));
    }
    run_end = member_end(desc_, old, last, old_size_);
}

void AddRun::flush_copy(std::uint64_t& run_start, std::uint64_t& run_end) {
    if (run_end > run_start) {
        eng_.in.seek(run_start);
        copy_member_raw(eng_, run_end - run_start);
    }
    run_start = run_end = 0;
}

void AddRun::pack(const PlanStep& step) {
    switch (step.kind) {
        case PlanStep::Kind::label: {
            ArchiveEntry e = files_[step.first];
            packer_.pack_label(e);
            written_.push_back(std::move(e));
            return;
        }
        case PlanStep::Kind::pack_single: {
            ArchiveEntry e = files_[step.first];
            e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            if (!packer_.pack_single(e)) return;
            moved_sources_.push_back(e.disk_path);
            written_.push_back(std::move(e));
            return;
        }
        case PlanStep::Kind::pack_unit: {
            EntryList unit(files_.begin() + static_cast<std::ptrdiff_t>(step.first),
                           files_.begin() + static_cast<std::ptrdiff_t>(step.last) + 1);
            if (!packer_.pack_unit(unit)) return;
            for (auto& e : unit) {
                moved_sources_.push_back(e.disk_path);
                written_.push_back(std::move(e));
            }
            return;
        }
        case PlanStep::Kind::copy: return;
    }
}

void AddRun::run() {
    eng_.archive_name = eng_.opts.archive_name;
    if (eng_.opts.command == 'A') collect_new_files();
    read_old_archive();
    if (eng_.opts.command == 'F') collect_fresher_files();
    measure_selection(eng_, files_, false);
    put_out(message_text(have_old_ ? Msg::updating : Msg::creating));
    print_out(": %s", eng_.archive_name.c_str());

    const UpdatePlan plan = plan_update(old_.entries, files_);

    TempArchive temp;
    std::string temp_name = make_temporary_name(eng_.archive_name);
    if (!temp.create(temp_name, eng_.out)) {
        print_out("\n%s - ", temp_name.c_str());
        put_out(message_text(Msg::cannot_open_temp));
        fatal_exit(Exit::cannot_open_temp);
    }
    eng_.sink_to_output();
    io_.main_fill = 0;
    io_.header_skip = 0;
    if (desc_.begin_archive) {
        desc_.begin_archive(io_, files_, eng_.archive_name);
        io_.flush_output();
    }
    std::uint64_t run_start = 0, run_end = 0;
    for (const PlanStep& step : plan.steps) {
        if (step.kind == PlanStep::Kind::copy) {
            copy_old(step.first, step.last, run_start, run_end);
            continue;
        }
        flush_copy(run_start, run_end);
        pack(step);
    }
    flush_copy(run_start, run_end);
    io_.flush_output();
    if (desc_.write_trailer) {
        desc_.write_trailer(io_, eng_.out.tell(), {written_, old_.comment, eng_.archive_name});
        io_.flush_output();
    }
    eng_.in.close();
    if (eng_.opts.flag_test(FLAG_V) && desc_.has_volumes() && eng_.opts.volume_size != 0xFFFFFFFFu)
        desc_.write_volumes(eng_.out, eng_.archive_name, eng_.opts.volume_size);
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
