/*
 * Backs end-to-end tests with a private directory, a child process started in it, and helpers that
 * inspect the files and text left behind. A run goes from ScratchDir to either run_pipes or
 * run_pty, which build the arguments and environment before forking, gather output in the parent,
 * and turn the wait result into one integer. Both paths share make_env and wait_status. Output is
 * read before the final wait, because a child blocked on a full pipe or terminal would never exit.
 */
#include "q9_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace q9::test {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() /
                     ("q9test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false without an error when the name already exists, so a
        // collision leads to another random name and never to adopting, and later deleting,
        // somebody else's directory.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create scratch directory");
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Make everything writable again so that tests may leave read-only files behind.
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Runs before the iterator advances, so a directory that a test left unreadable is opened
        // up before the walk tries to descend into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& rel, const std::string& content) {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

fs::path ScratchDir::write(const std::string& rel, const std::vector<std::uint8_t>& content) {
    return write(rel, std::string(content.begin(), content.end()));
}

std::string ScratchDir::read(const std::string& rel) const { return read_file(path_ / rel); }

bool ScratchDir::exists(const std::string& rel) const { return fs::exists(path_ / rel); }

std::vector<std::string> ScratchDir::files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(path_))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), path_).string());
    // Directory iteration has no specified order; sorting lets tests compare the list with a
    // literal one.
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened yields an empty string, not an error, so callers that must tell
// missing from empty need to check existence first.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::string s = read_file(p);
    return {s.begin(), s.end()};
}

// The shared corpus and fixtures are part of every test run: a missing one fails the test at
// once (an empty text read in its place made a test that repeats it to 1 MB loop forever).
fs::path shared_path(const std::string& rel) {
    fs::path p = fs::path(Q9_SHARED_DIR) / rel;
    if (!fs::exists(p)) throw std::runtime_error("shared test material missing: " + p.string());
    return p;
}

bool have_program(const std::string& name) {
    std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

namespace {

// Reads until end of file or an error. On Linux a terminal master reports an error, not end of
// file, once the other side is closed, so both count as the end; only an interrupted read is
// retried.
void drain(int fd, std::string& into) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

std::vector<char*> make_env(const std::map<std::string, std::string>& extra,
                            std::vector<std::string>& storage) {
    std::map<std::string, std::string> env = {
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"TZ", "UTC"},
        {"LC_ALL", "C"},
    };
    // Assigning by key lets a test replace a default: an extra TZ takes the place of UTC instead
    // of adding a second TZ entry.
    for (auto& [k, v] : extra) env[k] = v;
    for (auto& [k, v] : env) storage.push_back(k + "=" + v);
    std::vector<char*> out;
    // Pointers are taken only after the last push_back, since growing the vector could move the
    // strings. The caller must keep `storage` alive and unchanged until exec.
    for (auto& s : storage) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls every 2 ms because waitpid has no timeout of its own. A normal exit gives its code, a
// signal gives 128 plus its number (SIGINT, 2, becomes 130), and a run past the deadline is
// killed, reaped and reported as -2.
int wait_status(pid_t pid, int timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int st = 0;
    while (true) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -2;
        }
        usleep(2000);
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

RunResult run_pipes(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& opt) {
    int out_p[2], err_p[2], in_p[2];
    // Close-on-exec removes the child's original pipe ends, while the dup2 copies stay open.
    // Otherwise the child would hold the write end of its own standard input and never see end of
    // file there.
    if (pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC) || pipe2(in_p, O_CLOEXEC))
        throw std::runtime_error("pipe");
    std::vector<std::string> env_storage;
    auto envp = make_env(opt.env, env_storage);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (opt.close_std) {
            close(0);
            close(1);
            close(2);
        } else {
            if (opt.stdin_data) {
                dup2(in_p[0], 0);
            } else {
                int dn = open("/dev/null", O_RDONLY);
                dup2(dn, 0);
            }
            dup2(out_p[1], 1);
            dup2(err_p[1], 2);
        }
        execve(args[0][0] == '/' ? args[0] : ("/usr/bin/" + argv[0]).c_str(), args.data(), envp.data());
        execvpe(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never reach end of file after
    // the child exits.
    close(out_p[1]);
    close(err_p[1]);
    close(in_p[0]);
    if (opt.stdin_data) {
        // A program may exit before reading all its input; with the signal ignored, write fails
        // and ends the loop instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
        const std::string& d = *opt.stdin_data;
        std::size_t off = 0;
        while (off < d.size()) {
            ssize_t n = ::write(in_p[1], d.data() + off, d.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    close(in_p[1]);
    RunResult r;
    // Read both pipes without blocking on one while the other fills.
    pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    bool open_[2] = {true, true};
    std::string* into[2] = {&r.out, &r.err};
    while (open_[0] || open_[1]) {
        // The limit applies to each stretch of silence, not to the whole run: any output starts a
        // new wait.
        if (poll(fds, 2, opt.timeout_seconds * 1000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!open_[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                open_[i] = false;
                // poll skips negative descriptors; a closed pipe left in the set would report
                // POLLHUP at once on every call.
                fds[i].fd = -1;
            }
        }
    }
    close(out_p[0]);
    close(err_p[0]);
    r.status = wait_status(pid, opt.timeout_seconds);
    return r;
}

RunResult run_pty(const fs::path& cwd, const std::vector<std::string>& argv, const RunOptions& opt) {
    std::vector<std::string> env_storage;
    auto env = opt.env;
    // emplace leaves a TERM chosen by the test in place.
    env.emplace("TERM", "dumb");
    auto envp = make_env(env, env_storage);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int master = -1;
    // The terminal becomes the child's standard input, output and error, so error text also lands
    // in `out` and `err` stays empty.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    RunResult r;
    std::size_t key = 0;
    // Counting from the launch holds back the first key for more than 100 ms too.
    auto last_key = std::chrono::steady_clock::now();
    while (true) {
        pollfd p{master, POLLIN, 0};
        int pr = poll(&p, 1, 50);
        if (pr > 0) {
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Quiet for a moment: the program waits for a key.
        if (key < opt.pty_keys.size() &&
            std::chrono::steady_clock::now() - last_key > std::chrono::milliseconds(100)) {
            ssize_t w = ::write(master, &opt.pty_keys[key], 1);
            (void)w;
            ++key;
            last_key = std::chrono::steady_clock::now();
        }
        int st;
        // This call reaps the child, so the status is decoded here and wait_status is not used on
        // this path. Draining first collects output written between the silent poll and the exit.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            drain(master, r.out);
            close(master);
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return r;
        }
    }
    close(master);
    r.status = wait_status(pid, opt.timeout_seconds);
    return r;
}

}  // namespace

RunResult ScratchDir::run(const std::vector<std::string>& argv, const RunOptions& opt) const {
    // The terminal path ignores `stdin_data` and `close_std`; input there comes from `pty_keys`.
    return opt.use_pty ? run_pty(path_, argv, opt) : run_pipes(path_, argv, opt);
}

RunResult ScratchDir::q9(const std::vector<std::string>& args, const RunOptions& opt) const {
    std::vector<std::string> argv{Q9_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opt);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Advancing by one character counts overlaps: "aa" occurs twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

RunResult interrupted_while_writing(const ScratchDir& dir, const std::string& args, const std::string& signal) {
    // The wait loop uses shell builtins only (a glob, -s, and read with a timeout on a pipe
    // the shell holds open), so that on a loaded machine starting stat or sleep cannot make
    // it notice the temporary file only after q9 has finished with it.
    std::string script = std::string("'") + Q9_BINARY + "' " + args +
                         " >/dev/null 2>&1 & p=$!\n"
                         "exec {z}<> <(:)\n"
                         "for ((i = 0; i < 5000; ++i)); do for f in Q*.SWP; do [ -s \"$f\" ] && break 2; done; "
                         "read -t 0.002 -u $z; done\n"
                         "kill -" + signal + " $p; wait $p; echo status=$?\n";
    // Bash is required for the {z} descriptor and the process substitution. The loop gives up
    // after 5000 rounds of about 2 ms, roughly 10 seconds, and sends the signal regardless.
    return dir.run({"bash", "-c", script});
}

std::string random_string(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // The cast keeps the low eight bits of each draw, so with one seed a shorter string is a
    // prefix of a longer one.
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    const std::string s = random_string(n, seed);
    return {s.begin(), s.end()};
}

std::string method_column(const std::string& listing, const std::string& name) {
    // The newline and the space pin the whole name: "a.txt" matches neither "data.txt" nor
    // "a.txt2".
    std::size_t p = listing.find("\n" + name + " ");
    if (p == std::string::npos) return "";
    std::size_t eol = listing.find('\n', p + 1);
    // The column is the last four characters of the line: with its newline at 60, positions 56 to
    // 59.
    return listing.substr(eol - 4, 4);
}

}  // namespace q9::test
