// The command-line grammar: a command word (command letter and option letters written
// together), the archive name and file masks.
#pragma once
#include "engine/options.hpp"

namespace q9 {

// Fills `opts` from the arguments. Prints and ends the program (ExitRequest or the error
// exit) on help requests and on every error.
void parse_command_line(int argc, char** argv, Options& opts);

// Volume sizes up to this leave no room behind the 15-byte volume header.
inline constexpr std::uint32_t kSmallestVolume = 15;

}  // namespace q9
