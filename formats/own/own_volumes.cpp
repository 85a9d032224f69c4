// Solid-unit limits and volume sets of the own archive type.
#include <cstdio>
#include <utility>
#include <vector>

#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/file.hpp"
#include "engine/io.hpp"
#include "engine/temp_archive.hpp"
#include "formats/own/own_format.hpp"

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

}  // namespace q9
