// The update plan of the A and F commands: which members of the old archive are copied,
// which are dropped because a file replaces them, and which files are packed, singly or as
// solid units, in the order of the new archive. It only looks at the entry lists, so it can
// be made and checked without a disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/archive_entry.hpp"

namespace q9 {

struct PlanStep {
    enum class Kind : std::uint8_t {
        copy,         // old entries first..last (one member or one whole unit), byte for byte
        pack_single,  // file first
        pack_unit,    // files first..last as one solid unit
        label,        // file first is the disk volume label: a header without data
    };
    Kind kind;
    std::size_t first;
    std::size_t last;
};

struct UpdatePlan {
    std::vector<PlanStep> steps;
    std::vector<std::size_t> dropped;  // old entries that a file replaces
};

// A file replaces a member when their stored names are equal, ASCII case ignored and '/'
// and '\' alike. Names are compared as they are: '?' and '*' in a file name are letters.
bool replaces(std::string_view file_name, std::string_view member_name);

// Plans the update of `old` (the old archive's entries; empty for a new archive) with
// `files` (the files found, in packing order; ENTRY_UNIT_NEXT links a file to the next one
// of its unit).
//  - An old member that no file replaces is copied in its place.
//  - An old single member that a file replaces is dropped; the file is packed in its place
//    when it is packed singly, otherwise with its unit after the copied members.
//  - An old unit whose members are all replaced is dropped. A unit with only some members
//    replaced is copied whole, since it cannot be cut apart without unpacking it.
//  - The files not packed in place follow in their order: volume labels, single files and
//    units.
UpdatePlan plan_update(const EntryList& old, const EntryList& files);

}  // namespace q9
