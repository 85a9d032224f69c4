/*
 * Builds entries with one separator form and tells directories from files by attribute or name.
 */
#include "engine/archive_entry.hpp"

namespace q9 {

ArchiveEntry& new_entry(EntryList& list, std::string_view path) {
    // The reference lasts only until the list grows, when the vector may move its entries.
    ArchiveEntry& e = list.emplace_back();
    e.path.assign(path);
    for (auto& c : e.path)
        if (c == '/') c = '\\';
    return e;
}

bool is_directory_entry(const ArchiveEntry& e) {
    if (e.host == 0 && (e.attributes & kAttrDirectory)) return true;
    if (!e.path.empty() && e.unpacked_size == 0 && e.packed_size == 0) {
        char last = e.path.back();
        return last == '\\' || last == '/' || last == ':';
    }
    return false;
}

}  // namespace q9
