// HAP archives built here from the layout: every header field reaches the entry, the
// members unpack and pass their CRC-16, the first header is found behind leading bytes,
// bytes after the last member are reported but leave the archive sound, a member whose data
// runs past the end or a stored member whose sizes disagree is damage; and the names a
// header holds for long file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "codecs/standard/hap_method.hpp"
#include "engine/byte_order.hpp"
#include "formats/hap/hap_format.hpp"
#include "support/memory_io.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Member {
    std::string name;
    std::string data;
    std::uint8_t method;  // 0 stored, 1 packed
    std::uint16_t crc;    // as stored
};

Bytes archive_header() { return {0x91, 0x33, 0x48, 0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

void add_member(Bytes& out, const Member& m) {
    const Bytes data(m.data.begin(), m.data.end());
    const Bytes packed = m.method == 1 ? test::pack_with(hap_pack, data) : data;
    append32le(out, 0x574A688Eu);
    append32le(out, static_cast<std::uint32_t>(packed.size()));
    out.insert(out.end(), 7, 0);
    append16le(out, m.crc);
    out.push_back(0x21);      // attributes
    append16le(out, 0x6B3C);  // time
    append16le(out, 0x5A21);  // date
    append32le(out, static_cast<std::uint32_t>(data.size()));
    std::string name = m.name;
    name.resize(13, '\0');
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(m.method + 21));
    out.insert(out.end(), packed.begin(), packed.end());
}

std::uint16_t crc_of(const std::string& s) { return crc16_of(Bytes(s.begin(), s.end())); }

TEST(HapReader, ReadsEveryFieldAndUnpacksTheMembers) {
    const std::string text = "the theme of the thesis: the the the, packed by context\n";
    const std::vector<Member> members = {
        {"README.TXT", text, 1, crc_of(text)},
        {"RAW.BIN", "stored bytes", 0, crc_of("stored bytes")},
        {"NOCRC.TXT", text, 1, 0},
    };
    Bytes image = archive_header();
    std::vector<std::uint64_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(image.size());
        add_member(image, m);
    }
    const Directory dir = test::read_directory(kHapFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok);
    EXPECT_EQ(dir.notice, "");
    ASSERT_EQ(dir.entries.size(), 3u);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ArchiveEntry& e = dir.entries[i];
        EXPECT_EQ(e.path, members[i].name);
        EXPECT_EQ(e.method, members[i].method);
        EXPECT_EQ(e.crc, members[i].crc);
        EXPECT_EQ(e.unpacked_size, members[i].data.size());
        EXPECT_EQ(e.attributes, 0x21);
        EXPECT_EQ(e.time, 0x6B3C);
        EXPECT_EQ(e.date, 0x5A21);
        EXPECT_EQ(e.host, 0);
        EXPECT_EQ(e.header_offset, offsets[i]);
        EXPECT_EQ(e.data_offset, offsets[i] + 40);
    }
    const auto results = test::test_members(kHapFormat, image, dir.entries);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(results[1].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(results[2].produced, text.size());  // CRC 0: unpacked whole, nothing to compare
}

TEST(HapReader, FindsTheFirstHeaderAndReportsWhatFollowsTheLast) {
    Bytes image(700, 0x8E);  // leading bytes (a program in front), past the first 512-byte piece
    const std::size_t first = image.size();
    add_member(image, {"A.TXT", "alpha", 0, crc_of("alpha")});
    const std::size_t end = image.size();
    image.insert(image.end(), {'t', 'r', 'a', 'i', 'l'});
    const Directory dir = test::read_directory(kHapFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].header_offset, first);
    EXPECT_NE(dir.notice, "");

    const Bytes exact(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end));
    EXPECT_EQ(test::read_directory(kHapFormat, exact).notice, "");
}

TEST(HapReader, NoMemberIsNoArchiveAndDataPastTheEndIsDamage) {
    EXPECT_EQ(test::read_directory(kHapFormat, archive_header()).status, DirStatus::empty);

    Bytes implausible = archive_header();  // packed size above the unpacked size
    add_member(implausible, {"A.TXT", "alpha", 0, 0});
    put32le(&implausible[15 + 22], 2);
    EXPECT_EQ(test::read_directory(kHapFormat, implausible).status, DirStatus::empty);

    Bytes cut = archive_header();
    add_member(cut, {"A.TXT", "alpha", 0, 0});
    add_member(cut, {"B.TXT", std::string(300, 'b'), 0, 0});
    cut.erase(cut.end() - 100, cut.end());
    const Directory dir = test::read_directory(kHapFormat, cut);
    EXPECT_EQ(dir.status, DirStatus::damaged);
    ASSERT_EQ(dir.entries.size(), 2u);
    EXPECT_EQ(dir.entries[0].path, "A.TXT");
    EXPECT_EQ(dir.entries[1].path, "");
}

// A stored member whose two sizes differ could not be copied out whole: it is marked as
// damage in its place and the member behind it is still read and tests ok.
TEST(HapReader, StoredMemberWithSizesThatDisagreeIsMarked) {
    Bytes image = archive_header();
    add_member(image, {"A.TXT", "alpha", 0, crc_of("alpha")});
    const std::size_t bad = image.size();
    add_member(image, {"B.TXT", "bravo bravo", 0, crc_of("bravo bravo")});
    const std::string text = "charlie packed by context, charlie packed by context\n";
    add_member(image, {"C.TXT", text, 1, crc_of(text)});
    put32le(&image[bad + 22], 5000);  // unpacked size above the stored bytes
    const Directory dir = test::read_directory(kHapFormat, image);
    EXPECT_EQ(dir.status, DirStatus::damaged);
    EXPECT_NE(dir.notice, "");
    ASSERT_EQ(dir.entries.size(), 3u);
    EXPECT_EQ(dir.entries[0].path, "A.TXT");
    EXPECT_EQ(dir.entries[1].path, "");
    EXPECT_EQ(dir.entries[1].header_offset, bad);
    EXPECT_EQ(dir.entries[2].path, "C.TXT");
    const auto results = test::test_members(kHapFormat, image, dir.entries);
    EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(results[1].outcome, test::MemberOutcome::header_damaged);
    EXPECT_EQ(results[2].outcome, test::MemberOutcome::ok);
}

TEST(HapNames, LongNamesAreCutWithATilde) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SHORT.TXT", "SHORT.TXT"},
        {"dir\\sub\\TWELVE.CHARS", "TWELVE.CHARS"},
        {"ABCDEFGHIJKL.TXT", "ABCDEFGHIJ~"},   // 16 characters, dot as the thirteenth
        {"ABCDEFGHIJK.TEXT", "ABCDEFGHIJK~"},  // dot as the twelfth
        {"averyveryverylongname", "averyveryv~"},
    };
    for (const auto& [stored, held] : cases) EXPECT_EQ(hap_stored_name(stored), held) << stored;
}

}  // namespace
}  // namespace q9
