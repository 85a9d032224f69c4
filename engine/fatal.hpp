// The one way a fatal condition leaves the program: fatal_exit(code) unwinds to main,
// which prints catalogue error code-1 and ends with status `code`. RAII guards on the
// way out close files and delete an unfinished temporary archive.
#pragma once

namespace q9 {

struct FatalError {
    int code;  // 1..40, the exit status
};

// Exit status for a run that finished but in which at least one member failed
// (CRC error, damaged data, unknown method or encryption while testing or extracting).
inline constexpr int kExitMemberFailed = 41;

[[noreturn]] void fatal_exit(int code);

}  // namespace q9
