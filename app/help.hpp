// The help printer: the chosen language's help text, converted, with the program's name in
// the usage line, optionally paged.
#pragma once
#include <cstdint>
#include <string_view>

namespace q9 {

// Prints help lines until the end of the text, until max_lines lines were taken, or until
// the stop_after-th section break (a line of one character). page_length 0: no paging.
void print_help_text(std::string_view program_path, int max_lines, int stop_after,
                     std::uint16_t page_length = 0);

// The program's name from its path: the part after the last '\', '/' or ':', cut at its first '.'.
std::string_view program_name(std::string_view program_path);

}  // namespace q9
