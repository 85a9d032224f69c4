// Lists and tests a whole archive image, as `q9 l` and `q9 t` would. The image is written to
// a file named for the type its signature shows; an image with no signature of a readable
// type is tried as an own archive (whose reader looks for its first header past any
// leading bytes), as ZIP (whose reader starts from the end) and as TAR (which has no
// signature). Archives are inputs as they
// are, so the sample archives of ../shared/fixtures seed this target directly. The list
// command (with unlimited nested listing) and the test command run on the file; every
// outcome must be a report or a defined error exit, never a crash, hang or bad access.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"

namespace {

std::vector<std::string> extensions_for(std::span<const std::uint8_t> image) {
    const int id = q9::identify_archive(image.first(std::min<std::size_t>(image.size(), 512)));
    const q9::FormatDescriptor* d = q9::format_descriptor(id);
    // An ARX archive looks like an LZH one at its start: such images are read as both.
    if (id == q9::FMT_LZH) return {"lzh", "arx"};
    if (d != nullptr && d->read_directory != nullptr) return {q9::type_name(id)};
    return {"q", "zip", "tar"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The reports are not of interest here (standard error stays for the fuzzer).
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    static const std::string dir = [] {
        char tmpl[] = "/tmp/q9fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    for (const std::string& ext : extensions_for({data, size})) {
        const std::string name = dir + "/image." + ext;
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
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
    }
    return 0;
}
