#include "engine/update_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format_descriptor.hpp"

namespace q9 {
namespace {

using Kind = PlanStep::Kind;

EntryList entries(const std::vector<std::string>& names, const std::vector<bool>& links = {}) {
    EntryList list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ArchiveEntry& e = new_entry(list, names[i]);
        if (i < links.size() && links[i]) e.entry_flags = ENTRY_UNIT_NEXT;
    }
    return list;
}

// A unit's members: "1-3" for files 1 to 3, otherwise a list in which "o2" is old member 2
// packed again and "4" is file 4.
std::string show_unit(const std::vector<UnitMember>& unit) {
    bool run = true;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (unit[i].old || unit[i].index != unit.front().index + i) run = false;
    if (run) return std::to_string(unit.front().index) + "-" + std::to_string(unit.back().index);
    std::string out;
    for (const UnitMember& u : unit) out += (out.empty() ? "" : ",") + std::string(u.old ? "o" : "") + std::to_string(u.index);
    return out;
}

// The plan as text: "c0-0" copy, "s2" single, "u1-3" unit, "l0" label, then the dropped
// old entries.
std::string show(const UpdatePlan& p) {
    std::string out;
    for (const PlanStep& s : p.steps) {
        if (!out.empty()) out += ' ';
        switch (s.kind) {
            case Kind::copy: out += "c" + std::to_string(s.first) + "-" + std::to_string(s.last); break;
            case Kind::pack_single: out += "s" + std::to_string(s.first); break;
            case Kind::pack_unit: out += "u" + show_unit(s.unit); break;
            case Kind::label: out += "l" + std::to_string(s.first); break;
        }
    }
    out += " |";
    for (std::size_t d : p.dropped) out += " " + std::to_string(d);
    return out;
}

TEST(UpdatePlan, NamesAreComparedAsNamesNotAsWildcards) {
    struct Case {
        const char* file;
        const char* member;
        bool replaces;
    } cases[] = {
        {"a.txt", "A.TXT", true},        // ASCII case is ignored
        {"dir/a.txt", "DIR\\A.TXT", true},  // and so is the kind of separator
        {"a?.txt", "ab.txt", false},     // '?' and '*' are letters of a Linux name
        {"*.txt", "ab.txt", false},
        {"a?.txt", "a?.txt", true},
        {"ab.txt", "ab.tx", false},
        {"\xC4.txt", "\xE4.txt", false},  // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaces(c.file, c.member), c.replaces) << c.file << " / " << c.member;
}

TEST(UpdatePlan, OrderOfTheNewArchive) {
    struct Case {
        const char* what;
        EntryList old, files;
        const char* plan;
    };
    std::vector<Case> cases = {
        {"new archive: singles and a unit", {}, entries({"a", "b", "c", "d"}, {false, true, true}),
         "s0 u1-3 |"},
        {"nothing replaced: copies, then the files", entries({"x", "y"}), entries({"a"}), "c0-0 c1-1 s0 |"},
        {"a replaced single is packed in its place", entries({"x", "a", "y"}), entries({"b", "A"}),
         "c0-0 s1 c2-2 s0 | 1"},
        {"a wildcard-looking file replaces nothing", entries({"ab.txt"}), entries({"a?.txt"}),
         "c0-0 s0 |"},
        {"a unit all of whose members are replaced is packed again in its place",
         entries({"u1", "u2", "z"}, {true}), entries({"u1", "u2"}), "u0-1 c2-2 | 0 1"},
        {"a unit with some members replaced keeps the others, packed again with it",
         entries({"u1", "u2", "u3"}, {true, true}), entries({"U2"}), "uo0,0,o2 | 0 1 2"},
        {"a replacement that is part of a new unit goes with its unit",
         entries({"a", "x"}), entries({"a", "b"}, {true}), "c1-1 u0-1 | 0"},
        {"a new unit gives up the files that replace members of an old unit",
         entries({"a", "b", "c"}, {true}), entries({"b", "c", "d"}, {true, true}), "uo0,0 u1-2 | 0 1 2"},
        {"a name held twice by the old archive comes back once",
         entries({"a", "b", "b", "c"}, {true, false, true}), entries({"b"}), "uo0,0 uo3 | 0 1 2 3"},
        {"an untouched unit is copied whole", entries({"a", "b", "c"}, {true}), entries({"c"}),
         "c0-1 s0 | 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(plan_update(c.old, c.files)), c.plan) << c.what;
}

// The old members packed again are those of touched units that no file replaces; a file
// packed singly names the old single member it replaces, which is kept when the file
// cannot be packed after all.
TEST(UpdatePlan, RepackedMembersAndReplacedSingles) {
    // Old: unit {a, b}, then single members c and x. Files: b linked to c (U), x alone.
    const EntryList old = entries({"a", "b", "c", "x"}, {true});
    const EntryList files = entries({"b", "c", "x"}, {true});
    const UpdatePlan p = plan_update(old, files);
    ASSERT_EQ(show(p), "uo0,0 s2 s1 | 0 1 2 3");
    EXPECT_EQ(p.repacked, std::vector<std::size_t>{0});
    EXPECT_EQ(p.steps[1].replaced, 3u) << "x in the place of the old x";
    // c was linked to b, which went into the old unit: c is packed alone after the copies
    // and still names the old c.
    EXPECT_EQ(p.steps[2].replaced, 2u);
    EXPECT_EQ(plan_update({}, files).steps.back().replaced, kNoMember);
}

// A family that keeps only an 8.3 form of the file name (HAP): files match the members by
// that form, so a long name or a name with a directory replaces the member it became.
TEST(UpdatePlan, FilesMatchMembersByTheNameTheHeaderHolds) {
    const HeldNameFn hap = format_descriptor(FMT_HAP)->held_name;
    ASSERT_NE(hap, nullptr);
    EXPECT_EQ(format_descriptor(FMT_ZIP)->held_name, nullptr);
    const EntryList old = entries({"FILE_WITH_~", "short.txt", "keep.txt"});
    const EntryList files = entries({"file_with_long_name.txt", "dir/sub/SHORT.TXT", "new_long_name.txt"});
    EXPECT_EQ(show(plan_update(old, files, hap)), "s0 s1 c2-2 s2 | 0 1");
    // Compared whole, none of them matches.
    EXPECT_EQ(show(plan_update(old, files)), "c0-0 c1-1 c2-2 s0 s1 s2 |");
}

TEST(UpdatePlan, VolumeLabelIsItsOwnStep) {
    EntryList files = entries({"LABEL", "a", "b"}, {true, true});
    files[0].attributes = kAttrVolumeLabel;
    EXPECT_EQ(show(plan_update({}, files)), "l0 u1-2 |");
}

}  // namespace
}  // namespace q9
