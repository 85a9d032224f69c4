/*
 * Turns the old archive's entries and the found files into an ordered list of steps, without
 * touching any data. Names are folded to a common key and the files indexed by it. A first pass
 * walks the old entries unit by unit, copying, replacing or repacking each, and a second pass
 * packs what is left. The two passes share `placed`, which keeps a file from being packed twice,
 * and `replaced_single`, which carries a dropped member over to the second pass.
 */
#include "engine/update_plan.hpp"

#include <string>
#include <unordered_map>

namespace q9 {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char fold(char c) {
    if (c == '/') return '\\';
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return c;
}

bool is_label(const ArchiveEntry& e) { return e.host == 0 && (e.attributes & kAttrVolumeLabel); }

PlanStep make_step(PlanStep::Kind kind, std::size_t first = 0, std::size_t last = 0) {
    PlanStep step;
    step.kind = kind;
    step.first = first;
    step.last = last;
    return step;
}

}  // namespace

bool replaces(std::string_view file_name, std::string_view member_name) {
    if (file_name.size() != member_name.size()) return false;
    for (std::size_t i = 0; i < file_name.size(); ++i)
        if (fold(file_name[i]) != fold(member_name[i])) return false;
    return true;
}

std::string name_key(std::string_view name) {
    std::string s(name);
    for (char& c : s) c = fold(c);
    return s;
}

UpdatePlan plan_update(const EntryList& old, const EntryList& files, HeldNameFn held_name) {
    UpdatePlan plan;
    const std::size_t n = files.size();
    std::vector<bool> placed(n, false);
    // The old single member each file replaced, for a file packed after the copied members.
    std::vector<std::size_t> replaced_single(n, kNoMember);

    auto key = [&](const ArchiveEntry& e) {
        return held_name ? name_key(held_name(e.stored_name())) : name_key(e.stored_name());
    };
    // Looked up for the old members only: a new archive needs no index of the files.
    std::unordered_map<std::string, std::size_t> by_name;
    // emplace keeps the first file when two keys are equal, as can happen when held_name shortens
    // names; the later file then replaces nothing and is packed in the second pass.
    if (!old.empty())
        for (std::size_t k = 0; k < n; ++k) by_name.emplace(key(files[k]), k);
    auto replacement = [&](const ArchiveEntry& member) -> std::size_t {
        auto it = by_name.find(key(member));
        return it == by_name.end() ? kNoMember : it->second;
    };
    // A file is packed singly when it neither links on nor is linked to.
    auto single = [&](std::size_t k) {
        // The k == 0 test must come first, since files[k - 1] would otherwise wrap around.
        return !files[k].has(ENTRY_UNIT_NEXT) && (k == 0 || !files[k - 1].has(ENTRY_UNIT_NEXT));
    };

    for (std::size_t i = 0; i < old.size();) {
        // Finds the unit's end; a link on the very last entry is ignored, as nothing follows it.
        std::size_t last = i;
        while (last + 1 < old.size() && old[last].has(ENTRY_UNIT_NEXT)) ++last;
        if (last == i) {
            const std::size_t k = replacement(old[i]);
            if (k == kNoMember) {
                plan.steps.push_back(make_step(PlanStep::Kind::copy, i, i));
            } else {
                plan.dropped.push_back(i);
                // With several old members of one name, the first is remembered and all are
                // dropped.
                if (replaced_single[k] == kNoMember) replaced_single[k] = i;
                if (!placed[k] && single(k) && !is_label(files[k])) {
                    PlanStep step = make_step(PlanStep::Kind::pack_single, k, k);
                    step.replaced = i;
                    plan.steps.push_back(std::move(step));
                    placed[k] = true;
                }
            }
        } else {
            bool touched = false;
            for (std::size_t m = i; m <= last; ++m)
                if (replacement(old[m]) != kNoMember) touched = true;
            if (!touched) {
                plan.steps.push_back(make_step(PlanStep::Kind::copy, i, last));
            } else {
                PlanStep step = make_step(PlanStep::Kind::pack_unit);
                for (std::size_t m = i; m <= last; ++m) {
                    // Repacked members count as dropped too, so `repacked` is a subset of
                    // `dropped`.
                    plan.dropped.push_back(m);
                    const std::size_t k = replacement(old[m]);
                    if (k == kNoMember) {
                        step.unit.push_back({true, m});
                        plan.repacked.push_back(m);
                    } else if (!placed[k] && !is_label(files[k])) {
                        step.unit.push_back({false, k});
                        placed[k] = true;
                    }
                    // Otherwise the member's file is packed elsewhere (a label, or a file
                    // already placed for an earlier member of the same name).
                }
                // The unit is empty when each member's file is a label or already placed.
                if (!step.unit.empty()) plan.steps.push_back(std::move(step));
            }
        }
        i = last + 1;
    }

    // The files left, in their order; a unit keeps the files not taken out of it.
    PlanStep pending = make_step(PlanStep::Kind::pack_unit);
    auto flush_pending = [&]() {
        // With files B and C linked and B taken into an old unit, C remains alone here and becomes
        // a single.
        if (pending.unit.size() == 1) {
            const std::size_t k = pending.unit.front().index;
            PlanStep step = make_step(PlanStep::Kind::pack_single, k, k);
            step.replaced = replaced_single[k];
            plan.steps.push_back(std::move(step));
        } else if (!pending.unit.empty()) {
            plan.steps.push_back(pending);
        }
        pending.unit.clear();
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (!placed[k]) {
            if (is_label(files[k])) {
                // Closes the unit begun before the label, so that the steps keep the files' order.
                flush_pending();
                plan.steps.push_back(make_step(PlanStep::Kind::label, k, k));
            } else {
                pending.unit.push_back({false, k});
            }
        }
        // Tested for placed files too: if a unit's last file was taken out, its end must still
        // separate the rest from the next unit.
        if (!files[k].has(ENTRY_UNIT_NEXT)) flush_pending();
    }
    // Needed when the last file still carries a link.
    flush_pending();
    return plan;
}

}  // namespace q9
