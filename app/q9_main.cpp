#include "app/q9_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "app/command_line.hpp"
#include "app/help.hpp"
#include "app/terminal.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/crc.hpp"
#include "engine/fatal.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// A closed standard descriptor would be taken by the first file opened (an archive could
// become standard output); give each one /dev/null instead.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                ::close(n);
            }
        }
    }
}

// SIGINT, SIGTERM and SIGHUP undo what the error exit would undo (delete an unfinished
// temporary archive, restore the terminal), then end the process by the same signal.
void on_signal(int sig) {
    run_emergency_cleanup();
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    // A file-size limit shows as a failed write (error 3, which deletes an unfinished
    // temporary archive), not as a killed process that leaves it behind.
    signal(SIGXFSZ, SIG_IGN);
}

void print_fatal_message(int code, const std::string& archive_name) {
    std::string text = (code >= 1 && code <= 40) ? error_text(code) : error_text(1);
    std::size_t s = text.find("%s");
    if (s != std::string::npos) text.replace(s, 2, archive_name);
    put_out(text);
    put_out("\n");
    put_out(message_text(Msg::unable_to_proceed));
    put_out("\n");
    flush_out();
}

}  // namespace

int q9_main(int argc, char** argv) {
    ensure_standard_descriptors();
    install_signal_handlers();
    std::string archive_name;
    try {
        select_language_and_charset();
        Options opts;
        parse_command_line(argc, argv, opts);
        Engine eng(std::move(opts));
        install_terminal(eng);
        archive_name = eng.opts.archive_name;
        print_help_text(eng.opts.program_path, 1, 1);
        build_crc_tables();
        switch (eng.opts.command) {
            case 'A':
            case 'F': add_command(eng); break;
            case 'D': delete_command(eng); break;
            case 'X':
            case 'T': extract_command(eng); break;
            case 'L': list_command(eng); break;
            case 'P': protect_command(eng); break;
            case 'R': repair_command(eng); break;
            case 'U': unprotect_command(eng); break;
            default:
                print_out("\n%s - ", eng.opts.archive_name.c_str());
                fatal_exit(Exit::command_not_supported);
        }
        flush_out();
        // Something left undone names what it was; otherwise a failed member gives 41.
        if (eng.shortfall != Exit::ok) return status_of(eng.shortfall);
        return status_of(eng.failures > 0 ? Exit::member_failed : Exit::ok);
    } catch (const ExitRequest& e) {
        flush_out();
        return e.status;
    } catch (const FatalError& e) {
        run_emergency_cleanup();
        print_fatal_message(status_of(e.code), archive_name);
        return status_of(e.code);
    } catch (const std::bad_alloc&) {
        run_emergency_cleanup();
        print_fatal_message(status_of(Exit::out_of_memory), archive_name);
        return status_of(Exit::out_of_memory);
    }
}

}  // namespace q9
