#include "app/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "engine/case_fold.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

struct termios g_saved;
bool g_saved_valid = false;

void restore_terminal() {
    if (g_saved_valid) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_saved_valid = false;
    }
}

// Reads one byte from standard input; -1 at the end of input. On a terminal the key is
// read without echo and without waiting for Enter; signals keep working.
int read_key() {
    bool tty = isatty(STDIN_FILENO) != 0;
    if (tty && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        struct termios raw = g_saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_saved_valid = true;
        cleanup_register_terminal(restore_terminal);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    unsigned char c;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    restore_terminal();
    return n == 1 ? c : -1;
}

}  // namespace

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool ask_yes_no(Answers& answers) {
    if (answers.always_yes) return true;
    if (answers.always_no) return false;
    put_out(message_text(Msg::question));
    flush_out();
    std::string letters(raw_text(text_selection().language, Msg::answer_letters));
    int pos = -1;
    char key = 0;
    while (pos < 0) {
        int c = read_key();
        if (c < 0) {
            // No key can come: answer Never, and show which letter that is.
            pos = 3;
            key = letters[3];
            break;
        }
        char up = static_cast<char>(fold_case(c));
        for (int i = static_cast<int>(letters.size()) - 1; i >= 0; --i)
            if (letters[static_cast<std::size_t>(i)] == up) {
                pos = i;
                key = static_cast<char>(c);
                break;
            }
    }
    print_out("%c", key);
    flush_out();
    switch (pos) {
        case 0: return true;
        case 1: return false;
        case 2: answers.always_yes = true; return true;
        case 3: answers.always_no = true; return false;
        default:
            print_out("\n");
            fatal_exit(Exit::stopped);
    }
}

void wait_for_key() { (void)read_key(); }

void install_terminal(Engine& eng) {
    eng.terminal.ask = ask_yes_no;
    // Percentages are for a person watching: logs and pipes get the report lines only.
    if (isatty(STDERR_FILENO) != 0) eng.terminal.progress = show_progress;
}

void show_progress(unsigned percent, std::string_view name) {
    std::fprintf(stderr, "%%%2u \r%.*s", percent, static_cast<int>(name.size()), name.data());
    std::fflush(stderr);
}

}  // namespace q9
