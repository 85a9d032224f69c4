// Reads arbitrary bytes as an own archive directory. The reader must never read outside
// its window, never loop forever and never produce an entry whose header or name lies
// outside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/archive_window.hpp"
#include "engine/engine.hpp"
#include "engine/file.hpp"
#include "formats/own/own_format.hpp"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/q9_own_fuzz_XXXXXX";
        int fd = ::mkstemp(p.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(scratch_path().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        q9::File out = q9::File::create(scratch_path(), false);
        if (!out.is_open() || (size && !out.write_all(data, size))) std::abort();
    }
    q9::File in = q9::File::open_read(scratch_path());
    if (!in.is_open()) std::abort();
    q9::ArchiveWindow window(in);
    static q9::Engine eng;  // its work buffers are large; one serves every input
    q9::EntryList list;
    int status = 0;
    q9::own_read_directory(eng, window, status, list);

    if (status == q9::DIR_EMPTY && !list.empty()) std::abort();
    for (const auto& e : list) {
        if (e.path.empty()) continue;  // the mark of a damaged header
        if (e.header_offset >= size || e.data_offset > size || e.data_offset <= e.header_offset)
            std::abort();
    }
    return 0;
}
