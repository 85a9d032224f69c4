/*
 * Works out which archives a command means and opens each one as a plain run of bytes that its
 * family's directory reader can walk. The shared state is eng.in: open_archive_for_reading sets
 * it, and read_archive_directory may swap it for a joined volume set and then for an unwrapped
 * stream. Offsets in the returned directory therefore refer to what eng.in holds at the end, which
 * need not be the named file. Opening has to come before reading the directory.
 */
#include "engine/archive_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ecc/ecc.hpp"
#include "engine/archive_window.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/select.hpp"
#include "engine/temp_archive.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

namespace {

// The family of an existing regular file from its first bytes; kNoType for anything else.
int type_by_content(const std::string& name) {
    struct stat st;
    // stat follows links, so a link to a regular file passes. Testing before the open keeps a
    // FIFO, whose open could block, from being opened at all.
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNoType;
    File f = File::open_read(name);
    if (!f.is_open()) return kNoType;
    std::uint8_t head[512];
    // For an unprotected file the offset below is 0, so the same read starts at the first byte;
    // with factor 1 it starts at 512 + 48 = 560.
    ArchiveWindow w(f);
    // A protected file is known by the archive behind its error-correction data.
    std::size_t n = w.read_some(ecc::protected_content_offset(f), head, sizeof head);
    return identify_archive({head, n});
}

}  // namespace

std::vector<ArchiveRef> find_archives(const Options& opts) {
    std::vector<ArchiveRef> out;
    const std::string& name = opts.archive_name;
    bool pattern = name.find_first_of("*?") != std::string::npos;
    int g = opts.type_from_g ? static_cast<int>(opts.archive_type) : kNoType;
    if (!pattern) {
        int type = is_known_type(g) ? g : type_by_extension(name);
        // A named file whose extension names no family is known by its first bytes.
        if (!is_known_type(type)) type = type_by_content(name);
        // A plain name is returned even when its type is still unknown or the file does not exist,
        // so callers must cope with both.
        out.push_back({name, type});
        return out;
    }
    for (auto& found : enumerate_archive_names(name)) {
        int type = is_known_type(g) ? g : type_by_extension(found);
        // Pattern matches are judged by G type or extension alone; their content is not looked at,
        // and a match of unknown type is dropped silently.
        if (!is_known_type(type)) continue;
        out.push_back({found, type});
    }
    return out;
}

bool open_archive_for_reading(Engine& eng, const std::string& name) {
    eng.in = File::open_read(name);
    eng.io.begin_archive();
    eng.protection_factor = 0;
    if (!eng.in.is_open()) return false;
    // A file protected with error-correction data (command P) is read as the archive behind
    // that data: a scratch copy of it, so that every offset the readers keep is the archive's.
    const std::uint64_t content = ecc::protected_content_offset(eng.in);
    if (content != 0) {
        File plain = make_scratch_file(name);
        if (!plain.is_open()) fatal_exit(Exit::cannot_open_temp);
        ecc::CheckResult whole;  // no repair: the bytes as they are
        if (!ecc::copy_repaired(eng.in, plain, whole, content)) fatal_exit(Exit::file_error);
        eng.in = std::move(plain);
        // Taken from the offset because the scratch copy no longer has the header: content 1072
        // gives (1072 - 48) / 512 = 2.
        eng.protection_factor = static_cast<unsigned>((content - ecc::kHeaderSize) / ecc::kUnit);
    }
    return true;
}

bool report_unsupported_type(Engine& eng, const ArchiveRef& ref) {
    const FormatDescriptor* desc = format_descriptor(ref.type);
    // True means the type is known but has no reader, and the message is already printed. An
    // unknown type gives false and prints nothing.
    if (desc == nullptr || desc->can_read()) return false;
    print_out("\n");
    print_name_prefix(ref.name);
    put_out(message_text(Msg::type_not_supported));
    print_out("\n");
    eng.fall_short(Exit::type_not_supported);
    return true;
}

void report_cannot_open(const std::string& name) {
    print_out("\n%s", name.c_str());
    put_out(message_text(Msg::cannot_open_data_file));
}

namespace {

// An unnamed file for the unpacked content of a stream family: it goes away when closed.
File anonymous_temp_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/q9streamXXXXXX";
    // mkostemp writes the real name over the X's, so the string must be writable, and the unlink
    // below depends on that result.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return File();
    ::unlink(pattern.c_str());
    return File(fd);
}

}  // namespace

Directory read_directory_in(const FormatDescriptor& desc, ArchiveWindow& window) {
    if (!desc.can_read()) return {};
    return desc.read_directory(window);
}

bool is_volume_set(Engine& eng, const FormatDescriptor& desc, const std::string& name) {
    // The null output makes this a question only; read_archive_directory calls join_volumes again
    // with a file to fill.
    return desc.join_volumes && eng.in.is_open() && desc.join_volumes(name, eng.in, nullptr).is_set;
}

ArchiveRead read_archive_directory(Engine& eng, const FormatDescriptor& desc,
                                   const std::string& name) {
    ArchiveRead r;
    r.desc = &desc;
    if (!name.empty() && is_volume_set(eng, desc, name)) {
        File joined = make_scratch_file(name);
        if (!joined.is_open()) fatal_exit(Exit::cannot_open_temp);
        VolumeSetRead set = desc.join_volumes(name, eng.in, &joined);
        for (const auto& note : set.notes) print_out("\n%s", note.c_str());
        // Replaced only after the join, which still reads from the old eng.in.
        eng.in = std::move(joined);
        r.volume_set = true;
        r.incomplete_set = !set.complete;
    }
    if (r.desc->unwrap_stream) {
        const FormatDescriptor* inner = format_descriptor(r.desc->inner);
        File unpacked = anonymous_temp_file();
        if (!unpacked.is_open()) fatal_exit(Exit::cannot_open_temp);
        ArchiveWindow stream(eng.in);
        // On failure eng.in and r.desc stay those of the outer stream, and the directory stays
        // empty apart from its status.
        if (!r.desc->unwrap_stream(stream, unpacked) || inner == nullptr) {
            r.dir.status = DirStatus::damaged;
            return r;
        }
        eng.in = std::move(unpacked);
        r.desc = inner;
    }
    ArchiveWindow window(eng.in);
    r.dir = read_directory_in(*r.desc, window);
    if (!r.dir.notice.empty()) print_out("\n%s", r.dir.notice.c_str());
    // Only an ok status is lowered, so a more specific failure from the reader survives.
    if (r.incomplete_set && r.dir.status == DirStatus::ok) r.dir.status = DirStatus::damaged;
    return r;
}

std::vector<std::uint8_t> read_archive_head(Engine& eng) {
    std::vector<std::uint8_t> head(512);
    std::size_t n = 0;
    if (eng.in.is_open()) {
        ArchiveWindow w(eng.in);
        n = w.read_some(0, head.data(), head.size());
    }
    head.resize(n);
    return head;
}

void make_printable(std::string& name) {
    for (auto& c : name) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and turn into '?'; the
        // cast lets UTF-8 names through.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
        else if (c == '/') c = '\\';
    }
}

std::string printable_name(std::string_view name) {
    std::string out(name);
    make_printable(out);
    return out;
}

}  // namespace q9
