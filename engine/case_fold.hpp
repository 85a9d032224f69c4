// The one case fold of the program: ASCII letters a-z become A-Z, every other byte stays.
// Names, masks, command letters and answer keys are compared through it; bytes above 127
// (code-page or UTF-8 letters) are never folded.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace q9 {

constexpr char fold_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr int fold_case(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

inline void fold_case_in_place(std::string& s) {
    for (char& c : s) c = fold_case(c);
}

constexpr bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

}  // namespace q9
