// Solid-unit limits and volume sets of the own archive type.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/file.hpp"
#include "engine/io.hpp"
#include "engine/temp_archive.hpp"
#include "formats/own/own_format.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

void own_limit_units(EntryList& files) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t need = kOwnHeaderBound + files[i].stored_name().size();
        if (used > 0 && used + need > kOwnUnitHeaderBudget) {
            files[i - 1].entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
            used = 0;
        }
        used = files[i].has(ENTRY_UNIT_NEXT) ? used + need : 0;
    }
}

void own_write_volumes(File& src, const std::string& archive_name, std::uint64_t vsize) {
    const std::uint64_t total = src.size();
    if (total <= vsize) return;
    std::vector<std::uint8_t> buf(kChunk);
    auto copy_range = [&](File& dst, std::uint64_t from, std::uint64_t len) {
        while (len > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
            if (!src.read_at(from, buf.data(), n)) fatal_exit(Exit::file_error);
            if (!dst.write_all(buf.data(), n)) fatal_exit(Exit::disk_full);
            from += n;
            len -= n;
        }
    };
    std::uint8_t vheader[kOwnVolumeHeaderSize] = {'Q', '9', 0x02};
    for (int i = 0; i < 4; ++i) vheader[3 + i] = static_cast<std::uint8_t>(vsize >> (8 * i));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;  // offset, length
    parts.push_back({0, vsize});
    for (std::uint64_t pos = vsize; pos < total;) {
        std::uint64_t len = std::min<std::uint64_t>(vsize - kOwnVolumeHeaderSize, total - pos);
        parts.push_back({pos, len});
        pos += len;
    }
    // Every volume but the last goes to its own name; the last replaces the temporary file.
    unsigned long index = 0;
    for (; index + 1 < parts.size(); ++index) {
        if (index > 0) print_out("\nStarting new volume number %lu\n", index);
        std::string name = volume_name(archive_name, index);
        std::string tmp = name + ".part";
        File dst = File::create(tmp, false, 0666);
        if (!dst.is_open()) fatal_exit(Exit::cannot_open_temp);
        if (index > 0 && !dst.write_all(vheader, sizeof vheader)) fatal_exit(Exit::disk_full);
        copy_range(dst, parts[index].first, parts[index].second);
        if (!dst.sync()) fatal_exit(Exit::disk_full);
        dst.close();
        if (std::rename(tmp.c_str(), name.c_str()) != 0) fatal_exit(Exit::cannot_open_temp);
    }
    print_out("\nStarting new volume number %lu\n", index);
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(parts.back().second));
    if (!rest.empty() && !src.read_at(parts.back().first, rest.data(), rest.size()))
        fatal_exit(Exit::file_error);
    src.seek(0);
    if (!src.truncate(0) || !src.write_all(vheader, sizeof vheader) ||
        !src.write_all(rest.data(), rest.size()))
        fatal_exit(Exit::disk_full);
}

namespace {

// The volume size from a volume header at the start of `f` ("Q9", 0x02, the size as a
// little-endian 32-bit number, 8 bytes of 0); 0 when `f` does not start with one. A first
// member header never has the flags 0x02 alone (it always carries a date), so the header
// cannot be mistaken for the start of an archive.
std::uint64_t volume_header_size_of(File& f) {
    std::uint8_t h[kOwnVolumeHeaderSize];
    if (!f.is_open() || !f.read_at(0, h, sizeof h)) return 0;
    if (h[0] != 'Q' || h[1] != '9' || h[2] != 0x02) return 0;
    std::uint64_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | h[3 + i];
    return size > kOwnVolumeHeaderSize ? size : 0;
}

// The position of the extension's dot in a name, npos when it has none.
std::size_t extension_dot(const std::string& name) {
    std::size_t sep = name.find_last_of("\\/:");
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return std::string::npos;
    return dot;
}

// True for the name of a numbered volume: the extension is 'q' and two digits.
bool is_numbered_volume(const std::string& name) {
    std::size_t dot = extension_dot(name);
    if (dot == std::string::npos || name.size() < dot + 4) return false;
    if (name[dot + 1] != 'q' && name[dot + 1] != 'Q') return false;
    for (std::size_t i = dot + 2; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// For a numbered volume's name, the set's last volume: a file of the same stem whose
// extension is not a volume number and that starts with a volume header ("" when none).
std::string find_last_volume(const std::string& numbered) {
    namespace fs = std::filesystem;
    std::string stem = numbered.substr(0, extension_dot(numbered));
    fs::path stem_path(stem);
    fs::path dir = stem_path.parent_path();
    std::string leaf = stem_path.filename().string() + ".";
    std::vector<std::string> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file.size() <= leaf.size() || file.compare(0, leaf.size(), leaf) != 0) continue;
        std::string name = dir.empty() ? file : (dir / file).string();
        if (is_numbered_volume(name)) continue;
        File f = File::open_read(name);
        if (volume_header_size_of(f) != 0) candidates.push_back(name);
    }
    if (candidates.empty()) return {};
    std::sort(candidates.begin(), candidates.end());
    return candidates.front();
}

std::string volume_note(const std::string& name, Msg what) {
    return name + message_text(what);
}

}  // namespace

VolumeSetRead own_join_volumes(const std::string& name, File& in, File* joined) {
    VolumeSetRead r;
    const bool numbered = is_numbered_volume(name);
    std::uint64_t vsize = volume_header_size_of(in);
    if (!numbered && vsize == 0) return r;  // an archive of its own, not a volume
    std::string last = numbered ? find_last_volume(name) : name;
    // The numbered volumes there are; the set runs up to the highest of them. The first
    // hundred names are all looked at (one may be missing); beyond them the names go on
    // while they exist.
    int count = 0;
    for (unsigned long i = 0;; ++i) {
        if (std::filesystem::exists(volume_name(name, i))) count = static_cast<int>(i) + 1;
        else if (i >= 100) break;
    }
    if (numbered && count <= 1 && last.empty()) return r;  // a lone first volume
    r.is_set = true;
    if (count == 0) count = 1;  // a last volume always follows a first one
    File last_file;
    if (!last.empty()) {
        last_file = File::open_read(last);
        if (vsize == 0) vsize = volume_header_size_of(last_file);
    }
    for (int i = 1; vsize == 0 && i < count; ++i) {
        File f = File::open_read(volume_name(name, static_cast<unsigned long>(i)));
        vsize = volume_header_size_of(f);
    }
    if (vsize == 0) {  // only the first volume is there: it is one volume long
        File f = File::open_read(volume_name(name, 0));
        vsize = f.is_open() ? f.size() : 0;
    }
    if (vsize <= kOwnVolumeHeaderSize) {  // no set can be made of such volumes
        r.is_set = false;
        return r;
    }
    if (joined == nullptr) return r;

    // A set that is mostly missing is not joined: its gaps would be far larger than what
    // is there, and reading through them would take long for nothing.
    std::uint64_t present = last_file.is_open() ? last_file.size() : 0, absent = 0;
    for (int i = 0; i < count; ++i) {
        File f = File::open_read(volume_name(name, static_cast<unsigned long>(i)));
        std::uint64_t want = vsize - (i == 0 ? 0 : kOwnVolumeHeaderSize);
        std::uint64_t there = f.is_open() ? std::min(f.size(), want) : 0;
        present += there;
        absent += want - there;
    }
    if (absent > present + (std::uint64_t{64} << 20)) {
        r.complete = false;
        for (int i = 0; i < count; ++i) {
            std::string vol = volume_name(name, static_cast<unsigned long>(i));
            if (!std::filesystem::exists(vol)) r.notes.push_back(volume_note(vol, Msg::volume_missing));
        }
        return r;  // `joined` stays empty: nothing is read
    }

    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t pos = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // [from, to) not there
    // Appends `length` bytes of `src` from `from` on; returns how many there were.
    auto append = [&](File& src, std::uint64_t from, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
            if (!src.seek(from + done)) break;
            std::int64_t got = src.read_some(buf.data(), n);
            if (got <= 0) break;
            if (!joined->write_all(buf.data(), static_cast<std::size_t>(got))) fatal_exit(Exit::disk_full);
            done += static_cast<std::uint64_t>(got);
        }
        pos += done;
        return done;
    };
    // Keeps the place of bytes that are not there, so that later volumes stay in place.
    auto leave_gap = [&](std::uint64_t length) {
        gaps.push_back({pos, pos + length});
        pos += length;
        if (!joined->truncate(pos) || !joined->seek(pos)) fatal_exit(Exit::disk_full);
    };
    for (int i = 0; i < count; ++i) {
        std::string vol = volume_name(name, static_cast<unsigned long>(i));
        std::uint64_t skip = i == 0 ? 0 : kOwnVolumeHeaderSize;
        std::uint64_t want = vsize - skip;
        File f = File::open_read(vol);
        // A later volume must carry the header of this set.
        if (!f.is_open() || (i > 0 && volume_header_size_of(f) != vsize)) {
            r.complete = false;
            r.notes.push_back(volume_note(vol, Msg::volume_missing));
            leave_gap(want);
            continue;
        }
        std::uint64_t size = f.size();
        std::uint64_t got = append(f, skip, size > skip ? std::min(want, size - skip) : 0);
        if (got < want) {
            r.complete = false;
            r.notes.push_back(volume_note(vol, Msg::volume_short));
            leave_gap(want - got);
        }
    }
    if (last.empty() || volume_header_size_of(last_file) != vsize) {
        r.complete = false;
        std::string shown = last.empty() ? name.substr(0, extension_dot(name)) + ".*" : last;
        r.notes.push_back(volume_note(shown, Msg::volume_missing));
        joined->seek(0);
        return r;
    }

    // The volumes just before the last one leave no trace when they are missing: the set
    // seems to end earlier. The groups are walked to see where the last volume belongs; up
    // to kMaxTrailingMissing volumes of gap are tried before it.
    const std::uint64_t numbered_end = pos;
    const std::size_t numbered_gaps = gaps.size();
    const std::uint64_t per_volume = vsize - kOwnVolumeHeaderSize;
    auto place_last = [&](int missing) {
        gaps.resize(numbered_gaps);
        pos = numbered_end;
        if (!joined->truncate(pos) || !joined->seek(pos)) fatal_exit(Exit::disk_full);
        if (missing > 0) leave_gap(per_volume * static_cast<std::uint64_t>(missing));
        append(last_file, kOwnVolumeHeaderSize, last_file.size() - kOwnVolumeHeaderSize);
    };
    // Whether the groups run on soundly from the start to the end, as far as they can be
    // checked: a walk that lands in a gap cannot be checked further.
    auto fits = [&]() {
        ArchiveWindow w(*joined);
        std::uint64_t at = 0;
        for (const auto& [from, to] : gaps) {
            if (at >= to) continue;
            if (at >= from) return true;
            OwnChainStop stop = own_walk_groups(w, at, from);
            if (!stop.sound) return stop.pos + kOwnHeaderBound + 2 > from;  // a header cut by the gap
            if (stop.pos < to) return true;
            at = stop.pos;
        }
        OwnChainStop stop = own_walk_groups(w, at, pos);
        return stop.sound && stop.pos == pos;
    };
    constexpr int kMaxTrailingMissing = 3;
    int missing = 0;
    for (; missing <= kMaxTrailingMissing; ++missing) {
        place_last(missing);
        if (fits()) break;
    }
    if (missing > kMaxTrailingMissing) {  // no placement fits: keep the volumes as they are
        missing = 0;
        place_last(0);
    }
    for (int i = 0; i < missing; ++i) {
        r.complete = false;
        r.notes.push_back(volume_note(volume_name(name, static_cast<unsigned long>(count + i)), Msg::volume_missing));
    }
    joined->seek(0);
    return r;
}

}  // namespace q9
