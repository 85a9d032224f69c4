#include "engine/update_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The plan as text: "c0-0" copy, "s2" single, "u1-3" unit, "l0" label.
std::string show(const UpdatePlan& p) {
    std::string out;
    for (const PlanStep& s : p.steps) {
        if (!out.empty()) out += ' ';
        switch (s.kind) {
            case Kind::copy: out += "c" + std::to_string(s.first) + "-" + std::to_string(s.last); break;
            case Kind::pack_single: out += "s" + std::to_string(s.first); break;
            case Kind::pack_unit: out += "u" + std::to_string(s.first) + "-" + std::to_string(s.last); break;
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
        {"a unit all of whose members are replaced is dropped",
         entries({"u1", "u2", "z"}, {true}), entries({"u1", "u2"}), "c2-2 s0 s1 | 0 1"},
        {"a unit with some members replaced stays whole", entries({"u1", "u2"}, {true}),
         entries({"u1"}), "c0-1 s0 |"},
        {"a replacement that is part of a new unit goes with its unit",
         entries({"a", "x"}), entries({"a", "b"}, {true}), "c1-1 u0-1 | 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(plan_update(c.old, c.files)), c.plan) << c.what;
}

TEST(UpdatePlan, VolumeLabelIsItsOwnStep) {
    EntryList files = entries({"LABEL", "a", "b"}, {true, true});
    files[0].attributes = kAttrVolumeLabel;
    EXPECT_EQ(show(plan_update({}, files)), "l0 u1-2 |");
}

}  // namespace
}  // namespace q9
