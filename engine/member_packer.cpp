#include "engine/member_packer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/archive_set.hpp"
#include "engine/console.hpp"
#include "engine/copy.hpp"
#include "engine/fatal.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

File open_source(const ArchiveEntry& e) {
    File f = File::open_read(e.disk_path);
    if (!f.is_open()) return f;
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) f.close();
    return f;
}

MemberPacker::MemberPacker(Engine& eng, const AddSettings& settings)
    : eng_(eng), desc_(*settings.desc), settings_(settings), io_(eng.io) {}

void MemberPacker::print_padded(std::string_view stored) {
    padded_ = printable_name(stored);
    if (padded_.size() < eng_.name_width) padded_.resize(eng_.name_width, ' ');
    print_out("\n%s", padded_.c_str());
    flush_out();
}

void MemberPacker::source_from_file(File& f, std::uint64_t size) {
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

MemberPacker::Reserved MemberPacker::reserve_header(std::span<ArchiveEntry> group, std::uint16_t method) {
    io_.flush_output();
    io_.stored_ran = false;
    for (auto& e : group) e.method = method;
    Reserved at{out_pos(), desc_.header_size(group)};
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

PackResult MemberPacker::store_again(std::span<ArchiveEntry> group, const Reserved& at, bool recompute_crc) {
    // Discard the packed data and put the files' own bytes there instead.
    io_.flush_output();
    eng_.out.seek(at.header_offset);
    if (!eng_.out.truncate(at.header_offset)) fatal_exit(Exit::disk_full);
    std::memset(io_.main_buf(), 0, at.header_size);
    io_.main_fill = at.header_size;
    // The check value of the files' bytes is still right when packing read them all;
    // otherwise it is computed again over the bytes read now.
    if (recompute_crc)
        run_check(io_, desc_.check, 0);
    else
        io_.input_check = nullptr;
    io_.output_check = nullptr;
    std::uint64_t unpacked = 0;
    for (auto& e : group) {
        unpacked += e.unpacked_size;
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
        r = store_again(group, at, !(single && packed != 0));
    }
    write_header(group, at, r);
    const std::uint64_t member_end_pos = data_offset + r.packed_size;
    io_.flush_output();
    if (eng_.out.size() > member_end_pos) {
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

bool MemberPacker::pack_single(ArchiveEntry& e) {
    File f = open_source(e);
    if (!f.is_open()) {
        print_out("\n%s", e.disk_path.c_str());
        put_out(message_text(Msg::cannot_open_data_file));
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
        const std::uint64_t start = t == 0 ? data_offset : out_pos();
        run_packer(*m, t == 0 ? at.header_size : 0);
        if (methods.size() == 1) {
            e.method = m->method;
            break;
        }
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
        if (t + 1 == methods.size()) {
            e.method = best_method;
            io_.input_crc = best_in;
            io_.output_crc = best_out;
            io_.stored_ran = best_stored;
        }
    }
    io_.progress_on = CodecIo::ProgressOn::none;
    if (source_left_ != 0) {  // the file ended before the size it had when it was found
        print_out("\n");
        fatal_exit(Exit::file_error);
    }
    finish(group, at, true);
    return true;
}

bool MemberPacker::pack_unit(EntryList& unit) {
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
    unit = std::move(members);
    if (unit.empty()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        unit[i].entry_flags = static_cast<std::uint16_t>((unit[i].entry_flags & ~ENTRY_UNIT_NEXT) |
                                                         (i + 1 < unit.size() ? ENTRY_UNIT_NEXT : 0));
        eng_.name_width = std::max(eng_.name_width, unit[i].stored_name().size() + 3);
    }
    if (unit.size() == 1) {
        files.clear();
        return pack_single(unit.front());
    }
    std::uint64_t unit_size = 0;
    for (const auto& e : unit) unit_size += e.unpacked_size;

    std::span<ArchiveEntry> group(unit);
    io_.member_unpacked = unit_size;
    io_.begin_member_counters();
    run_check(io_, desc_.check, 0);
    const MethodEntry* m = find_method(desc_.packers, settings_.method);
    if (!m) m = &desc_.packers.front();
    Reserved at = reserve_header(group, m->method);

    // The unit reader: the members' files one after the other as one stream.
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
        files[cur].close();
        put_out(message_text(Msg::done));
        print_out(":%u%%", static_cast<unsigned>(unit_size ? unit_read * 100 / unit_size : 100));
        unit[cur].crc = member_crc;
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
    run_packer(*m, at.header_size);
    io_.source = nullptr;  // it reads through this function's locals
    finish(group, at, false);
    const std::uint64_t packed = group.back().packed_size;
    print_out(", Solid comp/uncomp: %lu/%lu, yielding: %lu%%", static_cast<unsigned long>(packed),
              static_cast<unsigned long>(unit_size),
              static_cast<unsigned long>(unit_size ? packed * 100 / unit_size : 100));
    return true;
}

}  // namespace q9
