// The command drivers. Each runs one command on the archive name(s) in eng.opts.
#pragma once
#include <set>
#include <string>
#include <utility>

#include "engine/engine.hpp"

namespace q9 {

void list_command(Engine& eng);     // L
void extract_command(Engine& eng);  // X, E, T
void add_command(Engine& eng);      // A, F
void delete_command(Engine& eng);   // D
// Error-correction data (ecc/): add it (P), check and repair with it (R), remove it (U).
void protect_command(Engine& eng);
void repair_command(Engine& eng);
void unprotect_command(Engine& eng);

// Deletes exactly the given members (archive name, header offset) from their archives: the
// move option of the extract command removes only what was extracted with "CRC OK".
void delete_extracted_members(Engine& eng,
                              const std::set<std::pair<std::string, std::uint64_t>>& members);

}  // namespace q9
