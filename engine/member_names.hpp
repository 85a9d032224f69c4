// How member names are read: stored names are bytes in whatever encoding the archiver that
// wrote them used. Q9 shows them, matches masks against them and creates files from them as
// UTF-8: a name that is valid UTF-8 is taken as it is, any other is converted from a DOS
// code page (437 unless --names=cpNNN picks another). --names=raw keeps the stored bytes.
// Nothing here changes what an archive holds: the entries keep their stored bytes.
#pragma once
#include <string>
#include <string_view>

#include "engine/archive_entry.hpp"

namespace q9 {

enum class NameMode { automatic, raw };

struct NameSettings {
    NameMode mode = NameMode::automatic;
    std::string codepage = "IBM437";  // the iconv name of the code page of non-UTF-8 names
    bool codepage_given = false;      // --names=cpNNN: the user knows the stored bytes' code page
};

// Process-wide, set once by the command line.
NameSettings& name_settings();

// Takes the value of --names=: "raw", "auto" or "cpNNN" for a code page the C library can
// convert. False (settings unchanged) for anything else.
bool set_names_mode(std::string_view value);

bool is_valid_utf8(std::string_view text);

// A stored name as UTF-8 under the settings (the bytes themselves with --names=raw).
// `utf8` says the archive marks the name as UTF-8: bytes that are not are shown as '?'.
std::string readable_name(std::string_view stored, bool utf8 = false);

// The member's whole path, and the part from its stored-name offset on, as readable names.
// A ZIP member whose Unicode path field matched its stored name reads as that path, unless
// a code page was given: the field was made by a tool that guessed one, the user knows it.
std::string readable_path(const ArchiveEntry& e);
std::string readable_stored_name(const ArchiveEntry& e);

// A readable name (UTF-8) in the output character set: unchanged under UTF-8 output, under
// the default set and with --names=raw; under a DOS or other set chosen explicitly every
// character is converted into it, one it lacks becoming '?'.
std::string in_output_set(std::string_view text);

// The member's path as listings and reports show it: readable, control characters as '?',
// '/' as '\', in the output set.
std::string display_path(const ArchiveEntry& e);
std::string display_stored_name(const ArchiveEntry& e);

// Whether display_stored_name(e) keeps one ASCII character for each byte of the stored name
// (the name is ASCII and is read as it is stored), so that it is as wide as the stored name
// is long. Measuring a list of many thousands of names asks this first.
bool shown_as_stored(const ArchiveEntry& e);

}  // namespace q9
