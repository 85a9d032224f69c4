#include "engine/engine.hpp"

#include <algorithm>

#include "engine/fatal.hpp"

namespace q9 {

void Engine::sink_to_output() {
    io.sink = [this](const std::uint8_t* buf, std::size_t len) {
        if (opts.flag_test(FLAG_TEST) || !out.is_open()) return;
        while (len > 0) {
            std::size_t piece = std::min(len, kWritePiece);
            if (!out.write_all(buf, piece)) fatal_exit(Exit::disk_full);
            buf += piece;
            len -= piece;
        }
    };
}

void Engine::source_from_input() {
    io.source = [this](std::uint8_t* buf, std::size_t len) -> std::size_t {
        if (!in.is_open()) return 0;
        std::int64_t n = in.read_some(buf, len);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    };
}

}  // namespace q9
