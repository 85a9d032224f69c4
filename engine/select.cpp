#include "engine/select.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>

#include "engine/case_fold.hpp"
#include "engine/console.hpp"
#include "engine/dir_search.hpp"
#include "engine/dos_time.hpp"
#include "engine/file.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

namespace {

constexpr int kEnd = -1;  // the character past the end of a name

bool is_sep(int c) { return c == '\\' || c == '/'; }
// A drive letter and ':' at the very start of a name; any other ':' is part of a name.
std::size_t drive_length(std::string_view s) {
    const bool letter = !s.empty() && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
    return letter && s.size() >= 2 && s[1] == ':' ? 2 : 0;
}
// A mask that ends in a separator, or is a drive prefix alone, names a directory.
bool names_directory(std::string_view m) {
    return !m.empty() && (is_sep(static_cast<unsigned char>(m.back())) || drive_length(m) == m.size());
}
int char_at(std::string_view s, std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : kEnd;
}
// '?' stops at these: it never stands for a '.', a separator or the end.
bool question_stops(int c) { return c == kEnd || c == '.' || is_sep(c); }
bool star_set(int c) { return c == kEnd || c == '*' || c == '.'; }

std::size_t component_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && !is_sep(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

// Where the side holding a '*' at `pos` moves to: its next '.', separator or end.
std::size_t star_end(std::string_view s, std::size_t pos) {
    ++pos;
    while (pos < s.size() && s[pos] != '.' && !is_sep(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

std::size_t dots_left(std::string_view s, std::size_t pos) {
    std::size_t end = component_end(s, pos), n = 0;
    for (; pos < end; ++pos)
        if (s[pos] == '.') ++n;
    return n;
}

// Where the other side moves to when the star side has `dots` dots left in its component:
// to the dot that leaves as many dots as that (the last dot when the star side has none, so
// that an extension is never swallowed by the star of a name), to its first dot when it has
// fewer, or to the end of its component when it has no dot left.
std::size_t star_align(std::string_view s, std::size_t pos, std::size_t dots) {
    std::size_t end = component_end(s, pos);
    std::size_t want = std::max<std::size_t>(dots, 1), seen = 0, first = end;
    for (std::size_t k = end; k > pos; --k) {
        if (s[k - 1] != '.') continue;
        first = k - 1;
        if (++seen == want) return k - 1;
    }
    return first;
}

// Length of the directory part (through the last '\' or '/', or else a drive prefix), 0
// when there is none.
std::size_t dir_part_length(std::string_view s) {
    std::size_t k = s.find_last_of("\\/");
    return k == std::string_view::npos ? drive_length(s) : k + 1;
}

bool same_char(char a, char b) {
    int x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    return fold_case(x) == fold_case(y) || (is_sep(x) && is_sep(y));
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (!same_char(s[k], prefix[k])) return false;
    return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The masks of the option settings, split into the including ones and the excluding tail.
struct MaskSet {
    std::size_t including;  // the first `including` arguments include (or exclude by prefix)
    char prefix;
    const std::vector<std::string>& args;

    explicit MaskSet(const Options& o)
        : including(o.file_args.size() - std::min<std::size_t>(o.exclusion_count,
                                                                o.file_args.size())),
          prefix(o.exclusion_prefix),
          args(o.file_args) {}
    bool prefixed(std::string_view m) const { return prefix != 0 && !m.empty() && m[0] == prefix; }
};

// Whether the full mask `mask` (directory part already settled) selects `path`.
bool mask_selects(std::string_view mask, std::string_view path, bool recurse) {
    // The mask names a directory that holds the path.
    if (!mask.empty() && starts_with_nocase(path, mask) && path.size() > mask.size() + 1 &&
        is_sep(static_cast<unsigned char>(path[mask.size()]))) {
        std::string_view rest = path.substr(mask.size() + 1);
        if (recurse || rest.find_first_of("\\/") == std::string_view::npos) return true;
    }
    std::size_t mask_dir = dir_part_length(mask);
    if (recurse && starts_with_nocase(path, mask.substr(0, mask_dir)) &&
        wildcard_match(mask.substr(mask_dir), path.substr(dir_part_length(path))))
        return true;
    return wildcard_match(mask, path) != 0;
}

}  // namespace

int wildcard_match(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    int r = 1;
    for (;;) {
        bool star_a = char_at(a, i) == '*', star_b = char_at(b, j) == '*';
        if (star_a && star_b) {
            i = star_end(a, i);
            j = star_end(b, j);
        } else if (star_a) {
            i = star_end(a, i);
            j = star_align(b, j, dots_left(a, i));
        } else if (star_b) {
            j = star_end(b, j);
            i = star_align(a, i, dots_left(b, j));
        }
        while (char_at(a, i) == '?' || char_at(b, j) == '?') {
            if (!question_stops(char_at(a, i))) ++i;
            if (!question_stops(char_at(b, j))) ++j;
        }
        int ca = char_at(a, i), cb = char_at(b, j);
        // A '*' reached through '?' is handled as any other '*'.
        if (ca == '*' || cb == '*') continue;
        std::size_t i0 = i, j0 = j;
        if (ca == kEnd && cb == '.') {
            ++j;
        } else if (ca == '.' && cb == kEnd) {
            ++i;
        } else if (is_sep(ca) && is_sep(cb)) {
            ++i, ++j;
        } else if (ca != kEnd && fold_case(ca) == fold_case(cb)) {
            ++i, ++j;
        } else if (!(star_set(ca) && star_set(cb))) {
            r = 0;
        }
        if (i >= a.size() && j >= b.size()) return r;
        if (r == 0 || (i == i0 && j == j0)) return 0;
    }
}

bool is_selected(std::string_view path, const Options& o) {
    MaskSet masks(o);
    // While extracting, the destination directory (the first argument ending in a
    // separator) says where files go, not which members: it neither selects nor lends its
    // directory part to the masks after it, so "x arc out/ *.txt" extracts every *.txt.
    std::size_t destination = masks.args.size();
    if (o.flag_test(FLAG_UNPACKING)) {
        for (std::size_t k = 0; k < masks.including; ++k) {
            std::string_view m = masks.args[k];
            if (!m.empty() && (m.back() == '\\' || m.back() == '/' || m.back() == ':')) {
                destination = k;
                break;
            }
        }
    }
    bool any_including = false;
    for (std::size_t k = 0; k < masks.including; ++k)
        if (k != destination && !masks.prefixed(masks.args[k])) any_including = true;
    bool selected = !any_including;
    bool any_name_part = false;
    const bool recurse = o.flag_test(FLAG_R);

    std::string dir;  // directory part of the last mask that had one
    std::string full;
    for (std::size_t k = 0; k < masks.including; ++k) {
        if (k == destination) continue;
        std::string_view m = masks.args[k];
        bool excludes = masks.prefixed(m);
        if (excludes) m.remove_prefix(1);
        std::size_t dl = dir_part_length(m);
        if (dl > 0) {
            dir.assign(m.substr(0, dl));
            full.assign(m);
            if (dl == m.size())
                full += "*.*";
            else
                any_name_part = true;
        } else {
            full = dir;
            full += m;
            if (!m.empty()) any_name_part = true;
        }
        if (mask_selects(full, path, recurse)) selected = !excludes;
    }
    for (std::size_t k = masks.including; k < masks.args.size(); ++k)
        if (wildcard_match(masks.args[k], path)) selected = false;

    if (o.flag_test(FLAG_UNPACKING | FLAG_TEST) && !any_name_part) return true;
    return selected;
}

FileIdentity identity_of(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        id.present = true;
        id.dev = static_cast<std::uint64_t>(st.st_dev);
        id.ino = static_cast<std::uint64_t>(st.st_ino);
    }
    return id;
}

namespace {

// What a list being built already holds, so that the search tests duplicates in constant time.
struct FoundIndex {
    std::unordered_set<std::string> stored;
};

// The part of a found path that is stored, with '\' separators and without the pieces
// that do not change which file a name means: empty components (a leading '/' of an
// absolute path, doubled separators) and "." components.
std::string stored_form(std::string_view disk_path, std::size_t offset) {
    std::string_view rest = disk_path.substr(std::min(offset, disk_path.size()));
    std::string out;
    while (!rest.empty()) {
        std::size_t cut = rest.find_first_of("\\/");
        std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out += '\\';
        out += part;
    }
    return out;
}

// add_found_file, with the duplicate test done through `index` when there is one (it must
// then describe every record of the list). `stored` is the stored form of the path (see
// stored_form); the found path is moved into the record.
bool add_checked(EntryList& list, FoundFile&& f, std::string&& stored, const Options& o,
                 const ArchiveIdentity& skip, FoundIndex* index) {
    if (skip.archive.is(f.dev, f.ino) || skip.temp.is(f.dev, f.ino)) return false;
    // Each name is a member of its own, hard links and links to files included; only a
    // name that would be stored twice is a duplicate.
    if (stored.empty()) return false;
    if (index != nullptr) {
        if (index->stored.count(stored) != 0) return false;
    } else {
        for (const auto& e : list)
            if (e.stored_name() == stored) return false;
    }
    if (!is_selected(f.disk_path, o)) return false;
    const std::size_t offset = std::min(f.stored_name_offset, f.disk_path.size());
    ArchiveEntry& e = new_entry(list, std::string_view(f.disk_path).substr(0, offset));
    e.path += stored;
    e.stored_name_offset = offset;
    e.unpacked_size = f.size;
    e.date = f.date;
    e.time = f.time;
    e.attributes = f.attributes;
    e.host = 0;
    e.method = o.method;
    e.disk_path = std::move(f.disk_path);
    e.disk_dev = f.dev;
    e.disk_ino = f.ino;
    e.disk_mtime = f.mtime;
    if (index != nullptr) index->stored.insert(std::move(stored));
    return true;
}

}  // namespace

bool add_found_file(EntryList& list, const FoundFile& f, const Options& o,
                    const ArchiveIdentity& skip) {
    return add_checked(list, FoundFile(f), stored_form(f.disk_path, f.stored_name_offset), o, skip, nullptr);
}

namespace {

// One search of a directory: its path as written in the mask ('\' separators, ending in a
// separator or empty), the name patterns, the stored-name offset and the depth (1 = top).
struct Search {
    std::string dir;
    std::vector<std::string> patterns;
    std::size_t offset = 0;
    int depth = 1;
    bool mask_has_dir = false;
};

class Collector {
public:
    Collector(const Options& o, const ArchiveIdentity& skip) : o_(o), skip_(skip) {}

    void run(const Search& s) {
        std::string disk_dir = s.dir;
        std::replace(disk_dir.begin(), disk_dir.end(), '\\', '/');
        std::vector<DirEntryInfo> entries;
        if (!list_directory(disk_dir, entries)) return;
        const bool recurse = o_.flag_test(FLAG_R);
        // The stored form of a file's path is that of its directory, a '\', then its name
        // (which holds no separator and is neither "." nor ".."), so the directory's part is
        // worked out once. That holds when the stored part of the directory ends in a
        // separator or is empty; a drive prefix alone ("c:") runs on into the name, and such
        // a path (or one whose offset reaches into the name) is worked out whole.
        const std::string_view stored_dir_part =
            std::string_view(disk_dir).substr(std::min(s.offset, disk_dir.size()));
        const bool join_names = s.offset <= disk_dir.size() &&
                                (stored_dir_part.empty() || is_sep(static_cast<unsigned char>(stored_dir_part.back())));
        const std::string stored_dir = join_names ? stored_form(disk_dir, s.offset) : std::string();
        for (const auto& e : entries) {
            if (!e.is_dir && !e.is_regular) continue;  // devices, pipes, sockets, dangling links
            if (e.name.find('\\') != std::string::npos) {
                // The name would split into components when stored.
                std::string shown = disk_dir + e.name;
                print_out("\n%s", shown.c_str());
                put_out(message_text(Msg::cannot_open_data_file));
                put_out(message_text(Msg::reason_unsafe_name));
                print_out("\n");
                continue;
            }
            if (e.is_dir) {
                bool named = false;
                if (s.depth == 1)
                    for (const auto& p : s.patterns)
                        if (equal_nocase(p, e.name)) named = true;
                bool enter = named || (recurse && (has_wildcard(s.patterns.front()) ||
                                                   !s.mask_has_dir || s.depth >= 2));
                if (!enter) continue;
                Search sub = s;
                sub.dir += e.name;
                sub.dir += '\\';
                sub.depth = s.depth + 1;
                if (named) sub.patterns.push_back("*.*");
                if ((recurse && o_.flag_test(FLAG_E)) || (named && o_.flag_test(FLAG_X)))
                    sub.offset += e.name.size() + 1;
                run(sub);
                continue;
            }
            bool matches = false;
            for (const auto& p : s.patterns)
                if (wildcard_match(p, e.name)) matches = true;
            if (!matches) continue;
            FoundFile f;
            f.disk_path.reserve(disk_dir.size() + e.name.size());
            f.disk_path = disk_dir;
            f.disk_path += e.name;
            f.stored_name_offset = s.offset;
            f.size = e.size;
            times_.convert(static_cast<std::time_t>(e.mtime), f.date, f.time);
            f.attributes = kAttrArchive;
            if ((e.mode & S_IWUSR) == 0) f.attributes |= kAttrReadOnly;
            f.dev = e.dev;
            f.ino = e.ino;
            f.mtime = e.mtime;
            std::string stored;
            if (join_names) {
                stored.reserve(stored_dir.size() + 1 + e.name.size());
                stored = stored_dir;
                if (!stored.empty()) stored += '\\';
                stored += e.name;
            } else {
                stored = stored_form(f.disk_path, f.stored_name_offset);
            }
            add_checked(list_, std::move(f), std::move(stored), o_, skip_, &index_);
        }
    }

    EntryList take() { return std::move(list_); }

private:
    const Options& o_;
    const ArchiveIdentity& skip_;
    EntryList list_;
    FoundIndex index_;
    DosTimeFromUnix times_;
};

}  // namespace

EntryList collect_files(const Options& o, const ArchiveIdentity& skip) {
    MaskSet masks(o);
    Collector c(o, skip);
    bool searched = false;
    std::size_t k = 0;
    while (k < masks.including) {
        std::string m = masks.args[k++];
        if (masks.prefixed(m)) continue;
        // "." (or "dir/.") is the directory itself, as "./" is.
        if (m == "." || (m.size() >= 2 && m.back() == '.' && is_sep(static_cast<unsigned char>(m[m.size() - 2]))))
            m += '/';
        if (names_directory(m)) m += "*.*";
        std::replace(m.begin(), m.end(), '/', '\\');
        Search s;
        std::size_t dl = dir_part_length(m);
        s.dir = m.substr(0, dl);
        s.patterns.push_back(m.substr(dl));
        s.mask_has_dir = dl > 0;
        s.offset = o.flag_test(FLAG_X) ? dl : 0;
        if (s.mask_has_dir) {
            // The masks without a directory part that follow are searched in the same pass.
            for (; k < masks.including; ++k) {
                const std::string& next = masks.args[k];
                if (masks.prefixed(next)) continue;
                if (next.empty() || dir_part_length(next) > 0) break;
                s.patterns.push_back(next);
            }
        }
        c.run(s);
        searched = true;
    }
    if (!searched) {
        Search s;
        s.patterns.push_back("*.*");
        c.run(s);
    }
    return c.take();
}

int parse_sort_keys(std::string_view text_at_o, Options& o) {
    o.sort_keys.clear();
    std::string seen = "O";
    int count = 0;
    for (std::size_t k = 1; k < text_at_o.size(); ++k) {
        char c = static_cast<char>(fold_case(static_cast<unsigned char>(text_at_o[k])));
        if (c == 'O') break;
        ++count;
        if (count > 5) {
            // Beyond the fifth letter the letters are only checked.
            if (c == 'A') o.sort_ascending = true;
            else if (c == 'B') o.sort_keys.clear();
            else if (std::string_view("DENST").find(c) == std::string_view::npos) return -1;
            continue;
        }
        if (seen.find(c) != std::string::npos) continue;
        seen += c;
        SortKey key;
        switch (c) {
        case 'N': key = SortKey::name; break;
        case 'P': key = SortKey::path; break;
        case 'E': key = SortKey::extension; break;
        case 'S': key = SortKey::size; break;
        case 'D': key = SortKey::date; break;
        case 'T': key = SortKey::time; break;
        case 'A': o.sort_ascending = true; continue;
        case 'B': o.sort_keys.clear(); continue;
        default: return -1;
        }
        if (o.sort_keys.size() < 6) o.sort_keys.push_back(key);
    }
    return 0;
}

namespace {

std::string_view file_name_of(const ArchiveEntry& e) {
    std::string_view p = e.path;
    return p.substr(dir_part_length(p));
}

// The part after the first '.' of the file name; empty when there is none.
std::string_view extension_of(const ArchiveEntry& e) {
    std::string_view n = file_name_of(e);
    std::size_t dot = n.find('.');
    return dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
}

template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_by(SortKey key, const ArchiveEntry& a, const ArchiveEntry& b) {
    switch (key) {
    case SortKey::name: return three_way(file_name_of(a), file_name_of(b));
    case SortKey::path: return three_way(a.stored_name(), b.stored_name());
    case SortKey::extension: return three_way(extension_of(a), extension_of(b));
    case SortKey::size: return three_way(a.unpacked_size, b.unpacked_size);
    case SortKey::date: return three_way(a.date, b.date);
    case SortKey::time: return three_way(a.time, b.time);
    }
    return 0;
}

constexpr std::size_t kSample = 512;
constexpr std::uint64_t kLinkLow = 1601;
constexpr std::uint64_t kLinkHigh = 4999;

// Number of equal leading bytes of a and b, at most n; compares eight bytes at a time.
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::size_t len = 0;
    while (n - len >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) {
            std::uint64_t diff = x ^ y;
            if constexpr (std::endian::native == std::endian::little)
                return len + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
            else
                return len + static_cast<std::size_t>(std::countl_zero(diff)) / 8;
        }
        len += 8;
    }
    while (len < n && a[len] == b[len]) ++len;
    return len;
}

// The newest bytes of the files chosen so far, with the positions of every byte value.
class Window {
public:
    void append(const std::vector<std::uint8_t>& data) {
        std::size_t n = std::min(data.size(), kSample);
        std::size_t keep = std::min(fill_, kSample - n);
        std::memmove(buf_.data(), buf_.data() + fill_ - keep, keep);
        std::memcpy(buf_.data() + keep, data.data() + data.size() - n, n);
        fill_ = keep + n;
        reindex();
    }

    std::size_t fill() const { return fill_; }

    // The longest run of `s` from `k` that matches the window from an indexed position
    // (which holds the same byte as s[k]); 0 when the byte is not indexed.
    std::size_t longest_run(const std::vector<std::uint8_t>& s, std::size_t k) const {
        const std::size_t rest = s.size() - k;  // no run can be longer
        std::size_t best = 0;
        for (std::uint16_t q : index_[s[k]]) {
            std::size_t len =
                common_prefix(s.data() + k, buf_.data() + q, std::min(rest, fill_ - q));
            if (len > best) {
                best = len;
                if (best == rest) break;
            }
        }
        return best;
    }

private:
    // A position whose following bytes repeat those of an earlier indexed position with the
    // same byte adds nothing new and is left out.
    void reindex() {
        for (auto& v : index_) v.clear();
        for (std::size_t p = 0; p < fill_; ++p) {
            auto& list = index_[buf_[p]];
            std::size_t cmp = std::min<std::size_t>(16, fill_ - 1 - p);
            bool repeat = false;
            for (std::uint16_t q : list)
                if (std::memcmp(buf_.data() + q + 1, buf_.data() + p + 1, cmp) == 0) {
                    repeat = true;
                    break;
                }
            if (!repeat) list.push_back(static_cast<std::uint16_t>(p));
        }
    }

    std::array<std::uint8_t, kSample> buf_{};
    std::size_t fill_ = 0;
    std::array<std::vector<std::uint16_t>, 256> index_;
};

// Score of one sample: 512 positions are scored, a short sample (or window) in rounds.
std::uint64_t sample_score(const Window& w, const std::vector<std::uint8_t>& s) {
    std::size_t limit = std::min(s.size(), w.fill());
    if (limit == 0) return 0;
    std::vector<std::uint64_t> prefix(limit + 1, 0);  // prefix[k] = runs of positions < k
    for (std::size_t k = 0; k < limit; ++k) prefix[k + 1] = prefix[k] + w.longest_run(s, k);
    std::uint64_t total = 0;
    for (std::size_t scored = 0; scored < kSample;) {
        std::size_t n = std::min(limit, kSample - scored);
        total += prefix[n];
        scored += n;
    }
    return total;
}

struct Stats {
    std::size_t index;  // position in the list
    std::vector<std::uint8_t> head, tail;
};

bool read_samples(const ArchiveEntry& e, Stats& st) {
    File f = File::open_read(e.disk_path);
    if (!f.is_open()) return false;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.unpacked_size, kSample));
    st.head.resize(n);
    std::int64_t got = f.seek(0) ? f.read_some(st.head.data(), n) : -1;
    st.head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    st.tail.resize(n);
    got = f.seek(e.unpacked_size - n) ? f.read_some(st.tail.data(), n) : -1;
    st.tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return true;
}

void order_by_similarity(EntryList& list, const Options& o, bool solid_units) {
    std::vector<Stats> stats;
    std::vector<std::size_t> unread;
    for (std::size_t k = 0; k < list.size(); ++k) {
        Stats st{k, {}, {}};
        if (read_samples(list[k], st))
            stats.push_back(std::move(st));
        else
            unread.push_back(k);
    }
    print_out("Found %u files - Doing statistics..", static_cast<unsigned>(list.size()));
    flush_out();

    const bool link = !o.flag_test(FLAG_U);
    std::vector<std::size_t> order;  // indexes into `stats`
    std::vector<bool> taken(stats.size(), false);
    if (!stats.empty()) {
        std::size_t first = 0;
        for (std::size_t k = 1; k < stats.size(); ++k)
            if (list[stats[k].index].unpacked_size > list[stats[first].index].unpacked_size)
                first = k;
        Window w;
        order.push_back(first);
        taken[first] = true;
        w.append(stats[first].tail);
        while (order.size() < stats.size()) {
            std::size_t best = stats.size();
            std::uint64_t best_score = 0;
            for (std::size_t k = 0; k < stats.size(); ++k) {
                if (taken[k]) continue;
                std::uint64_t score =
                    sample_score(w, stats[k].head) + sample_score(w, stats[k].tail);
                if (best == stats.size() || score > best_score) {
                    best = k;
                    best_score = score;
                }
            }
            if (link) {
                ArchiveEntry& prev = list[stats[order.back()].index];
                if (best_score >= kLinkLow && best_score <= kLinkHigh)
                    prev.entry_flags |= ENTRY_UNIT_NEXT;
                else
                    prev.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            }
            order.push_back(best);
            taken[best] = true;
            w.append(stats[best].tail);
        }
    }

    EntryList sorted;
    sorted.reserve(list.size());
    for (std::size_t k : order) sorted.push_back(std::move(list[stats[k].index]));
    for (std::size_t k : unread) sorted.push_back(std::move(list[k]));
    list = std::move(sorted);

    if (link && !order.empty()) {
        // The last ordered file does not link on, nor do the files left out.
        for (std::size_t k = order.size() - 1; k < list.size(); ++k)
            list[k].entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
    }
    if (!solid_units)
        for (auto& e : list) e.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
    print_out("done\n");
    flush_out();
}

}  // namespace

void order_files(EntryList& list, const Options& o, bool solid_units) {
    if (!o.flag_test(FLAG_O) || list.empty()) return;
    if (o.sort_keys.empty()) {
        order_by_similarity(list, o, solid_units);
        return;
    }
    std::stable_sort(list.begin(), list.end(), [&](const ArchiveEntry& a, const ArchiveEntry& b) {
        for (SortKey key : o.sort_keys) {
            int c = compare_by(key, a, b);
            if (c != 0) return o.sort_ascending ? c < 0 : c > 0;
        }
        return false;
    });
}

}  // namespace q9
