// Raw copies between the archive files.
#pragma once
#include <cstdint>

#include "engine/engine.hpp"

namespace q9 {

// Copies `count` bytes from the old archive's current position to the output unchanged; a
// short read is "File error", a failed write "Disk full".
void copy_member_raw(Engine& eng, std::uint64_t count);

// Moves `len` bytes of the output from `from` down to `to` (to < from).
void move_output_down(Engine& eng, std::uint64_t from, std::uint64_t to, std::uint64_t len);

}  // namespace q9
