// Feeds arbitrary bytes to the streaming tar reader in pieces whose sizes the first bytes
// choose. The reader must give the same members and data as when it gets the stream whole,
// and never hand out more data than a member's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/tar_tgz/tar_header.hpp"

namespace {

struct Log {
    std::string events;
    std::uint64_t left = 0;
};

std::string run(const std::uint8_t* data, std::size_t size, const std::uint8_t* pieces, std::size_t npieces) {
    Log log;
    q9::tar::StreamReader r;
    r.on_member = [&](const q9::tar::Member& m, std::uint64_t off) {
        log.events += "M" + std::to_string(off) + ":" + m.name + ":" + std::to_string(m.size) + ";";
        log.left = m.has_file_data() ? m.size : 0;
    };
    r.on_data = [&](const std::uint8_t* p, std::size_t n) {
        if (n > log.left) std::abort();
        log.left -= n;
        log.events.append(reinterpret_cast<const char*>(p), n);
    };
    r.on_member_end = [&] {
        if (log.left != 0) std::abort();
        log.events += "E;";
    };
    std::size_t at = 0, k = 0;
    while (at < size) {
        std::size_t n = npieces ? 1 + static_cast<std::size_t>(pieces[k++ % npieces]) * 7 : size;
        n = std::min(n, size - at);
        r.feed(data + at, n);
        at += n;
    }
    r.finish();
    if (!r.ended()) std::abort();
    log.events += r.damaged() ? "D" : "";
    log.events += r.cut() ? "C" : "";
    return log.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t npieces = data[0] % 4;
    const std::uint8_t* pieces = data + 1;
    data += 4;
    size -= 4;
    if (run(data, size, pieces, npieces) != run(data, size, nullptr, 0)) std::abort();
    return 0;
}
