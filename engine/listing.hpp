// The member listing of the L command.
#pragma once
#include <string>

#include "engine/engine.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

// Prints the header, one line per member that the file masks select, and the totals.
void print_listing(Engine& eng, CheckColumn check, const EntryList& list);

// The line for one member at depth 0 (79 characters and a line end; `packed_extra` more
// when the packed-size column is widened for larger numbers). A name too long for its
// column comes whole on a line of its own, and the columns follow on the next line.
std::string full_member_line(CheckColumn check, const EntryList& list, std::size_t index,
                             std::uint64_t unit_total, std::size_t packed_extra = 0);

// Columns a text takes on the terminal: its bytes, or under UTF-8 output its characters
// (two for the wide East Asian ones, none for combining marks).
std::size_t display_width(std::string_view text);
// The text padded with spaces to the display width `width` (never cut).
std::string pad_to_width(std::string text, std::size_t width);

// 'a'/'-', 's'/'-', 'h'/'-', 'r'/'w' from the attribute bits 0x20, 0x04, 0x02, 0x01.
std::string format_dos_attributes(std::uint16_t attributes);
// The four-character name of an own host code ("    " for codes the table lacks).
const char* host_name(int host);

void expand_nested_archives(Engine& eng, int limit, EntryList& list);

// A comment as it may be shown: control bytes other than line ends and tabs become '?'.
std::string printable_comment(std::string_view text);

}  // namespace q9
