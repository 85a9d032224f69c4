// End-to-end harness: runs the real q9 binary in a scratch directory and captures what it
// prints, its exit status and the files it leaves.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace q9::test {

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status, or 128+signal when killed by a signal
    std::string all() const { return out + err; }
};

struct RunOptions {
    std::optional<std::string> stdin_data;  // nothing: standard input is /dev/null
    std::map<std::string, std::string> env;  // added to a clean environment
    bool close_std = false;                  // start with descriptors 0, 1 and 2 closed
    bool use_pty = false;   // standard input and output on a pseudo-terminal (out gets both)
    std::string pty_keys;   // typed into the terminal, one key at a time, while it runs
    int timeout_seconds = 120;
};

// A fresh empty directory, removed when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes a file (directories made as needed) and returns its full path.
    std::filesystem::path write(const std::string& rel, const std::string& content);
    std::filesystem::path write(const std::string& rel, const std::vector<std::uint8_t>& content);
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    // Names of all regular files below the directory, relative and sorted.
    std::vector<std::string> files() const;

    // Runs q9 with the given arguments in this directory.
    RunResult q9(const std::vector<std::string>& args, const RunOptions& opt = {}) const;
    // Runs any program (a peer tool) in this directory.
    RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {}) const;

private:
    std::filesystem::path path_;
};

// Starts q9 with `args` (words separated by spaces) in the background, waits until its
// temporary archive (Q*.SWP) exists and has grown past 100,000 bytes, sends `signal` (a
// name such as "INT") and returns the shell's report of q9's status, "status=N", in `out`.
RunResult interrupted_while_writing(const ScratchDir& dir, const std::string& args, const std::string& signal);

std::string read_file(const std::filesystem::path& p);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
// Path of a file under ../shared (fixtures, corpus).
std::filesystem::path shared_path(const std::string& rel);
bool have_program(const std::string& name);
// Skips the test it is written in when a peer program is missing. A macro, since GTEST_SKIP
// returns only from the function it stands in: in a helper, the test body would go on.
#define Q9_NEED_PROGRAM(tool) \
    if (!::q9::test::have_program(tool)) GTEST_SKIP() << (tool) << " is not installed"
// How many times `what` occurs in `text` (overlapping occurrences counted).
std::size_t count_of(const std::string& text, const std::string& what);
// The four-character method column of a member's line in a listing ("" when the member
// is not listed).
std::string method_column(const std::string& listing, const std::string& name);
// `n` bytes from a seeded generator: incompressible content that is the same on every run.
std::string random_string(std::size_t n, unsigned seed);
// The same bytes as random_string, as a byte vector.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed);

}  // namespace q9::test
