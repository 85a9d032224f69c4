// Console output: the report goes to standard output, running percentages to standard
// error. All output of the program passes through here.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace q9 {

[[gnu::format(printf, 1, 2)]] void print_out(const char* fmt, ...);
[[gnu::format(printf, 1, 2)]] void print_err(const char* fmt, ...);
void put_out(std::string_view text);  // written as is, no formatting
void flush_out();
// Flushes standard output when a person may be watching it (a terminal): a line per member
// then shows at once, while a log or pipe gets its lines in full buffers, not one system
// call per member.
void flush_for_watcher();
// Ends the current line of standard output, unless nothing has been written on it.
void end_line();
// "<name> - " at the start of a line: the prefix of a message about `name`.
void print_name_prefix(const std::string& name);

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format_text(const char* fmt, ...);

}  // namespace q9
