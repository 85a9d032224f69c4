// The A and F commands: build the complete new archive in a temporary file, copying the
// unchanged members of the old archive byte for byte and packing the new files, then
// replace the old archive with it in one atomic rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "app/console.hpp"
#include "engine/archive_set.hpp"
#include "engine/archive_window.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/copy.hpp"
#include "engine/dos_time.hpp"
#include "engine/extract_names.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/select.hpp"
#include "engine/temp_archive.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

bool same_name(std::string_view a, std::string_view b) { return wildcard_match(a, b) == 1; }

// The file's identity when it was found, to see whether it changed before a move deletes it.
bool unchanged_on_disk(const ArchiveEntry& e) {
    struct stat st;
    if (::stat(e.disk_path.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == e.unpacked_size && st.st_mtime == e.disk_mtime;
}

// Opens a file to pack; only regular files (a FIFO or device could hang or never end).
File open_source(const ArchiveEntry& e) {
    File f = File::open_read(e.disk_path);
    if (!f.is_open()) return f;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) f.close();
    return f;
}

// The headers of a solid unit are built in the main buffer, so a unit must end before
// they could outgrow it: a header takes at most 31 bytes besides its name. A long list of
// files added with U becomes several units instead of a refusal.
void limit_unit_headers(EntryList& files) {
    constexpr std::size_t kHeaderBudget = 60000;
    std::size_t used = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t need = 31 + files[i].stored_name().size();
        if (used > 0 && used + need > kHeaderBudget) {
            files[i - 1].entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            used = 0;
        }
        used = files[i].has(ENTRY_UNIT_NEXT) ? used + need : 0;
    }
}

class AddRun {
public:
    AddRun(Engine& eng, const FormatDescriptor& desc) : eng_(eng), desc_(desc), io_(eng.io) {}

    void run();

private:
    Engine& eng_;
    const FormatDescriptor& desc_;
    CodecIo& io_;
    EntryList new_files_;
    EntryList old_;
    std::size_t old_pos_ = 0;
    EntryList written_;
    std::vector<std::string> moved_sources_;  // sources written completely (move option)
    bool have_old_ = false;
    std::uint64_t old_size_ = 0;
    std::string padded_;
    File source_;                 // the file being packed
    std::uint64_t source_left_ = 0;

    bool is_own() const { return desc_.number == FMT_OWN; }
    std::uint64_t out_pos() { return eng_.out.tell(); }

    void collect_new_files();
    void read_old_archive();
    void merge_old_members();
    void pack_single(ArchiveEntry e);
    void pack_unit();
    void label_only(ArchiveEntry e);

    void begin_member(std::span<ArchiveEntry> group, std::uint64_t& header_offset,
                      std::size_t& header_size);
    void finish_member(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                       std::size_t header_size, bool single);
    void write_headers(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                       std::size_t header_size);
    void store_again(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                     std::size_t header_size, bool recompute_crc);
    void run_packer(const MethodEntry& m, std::size_t header_skip);
    void source_from_file(File& f, std::uint64_t size);
    void print_padded(std::string_view stored);
    std::size_t old_group_last(std::size_t i) const {
        while (i + 1 < old_.size() && old_[i].has(ENTRY_UNIT_NEXT)) ++i;
        return i;
    }
    bool replaced_by_new(const ArchiveEntry& old);
    void write_volumes();
};

void AddRun::print_padded(std::string_view stored) {
    padded_ = printable_name(stored);
    if (padded_.size() < eng_.name_width) padded_.resize(eng_.name_width, ' ');
    print_out("\n%s", padded_.c_str());
    flush_out();
}

void AddRun::source_from_file(File& f, std::uint64_t size) {
    source_left_ = size;
    io_.source = [this, &f](std::uint8_t* buf, std::size_t len) -> std::size_t {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, source_left_));
        if (want == 0) return 0;
        std::int64_t n = f.read_some(buf, want);
        if (n <= 0) return 0;
        source_left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
}

void AddRun::collect_new_files() {
    if (eng_.opts.command == 'A') {
        ArchiveIdentity skip;
        skip.archive = identity_of(eng_.archive_name);
        skip.temp = identity_of(make_temporary_name(eng_.archive_name));
        new_files_ = collect_files(eng_.opts, skip);
        if (eng_.opts.flag_test(FLAG_O)) {
            eng_.opts.flag_set(FLAG_PACKING);
            order_files(new_files_, eng_.opts, desc_.number);
            eng_.opts.flag_clear(FLAG_PACKING);
        }
        if (eng_.opts.flag_test(FLAG_U) && is_own()) {
            for (std::size_t i = 0; i + 1 < new_files_.size(); ++i) new_files_[i].entry_flags |= ENTRY_UNIT_NEXT;
        }
        if (!is_own())
            for (auto& e : new_files_) e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
        limit_unit_headers(new_files_);
        if (new_files_.empty()) {
            print_out("\n");
            fatal_exit(Exit::no_matching_files);
        }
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
    read_archive_directory(eng_, desc_.number, old_);
    if (old_.empty()) {
        print_out("%s - ", eng_.archive_name.c_str());
        fatal_exit(Exit::not_an_archive);
    }
    for (const auto& e : old_) {
        if (e.path.empty()) {
            print_out("%s - ", eng_.archive_name.c_str());
            fatal_exit(Exit::header_corrupted);
        }
    }
    have_old_ = true;
}

bool AddRun::replaced_by_new(const ArchiveEntry& old) {
    for (std::size_t k = 0; k < new_files_.size(); ++k) {
        if (same_name(new_files_[k].stored_name(), old.stored_name())) {
            if (k != 0) {
                ArchiveEntry moved = std::move(new_files_[k]);
                new_files_.erase(new_files_.begin() + static_cast<std::ptrdiff_t>(k));
                new_files_.insert(new_files_.begin(), std::move(moved));
            }
            return true;
        }
    }
    return false;
}

void AddRun::merge_old_members() {
    if (old_pos_ >= old_.size()) return;
    // A single old member replaced by a new file: drop it; the new file takes its place.
    if (!old_[old_pos_].has(ENTRY_UNIT_NEXT) && replaced_by_new(old_[old_pos_])) {
        ++old_pos_;
        return;
    }
    io_.flush_output();
    std::uint64_t run_start_new = out_pos();
    std::uint64_t run_start_old = old_[old_pos_].header_offset;
    std::uint64_t run_end_old = run_start_old;
    bool stop_replaced = false;
    while (old_pos_ < old_.size()) {
        std::size_t last = old_group_last(old_pos_);
        bool unit = last > old_pos_;
        if (!unit) {
            if (replaced_by_new(old_[old_pos_]) && !eng_.opts.flag_test(FLAG_U)) {
                stop_replaced = true;
                break;
            }
        } else {
            bool all_replaced = true;
            for (std::size_t k = old_pos_; k <= last; ++k) {
                bool replaced = false;
                for (const auto& n : new_files_)
                    if (same_name(n.stored_name(), old_[k].stored_name())) replaced = true;
                if (!replaced) all_replaced = false;
            }
            if (all_replaced && !eng_.opts.flag_test(FLAG_U)) {
                // The whole unit has new versions: drop it, copy the run so far.
                if (run_end_old > run_start_old) break;
                old_pos_ = last + 1;
                run_start_old = old_pos_ < old_.size() ? old_[old_pos_].header_offset : run_start_old;
                run_end_old = run_start_old;
                continue;
            }
        }
        std::uint64_t end = member_end(desc_, old_, last, old_size_);
        if (old_[old_pos_].header_offset != run_end_old) break;  // not contiguous: copy what we have
        for (std::size_t k = old_pos_; k <= last; ++k) {
            ArchiveEntry e = old_[k];
            e.header_offset = e.header_offset - run_start_old + run_start_new;
            e.data_offset = e.data_offset - run_start_old + run_start_new;
            written_.push_back(std::move(e));
        }
        run_end_old = end;
        old_pos_ = last + 1;
    }
    if (run_end_old > run_start_old) {
        eng_.in.seek(run_start_old);
        copy_member_raw(eng_, run_end_old - run_start_old);
    }
    if (stop_replaced) ++old_pos_;
}

void AddRun::begin_member(std::span<ArchiveEntry> group, std::uint64_t& header_offset,
                          std::size_t& header_size) {
    io_.flush_output();
    io_.stored_ran = false;
    for (auto& e : group) e.method = eng_.opts.method;
    header_size = desc_.write_entry_header(eng_, true, io_.main_buf(), group);
    if (header_size > kChunk) {
        print_out("\n");
        fatal_exit(Exit::too_many_arguments);
    }
    std::memset(io_.main_buf(), 0, header_size);
    io_.main_fill = header_size;
    header_offset = out_pos();
    for (auto& e : group) {
        e.header_offset = header_offset;
        e.data_offset = header_offset + header_size;
    }
}

void AddRun::run_packer(const MethodEntry& m, std::size_t header_skip) {
    run_check(io_, desc_.check, 0);
    // Only the own format records the CRC of the packed data, and for a stored member that
    // is the CRC of the file, which the input side keeps already.
    if (!is_own() || m.method == desc_.stored_method) io_.output_check = nullptr;
    io_.header_skip = header_skip;
    io_.method = m.method;
    io_.level = eng_.opts.level;
    io_.model = eng_.opts.model;
    (void)m.run(io_);
    if (is_own()) {
        if (io_.main_fill > io_.header_skip && io_.output_check)
            io_.output_crc = io_.output_check(io_.main_buf() + io_.header_skip,
                                              io_.main_fill - io_.header_skip, io_.output_crc);
        io_.output_check = nullptr;
        io_.header_skip = 0;
    }
}

void AddRun::write_headers(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                           std::size_t header_size) {
    // A single member's check value is the finished check value of the bytes read.
    if (group.size() == 1) group[0].crc = io_.input_crc;
    std::uint64_t here = out_pos();
    if (here == header_offset && io_.main_fill >= header_size) {
        // The header space is still at the start of the main buffer.
        desc_.write_entry_header(eng_, false, io_.main_buf(), group);
        io_.flush_output();
        return;
    }
    io_.flush_output();
    std::uint64_t end = out_pos();
    std::vector<std::uint8_t> header(header_size + 16);
    std::size_t n = desc_.write_entry_header(eng_, false, header.data(), group);
    eng_.out.seek(header_offset);
    if (!eng_.out.write_all(header.data(), n)) fatal_exit(Exit::disk_full);
    eng_.out.seek(end);
}

void AddRun::store_again(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                         std::size_t header_size, bool recompute_crc) {
    // Discard the packed data and put the files' own bytes there instead.
    io_.flush_output();
    eng_.out.seek(header_offset);
    if (!eng_.out.truncate(header_offset)) fatal_exit(Exit::disk_full);
    std::memset(io_.main_buf(), 0, header_size);
    io_.main_fill = header_size;
    // The check value of the files' bytes is still right when packing read them all;
    // otherwise it is computed again over the bytes read now.
    if (recompute_crc)
        run_check(io_, desc_.check, 0);
    else
        io_.input_check = nullptr;
    io_.output_check = nullptr;
    for (auto& e : group) {
        if (e.unpacked_size == 0) continue;
        File f = open_source(e);
        if (!f.is_open()) {
            print_out("\n");
            fatal_exit(Exit::file_error);
        }
        source_from_file(f, e.unpacked_size);
        std::vector<std::uint8_t> buf(kChunk);
        std::uint64_t left = e.unpacked_size;
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            std::size_t got = io_.read(buf.data(), want);
            if (got != want) {
                print_out("\n");
                fatal_exit(Exit::file_error);
            }
            io_.put_bytes(buf.data(), got);
            left -= got;
        }
    }
    io_.flush_output();
    run_check(io_, desc_.check, 1);
    write_headers(group, header_offset, header_size);
}

void AddRun::finish_member(std::span<ArchiveEntry> group, std::uint64_t header_offset,
                           std::size_t header_size, bool single) {
    std::uint64_t data_offset = header_offset + header_size;
    std::uint64_t end = out_pos() + io_.main_fill;
    std::uint64_t packed = end - data_offset;
    std::uint64_t unpacked = 0;
    for (const auto& e : group) unpacked += e.unpacked_size;
    io_.member_packed = packed;
    group.back().packed_size = packed;
    if (io_.stored_ran) {
        io_.member_packed = unpacked;
        group.back().packed_size = unpacked;
        for (auto& e : group) e.method = desc_.stored_method;
        run_check(io_, desc_.check, 1);
        write_headers(group, header_offset, header_size);
    } else if (packed != 0 && packed < unpacked) {
        run_check(io_, desc_.check, 1);
        write_headers(group, header_offset, header_size);
    } else {
        io_.member_packed = unpacked;
        group.back().packed_size = unpacked;
        for (auto& e : group) e.method = desc_.stored_method;
        store_again(group, header_offset, header_size, !(single && packed != 0));
    }
    std::uint64_t member_end_pos = header_offset + header_size + io_.member_packed;
    io_.flush_output();
    if (eng_.out.size() > member_end_pos) {
        if (!eng_.out.truncate(member_end_pos)) fatal_exit(Exit::disk_full);
        eng_.out.seek(member_end_pos);
    }
    for (std::size_t k = 0; k + 1 < group.size(); ++k) group[k].packed_size = 0;
}

void AddRun::label_only(ArchiveEntry e) {
    std::uint64_t header_offset;
    std::size_t header_size;
    std::span<ArchiveEntry> group(&e, 1);
    print_padded(e.stored_name());
    run_check(io_, desc_.check, 0);
    io_.member_unpacked = 0;
    begin_member(group, header_offset, header_size);
    io_.stored_ran = true;
    finish_member(group, header_offset, header_size, true);
    written_.push_back(std::move(e));
}

void AddRun::pack_single(ArchiveEntry e) {
    File f = open_source(e);
    if (!f.is_open()) {
        print_out("\n%s", e.disk_path.c_str());
        put_out(message_text(Msg::cannot_open_data_file));
        return;
    }
    print_padded(e.stored_name());
    std::span<ArchiveEntry> group(&e, 1);
    std::uint64_t header_offset;
    std::size_t header_size;
    io_.member_unpacked = e.unpacked_size;
    io_.begin_member_counters();
    begin_member(group, header_offset, header_size);
    eng_.opts.flag_clear(FLAG_UNPACKING);
    eng_.opts.flag_set(FLAG_PACKING);
    io_.progress_on = CodecIo::ProgressOn::read;
    io_.progress = [this](unsigned pct) { show_progress(pct, padded_); };

    std::vector<std::uint16_t> methods;
    if (eng_.opts.method == kMethodTryList)
        methods.assign(desc_.try_list.begin(), desc_.try_list.end());
    if (methods.empty()) methods.push_back(eng_.opts.method == kMethodTryList ? desc_.packers.front().method
                                                                              : eng_.opts.method);
    std::uint64_t data_offset = header_offset + header_size;
    std::uint64_t best_len = 0;
    std::uint16_t best_method = 0;
    std::uint32_t best_in = 0, best_out = 0;
    bool best_stored = false;
    for (std::size_t t = 0; t < methods.size(); ++t) {
        const MethodEntry* m = find_method(desc_.packers, methods[t]);
        if (!m) m = &desc_.packers.front();
        if (t > 0) {
            // A later trial: read the file again and pack behind the best data so far.
            f.seek(0);
            io_.begin_member_counters();
            io_.main_fill = 0;
        }
        source_from_file(f, e.unpacked_size);
        io_.member_packed = e.unpacked_size;
        std::uint64_t start = t == 0 ? data_offset : out_pos();
        run_packer(*m, t == 0 ? header_size : 0);
        if (methods.size() == 1) {
            e.method = m->method;
            break;
        }
        io_.flush_output();
        std::uint64_t len = out_pos() - start;
        if (t == 0 || len <= best_len) {
            if (t > 0) {
                move_output_down(eng_, start, data_offset, len);
                if (!eng_.out.truncate(data_offset + len)) fatal_exit(Exit::disk_full);
                eng_.out.seek(data_offset + len);
            }
            best_len = len;
            best_method = m->method;
            best_in = io_.input_crc;
            best_out = io_.output_crc;
            best_stored = io_.stored_ran;
        } else {
            if (!eng_.out.truncate(start)) fatal_exit(Exit::disk_full);
            eng_.out.seek(start);
        }
        if (t + 1 == methods.size()) {
            e.method = best_method;
            io_.input_crc = best_in;
            io_.output_crc = best_out;
            io_.stored_ran = best_stored;
        }
    }
    eng_.opts.flag_clear(FLAG_PACKING);
    io_.progress_on = CodecIo::ProgressOn::none;
    if (source_left_ != 0) {  // the file ended before the size it had when it was found
        print_out("\n");
        fatal_exit(Exit::file_error);
    }
    finish_member(group, header_offset, header_size, true);
    if (methods.size() > 1 && !io_.stored_ran && e.method == desc_.stored_method) {
        // keep the method chosen by finish_member
    }
    moved_sources_.push_back(e.disk_path);
    written_.push_back(e);
    written_.back().disk_path = e.disk_path;
    (void)f;
}

void AddRun::pack_unit() {
    // The unit: the first new entry and those after it up to the first without 0x04.
    std::size_t n = 1;
    while (n < new_files_.size() && new_files_[n - 1].has(ENTRY_UNIT_NEXT)) ++n;
    EntryList unit(std::make_move_iterator(new_files_.begin()),
                   std::make_move_iterator(new_files_.begin() + static_cast<std::ptrdiff_t>(n)));
    new_files_.erase(new_files_.begin(), new_files_.begin() + static_cast<std::ptrdiff_t>(n));

    // Open every member first, so that one that cannot be opened is left out before the
    // unit's headers are reserved.
    std::vector<File> files;
    EntryList members;
    for (auto& e : unit) {
        File f;
        if (e.unpacked_size > 0) {
            f = open_source(e);
            if (!f.is_open()) {
                print_out("\nUnable to open file: %s", e.disk_path.c_str());
                continue;
            }
        }
        files.push_back(std::move(f));
        members.push_back(std::move(e));
    }
    if (members.empty()) return;
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i].entry_flags = static_cast<std::uint16_t>(
            (members[i].entry_flags & ~ENTRY_UNIT_NEXT) | (i + 1 < members.size() ? ENTRY_UNIT_NEXT : 0));
        eng_.name_width = std::max(eng_.name_width, members[i].stored_name().size() + 3);
    }
    if (members.size() == 1) {
        files.clear();
        pack_single(std::move(members.front()));
        return;
    }
    std::uint64_t unit_size = 0;
    for (const auto& e : members) unit_size += e.unpacked_size;

    std::span<ArchiveEntry> group(members);
    std::uint64_t header_offset;
    std::size_t header_size;
    io_.member_unpacked = unit_size;
    io_.begin_member_counters();
    eng_.opts.flag_clear(FLAG_UNPACKING);
    eng_.opts.flag_set(FLAG_PACKING);
    run_check(io_, desc_.check, 0);
    const MethodEntry* m = find_method(desc_.packers, eng_.opts.method);
    if (!m) m = &desc_.packers.front();
    eng_.opts.method = m->method;
    begin_member(group, header_offset, header_size);

    // The unit reader: the members' files one after the other as one stream.
    std::size_t cur = 0;
    std::uint64_t left = 0, unit_read = 0;
    std::uint32_t member_crc = 0xFFFFFFFFu;
    bool opened = false;
    auto open_next = [&]() {
        while (cur < members.size()) {
            print_padded(members[cur].stored_name());
            left = members[cur].unpacked_size;
            member_crc = 0xFFFFFFFFu;
            if (left > 0) {
                opened = true;
                return;
            }
            put_out(message_text(Msg::done));
            print_out(":0/100%%");
            members[cur].crc = member_crc;
            ++cur;
        }
        opened = false;
    };
    auto end_member = [&]() {
        files[cur].close();
        put_out(message_text(Msg::done));
        print_out(":%u%%", static_cast<unsigned>(unit_size ? unit_read * 100 / unit_size : 100));
        members[cur].crc = member_crc;
        ++cur;
        open_next();
    };
    open_next();
    io_.source = [&](std::uint8_t* buf, std::size_t len) -> std::size_t {
        std::size_t got = 0;
        while (got < len && opened) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - got, left));
            std::int64_t n = files[cur].read_some(buf + got, want);
            if (n <= 0) {  // the file ended before its recorded size
                print_out("\n");
                fatal_exit(Exit::file_error);
            }
            member_crc = crc32_update(buf + got, static_cast<std::size_t>(n), member_crc);
            got += static_cast<std::size_t>(n);
            left -= static_cast<std::uint64_t>(n);
            unit_read += static_cast<std::uint64_t>(n);
            if (left == 0) end_member();
        }
        return got;
    };
    io_.member_packed = unit_size;
    run_packer(*m, header_size);
    for (auto& e : members) e.method = m->method;
    eng_.opts.flag_clear(FLAG_PACKING);
    finish_member(group, header_offset, header_size, false);
    std::uint64_t packed = io_.member_packed;
    print_out(", Solid comp/uncomp: %lu/%lu, yielding: %lu%%", static_cast<unsigned long>(packed),
              static_cast<unsigned long>(unit_size),
              static_cast<unsigned long>(unit_size ? packed * 100 / unit_size : 100));
    for (auto& e : members) {
        moved_sources_.push_back(e.disk_path);
        written_.push_back(std::move(e));
    }
}

void AddRun::write_volumes() {
    // The whole archive was built in the temporary file; cut it into volumes: the first
    // volume holds the first volume-size bytes, every later one a 15-byte volume header and
    // up to volume-size - 15 bytes. The last stays in the temporary file (renamed later).
    std::uint64_t vsize = eng_.opts.volume_size;
    std::uint64_t total = eng_.out.size();
    if (vsize == 0xFFFFFFFFu || total <= vsize) return;
    File& src = eng_.out;
    std::vector<std::uint8_t> buf(kChunk);
    auto copy_range = [&](File& dst, std::uint64_t from, std::uint64_t len) {
        while (len > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
            if (!src.read_at(from, buf.data(), n)) fatal_exit(Exit::file_error);
            if (!dst.write_all(buf.data(), n)) fatal_exit(Exit::disk_full);
            from += n;
            len -= n;
        }
    };
    std::uint8_t vheader[15] = {'Q', '9', 0x02};
    for (int i = 0; i < 4; ++i) vheader[3 + i] = static_cast<std::uint8_t>(vsize >> (8 * i));
    std::uint64_t pos = 0;
    unsigned long index = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // offset, length
    parts.push_back({0, vsize});
    pos = vsize;
    while (pos < total) {
        std::uint64_t len = std::min<std::uint64_t>(vsize - 15, total - pos);
        parts.push_back({pos, len});
        pos += len;
    }
    // Every volume but the last goes to its own name; the last replaces the temporary file.
    for (index = 0; index + 1 < parts.size(); ++index) {
        if (index > 0) print_out("\nStarting new volume number %lu\n", index);
        std::string name = volume_name(eng_.archive_name, index);
        std::string tmp = name + ".part";
        File dst = File::create(tmp, false, 0666);
        if (!dst.is_open()) fatal_exit(Exit::cannot_open_temp);
        if (index > 0 && !dst.write_all(vheader, 15)) fatal_exit(Exit::disk_full);
        copy_range(dst, parts[index].first, parts[index].second);
        if (!dst.sync()) fatal_exit(Exit::disk_full);
        dst.close();
        if (::rename(tmp.c_str(), name.c_str()) != 0) fatal_exit(Exit::cannot_open_temp);
    }
    print_out("\nStarting new volume number %lu\n", index);
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(parts.back().second));
    if (!rest.empty() && !src.read_at(parts.back().first, rest.data(), rest.size())) fatal_exit(Exit::file_error);
    src.seek(0);
    if (!src.truncate(0) || !src.write_all(vheader, 15) || !src.write_all(rest.data(), rest.size()))
        fatal_exit(Exit::disk_full);
}

void AddRun::run() {
    eng_.archive_name = eng_.opts.archive_name;
    collect_new_files();
    read_old_archive();
    if (eng_.opts.command == 'F') {
        if (!have_old_) {
            print_out("\n");
            fatal_exit(Exit::no_matching_files);
        }
        for (const auto& o : old_) {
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
            ArchiveEntry& e = new_entry(new_files_, o.path);
            e.stored_name_offset = o.stored_name_offset;
            e.disk_path = disk;
            e.unpacked_size = static_cast<std::uint64_t>(st.st_size);
            dos_datetime_from_unix(st.st_mtime, e.date, e.time);
            e.disk_mtime = st.st_mtime;
            e.attributes = static_cast<std::uint16_t>(kAttrArchive | ((st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly));
            e.host = 0;
        }
        if (new_files_.empty()) {
            print_out("\n");
            fatal_exit(Exit::no_matching_files);
        }
    }
    measure_selection(eng_, new_files_, false);
    put_out(message_text(have_old_ ? Msg::updating : Msg::creating));
    print_out(": %s", eng_.archive_name.c_str());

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
        desc_.begin_archive(eng_, new_files_, eng_.archive_name);
        io_.flush_output();
    }
    while (!new_files_.empty() || old_pos_ < old_.size()) {
        if (old_pos_ < old_.size()) merge_old_members();
        if (new_files_.empty()) continue;
        if (new_files_.front().host == 0 && (new_files_.front().attributes & kAttrVolumeLabel)) {
            ArchiveEntry e = std::move(new_files_.front());
            new_files_.erase(new_files_.begin());
            label_only(std::move(e));
        } else if (is_own() && new_files_.front().has(ENTRY_UNIT_NEXT) && new_files_.size() > 1) {
            pack_unit();
        } else {
            ArchiveEntry e = std::move(new_files_.front());
            new_files_.erase(new_files_.begin());
            e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            pack_single(std::move(e));
        }
    }
    io_.flush_output();
    eng_.entries = &written_;
    eng_.rewrite_count = have_old_;
    if (desc_.write_trailer) {
        desc_.write_trailer(eng_);
        io_.flush_output();
    }
    eng_.entries = nullptr;
    eng_.in.close();
    if (is_own() && eng_.opts.flag_test(FLAG_V)) write_volumes();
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
    // The command line settles type and method for A only; F names an existing archive
    // whose type comes from its extension the same way unless G gave one.
    if (eng.opts.command == 'F' && eng.opts.archive_type == kTypeNotGiven)
        eng.opts.archive_type = static_cast<std::uint8_t>(type_by_extension(eng.opts.archive_name));
    const FormatDescriptor* desc = format_descriptor(eng.opts.archive_type);
    if (desc == nullptr || desc->packers.empty()) fatal_exit(Exit::command_not_supported);
    if (eng.opts.command == 'F') {
        std::uint16_t& m = eng.opts.method;
        if (m != kMethodNotGiven && m != kMethodTryList) {
            if (!find_method(desc->packers, m)) {
                print_out("\nM%u - ", static_cast<unsigned>(m));
                fatal_exit(Exit::command_not_supported);
            }
        } else if (!(m == kMethodTryList && !desc->try_list.empty())) {
            m = desc->packers.front().method;
        }
        if (desc->number != FMT_OWN) eng.opts.flag_clear(FLAG_U);
    }
    AddRun(eng, *desc).run();
}

}  // namespace q9
