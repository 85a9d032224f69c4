// HAP and SQZ archives through the program (nothing else on Linux reads them): HAP archives
// of the corpus made, listed, tested and extracted, long names cut to 8.3 with '~' (and
// matched in that form by updates, one file per short name), a member without a CRC tested as "CRC?", bytes after the last member; SQZ archives made, updated,
// read with a comment block (which a rewrite drops) and with a damaged header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "formats/sqz/sqz_format.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the string from the vector's iterators, not from a C string, so zero bytes inside a
// header or file survive and comparisons cover the full length.
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// The name cutting shows in the pairs: 11 and 12 characters stay as they are, while
// "lcet10-texts.txt" keeps its first 10 characters and gains '~', giving the 11-character
// "lcet10-tex~". The cut ignores the dot, so "fireworks.jpeg" becomes "fireworks.~".
TEST(HapArchives, CorpusMadeAndReadBackWithShortNames) {
    ScratchDir dir;
    // Stored names: as they are (11 and 12 characters), and cut from 16 characters.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"alice29.txt", "alice29.txt"},
        {"asyoulik.txt", "asyoulik.txt"},
        {"lcet10-texts.txt", "lcet10-tex~"},
        {"fireworks.jpeg", "fireworks.~"},
        {"urls.10K", "urls.10K"},
    };
    // Runs parallel to `files`: index i names the corpus file whose bytes are written under the
    // i-th long name. The two lists must keep the same order and length, or the comparison after
    // extraction uses the wrong original.
    const std::vector<std::string> sources = {"alice29.txt", "asyoulik.txt", "lcet10.txt", "fireworks.jpeg", "urls.10K"};
    std::vector<std::string> add = {"a", "c.hap"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        dir.write("in/" + files[i].first, read_bytes(shared_path("corpus/" + sources[i])));
        add.push_back("in/" + files[i].first);
    }
    ASSERT_EQ(dir.q9(add).status, 0);
    const Bytes image = read_bytes(dir / "c.hap");
    ASSERT_GE(image.size(), 15u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x91, 0x33, 0x48, 0x46}));
    // The archive header takes 15 bytes, so the first member's signature starts at offset 15. Its
    // header is 40 bytes long, which puts the method byte at 15 + 39.
    EXPECT_EQ(get32le(image.data() + 15), 0x574A688Eu);
    EXPECT_EQ(image[15 + 39], 1 + 21);  // the first member is packed with the HAP method

    RunResult list = dir.q9({"l", "c.hap"});
    EXPECT_EQ(list.status, 0) << list.all();
    // The leading newline ties the match to the start of a listing line, so a name shown with its
    // "in\" directory in front would not pass.
    for (const auto& f : files) EXPECT_NE(list.out.find("\n" + f.second), std::string::npos) << f.second << list.out;

    RunResult test = dir.q9({"t", "c.hap"});
    EXPECT_EQ(test.status, 0) << test.all();
    EXPECT_EQ(count_of(test.out, "CRC OK"), files.size()) << test.out;

    ASSERT_EQ(dir.q9({"xY", "c.hap", "out/"}).status, 0);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(dir.read("out/" + files[i].second) == text_of(read_bytes(shared_path("corpus/" + sources[i]))))
            << files[i].second;
}

// HAP keeps only an 8.3 form of each file name: adding the same long-named file again
// replaces its member, and of two files that take one 8.3 name in a run only the first goes
// in (the other is named, the rest added, status 41).
TEST(HapArchives, UpdatesMatchTheShortNameAndOneShortNameHoldsOneFile) {
    ScratchDir dir;
    dir.write("file_with_long_name.txt", "first version\n");
    dir.write("sub/short.txt", "short, in a directory\n");
    ASSERT_EQ(dir.q9({"a", "x.hap", "file_with_long_name.txt", "sub/short.txt"}).status, 0);
    dir.write("file_with_long_name.txt", "second version, longer\n");
    dir.write("sub/short.txt", "short again\n");
    // Both names must be cut before they are matched with the members. If the long name were
    // compared as typed, it would miss "file_with_~", and the total below would be 3, not 2.
    RunResult again = dir.q9({"a", "x.hap", "file_with_long_name.txt", "sub/short.txt"});
    EXPECT_EQ(again.status, 0) << again.all();
    RunResult list = dir.q9({"l", "x.hap"});
    EXPECT_NE(list.out.find("Total: 2 "), std::string::npos) << list.out;
    ASSERT_EQ(dir.q9({"xY", "x.hap", "out/"}).status, 0);
    EXPECT_EQ(dir.read("out/file_with_~"), "second version, longer\n");
    // The file went in as sub/short.txt but comes out directly under out/, since the member holds
    // no directory.
    EXPECT_EQ(dir.read("out/short.txt"), "short again\n");

    dir.write("file_with_lots.txt", "another file of the same short name\n");
    dir.write("other.txt", "other\n");
    RunResult clash = dir.q9({"a", "y.hap", "file_with_long_name.txt", "file_with_lots.txt", "other.txt"});
    EXPECT_EQ(clash.status, 41) << clash.all();
    EXPECT_EQ(count_of(clash.out, "stored as file_with_~"), 1u) << clash.out;
    // Which of the two files goes in first is not assumed. The message names the refused one, and
    // the member must then hold the other's content: if file_with_lots.txt was refused, "second
    // version, longer" is expected.
    const bool lots_refused = clash.out.find("file_with_lots.txt - stored as") != std::string::npos;
    ASSERT_EQ(dir.q9({"xY", "y.hap", "out2/"}).status, 0);
    EXPECT_EQ(dir.read("out2/file_with_~"), dir.read(lots_refused ? "file_with_long_name.txt" : "file_with_lots.txt"));
    EXPECT_EQ(dir.read("out2/other.txt"), "other\n");
    EXPECT_NE(dir.q9({"l", "y.hap"}).out.find("Total: 2 "), std::string::npos);
}

// A member header as the layout gives it, its data stored.
void add_hap_member(Bytes& out, const std::string& name, const std::string& data, std::uint16_t crc) {
    append32le(out, 0x574A688Eu);
    append32le(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), 7, 0);
    append16le(out, crc);
    out.push_back(0x20);
    append16le(out, 0x6B3C);
    append16le(out, 0x5A21);
    append32le(out, static_cast<std::uint32_t>(data.size()));
    std::string field = name;
    // The name field has a fixed width: "GOOD.TXT" gets five zero bytes after its 8 characters,
    // and a full 12-character 8.3 name still keeps one. Anything past 13 characters would be cut
    // here.
    field.resize(13, '\0');
    out.insert(out.end(), field.begin(), field.end());
    // Method byte of a stored member. A member packed with the HAP method has 1 + 21 here, as the
    // corpus test checks.
    out.push_back(21);
    out.insert(out.end(), data.begin(), data.end());
}

TEST(HapArchives, MemberWithoutCrcAndBytesAfterTheLastMember) {
    ScratchDir dir;
    // Four signature bytes and eleven zeros make the 15-byte archive header, so the first member
    // starts at offset 15.
    Bytes image = {0x91, 0x33, 0x48, 0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string good = "kept with its CRC", blind = "kept without one";
    add_hap_member(image, "GOOD.TXT", good, crc16_of(Bytes(good.begin(), good.end())));
    // A CRC field of 0 marks a member that has none. T reports it as "CRC?" and still ends with
    // status 0, so it does not count as an error.
    add_hap_member(image, "BLIND.TXT", blind, 0);
    image.insert(image.end(), {'e', 'x', 't', 'r', 'a'});
    dir.write("h.hap", image);

    RunResult list = dir.q9({"l", "h.hap"});
    EXPECT_EQ(list.status, 0) << list.all();
    EXPECT_NE(list.out.find("Data follows the last HAP member"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nGOOD.TXT"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nBLIND.TXT"), std::string::npos) << list.out;

    RunResult test = dir.q9({"t", "h.hap"});
    EXPECT_EQ(test.status, 0) << test.all();
    EXPECT_EQ(count_of(test.out, "CRC OK"), 1u) << test.out;
    EXPECT_EQ(count_of(test.out, "CRC?"), 1u) << test.out;
    ASSERT_EQ(dir.q9({"xY", "h.hap", "out/"}).status, 0);
    EXPECT_EQ(dir.read("out/BLIND.TXT"), blind);

    // Damage in the member that keeps a CRC is found; the one without still says "CRC?".
    image[15 + 40 + 2] ^= 1;
    dir.write("h.hap", image);
    RunResult bad = dir.q9({"t", "h.hap"});
    EXPECT_NE(bad.status, 0) << bad.out;
    EXPECT_EQ(count_of(bad.out, "CRC?"), 1u) << bad.out;
}

TEST(SqzArchives, MadeUpdatedAndDeletedFrom) {
    ScratchDir dir;
    dir.write("one.txt", "first file\n");
    dir.write("sub/two.txt", read_bytes(shared_path("corpus/alice29.txt")));
    dir.write("empty.txt", "");
    ASSERT_EQ(dir.q9({"a", "s.sqz", "one.txt", "sub/two.txt"}).status, 0);
    const Bytes made = read_bytes(dir / "s.sqz");
    // The explicit length 8 is needed because the signature holds a zero byte. Without it the
    // expected string would end after "HLSQZ1".
    EXPECT_EQ(text_of(Bytes(made.begin(), made.begin() + 8)), std::string("HLSQZ1\0\2", 8));
    EXPECT_EQ(made.back(), 0);
    // The empty file joins in a run of its own, and one.txt is then added again with new content.
    // A total of 3 shows that the second add replaced the member instead of adding a duplicate.
    ASSERT_EQ(dir.q9({"a", "s.sqz", "empty.txt"}).status, 0);
    dir.write("one.txt", "first file, changed and longer\n");
    ASSERT_EQ(dir.q9({"a", "s.sqz", "one.txt"}).status, 0);

    RunResult list = dir.q9({"l", "s.sqz"});
    EXPECT_EQ(list.status, 0) << list.all();
    EXPECT_NE(list.out.find("Total: 3 "), std::string::npos) << list.out;
    RunResult test = dir.q9({"t", "s.sqz"});
    EXPECT_EQ(test.status, 0) << test.all();
    EXPECT_EQ(count_of(test.out, "CRC OK"), 3u) << test.out;
    ASSERT_EQ(dir.q9({"xY", "s.sqz", "out/"}).status, 0);
    EXPECT_EQ(dir.read("out/one.txt"), "first file, changed and longer\n");
    EXPECT_EQ(dir.read("out/sub/two.txt"), text_of(read_bytes(shared_path("corpus/alice29.txt"))));
    EXPECT_EQ(dir.read("out/empty.txt"), "");

    ASSERT_EQ(dir.q9({"d", "s.sqz", "one.txt"}).status, 0);
    RunResult after = dir.q9({"l", "s.sqz"});
    EXPECT_NE(after.out.find("Total: 2 "), std::string::npos) << after.out;
}

// A member header as the layout gives it, its data stored.
void add_sqz_member(Bytes& out, const std::string& name, const std::string& data) {
    Bytes h(20, 0);
    // The size byte leaves out itself and the checksum byte: "A.TXT" gives 18 + 5 = 23 for a
    // header of 25 bytes. It is a single byte, so names must stay at 237 characters or fewer.
    h[0] = static_cast<std::uint8_t>(18 + name.size());
    put32le(&h[3], static_cast<std::uint32_t>(data.size()));
    put32le(&h[7], static_cast<std::uint32_t>(data.size()));
    put16le(&h[11], 0x6B3C);
    put16le(&h[13], 0x5A21);
    put32le(&h[16], crc32_of(Bytes(data.begin(), data.end())));
    h.insert(h.end(), name.begin(), name.end());
    // Must come after the other fields and the name are in place, since the checksum is taken from
    // the finished header. A field changed later would make the member look damaged.
    h[1] = sqz_checksum(h.data(), h.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), data.begin(), data.end());
}

TEST(SqzArchives, CommentBlockReadAndDroppedOnRewrite) {
    ScratchDir dir;
    Bytes image = {'H', 'L', 'S', 'Q', 'Z', '1', 0, 2};
    // The block starts with 1, a value no member header made here can have, because their size
    // byte is at least 18. That difference is what the check after the rewrite relies on.
    const Bytes block = {1, 0, 0, 3, 0, 'a', 'b', 'c', 'n', 'o', 't', 'e', '!'};
    image.insert(image.end(), block.begin(), block.end());
    add_sqz_member(image, "A.TXT", "member a");
    image.push_back(0);
    dir.write("c.sqz", image);
    RunResult list = dir.q9({"l", "c.sqz"});
    EXPECT_EQ(list.status, 0) << list.all();
    EXPECT_NE(list.out.find("abcnote!"), std::string::npos) << list.out;
    RunResult test = dir.q9({"t", "c.sqz"});
    EXPECT_EQ(count_of(test.out, "CRC OK"), 1u) << test.out;

    dir.write("b.txt", "member b");
    ASSERT_EQ(dir.q9({"a", "c.sqz", "b.txt"}).status, 0);
    const Bytes rewritten = read_bytes(dir / "c.sqz");
    ASSERT_GT(rewritten.size(), 9u);
    // Offset 8 is the first byte after the signature. A one-character name already gives 18 + 1 =
    // 19, and both names here have five characters, giving 23, whereas a kept comment block would
    // put 1 here.
    EXPECT_GE(rewritten[8], 19);  // a member header, no comment block
    RunResult again = dir.q9({"t", "c.sqz"});
    EXPECT_EQ(count_of(again.out, "CRC OK"), 2u) << again.out;
}

TEST(SqzArchives, DamagedHeaderShowsWhereAndTheRestIsRead) {
    ScratchDir dir;
    Bytes image = {'H', 'L', 'S', 'Q', 'Z', '1', 0, 2};
    add_sqz_member(image, "ONE.TXT", "member one");
    // Offset where the second member starts: 8 signature bytes, a 27-byte header and 10 data bytes
    // give 45, so the checksum changed below is byte 46.
    const std::size_t bad = image.size();
    add_sqz_member(image, "TWO.TXT", "member two");
    add_sqz_member(image, "THREE.TXT", "member three");
    image.push_back(0);
    // XOR with a nonzero value changes the byte whatever it was, so the stored checksum cannot
    // match by chance. Size byte, name and data of TWO.TXT stay as they were.
    image[bad + 1] ^= 0x55;  // checksum
    dir.write("d.sqz", image);
    RunResult list = dir.q9({"l", "d.sqz"});
    EXPECT_NE(list.out.find("\nONE.TXT"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nTHREE.TXT"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("\nTWO.TXT"), std::string::npos) << list.out;
    // The two undamaged members still test as "CRC OK", but the status must not be 0, so a script
    // can notice that a member was lost.
    RunResult test = dir.q9({"t", "d.sqz"});
    EXPECT_NE(test.status, 0) << test.out;
    EXPECT_EQ(count_of(test.out, "CRC OK"), 2u) << test.out;
}

}  // namespace
}  // namespace q9::test
