// Finding the archives that an archive name (possibly a pattern) names, and opening one
// for reading.
#pragma once
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

struct ArchiveRef {
    std::string name;
    int type;  // descriptor number, kTypeByContent, or kNoType when unknown
};

// The archives named by eng.opts.archive_name: a pattern (with '*' or '?', or the default
// extension ".*") is enumerated; without a G type each match takes the type of its
// extension and matches whose extension names no type are left out. A name without
// wildcards whose extension names no type is known by the file's first bytes.
std::vector<ArchiveRef> find_archives(const Options& opts);

// Opens an archive read-only; false when it cannot be opened.
bool open_archive_for_reading(Engine& eng, const std::string& name);

// For a family that is recognised but whose container this build cannot read: prints
// "<name> - Archives type not supported in this version", records that status for the end
// of the run and returns true. False (and nothing printed) for every other archive.
bool report_unsupported_type(Engine& eng, const ArchiveRef& ref);

// Prints "\n<name> - Cannot open data file".
void report_cannot_open(const std::string& name);

// An archive read: the descriptor whose routines handle its members (for a stream family,
// the inner family's) and the directory.
struct ArchiveRead {
    const FormatDescriptor* desc = nullptr;
    Directory dir;
    bool volume_set = false;         // the volumes of a set were joined and read as one
    bool incomplete_set = false;     // ... and some volume was missing or short
};

// Reads the directory of the open archive eng.in with the family's reader and prints the
// reader's notice, if any. A stream family is unpacked into an anonymous temporary file
// first, which then takes the place of eng.in, and read as its inner family. When `name`
// is one volume of a volume set, the whole set is joined into a scratch file, which takes
// the place of eng.in; each missing or short volume is named, and the directory of an
// incomplete set counts as damaged. A family without a reader gives an empty directory.
ArchiveRead read_archive_directory(Engine& eng, const FormatDescriptor& desc,
                                   const std::string& name = {});

// True when the open archive eng.in, named `name`, is one volume of a volume set.
bool is_volume_set(Engine& eng, const FormatDescriptor& desc, const std::string& name);

// Reads the directory in a window with the descriptor's reader (nested archives); no notice
// is printed.
Directory read_directory_in(const FormatDescriptor& desc, ArchiveWindow& window);

// First bytes of the open archive (at most 512).
std::vector<std::uint8_t> read_archive_head(Engine& eng);

// Printable form of a stored name: control bytes are shown as '?' so that a name cannot
// drive the terminal, and '/' as '\'.
std::string printable_name(std::string_view name);
// The same change made in place.
void make_printable(std::string& name);

}  // namespace q9
