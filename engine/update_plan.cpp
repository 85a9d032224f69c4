#include "engine/update_plan.hpp"

namespace q9 {
namespace {

char fold(char c) {
    if (c == '/') return '\\';
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return c;
}

bool is_label(const ArchiveEntry& e) { return e.host == 0 && (e.attributes & kAttrVolumeLabel); }

}  // namespace

bool replaces(std::string_view file_name, std::string_view member_name) {
    if (file_name.size() != member_name.size()) return false;
    for (std::size_t i = 0; i < file_name.size(); ++i)
        if (fold(file_name[i]) != fold(member_name[i])) return false;
    return true;
}

UpdatePlan plan_update(const EntryList& old, const EntryList& files) {
    UpdatePlan plan;
    std::vector<bool> packed(files.size(), false);
    // A file is packed singly when it neither links on nor is linked to.
    auto single = [&](std::size_t k) {
        return !files[k].has(ENTRY_UNIT_NEXT) && (k == 0 || !files[k - 1].has(ENTRY_UNIT_NEXT));
    };
    auto replacement = [&](const ArchiveEntry& member) -> std::size_t {
        for (std::size_t k = 0; k < files.size(); ++k)
            if (!packed[k] && replaces(files[k].stored_name(), member.stored_name())) return k;
        return files.size();
    };

    for (std::size_t i = 0; i < old.size();) {
        std::size_t last = i;
        while (last + 1 < old.size() && old[last].has(ENTRY_UNIT_NEXT)) ++last;
        if (last == i) {
            std::size_t k = replacement(old[i]);
            if (k == files.size()) {
                plan.steps.push_back({PlanStep::Kind::copy, i, i});
            } else {
                plan.dropped.push_back(i);
                if (single(k) && !is_label(files[k])) {
                    plan.steps.push_back({PlanStep::Kind::pack_single, k, k});
                    packed[k] = true;
                }
            }
        } else {
            bool all = true;
            for (std::size_t m = i; m <= last && all; ++m)
                if (replacement(old[m]) == files.size()) all = false;
            if (all) {
                for (std::size_t m = i; m <= last; ++m) plan.dropped.push_back(m);
            } else {
                plan.steps.push_back({PlanStep::Kind::copy, i, last});
            }
        }
        i = last + 1;
    }

    for (std::size_t k = 0; k < files.size();) {
        if (packed[k]) {
            ++k;
            continue;
        }
        if (is_label(files[k])) {
            plan.steps.push_back({PlanStep::Kind::label, k, k});
            ++k;
            continue;
        }
        std::size_t last = k;
        while (last + 1 < files.size() && files[last].has(ENTRY_UNIT_NEXT) && !packed[last + 1] &&
               !is_label(files[last + 1]))
            ++last;
        plan.steps.push_back({last > k ? PlanStep::Kind::pack_unit : PlanStep::Kind::pack_single, k, last});
        k = last + 1;
    }
    return plan;
}

}  // namespace q9
