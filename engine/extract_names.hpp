// Output names and files of the extract command.
#pragma once
#include <sys/stat.h>

#include <string>

#include "engine/engine.hpp"

namespace q9 {

// The name a member is written to: with flag E its name without any path, in upper case;
// otherwise its path from the stored-name offset on, made relative (a drive prefix "C:" at
// the start, leading separators and every "." and ".." component removed; any other ':' is
// kept as part of the name) with '/' separators. Empty when
// nothing is left (such a member is skipped).
std::string extraction_name(const ArchiveEntry& e, const Options& opts);

// Puts the destination directory (the first file argument ending in '\', '/' or ':') in front.
std::string apply_destination(const std::string& name, const Options& opts);

// Makes sure the directories of `name` exist, asking before creating them.
enum class DirResult { ready, refused, failed };
DirResult prepare_directories(Engine& eng, const std::string& name, std::string& last_dir);

// Checks for an existing file (asking before overwriting) and creates the output file as
// eng.out. A symlink at the target is replaced, never written through; the archive being
// read is never overwritten.
// When the file is not opened, `why` (if given) receives the reason as it is shown after
// " - skipped": permission denied, a parent path that is a file, an existing file kept, or
// what the system said; empty when the user declined to create a directory.
enum class OpenResult { opened, refused, failed };
OpenResult open_for_extraction(Engine& eng, const std::string& name, const struct stat& archive,
                               std::string& last_dir, std::string* why = nullptr);

// The reason text for a system error number: " (permission denied)", " (a parent path is a
// file)" or " (<the system's words>)".
std::string skip_reason_for_errno(int error);

// Prints " - skipped" with its reason, or " - skipped," alone when there is none.
void print_skipped(const std::string& why);

// Closes eng.out, setting its modification time from the member's DOS date and time.
void close_extracted(Engine& eng, std::uint16_t date, std::uint16_t time);

// Name-column width (longest stored name + 3) and total unpacked size of the selected
// members (all members without selected_only), into eng.name_width and eng.total_size.
void measure_selection(Engine& eng, const EntryList& list, bool selected_only);

}  // namespace q9
