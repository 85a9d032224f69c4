// The update plan of the A and F commands: which members of the old archive are copied,
// which are dropped because a file replaces them, which are packed again, and which files
// are packed, singly or as solid units, in the order of the new archive. It only looks at
// the entry lists, so it can be made and checked without a disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_entry.hpp"

namespace q9 {

inline constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

// One member of a unit to pack: a file, or an old member whose data is unpacked from the
// old archive and packed again with its old name, date, time and attributes.
struct UnitMember {
    bool old;           // index is into the old entries, else into the files
    std::size_t index;

    bool operator==(const UnitMember&) const = default;
};

struct PlanStep {
    enum class Kind : std::uint8_t {
        copy,         // old entries first..last (one member or one whole unit), byte for byte
        pack_single,  // file first
        pack_unit,    // the members of `unit`, in order, as one solid unit (one member:
                      // packed as a single member)
        label,        // file first is the disk volume label: a header without data
    };
    Kind kind = Kind::copy;
    std::size_t first = 0;  // copy, pack_single, label
    std::size_t last = 0;   // copy
    std::vector<UnitMember> unit;  // pack_unit
    // pack_single: the old single member that the file replaces, or kNoMember. When the
    // file cannot be packed, that member is copied in its stead.
    std::size_t replaced = kNoMember;
};

struct UpdatePlan {
    std::vector<PlanStep> steps;
    std::vector<std::size_t> dropped;   // old entries not copied (replaced or packed again)
    std::vector<std::size_t> repacked;  // old entries packed again from their data
};

// A file replaces a member when their stored names are equal, ASCII case ignored and '/'
// and '\' alike. Names are compared as they are: '?' and '*' in a file name are letters.
bool replaces(std::string_view file_name, std::string_view member_name);
// The form in which names are compared by replaces(): equal keys, equal names.
std::string name_key(std::string_view name);

// Plans the update of `old` (the old archive's entries; empty for a new archive) with
// `files` (the files found, in packing order, one per stored name; ENTRY_UNIT_NEXT links a
// file to the next one of its unit). A file replaces every old member of its name.
//  - An old member that no file replaces is copied in its place.
//  - An old single member that a file replaces is dropped; the file is packed in its place
//    when it is packed singly, otherwise with its unit after the copied members.
//  - An old unit some of whose members a file replaces is packed again in its place, so
//    that its members stay in a unit: each member in its old order, from the file that
//    replaces it (taken out of any new unit) or, when none does, from its old data. The
//    archive never holds a replaced member beside its replacement.
//  - The files not packed yet follow in their order: volume labels, single files and units.
// With `held_name` (a family's FormatDescriptor::held_name), files and members are matched by the names the
// headers hold for them rather than by their whole stored names.
using HeldNameFn = std::string (*)(std::string_view stored_path);
UpdatePlan plan_update(const EntryList& old, const EntryList& files, HeldNameFn held_name = nullptr);

}  // namespace q9
