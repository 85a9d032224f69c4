// SQZ archives built here from the layout: every header field reaches the entry, a comment
// block before the members becomes the archive comment, a damaged header gives an
// empty-named entry and the members behind it are found again, so does a member cut short
// or stored with two sizes, a size byte below 19 ends
// the directory cleanly, a missing end byte is damage, and the archive header is found
// behind leading bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "engine/byte_order.hpp"
#include "formats/sqz/sqz_format.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes archive_header(std::uint8_t host = 0) { return {'H', 'L', 'S', 'Q', 'Z', '1', host, 2}; }

// Appends a member header and its data (stored unless `method` says otherwise).
std::size_t add_member(Bytes& out, const std::string& name, const std::string& data, std::uint8_t method = 0) {
    const std::size_t at = out.size();
    Bytes h(20, 0);
    h[0] = static_cast<std::uint8_t>(18 + name.size());
    h[2] = method;
    put32le(&h[3], static_cast<std::uint32_t>(data.size()));
    put32le(&h[7], static_cast<std::uint32_t>(data.size()));
    put16le(&h[11], 0x6B3C);
    put16le(&h[13], 0x5A21);
    h[15] = 0x20;
    put32le(&h[16], crc32_of(Bytes(data.begin(), data.end())));
    h.insert(h.end(), name.begin(), name.end());
    h[1] = sqz_checksum(h.data(), h.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), data.begin(), data.end());
    return at;
}

TEST(SqzReader, ReadsEveryFieldAndTheCommentBlock) {
    Bytes image = archive_header(6);  // members made on Unix
    // Comment block: type 1, then (the 16-bit number at its offset 3) + 9 bytes.
    const Bytes block = {1, 0xAA, 0xBB, 4, 0, 'n', 'o', 't', 'e', '!', '!', '!', '!', '!'};
    image.insert(image.end(), block.begin(), block.end());
    const std::size_t first = add_member(image, "DOC\\README.TXT", "hello sqz");
    const std::size_t second = add_member(image, "PACKED.DAT", "xyz", 0x19);  // method 9, flags 1
    image.push_back(0);

    const Directory dir = test::read_directory(kSqzFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok);
    EXPECT_EQ(dir.comment, std::string(block.begin() + 1, block.end()));
    ASSERT_EQ(dir.entries.size(), 2u);
    const ArchiveEntry& a = dir.entries[0];
    EXPECT_EQ(a.path, "DOC\\README.TXT");
    EXPECT_EQ(a.method, 0);
    EXPECT_EQ(a.method_flags, 0);
    EXPECT_EQ(a.entry_flags, 0);
    EXPECT_EQ(a.packed_size, 9u);
    EXPECT_EQ(a.unpacked_size, 9u);
    EXPECT_EQ(a.time, 0x6B3C);
    EXPECT_EQ(a.date, 0x5A21);
    EXPECT_EQ(a.attributes, 0x20);
    EXPECT_EQ(a.crc, crc32_of(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 's', 'q', 'z'}));
    EXPECT_EQ(a.host, 3);
    EXPECT_EQ(a.header_offset, first);
    EXPECT_EQ(a.data_offset, first + 20 + 14);
    const ArchiveEntry& b = dir.entries[1];
    EXPECT_EQ(b.header_offset, second);
    EXPECT_EQ(b.method, 9);
    EXPECT_EQ(b.method_flags, 1);
    EXPECT_EQ(b.entry_flags, 0x08);

    const auto results = test::test_members(kSqzFormat, image, dir.entries);
    EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(results[1].outcome, test::MemberOutcome::unknown_method);
}

TEST(SqzReader, DamagedHeaderIsMarkedAndTheNextOneFound) {
    Bytes image = archive_header();
    add_member(image, "ONE.TXT", "first member");
    const std::size_t bad = add_member(image, "TWO.TXT", "second member");
    add_member(image, "THREE.TXT", "third member");
    image.push_back(0);
    image[bad + 5] ^= 0x40;  // packed size: checksum wrong
    const Directory dir = test::read_directory(kSqzFormat, image);
    EXPECT_EQ(dir.status, DirStatus::damaged);
    ASSERT_EQ(dir.entries.size(), 3u);
    EXPECT_EQ(dir.entries[0].path, "ONE.TXT");
    EXPECT_EQ(dir.entries[1].path, "");
    EXPECT_EQ(dir.entries[2].path, "THREE.TXT");
    EXPECT_EQ(test::test_members(kSqzFormat, image, dir.entries)[2].outcome, test::MemberOutcome::ok);
}

// Members that a test could not read whole: each is marked as damage in its place, the
// directory is damaged, and every other member still tests ok (none ends the run).
TEST(SqzReader, MembersThatCannotBeReadWholeAreMarked) {
    struct Case {
        std::string what;
        void (*spoil)(Bytes& image, std::size_t second);
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"data cut short", [](Bytes& image, std::size_t) { image.erase(image.end() - 5, image.end()); },
         {"ONE.TXT", ""}},
        {"stored sizes disagree",
         [](Bytes& image, std::size_t second) {
             put32le(&image[second + 7], 4000);  // unpacked size above the stored bytes
             image[second + 1] = sqz_checksum(&image[second], 20 + 7);
         },
         {"ONE.TXT", "", "THREE.TXT"}},
    };
    for (const Case& c : cases) {
        Bytes image = archive_header();
        add_member(image, "ONE.TXT", "first member");
        const std::size_t second = add_member(image, "TWO.TXT", "second member");
        if (c.paths.size() == 3) {
            add_member(image, "THREE.TXT", "third member");
            image.push_back(0);
        }
        c.spoil(image, second);
        const Directory dir = test::read_directory(kSqzFormat, image);
        EXPECT_EQ(dir.status, DirStatus::damaged) << c.what;
        EXPECT_NE(dir.notice, "") << c.what;
        std::vector<std::string> paths;
        for (const ArchiveEntry& e : dir.entries) paths.push_back(e.path);
        EXPECT_EQ(paths, c.paths) << c.what;
        EXPECT_EQ(dir.entries[1].header_offset, second) << c.what;
        const auto results = test::test_members(kSqzFormat, image, dir.entries);
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i].outcome, paths[i].empty() ? test::MemberOutcome::header_damaged
                                                           : test::MemberOutcome::ok)
                << c.what << " " << i;
    }
}

TEST(SqzReader, WhereTheDirectoryEnds) {
    struct Case {
        std::string what;
        Bytes tail;
        DirStatus status;
        std::size_t entries;
    };
    const std::vector<Case> cases = {
        {"end byte 0", {0}, DirStatus::ok, 1},
        {"size byte 18", {18, 1, 2, 3}, DirStatus::ok, 1},
        {"no end byte", {}, DirStatus::damaged, 2},
        {"header cut short", {40, 0, 0}, DirStatus::damaged, 2},
    };
    for (const Case& c : cases) {
        Bytes image = archive_header();
        add_member(image, "ONE.TXT", "first member");
        image.insert(image.end(), c.tail.begin(), c.tail.end());
        const Directory dir = test::read_directory(kSqzFormat, image);
        EXPECT_EQ(dir.status, c.status) << c.what;
        EXPECT_EQ(dir.entries.size(), c.entries) << c.what;
    }
    EXPECT_EQ(test::read_directory(kSqzFormat, Bytes{'H', 'L', 'S', 'Q'}).status, DirStatus::empty);
}

TEST(SqzReader, ArchiveHeaderFoundBehindLeadingBytes) {
    Bytes image(300, 'M');  // a self-extracting program in front
    const Bytes header = archive_header(6);
    image.insert(image.end(), header.begin(), header.end());
    const std::size_t first = add_member(image, "ONE.TXT", "first member");
    image.push_back(0);
    const Directory dir = test::read_directory(kSqzFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].header_offset, first);
    EXPECT_EQ(dir.entries[0].host, 0);  // the host byte counts only at the archive's start
}

}  // namespace
}  // namespace q9
