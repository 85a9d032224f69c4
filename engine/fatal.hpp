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

namespace q9 {

// Ends the program with `status` and no error message (help printed, usage shown).
struct ExitRequest {
    int status;
};

// Things to undo when the program ends early, by the error exit or by a signal: the
// temporary archive to delete and the terminal settings to restore. Kept in plain storage
// so that a signal handler can use them.
void cleanup_set_temp_path(const char* path);  // nullptr: none
void cleanup_register_terminal(void (*restore)());
// Deletes the registered temporary file and restores the terminal; async-signal-safe.
void run_emergency_cleanup();

}  // namespace q9
