// The ARC and PAK header walk on images built here: what each header gives the entry, the
// old 25-byte stored header, and where the walk stops on damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "engine/byte_order.hpp"
#include "formats/arc/arc_format.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends a member: header (29 bytes, or 25 for method 1) and its data stored as given.
void add_member(Bytes& out, std::uint8_t method, const std::string& name, const std::string& data,
                std::uint32_t unpacked) {
    out.push_back(0x1A);
    out.push_back(method);
    std::string field = name;
    field.resize(13, '\0');
    out.insert(out.end(), field.begin(), field.end());
    append32le(out, static_cast<std::uint32_t>(data.size()));
    append16le(out, 0x5A6B);  // date
    append16le(out, 0x8C21);  // time
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    append16le(out, crc16_of(bytes));
    if (method != 1) append32le(out, unpacked);
    out.insert(out.end(), data.begin(), data.end());
}

void add_end(Bytes& out) {
    out.push_back(0x1A);
    out.push_back(0);
}

TEST(ArcReader, ReadsEveryHeaderUpToTheEndMark) {
    Bytes image;
    add_member(image, 2, "FIRST.TXT", "hello", 5);
    add_member(image, 1, "OLD.TXT", "old form", 0);
    add_member(image, 10, "PAKONLY.DAT", "xyz", 99);  // a method listed only
    add_end(image);
    image.insert(image.end(), {0x1A, 0x1A, 'j', 'u', 'n', 'k'});  // padding after the end is ignored

    for (const FormatDescriptor* format : {&kArcFormat, &kPakFormat}) {
        const Directory dir = test::read_directory(*format, image);
        ASSERT_EQ(dir.status, DirStatus::ok);
        ASSERT_EQ(dir.entries.size(), 3u);
        const ArchiveEntry& a = dir.entries[0];
        EXPECT_EQ(a.path, "FIRST.TXT");
        EXPECT_EQ(a.method, 2);
        EXPECT_EQ(a.packed_size, 5u);
        EXPECT_EQ(a.unpacked_size, 5u);
        EXPECT_EQ(a.date, 0x5A6B);
        EXPECT_EQ(a.time, 0x8C21);
        EXPECT_EQ(a.header_offset, 0u);
        EXPECT_EQ(a.data_offset, 29u);
        EXPECT_EQ(a.crc, crc16_of(Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(a.host, 255);
        // Method 1's header has no unpacked size: the data starts 25 bytes in.
        const ArchiveEntry& b = dir.entries[1];
        EXPECT_EQ(b.path, "OLD.TXT");
        EXPECT_EQ(b.header_offset, 34u);
        EXPECT_EQ(b.data_offset, 34u + 25u);
        EXPECT_EQ(b.unpacked_size, 8u);
        EXPECT_EQ(dir.entries[2].method, 10);
        EXPECT_EQ(dir.entries[2].unpacked_size, 99u);

        // Stored members test sound; the PAK method is unknown.
        auto results = test::test_members(*format, image, dir.entries);
        EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
        EXPECT_EQ(results[1].outcome, test::MemberOutcome::ok);
        EXPECT_EQ(results[2].outcome, test::MemberOutcome::unknown_method);
    }
}

TEST(ArcReader, ThirteenCharacterNamesAreHeldWhole) {
    Bytes image;
    add_member(image, 2, "ABCDEFGH.IJKL", "x", 1);  // no terminating zero in the field
    add_end(image);
    const Directory dir = test::read_directory(kArcFormat, image);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].path, "ABCDEFGH.IJKL");
}

TEST(ArcReader, DamageEndsTheWalkWithAMark) {
    Bytes good;
    add_member(good, 2, "ONE", "1111", 4);
    const std::size_t second = good.size();
    add_member(good, 2, "TWO", "2222", 4);
    add_member(good, 2, "THREE", "3333", 4);
    add_end(good);

    Bytes bad_mark = good;
    bad_mark[second] = 0x1B;
    Bytes empty_name = good;
    empty_name[second + 2] = 0;
    Bytes cut = good;
    cut.resize(second + 10);
    Bytes no_end = good;
    no_end.resize(good.size() - 2);
    Bytes past_end = good;
    put32le(past_end.data() + second + 15, 0x7FFFFFFF);  // the data would run past the file
    put32le(past_end.data() + second + 25, 0x7FFFFFFF);

    struct Case {
        const char* what;
        const Bytes& image;
        std::size_t members;
    };
    const Case cases[] = {
        {"header without its mark", bad_mark, 1},
        {"header with an empty name", empty_name, 1},
        {"header cut short", cut, 1},
        {"no end mark", no_end, 3},
        {"packed size past the end", past_end, 2},
    };
    for (const auto& c : cases) {
        const Directory dir = test::read_directory(kArcFormat, c.image);
        EXPECT_EQ(dir.status, DirStatus::damaged) << c.what;
        ASSERT_EQ(dir.entries.size(), c.members + 1) << c.what;
        EXPECT_EQ(dir.entries[0].path, "ONE") << c.what;
        EXPECT_TRUE(dir.entries.back().path.empty()) << c.what;
    }
    // The member whose size runs past the end fails its test cleanly.
    const Directory dir = test::read_directory(kArcFormat, past_end);
    auto results = test::test_members(kArcFormat, past_end, dir.entries);
    EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(results[1].outcome, test::MemberOutcome::damaged);
}

TEST(ArcReader, NoMemberIsNoArchive) {
    for (const Bytes& image : {Bytes{}, Bytes{0x1A, 0x00}, Bytes{'P', 'K', 3, 4}, Bytes{0x1A, 0x02, 'A'}}) {
        const Directory dir = test::read_directory(kArcFormat, image);
        EXPECT_EQ(dir.status, DirStatus::empty);
        EXPECT_TRUE(dir.entries.empty());
    }
}

}  // namespace
}  // namespace q9
