// The one way a fatal condition leaves the program: fatal_exit(status) unwinds to main,
// which prints catalogue error status-1 and ends with that status. RAII guards on the way
// out close files and delete an unfinished temporary archive.
#pragma once

namespace q9 {

// Exit statuses of the program; 1..40 are the catalogue's error numbers.
enum class Exit : int {
    ok = 0,
    usage = 1,
    out_of_memory = 2,
    disk_full = 3,
    cannot_open_archive = 4,
    cannot_open_temp = 5,
    no_matching_archives = 6,
    path_not_found = 7,
    base_directory = 8,
    cannot_create_directory = 9,
    stopped = 10,
    file_error = 11,
    header_corrupted = 12,
    type_not_supported = 13,
    not_an_archive = 14,
    too_many_arguments = 15,
    path_too_long = 16,
    override_base_path = 17,
    nesting = 18,
    script_errors = 19,
    no_matching_files = 20,
    command_not_supported = 21,
    unknown_command = 22,
    unknown_option = 23,
    unknown_directory_option = 24,
    unknown_overwrite_option = 25,
    unknown_view_option = 26,
    invalid_wildcard = 27,
    wildcards_in_external_path = 28,
    wildcard_too_complex = 29,
    write_protected = 30,
    deleted_archive = 31,
    unit_compressed = 32,
    multipart = 33,
    encrypted_archive = 34,
    unencrypted_archive = 35,
    bad_keyfile = 36,
    missing_userid = 37,
    passwords_differ = 38,
    both_encryptions = 39,
    cannot_process_encrypted = 40,
    // The run finished but at least one member failed (CRC error, damaged data, unknown
    // method or encryption while testing or extracting).
    member_failed = 41,
};

constexpr int status_of(Exit e) { return static_cast<int>(e); }

struct FatalError {
    Exit code;
};

[[noreturn]] void fatal_exit(Exit code);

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
// The file being extracted: an error exit or a signal deletes it, so that what is left on
// disk is a whole member or nothing. nullptr once it is complete.
void cleanup_set_partial_output(const char* path);
void cleanup_register_terminal(void (*restore)());
// Deletes the registered temporary file and restores the terminal; async-signal-safe.
void run_emergency_cleanup();

}  // namespace q9
