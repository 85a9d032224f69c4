#include "engine/console.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

namespace q9 {

namespace {
bool g_line_open = false;  // standard output's current line has text on it
}  // namespace

void print_out(const char* fmt, ...) {
    // A text with no conversion in it (", ", "\n") is written as it is.
    if (std::strchr(fmt, '%') == nullptr) {
        put_out(fmt);
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // Most lines fit a small buffer and are formatted once; a longer one is formatted
    // again into a string of its length.
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
        put_out(std::string_view(small, static_cast<std::size_t>(n)));
    } else if (n > 0) {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<std::size_t>(n));
        put_out(text);
    }
    va_end(ap2);
}

void print_err(const char* fmt, ...) {
    // Standard output may hold lines not yet written (see flush_for_watcher): they come first.
    std::fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

void put_out(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    g_line_open = text.back() != '\n';
}

void end_line() {
    if (g_line_open) put_out("\n");
}

void print_name_prefix(const std::string& name) {
    end_line();
    put_out(name);
    put_out(" - ");
}

void flush_out() { std::fflush(stdout); }

void flush_for_watcher() {
    static const bool terminal = isatty(STDOUT_FILENO) != 0;
    if (terminal) std::fflush(stdout);
}

std::string format_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return out;
}

}  // namespace q9
