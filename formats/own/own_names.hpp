// Name pieces shared by the own header writer and reader: a later header of a group may store
// only what differs from the name before it (directory part, extension).
#pragma once
#include <cstddef>
#include <string_view>

namespace q9::own_names {

inline bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// Length of the directory part: everything up to and including the last '\', '/' or ':'.
inline std::size_t directory_length(std::string_view name) {
    for (std::size_t i = name.size(); i > 0; --i)
        if (is_separator(name[i - 1])) return i;
    return 0;
}

// Position of the extension: the first '.' after the directory part; npos when none.
inline std::size_t extension_start(std::string_view name) {
    return name.find('.', directory_length(name));
}

inline std::string_view extension(std::string_view name) {
    std::size_t dot = extension_start(name);
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace q9::own_names
