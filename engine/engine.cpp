/*
 * Sets up the shared engine state and gives the codec I/O two output callbacks: the sink writes at
 * the current position of `out`, and rewrite changes bytes at a given offset.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <utility>

#include "engine/fatal.hpp"

namespace q9 {

Engine::Engine(Options options) : opts(std::move(options)) {
    answers.always_yes = opts.flag_test(FLAG_Y);
    answers.always_no = opts.flag_test(FLAG_N);
}

// The lambdas capture `this`, so the engine must not move while io can call them.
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
    io.rewrite = [this](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        if (opts.flag_test(FLAG_TEST) || !out.is_open()) return;
        // Going back to the old position lets the next sink write continue where the last one
        // ended.
        const std::uint64_t back = out.tell();
        if (!out.seek(offset) || !out.write_all(bytes.data(), bytes.size()) || !out.seek(back))
            fatal_exit(Exit::disk_full);
    };
}

}  // namespace q9
