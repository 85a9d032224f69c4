/*
 * Raises the fatal error and remembers what an early end must undo: two paths and a terminal
 * callback, in static storage that needs no allocation.
 */
#include "engine/fatal.hpp"

#include <unistd.h>

#include <cstring>

namespace q9 {
namespace {
char g_temp_path[4200];
bool g_temp_set = false;
char g_partial_path[4200];
volatile bool g_partial_set = false;
void (*g_restore_terminal)() = nullptr;
}  // namespace

void fatal_exit(Exit code) { throw FatalError{code}; }

void cleanup_set_temp_path(const char* path) {
    // A path too long for the buffer is not registered at all, as a shortened one could name
    // another file.
    if (path == nullptr || std::strlen(path) >= sizeof g_temp_path) {
        g_temp_set = false;
        return;
    }
    std::strcpy(g_temp_path, path);
    g_temp_set = true;
}

void cleanup_set_partial_output(const char* path) {
    // Lowered before the copy and raised after it, so that a signal in between ignores the
    // half-written path.
    g_partial_set = false;
    if (path == nullptr || std::strlen(path) >= sizeof g_partial_path) return;
    std::strcpy(g_partial_path, path);
    g_partial_set = true;
}

void cleanup_register_terminal(void (*restore)()) { g_restore_terminal = restore; }

void run_emergency_cleanup() {
    if (g_partial_set) {
        ::unlink(g_partial_path);
        g_partial_set = false;
    }
    if (g_temp_set) {
        ::unlink(g_temp_path);
        g_temp_set = false;
    }
    if (g_restore_terminal) g_restore_terminal();
}

}  // namespace q9
