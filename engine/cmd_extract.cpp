// The X, E and T commands: unpack the selected members into files, or test them against
// their stored check values. Members of a solid unit are unpacked in one pass and split into
// their files on the way out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "engine/archive_set.hpp"
#include "engine/archive_window.hpp"
#include "engine/codec_reason.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/dos_time.hpp"
#include "engine/extract_names.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/listing.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

enum MemberState { STATE_OK = 0, STATE_ENCRYPTED = 1, STATE_UNKNOWN_METHOD = 2, STATE_SKIPPED = 3,
                   STATE_LABEL = 4, STATE_SPLIT = 5, STATE_NOT_FILE = 6,
                   STATE_CHAIN_BROKEN = 7 };

struct ExtractRun {
    explicit ExtractRun(Engine& e) : eng(e) {}
    Engine& eng;
    const FormatDescriptor* desc = nullptr;
    std::string archive;
    struct stat archive_stat {};
    std::uint64_t done_size = 0;  // unpacked sizes already processed
    std::string padded;           // the output name as shown, padded to the name column
    std::string last_dir;         // last directory checked or created
    bool any = false;             // a member was processed
    bool matched = false;         // a member or directory entry was selected by the masks
    // Members extracted with "CRC OK" (archive name, header offset), for the move option.
    std::set<std::pair<std::string, std::uint64_t>>* extracted_ok = nullptr;

    // A chained archive (a solid RAR archive): every member continues the decoder state of
    // the member before it, so all members are decoded in archive order, those not selected
    // without output. A member that cannot be decoded breaks the chain: the selected
    // members after it are reported as skipped, never written from a wrong state.
    bool chained = false;
    bool chain_broken = false;

    bool testing() const { return eng.opts.flag_test(FLAG_TEST); }

    // Decodes a member that is not selected, for the state the members after it continue.
    void pass_over(const ArchiveEntry& e) {
        if (chain_broken) return;
        const MethodEntry* m = find_method(desc->unpackers, e.method);
        if (!m || e.has(ENTRY_ENCRYPTED) || e.has(ENTRY_SPLIT) || e.has(ENTRY_NOT_FILE)) {
            chain_broken = true;
            return;
        }
        bool damaged = false;
        const bool ok = run_method(m->run, e.data_offset, e.packed_size, e.unpacked_size, e.method_flags,
                                   e.entry_flags, e.crc, damaged);
        if (!ok || damaged) chain_broken = true;
    }

    unsigned percent(std::uint64_t upto) const {
        return eng.total_size ? static_cast<unsigned>(upto * 100 / eng.total_size) : 100u;
    }

    std::string pad(const std::string& name) const {
        return pad_to_width(in_output_set(printable_name(name)), eng.name_width);
    }

    void install_progress() {
        eng.io.progress_on = CodecIo::ProgressOn::write;
        eng.io.progress = [this](unsigned pct) { eng.show_progress(pct, padded); };
    }

    // Reads the member's packed bytes from the archive, never beyond `packed`.
    void source_from_member(std::uint64_t offset, std::uint64_t packed) {
        eng.in.seek(offset);
        auto remaining = std::make_shared<std::uint64_t>(packed);
        eng.io.source = [this, remaining](std::uint8_t* buf, std::size_t len) -> std::size_t {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, *remaining));
            if (want == 0) return 0;
            std::int64_t n = eng.in.read_some(buf, want);
            if (n <= 0) return 0;
            *remaining -= static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        };
    }

    // Runs `fn` over the member's data; returns whether the output check value matches.
    bool run_method(MethodFn fn, std::uint64_t data_offset, std::uint64_t packed,
                    std::uint64_t unpacked, std::uint16_t method_flags, std::uint16_t entry_flags,
                    std::uint32_t expect_crc, bool& damaged) {
        CodecIo& io = eng.io;
        io.member_packed = packed;
        io.member_unpacked = unpacked;
        io.main_fill = 0;
        io.begin_member_counters();
        io.method_flags = method_flags;
        io.entry_flags = entry_flags;
        io.level = eng.opts.level;
        io.model = eng.opts.model;
        source_from_member(data_offset, packed);
        run_check(io, desc->check, 0);
        io.input_check = nullptr;
        Status s = fn(io);
        report_reason(io.reason);
        io.flush_output();
        run_check(io, desc->check, 1);
        damaged = s != Status::ok;
        return io.output_crc == expect_crc;
    }

    // Copies the packed data through the store routine so that the output check value
    // becomes the CRC of the packed data.
    bool check_packed_crc(std::uint64_t data_offset, std::uint64_t packed, std::uint32_t expect) {
        bool damaged = false;
        return run_method(store_unpack, data_offset, packed, packed, 0, 0, expect, damaged) && !damaged;
    }

    // A Unix member of a family that keeps modes gets its permission bits, less the umask;
    // set-ID and sticky bits are never set.
    void apply_mode(const ArchiveEntry& e) {
        if (!desc->traits.unix_modes || e.host != 3 || !eng.out.is_open()) return;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(eng.out.fd(), static_cast<mode_t>(e.attributes & 0777u) & ~mask);
    }

    void print_result(bool ok, std::uint64_t size, bool unknown = false) {
        if (unknown) print_out("CRC?");
        else put_out(message_text(ok ? Msg::crc_ok : Msg::crc_error));
        print_out(", ");
        put_out(message_text(Msg::done));
        done_size += size;
        print_out(":%u%%", percent(done_size));
    }

    void single_member(const ArchiveEntry& e, bool selected) {
        bool label = (e.attributes & kAttrVolumeLabel) && e.host == 0;
        bool temp_test = false;
        if (!selected) {
            if (chained) return pass_over(e);
            if (!(label && eng.opts.flag_test(FLAG_DOLLAR))) return;
        }
        // A label that only the $ option brings in is tested in passing: nothing is written.
        if (label && !selected) temp_test = true;
        any = true;
        const MethodEntry* m = find_method(desc->unpackers, e.method);
        int state;
        bool refused_by_user = false;
        std::string out_name;
        std::string why;  // the reason a skipped member was not written
        if (e.has(ENTRY_ENCRYPTED)) state = STATE_ENCRYPTED;
        else if (e.has(ENTRY_SPLIT)) state = STATE_SPLIT;  // only part of its data is here
        else if (e.has(ENTRY_NOT_FILE)) state = STATE_NOT_FILE;
        else if (chained && chain_broken) state = STATE_CHAIN_BROKEN;
        else if (!m) state = STATE_UNKNOWN_METHOD;
        else if (testing() || temp_test) state = STATE_OK;
        else if (label) state = STATE_LABEL;
        else {
            out_name = apply_destination(extraction_name(e, eng.opts), eng.opts);
            if (out_name.empty() || out_name.back() == '/') {
                state = STATE_SKIPPED;
                if (out_name.empty()) why = message_text(Msg::reason_unsafe_name);
            } else {
                OpenResult r = open_for_extraction(eng, out_name, archive_stat, last_dir, &why);
                state = r == OpenResult::opened ? STATE_OK : STATE_SKIPPED;
                refused_by_user = r == OpenResult::refused;
            }
        }
        if (chained && state == STATE_SKIPPED) pass_over(e);  // not written, still decoded
        else if (chained && state != STATE_OK) chain_broken = true;
        if (state != STATE_LABEL) {
            padded = pad(out_name.empty() ? readable_stored_name(e) : out_name);
            put_out("\n");
            put_out(padded);
            flush_for_watcher();
        }
        if (state == STATE_OK && !temp_test) {
            bool ok, damaged = false;
            if (eng.opts.flag_test(FLAG_PACKED_CRC) && e.packed_crc != 0) {
                ok = check_packed_crc(e.data_offset, e.packed_size, e.packed_crc);
            } else {
                ok = run_method(m->run, e.data_offset, e.packed_size, e.unpacked_size, e.method_flags,
                                e.entry_flags, e.crc, damaged);
            }
            ok = ok && !damaged;
            // A family whose members may keep no check value (0) cannot tell; such a member
            // unpacked without damage shows "CRC?" and is not counted as a failure.
            const bool unknown = !damaged && e.crc == 0 && desc->traits.check_column == CheckColumn::crc16_if_set;
            if (unknown) ok = true;
            print_result(ok, e.unpacked_size, unknown);
            if (!testing()) {
                apply_mode(e);
                close_extracted(eng, e.date, e.time);
            }
            if (!ok) {
                ++eng.failures;
                if (chained) chain_broken = true;
            } else if (!testing() && extracted_ok) extracted_ok->insert({archive, e.header_offset});
        } else if (state == STATE_ENCRYPTED || state == STATE_UNKNOWN_METHOD) {
            put_out(message_text(Msg::skipped));
            if (state == STATE_ENCRYPTED) {
                put_out(message_text(Msg::data_encrypted));
            } else {
                print_out(" ");
                put_out(message_text(Msg::unknown_method));
                print_out(" %04X", e.method);
            }
            ++eng.failures;
        } else if (state == STATE_NOT_FILE) {
            // Links, devices and FIFOs are never made: extracting one falls short.
            put_out(message_text(Msg::skipped));
            if (!testing()) ++eng.failures;
        } else if (state == STATE_SPLIT || state == STATE_CHAIN_BROKEN) {
            put_out(message_text(Msg::skipped));
            ++eng.failures;
        } else if (state == STATE_SKIPPED || temp_test) {
            print_skipped(temp_test ? std::string() : why);
            if (state == STATE_SKIPPED && !refused_by_user && !out_name.empty()) ++eng.failures;
        }
    }

    void solid_unit(const EntryList& list, std::size_t first, std::size_t last);
    bool member_stream();
};

// Writes (or tests) the members of a stream one after the other as their bytes come: the
// members of a solid unit, or those a stream family hands out as its stream reaches them.
struct MemberOutput {
    ExtractRun& run;
    bool keep_crc = true;       // a solid unit's members are checked against their CRC-32
    bool open = false;          // the current member is being written or tested
    std::uint32_t crc = 0xFFFFFFFFu;

    void begin(const ArchiveEntry& e) {
        crc = 0xFFFFFFFFu;
        open = false;
        bool selected = is_selected(readable_path(e), run.eng.opts);
        if (selected && is_directory_entry(e)) {
            print_out("\n%s - directory!", display_path(e).c_str());
            run.matched = true;
            selected = false;
        }
        if (!selected) return;
        run.any = true;
        std::string out_name;
        std::string why;
        bool writable = true;
        if (e.has(ENTRY_NOT_FILE)) {
            writable = false;
            if (!run.testing()) ++run.eng.failures;
        } else if (!run.testing()) {
            out_name = apply_destination(extraction_name(e, run.eng.opts), run.eng.opts);
            writable = open_for_extraction(run.eng, out_name, run.archive_stat, run.last_dir, &why) ==
                       OpenResult::opened;
        }
        run.padded = run.pad(out_name.empty() ? readable_stored_name(e) : out_name);
        put_out("\n");
        put_out(run.padded);
        flush_for_watcher();
        if (!writable) print_skipped(why);
        else open = true;
    }

    void write(const std::uint8_t* buf, std::size_t len) {
        if (!open) return;
        if (keep_crc) crc = crc32_update(buf, len, crc);
        if (!run.testing() && run.eng.out.is_open() && !run.eng.out.write_all(buf, len)) fatal_exit(Exit::disk_full);
    }

    // Ends the member: `ok` says whether its data came whole and sound; `percent` is the
    // overall progress to show.
    void end(const ArchiveEntry& e, bool ok, unsigned percent) {
        run.done_size += e.unpacked_size;
        if (!open) return;
        open = false;
        if (!run.testing()) {
            run.apply_mode(e);
            close_extracted(run.eng, e.date, e.time);
        }
        put_out(ok ? " CRC OK" : " bad crc");
        print_out(", ");
        put_out(message_text(Msg::done));
        print_out(":%u%%", percent);
        if (!ok) ++run.eng.failures;
        else if (!run.testing() && run.extracted_ok) run.extracted_ok->insert({run.archive, e.header_offset});
    }
};

// The write routine while a solid unit is unpacked: walks the unit's members in order and
// writes each matching member's bytes to its own file.
struct UnitSplitter {
    ExtractRun& run;
    const EntryList& list;
    std::size_t index;  // current member
    std::size_t last;
    std::uint64_t left = 0;  // bytes of the current member still to come
    MemberOutput out{run};

    void start_member() {
        while (index <= last) {
            const ArchiveEntry& e = list[index];
            left = e.unpacked_size;
            out.begin(e);
            if (left > 0) return;
            finish_member();  // a member of 0 bytes ends at once
        }
    }

    // `reached`: the unit's stream delivered the member whole.
    void finish_member(bool reached = true) {
        const ArchiveEntry& e = list[index];
        const bool ok = reached && ~out.crc == e.crc;
        out.end(e, ok, run.percent(run.done_size + e.unpacked_size));
        ++index;
    }

    void write(const std::uint8_t* buf, std::size_t len) {
        while (len > 0 && index <= last) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
            out.write(buf, n);
            buf += n;
            len -= n;
            left -= n;
            if (left == 0) {
                finish_member();
                start_member();
            }
        }
    }
};

void ExtractRun::solid_unit(const EntryList& list, std::size_t first, std::size_t last) {
    bool any_selected = false;
    for (std::size_t i = first; i <= last; ++i)
        if (is_selected(readable_path(list[i]), eng.opts)) any_selected = true;
    if (!any_selected) return;
    const ArchiveEntry& tail = list[last];
    std::uint64_t unit_size = 0;
    for (std::size_t i = first; i <= last; ++i) unit_size += list[i].unpacked_size;
    if (eng.opts.flag_test(FLAG_PACKED_CRC) && tail.packed_crc != 0) {
        any = true;
        padded = pad(readable_stored_name(list[first]));
        print_out("\n%s", padded.c_str());
        bool ok = check_packed_crc(tail.data_offset, tail.packed_size, tail.packed_crc);
        print_out("Solid ");
        print_result(ok, unit_size);
        if (!ok) ++eng.failures;
        return;
    }
    const MethodEntry* m = find_method(desc->unpackers, tail.method);
    if (!m || tail.has(ENTRY_ENCRYPTED)) {
        any = true;
        padded = pad(readable_stored_name(list[first]));
        print_out("\n%s", padded.c_str());
        put_out(message_text(Msg::skipped));
        print_out(" ");
        put_out(message_text(Msg::unknown_method));
        print_out(" %04X", tail.method);
        ++eng.failures;
        return;
    }
    UnitSplitter split{*this, list, first, last};
    SinkFn saved = eng.io.sink;
    eng.io.sink = [&split](const std::uint8_t* buf, std::size_t len) { split.write(buf, len); };
    split.start_member();
    bool damaged = false;
    run_method(m->run, tail.data_offset, tail.packed_size, unit_size, tail.method_flags, tail.entry_flags,
               0, damaged);
    // Members the stream did not reach are reported as damaged.
    while (split.index <= last) {
        split.finish_member(false);
        if (split.index <= last) split.start_member();
    }
    eng.io.sink = saved;
}

// A stream family (TGZ): the archive is read once from its start and each member is tested
// or extracted as the stream reaches it. The name column grows with the names met, and the
// percentage shown is how much of the archive has been read. False when the file is no
// archive of the family.
bool ExtractRun::member_stream() {
    ArchiveWindow window(eng.in);
    MemberOutput out{*this};
    out.keep_crc = false;  // the stream's own check, at its end, vouches for every member
    ArchiveEntry current;
    bool any_member = false;
    eng.name_width = 0;
    MemberStreamSink sink;
    sink.begin = [&](const ArchiveEntry& e) {
        current = e;
        any_member = true;
        if (is_selected(readable_path(e), eng.opts))
            eng.name_width = std::max(eng.name_width, display_width(display_stored_name(e)) + 3);
        out.begin(current);
    };
    sink.data = [&out](const std::uint8_t* p, std::size_t n) { out.write(p, n); };
    sink.end = [&](bool whole, unsigned pct) { out.end(current, whole, pct); };
    MemberStreamResult r = desc->read_members(window, sink);
    if (!r.found) return false;
    if (!r.notice.empty()) print_out("\n%s", r.notice.c_str());
    if (r.damaged || !r.notice.empty()) ++eng.failures;
    if (r.damaged || !any_member) {
        print_out("\n");
        put_out(message_text(Msg::header_corrupted_entry));
        ++eng.failures;
        // The damaged stretch may hold members the masks select.
        matched = true;
    }
    return true;
}

}  // namespace

void extract_command(Engine& eng) {
    const bool testing = eng.opts.flag_test(FLAG_TEST);
    std::set<std::pair<std::string, std::uint64_t>> extracted_ok;
    const std::vector<ArchiveRef> archives = find_archives(eng.opts);
    if (archives.empty()) {
        print_out("\n");
        fatal_exit(Exit::no_matching_archives);
    }
    bool first = true;
    bool read_any = false;  // an archive's directory was read
    bool matched = false;   // some archive held a member the masks select
    for (ArchiveRef ref : archives) {
        // A self-extracting program: the family is found from the archive inside it.
        if (ref.type == kTypeByContent && open_archive_for_reading(eng, ref.name)) {
            ref.type = identify_archive(read_archive_head(eng));
            eng.in.close();
        }
        const FormatDescriptor* desc = format_descriptor(ref.type);
        if (report_unsupported_type(eng, ref)) continue;
        if (!first) print_out("\n");
        first = false;
        if (desc == nullptr || !desc->can_unpack()) {
            print_out("\n%s - ", ref.name.c_str());
            put_out(message_text(Msg::command_not_supported));
            eng.fall_short(Exit::command_not_supported);
            continue;
        }
        if (!open_archive_for_reading(eng, ref.name)) {
            report_cannot_open(ref.name);
            eng.fall_short(Exit::cannot_open_archive);
            continue;
        }
        ExtractRun run(eng);
        run.archive = ref.name;
        // Only the move option deletes what was extracted: without it nothing is kept.
        if (eng.opts.flag_test(FLAG_F) && !testing) run.extracted_ok = &extracted_ok;
        // The archive's own file (`in` may be a copy of what lies behind its protection).
        ::stat(ref.name.c_str(), &run.archive_stat);
        put_out(message_text(testing ? Msg::testing_files_in : Msg::extracting_files_from));
        print_out(": %s", ref.name.c_str());
        if (desc->read_members) {
            run.desc = desc;
            if (!run.member_stream()) {
                print_out("\n");
                fatal_exit(Exit::not_an_archive);
            }
            read_any = true;
        } else {
            ArchiveRead archive = read_archive_directory(eng, *desc, ref.name);
            run.desc = archive.desc;
            run.chained = archive.dir.chained;
            const EntryList& list = archive.dir.entries;
            if (list.empty()) {
                print_out("\n");
                fatal_exit(Exit::not_an_archive);
            }
            read_any = true;
            // The reader has said what is wrong with the directory (a ZIP cut inside its end
            // record, say); the members it could still find are processed all the same.
            if (archive.dir.damaged()) ++eng.failures;
            measure_selection(eng, list, true);
            eng.sink_to_output();
            run.install_progress();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const ArchiveEntry& e = list[i];
                if (e.path.empty()) {
                    print_out("\n");
                    put_out(message_text(Msg::header_corrupted_entry));
                    ++eng.failures;
                    // The damaged stretch may hold members the masks select: the run ends
                    // with the member failure, not with "no matching files".
                    run.matched = true;
                    continue;
                }
                if (e.has(ENTRY_UNIT_NEXT)) {
                    std::size_t last = i;
                    while (last + 1 < list.size() && list[last].has(ENTRY_UNIT_NEXT)) ++last;
                    run.solid_unit(list, i, last);
                    i = last;
                    continue;
                }
                if (is_directory_entry(e)) {
                    print_out("\n%s - directory!", display_path(e).c_str());
                    if (is_selected(readable_path(e), eng.opts)) run.matched = true;
                    continue;
                }
                run.single_member(e, is_selected(readable_path(e), eng.opts));
            }
        }
        eng.io.progress_on = CodecIo::ProgressOn::none;
        if (!run.any) {
            print_out("\n");
            put_out(message_text(Msg::no_matching_files_in_archive));
        }
        if (run.any || run.matched) matched = true;
        eng.in.close();
    }
    // Masks that select nothing in any archive read: nothing was done of what was asked.
    if (read_any && !matched) eng.fall_short(Exit::no_matching_files);
    print_out("\n");
    if (eng.opts.flag_test(FLAG_F) && !testing && !extracted_ok.empty())
        delete_extracted_members(eng, extracted_ok);
}

}  // namespace q9
