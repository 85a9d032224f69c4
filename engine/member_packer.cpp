#include "engine/member_packer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/archive_set.hpp"
#include "engine/console.hpp"
#include "engine/copy.hpp"
#include "engine/fatal.hpp"
#include "engine/listing.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// A file being packed let the packer down: it could not be opened (again), a read failed
// (error is its errno), or it ended after `got` bytes, before the size recorded when it was
// found (error 0).
struct SourceFailed {
    const ArchiveEntry* entry;
    bool at_open;
    int error;
    std::uint64_t got;
};

// The file's name in reports: its path on disk, or the stored name for data that has none
// (an old member packed again).
std::string shown_path(const ArchiveEntry& e) {
    return e.disk_path.empty() ? std::string(e.stored_name()) : e.disk_path;
}

// Why the file let the packer down, in words.
std::string reason(const SourceFailed& f) {
    if (f.error != 0) return std::strerror(f.error);
    return format_text("ended after %llu of %llu bytes", static_cast<unsigned long long>(f.got),
                       static_cast<unsigned long long>(f.entry->unpacked_size));
}

// The report of a file left out: "<path> - Cannot open data file (reason)" or
// "<path> - File error (reason)".
std::string describe(const SourceFailed& f) {
    return shown_path(*f.entry) +
           (f.at_open ? message_text(Msg::cannot_open_data_file)
                      : " - " + error_text(status_of(Exit::file_error))) +
           " (" + reason(f) + ")";
}

SourceFailed open_failed(const ArchiveEntry& e) { return {&e, true, errno != 0 ? errno : EIO, 0}; }

}  // namespace

File open_source(const ArchiveEntry& e) {
    File f = File::open_read(e.disk_path);
    if (!f.is_open()) return f;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        f.close();
        errno = EINVAL;  // no longer a regular file
    }
    return f;
}

MemberPacker::MemberPacker(Engine& eng, const AddSettings& settings, SourceOpener open)
    : eng_(eng), desc_(*settings.desc), settings_(settings), open_(std::move(open)), io_(eng.io) {}

void MemberPacker::print_padded(std::string_view stored) {
    // Built in the buffer of the last member's line: the names of a run of many files
    // take no allocation each.
    padded_.assign(stored);
    make_printable(padded_);
    padded_ = pad_to_width(std::move(padded_), eng_.name_width);
    put_out("\n");
    put_out(padded_);
    flush_for_watcher();
}

// Reads the file of `e` up to the size it had when it was found; a file that ends sooner or
// fails to read throws SourceFailed, so that no method packs a short file as if it were whole.
void MemberPacker::source_from_file(File& f, const ArchiveEntry& e) {
    source_left_ = e.unpacked_size;
    io_.source = [this, &f, &e](std::uint8_t* buf, std::size_t len) -> std::size_t {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, source_left_));
        if (want == 0) return 0;
        std::int64_t n = f.read_some(buf, want);
        if (n <= 0) throw SourceFailed{&e, false, n < 0 ? errno : 0, e.unpacked_size - source_left_};
        source_left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
}

MemberPacker::Reserved MemberPacker::reserve_header(std::span<ArchiveEntry> group, std::uint16_t method) {
    io_.flush_output();
    io_.stored_ran = false;
    output_moved_ = false;
    // The header offset is set first: the family may refuse a member that starts too far
    // into the archive before any of its data is read.
    const std::uint64_t header_offset = out_pos();
    for (auto& e : group) {
        e.method = method;
        e.header_offset = header_offset;
    }
    Reserved at{header_offset, desc_.header_size(group)};
    if (at.header_size > kChunk) {
        print_out("\n");
        fatal_exit(Exit::too_many_arguments);
    }
    // The header is written over these zero bytes once the packed size is known.
    std::memset(io_.main_buf(), 0, at.header_size);
    io_.main_fill = at.header_size;
    for (auto& e : group) {
        e.header_offset = at.header_offset;
        e.data_offset = at.header_offset + at.header_size;
    }
    return at;
}

void MemberPacker::run_packer(const MethodEntry& m, std::size_t header_skip) {
    run_check(io_, desc_.check, 0);
    // Only families that keep a check value of the packed data need one, and for a stored
    // member that is the check value of the file, which the input side keeps already.
    const bool packed_check = desc_.traits.packed_check && m.method != desc_.stored_method;
    if (!packed_check) io_.output_check = nullptr;
    io_.header_skip = header_skip;
    io_.method = m.method;
    io_.level = eng_.opts.level;
    io_.model = eng_.opts.model;
    (void)m.run(io_);
    if (packed_check) {
        // What is still in the main buffer has not been through the write routine yet.
        if (io_.main_fill > io_.header_skip && io_.output_check)
            io_.output_crc = io_.output_check(io_.main_buf() + io_.header_skip,
                                              io_.main_fill - io_.header_skip, io_.output_crc);
        io_.output_check = nullptr;
        io_.header_skip = 0;
    }
}

void MemberPacker::write_header(std::span<ArchiveEntry> group, const Reserved& at, const PackResult& r) {
    for (auto& e : group) e.method = r.method;
    if (out_pos() == at.header_offset && io_.main_fill >= at.header_size) {
        // The header space is still at the start of the main buffer.
        desc_.write_header(group, r, io_.main_buf());
        io_.flush_output();
        return;
    }
    io_.flush_output();
    std::uint64_t end = out_pos();
    std::vector<std::uint8_t> header(at.header_size + 16);
    std::size_t n = desc_.write_header(group, r, header.data());
    eng_.out.seek(at.header_offset);
    if (!eng_.out.write_all(header.data(), n)) fatal_exit(Exit::disk_full);
    eng_.out.seek(end);
}

PackResult MemberPacker::store_again(std::span<ArchiveEntry> group, const Reserved& at, bool single) {
    // What packing read: the running check value of a single member's file (packing always
    // reads it whole) and the running CRC of each member of a unit.
    const std::uint32_t packed_read = io_.input_crc;
    std::vector<std::uint32_t> member_read;
    for (const auto& e : group) member_read.push_back(e.crc);

    // Discard the packed data and put the files' own bytes there instead. The check values
    // are taken from these bytes, whatever packing read: a file that changed in between
    // must still give a member that passes its check.
    io_.flush_output();
    output_moved_ = true;
    eng_.out.seek(at.header_offset);
    if (!eng_.out.truncate(at.header_offset)) fatal_exit(Exit::disk_full);
    std::memset(io_.main_buf(), 0, at.header_size);
    io_.main_fill = at.header_size;
    run_check(io_, desc_.check, 0);
    io_.output_check = nullptr;
    std::uint64_t unpacked = 0;
    // Every byte of the buffer is read into before it is used: it is left uncleared, and
    // no larger than the largest member needs (a tiny file that packing made larger comes
    // here, and clearing a whole chunk for it cost more than the rest of its member).
    std::uint64_t largest = 0;
    for (const auto& e : group) largest = std::max(largest, e.unpacked_size);
    const auto buf_size = static_cast<std::size_t>(std::min<std::uint64_t>(largest, kChunk));
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(buf_size, 1));
    for (std::size_t k = 0; k < group.size(); ++k) {
        ArchiveEntry& e = group[k];
        unpacked += e.unpacked_size;
        std::uint32_t member_crc = 0xFFFFFFFFu;
        if (e.unpacked_size > 0) {
            File f = open_(e);
            if (!f.is_open()) throw open_failed(e);
            source_from_file(f, e);
            std::uint64_t left = e.unpacked_size;
            while (left > 0) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_size));
                std::size_t got = io_.read(buf.get(), want);
                member_crc = crc32_update(buf.get(), got, member_crc);
                io_.put_bytes(buf.get(), got);
                left -= got;
            }
            io_.source = nullptr;
        }
        const bool changed = single ? io_.input_crc != packed_read : member_crc != member_read[k];
        if (!single) e.crc = member_crc;  // a unit member keeps its running CRC
        if (changed)
            print_out("\n%s - changed while it was packed; stored as read the second time",
                      shown_path(e).c_str());
    }
    io_.flush_output();
    run_check(io_, desc_.check, 1);
    return {desc_.stored_method, io_.input_crc, io_.input_crc, unpacked};
}

void MemberPacker::finish(std::span<ArchiveEntry> group, const Reserved& at, bool single) {
    const std::uint64_t data_offset = at.header_offset + at.header_size;
    const std::uint64_t packed = out_pos() + io_.main_fill - data_offset;
    std::uint64_t unpacked = 0;
    for (const auto& e : group) unpacked += e.unpacked_size;
    PackResult r;
    if (io_.stored_ran || (packed != 0 && packed < unpacked)) {
        run_check(io_, desc_.check, 1);
        r.method = io_.stored_ran ? desc_.stored_method : group.back().method;
        r.crc = io_.input_crc;
        r.packed_crc = io_.stored_ran ? io_.input_crc : io_.output_crc;
        r.packed_size = io_.stored_ran ? unpacked : packed;
    } else {
        r = store_again(group, at, single);
    }
    write_header(group, at, r);
    const std::uint64_t member_end_pos = data_offset + r.packed_size;
    io_.flush_output();
    // A member written in one pass from its header on ends where the file ends; only one
    // whose output was cut back or moved (stored again, several methods tried) can leave
    // bytes behind its end. Asking the file's size costs a system call per member.
    if (output_moved_ && eng_.out.size() > member_end_pos) {
        if (!eng_.out.truncate(member_end_pos)) fatal_exit(Exit::disk_full);
        eng_.out.seek(member_end_pos);
    }
    for (std::size_t k = 0; k + 1 < group.size(); ++k) group[k].packed_size = 0;
}

void MemberPacker::pack_label(ArchiveEntry& e) {
    std::span<ArchiveEntry> group(&e, 1);
    print_padded(e.stored_name());
    run_check(io_, desc_.check, 0);
    io_.member_unpacked = 0;
    Reserved at = reserve_header(group, desc_.stored_method);
    io_.stored_ran = true;
    finish(group, at, true);
}

void MemberPacker::abandon(const Reserved& at) {
    // Nothing of the member stays: the output goes back to where its header was to start.
    io_.source = nullptr;
    io_.input_check = io_.output_check = nullptr;
    io_.progress_on = CodecIo::ProgressOn::none;
    io_.main_fill = 0;
    io_.header_skip = 0;
    if (!eng_.out.truncate(at.header_offset) || !eng_.out.seek(at.header_offset)) fatal_exit(Exit::disk_full);
}

bool MemberPacker::pack_single(ArchiveEntry& e) {
    File f = open_(e);
    if (!f.is_open()) {
        print_out("\n%s", describe(open_failed(e)).c_str());
        ++eng_.failures;
        return false;
    }
    print_padded(e.stored_name());
    std::span<ArchiveEntry> group(&e, 1);
    io_.member_unpacked = e.unpacked_size;
    io_.begin_member_counters();
    std::vector<std::uint16_t> methods;
    if (settings_.method == kMethodTryList)
        methods.assign(desc_.try_list.begin(), desc_.try_list.end());
    if (methods.empty())
        methods.push_back(settings_.method == kMethodTryList ? desc_.packers.front().method : settings_.method);
    Reserved at = reserve_header(group, methods.front());
    io_.progress_on = CodecIo::ProgressOn::read;
    io_.progress = [this](unsigned pct) { eng_.show_progress(pct, padded_); };

    const std::uint64_t data_offset = at.header_offset + at.header_size;
    std::uint64_t best_len = 0;
    std::uint16_t best_method = 0;
    std::uint32_t best_in = 0, best_out = 0;
    bool best_stored = false;
    try {
        // An empty file is always stored (no method packs nothing smaller than nothing):
        // it is written as stored at once, without starting a packer, whose set-up costs
        // more than the rest of the member's work.
        const std::size_t trials = e.unpacked_size == 0 ? 0 : methods.size();
        if (trials == 0) {
            run_check(io_, desc_.check, 0);
            io_.stored_ran = true;
        }
        for (std::size_t t = 0; t < trials; ++t) {
            const MethodEntry* m = find_method(desc_.packers, methods[t]);
            if (!m) m = &desc_.packers.front();
            if (t > 0) {
                // A later trial: read the file again and pack behind the best data so far.
                f = open_(e);
                if (!f.is_open()) throw open_failed(e);
                io_.begin_member_counters();
                io_.main_fill = 0;
            }
            source_from_file(f, e);
            io_.member_packed = e.unpacked_size;
            const std::uint64_t start = t == 0 ? data_offset : out_pos();
            run_packer(*m, t == 0 ? at.header_size : 0);
            // A method that stopped reading early would leave part of the file out.
            if (source_left_ != 0) throw SourceFailed{&e, false, 0, e.unpacked_size - source_left_};
            if (methods.size() == 1) {
                e.method = m->method;
                break;
            }
            output_moved_ = true;
            io_.flush_output();
            const std::uint64_t len = out_pos() - start;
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
            if (t + 1 == trials) {
                e.method = best_method;
                io_.input_crc = best_in;
                io_.output_crc = best_out;
                io_.stored_ran = best_stored;
            }
        }
        io_.progress_on = CodecIo::ProgressOn::none;
        io_.source = nullptr;
        finish(group, at, true);
    } catch (const SourceFailed& failed) {
        // The member is left out; the run goes on with the next one.
        abandon(at);
        print_out("\n%s", describe(failed).c_str());
        ++eng_.failures;
        return false;
    }
    return true;
}

bool MemberPacker::pack_unit(EntryList& unit) {
    if (unit.empty()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        unit[i].entry_flags = static_cast<std::uint16_t>((unit[i].entry_flags & ~ENTRY_UNIT_NEXT) |
                                                         (i + 1 < unit.size() ? ENTRY_UNIT_NEXT : 0));
        eng_.name_width = std::max(eng_.name_width, unit[i].stored_name().size() + 3);
    }
    if (unit.size() == 1) return pack_single(unit.front());
    std::uint64_t unit_size = 0;
    for (const auto& e : unit) unit_size += e.unpacked_size;

    std::span<ArchiveEntry> group(unit);
    io_.member_unpacked = unit_size;
    io_.begin_member_counters();
    run_check(io_, desc_.check, 0);
    const MethodEntry* m = find_method(desc_.packers, settings_.method);
    if (!m) m = &desc_.packers.front();
    Reserved at = reserve_header(group, m->method);

    // The unit reader: the members' files one after the other as one stream. Each file is
    // opened when the stream reaches it, so a unit of many members holds one open file.
    File current;
    std::size_t cur = 0;
    std::uint64_t left = 0, unit_read = 0;
    std::uint32_t member_crc = 0xFFFFFFFFu;
    bool opened = false;
    auto open_next = [&]() {
        while (cur < unit.size()) {
            print_padded(unit[cur].stored_name());
            left = unit[cur].unpacked_size;
            member_crc = 0xFFFFFFFFu;
            if (left > 0) {
                current = open_(unit[cur]);
                if (!current.is_open()) throw open_failed(unit[cur]);
                opened = true;
                return;
            }
            put_out(message_text(Msg::done));
            print_out(":0/100%%");
            unit[cur].crc = member_crc;
            ++cur;
        }
        opened = false;
    };
    auto end_member = [&]() {
        current.close();
        put_out(message_text(Msg::done));
        print_out(":%u%%", static_cast<unsigned>(unit_size ? unit_read * 100 / unit_size : 100));
        unit[cur].crc = member_crc;
        ++cur;
        open_next();
    };
    try {
        open_next();
        io_.source = [&](std::uint8_t* buf, std::size_t len) -> std::size_t {
            std::size_t got = 0;
            while (got < len && opened) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - got, left));
                std::int64_t n = current.read_some(buf + got, want);
                if (n <= 0)
                    throw SourceFailed{&unit[cur], false, n < 0 ? errno : 0, unit[cur].unpacked_size - left};
                member_crc = crc32_update(buf + got, static_cast<std::size_t>(n), member_crc);
                got += static_cast<std::size_t>(n);
                left -= static_cast<std::uint64_t>(n);
                unit_read += static_cast<std::uint64_t>(n);
                if (left == 0) end_member();
            }
            return got;
        };
        io_.member_packed = unit_size;
        run_packer(*m, at.header_size);
        io_.source = nullptr;  // it reads through this function's locals
        finish(group, at, false);
    } catch (const SourceFailed& failed) {
        // A unit cannot be written without one of its members: the run ends, and the old
        // archive stays as it was.
        io_.source = nullptr;
        print_out("\n%s (%s) - ", shown_path(*failed.entry).c_str(), reason(failed).c_str());
        fatal_exit(Exit::file_error);
    }
    const std::uint64_t packed = group.back().packed_size;
    print_out(", Solid comp/uncomp: %lu/%lu, yielding: %lu%%", static_cast<unsigned long>(packed),
              static_cast<unsigned long>(unit_size),
              static_cast<unsigned long>(unit_size ? packed * 100 / unit_size : 100));
    return true;
}

}  // namespace q9
