// The ZOO directory reader on hand-built images: names (short, long, directory), fields,
// deleted entries, comments, entries longer than the usual read, old type-1 entries, and
// chains that break, loop or run past the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "formats/zoo/zoo_format.hpp"
#include "support/archive_in_memory.hpp"
#include "support/zoo_builder.hpp"

namespace q9 {
namespace {

namespace zb = test::zoo_build;
using Bytes = std::vector<std::uint8_t>;

// The fields not set here keep the builder's defaults; tests that need a comment, a date or a
// deleted mark change the returned member.
zb::Member member(const std::string& name, const std::string& data, const std::string& directory = "") {
    zb::Member m;
    m.name = name;
    m.directory = directory;
    m.data = zb::bytes_of(data);
    return m;
}

std::vector<std::string> paths(const Directory& d) {
    std::vector<std::string> out;
    for (const auto& e : d.entries) out.push_back(e.path);
    return out;
}

// One image covers several rules at once. The deleted third member is left out of the list, so
// "last.txt" is found at index 2, and directory parts come back joined with backslashes although
// they were stored with '/'.
TEST(ZooReader, NamesFieldsCommentsAndDeletedEntries) {
    std::vector<zb::Member> ms = {member("short.txt", "abc"),
                                  member("a_rather_long_name.text", "long", "Top/Sub"),
                                  member("gone.txt", "old"), member("last.txt", "zz", "d")};
    ms[0].comment = "first comment\n";
    ms[0].date = 0x5A2C;
    ms[0].time = 0x6123;
    ms[2].deleted = true;
    ms[3].comment = "no final line feed";
    const Bytes image = zb::build(ms, "archive note\n");
    const Directory d = test::read_directory(kZooFormat, image);
    ASSERT_EQ(d.status, DirStatus::ok) << d.notice;
    EXPECT_EQ(paths(d), (std::vector<std::string>{"short.txt", "Top\\Sub\\a_rather_long_name.text", "d\\last.txt"}));
    // One final line feed is dropped from archive and member comments, while a comment without one
    // comes back unchanged.
    EXPECT_EQ(d.comment, "archive note");
    const ArchiveEntry& e = d.entries[0];
    EXPECT_EQ(e.comment, "first comment");
    EXPECT_EQ(d.entries[2].comment, "no final line feed");
    EXPECT_EQ(e.unpacked_size, 3u);
    EXPECT_EQ(e.packed_size, 3u);
    EXPECT_EQ(e.date, 0x5A2C);
    EXPECT_EQ(e.time, 0x6123);
    EXPECT_EQ(e.crc, crc16_of(zb::bytes_of("abc")));
    EXPECT_EQ(e.host, 255);
    // The first entry begins at offset 42, right behind the archive header; other tests here use
    // the same number to patch images.
    EXPECT_EQ(e.header_offset, 42u);
    EXPECT_EQ(std::string(image.begin() + static_cast<std::ptrdiff_t>(e.data_offset),
                          image.begin() + static_cast<std::ptrdiff_t>(e.data_offset + 3)), "abc");
}

// Long names and directories make entries longer than the 197 bytes an entry is usually
// read with; they are read whole and their CRC holds.
TEST(ZooReader, LongEntriesAreReadWhole) {
    // The name alone has 200 characters and the directory 120 + 1 + 120 = 241, so the variable
    // part by itself is far beyond 197 bytes.
    const std::string name(200, 'n'), directory = std::string(120, 'd') + "/" + std::string(120, 'e');
    const Bytes image = zb::build({member(name, "x", directory)});
    const Directory d = test::read_directory(kZooFormat, image);
    ASSERT_EQ(d.status, DirStatus::ok) << d.notice;
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].path, std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\" + name);
}

// An entry of the first ZOO versions: 51 bytes, no variable part and no entry CRC.
TEST(ZooReader, TypeOneEntry) {
    Bytes image = zb::build({member("old.txt", "old data")});
    // The length of the variable part is stored at offset 51 of the entry. It has to be read
    // before the erase below, which removes that field.
    const std::size_t at = 42, var = get16le(&image[at + 51]);
    // A newer entry has 56 fixed bytes plus the variable part. Cutting 5 + var bytes from offset
    // 51 onwards leaves the 51 bytes of the old layout.
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(at + 51), image.begin() + static_cast<std::ptrdiff_t>(at + 56 + var));
    const std::uint32_t shift = static_cast<std::uint32_t>(5 + var);
    image[at + 4] = 1;
    // The offsets of the next entry and of this member's data both point behind the cut, so each
    // must go down by the number of bytes removed.
    put32le(&image[at + 6], get32le(&image[at + 6]) - shift);
    put32le(&image[at + 10], get32le(&image[at + 10]) - shift);
    const Directory d = test::read_directory(kZooFormat, image);
    ASSERT_EQ(d.status, DirStatus::ok) << d.notice;
    ASSERT_EQ(paths(d), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(d.entries[0].data_offset, at + 51);
}

// The text is much longer than the 42 bytes before a first entry, so it is turned down for its
// content and not its length. Foreign data gives empty, not damaged.
TEST(ZooReader, NotAZooArchive) {
    const Bytes text = zb::bytes_of(std::string(300, 'z'));
    EXPECT_EQ(test::read_directory(kZooFormat, text).status, DirStatus::empty);
}

// Each case damages one spot of a good three-member image. The reader must keep the members before
// that spot and then add one entry with an empty path as the damage mark.
TEST(ZooReader, BrokenChainsEndWithADamageMark) {
    const Bytes good = zb::build({member("one.txt", std::string(100, '1')), member("two.txt", std::string(100, '2')),
                                  member("three.txt", "3")});
    // Offset 6 of an entry holds the position of the next one, so the second and third entries are
    // found by following the chain.
    const std::size_t first = 42, second = get32le(&good[first + 6]), third = get32le(&good[second + 6]);
    // Recomputes the CRC of an entry after a change, so that the reader meets the intended damage
    // and not just a wrong checksum. The CRC covers its own field, which must therefore be zero
    // during the calculation.
    auto reseal = [](Bytes& a, std::size_t at) {
        const std::size_t len = 56 + get16le(&a[at + 51]);
        put16le(&a[at + 54], 0);
        put16le(&a[at + 54], crc16_of(std::span<const std::uint8_t>(&a[at], len)));
    };
    auto next_to = [&](std::size_t at, std::uint32_t where) {
        Bytes a = good;
        put32le(&a[at + 6], where);
        reseal(a, at);
        return a;
    };
    Bytes bad_crc = good;
    // Left without a new checksum on purpose: the flipped bit is to be noticed through the entry
    // CRC alone.
    bad_crc[second + 20] ^= 1;
    Bytes past_end = good;
    // 5000 bytes are more than the whole image holds. The entry is resealed, so its CRC is right
    // and only the range check can reject it.
    put32le(&past_end[second + 24], 5000);
    reseal(past_end, second);
    Bytes long_var = good;
    // This entry cannot be resealed: reseal would take 0xFFFF as the length and read far beyond
    // the image.
    put16le(&long_var[second + 51], 0xFFFF);
    Bytes bad_tag = good;
    bad_tag[third] ^= 0xFF;
    // An entry whose next position is rejected is not listed itself. When the third entry points
    // back to the first, only two members count; when the second points at itself, only one does.
    const struct {
        const char* what;
        Bytes image;
        std::size_t members;  // read before the damage
    } cases[] = {
        {"loops back to the first entry", next_to(third, static_cast<std::uint32_t>(first)), 2},
        {"points at itself", next_to(second, static_cast<std::uint32_t>(second)), 1},
        {"points backwards", next_to(second, static_cast<std::uint32_t>(first + 60)), 1},
        {"points past the end", next_to(second, 0x00FFFFFFu), 1},
        {"entry CRC wrong", bad_crc, 1},
        {"data past the end", past_end, 1},
        {"variable part past the end", long_var, 1},
        {"no entry at the next position", bad_tag, 2},
        {"cut before the end entry", Bytes(good.begin(), good.end() - 30), 3},
        {"cut inside the second entry", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second + 30)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Directory d = test::read_directory(kZooFormat, c.image);
        EXPECT_EQ(d.status, DirStatus::damaged);
        // ASSERT is needed here, because back() and the indexed loop below rely on the list having
        // this many entries.
        ASSERT_EQ(d.entries.size(), c.members + 1);
        EXPECT_TRUE(d.entries.back().path.empty()) << "the damage mark";
        for (std::size_t i = 0; i < c.members; ++i) EXPECT_FALSE(d.entries[i].path.empty());
    }
}

// The short name holds at most 12 characters, and the long name is filled only when the short one
// cannot hold the whole name. "geo.protodata" has 13, so it is cut to "geo.protodat" and also kept
// in full. Directories are turned to lower case with '/', while the file name keeps its case.
TEST(ZooNames, ShortLongAndDirectoryNames) {
    const struct {
        const char* stored;
        const char* short_name;
        const char* long_name;
        const char* directory;
    } cases[] = {
        {"readme.txt", "readme.txt", "", ""},
        {"twelve_chars", "twelve_chars", "", ""},
        {"geo.protodata", "geo.protodat", "geo.protodata", ""},
        {"ab.cd.efghijklmn", "ab.cd", "ab.cd.efghijklmn", ""},
        {"a_rather_long_name.of.text", "a_rather_lon", "a_rather_long_name.of.text", ""},
        {"Top\\Sub Dir\\File.TXT", "File.TXT", "", "top/sub dir"},
        {"C:file.c", "file.c", "", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const ZooNames n = zoo_names(c.stored);
        EXPECT_EQ(n.short_name, c.short_name);
        EXPECT_EQ(n.long_name, c.long_name);
        EXPECT_EQ(n.directory, c.directory);
    }
}

}  // namespace
}  // namespace q9
