// Lists and tests a whole archive image, as `q9 l` and `q9 t` would: the input is written
// to a file whose extension (own format or ZIP, by the first byte) picks the reader, then
// the list command (with unlimited nested listing) and the test command run on it. Every
// outcome must be a report or a defined error exit, never a crash, hang or bad access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/fatal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The reports are not of interest here (standard error stays for the fuzzer).
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    if (size < 1) return 0;
    static const std::string dir = [] {
        char tmpl[] = "/tmp/q9fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    const std::string name = dir + ((data[0] & 1) ? "/image.zip" : "/image.q");
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    for (char command : {'L', 'T'}) {
        q9::Options opts;
        opts.command = command;
        opts.archive_name = name;
        opts.level = command == 'L' ? 0 : -1;
        opts.flag_set(q9::FLAG_Y);
        if (command == 'T') opts.flag_set(q9::FLAG_TEST);
        q9::Engine eng(std::move(opts));
        try {
            if (command == 'L')
                q9::list_command(eng);
            else
                q9::extract_command(eng);
        } catch (const q9::FatalError&) {
        }
        q9::run_emergency_cleanup();
    }
    ::unlink(name.c_str());
    return 0;
}
