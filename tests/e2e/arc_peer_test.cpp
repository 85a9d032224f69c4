// ARC and PAK archives against the tools that read them (nomarch) and write them (arc):
// the sample archives and archives made by arc in the test list as nomarch lists them,
// test "CRC OK" and extract byte for byte as nomarch extracts them; a .pak name reads the
// same archive as PAK; damage in the middle of the header chain, unknown methods and an
// ARC archive inside a ZIP archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One member line of a listing: name, unpacked size, date as yy-mm-dd and time as hh:mm.
struct Line {
    std::string name;
    std::string size, date, time;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.name << " " << l.size << " " << l.date << " " << l.time;
}

// nomarch -l: "name <tab> size yyyy-mm-dd hh:mm".
std::vector<Line> nomarch_lines(const std::string& out) {
    std::vector<Line> lines;
    const std::regex re(R"(^(\S+)\s+(\d+)\s+\d\d(\d\d-\d\d-\d\d) (\d\d:\d\d)\s*$)");
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);) {
        std::smatch m;
        if (std::regex_match(s, m, re)) lines.push_back({upper(m[1]), m[2], m[3], m[4]});
    }
    return lines;
}

// q9 l: "name unpacked packed ratio yy-mm-dd hh:mm:ss crc attributes method".
std::vector<Line> q9_lines(const std::string& out) {
    std::vector<Line> lines;
    const std::regex re(R"(^(\S+)\s+(\d+)\s+\d+\s+\S+\s+(\d\d-\d\d-\d\d) (\d\d:\d\d):\d\d\s+[0-9A-F]{4}\s+[0-9A-F]{4}\s*$)");
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);) {
        std::smatch m;
        if (std::regex_match(s, m, re)) lines.push_back({upper(m[1]), m[2], m[3], m[4]});
    }
    return lines;
}

class ArcPeers : public ::testing::Test {
protected:
    ScratchDir dir;

    void sh(const std::string& cmd) {
        auto r = dir.run({"sh", "-c", cmd});
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.all();
    }
    // Lists, tests and extracts `archive` (in the scratch directory) with q9 and with
    // nomarch, and compares: the same members, "CRC OK" for each, the same bytes out.
    void expect_as_nomarch(const std::string& archive) {
        SCOPED_TRACE(archive);
        RunResult ours = dir.q9({"l", archive});
        ASSERT_EQ(ours.status, 0) << ours.all();
        RunResult theirs = dir.run({"nomarch", "-l", archive});
        ASSERT_EQ(theirs.status, 0) << theirs.all();
        const std::vector<Line> members = nomarch_lines(theirs.out);
        ASSERT_FALSE(members.empty()) << theirs.out;
        EXPECT_EQ(q9_lines(ours.out), members) << ours.out << theirs.out;

        RunResult t = dir.q9({"t", archive});
        EXPECT_EQ(t.status, 0) << t.all();
        EXPECT_EQ(count_of(t.out, "CRC OK"), members.size()) << t.out;

        const std::string q = "q9-" + archive, n = "nm-" + archive;
        sh("mkdir " + q + " " + n);
        sh("cd " + q + " && " + std::string(Q9_BINARY) + " xY ../" + archive + " > /dev/null");
        sh("cd " + n + " && nomarch -U ../" + archive + " > /dev/null");
        for (const auto& m : members) {
            ASSERT_TRUE(dir.exists(n + "/" + m.name)) << m.name;
            ASSERT_TRUE(dir.exists(q + "/" + m.name)) << m.name;
            EXPECT_TRUE(dir.read(q + "/" + m.name) == dir.read(n + "/" + m.name)) << m.name;
        }
    }
};

TEST_F(ArcPeers, SampleArchivesReadAsNomarchReadsThem) {
    Q9_NEED_PROGRAM("nomarch");
    // Stored, packed, squeezed, crunched and squashed members.
    for (const char* name : {"pascalvault_rle90.ARC", "sharpcompress_Arc.uncompressed.arc",
                             "sharpcompress_Arc.squeezed.arc", "sharpcompress_Arc.crunched.arc",
                             "sharpcompress_Arc.squashed.arc"}) {
        fs::copy_file(shared_path(std::string("fixtures/arc/") + name), dir / name);
        expect_as_nomarch(name);
    }
}

TEST_F(ArcPeers, ArchivesMadeByArcReadBack) {
    Q9_NEED_PROGRAM("arc");
    Q9_NEED_PROGRAM("nomarch");
    std::string text;
    for (int i = 0; text.size() < 40000; ++i)
        text += "line " + std::to_string(i % 700) + " of the arc sample, with some words that repeat\n";
    std::string runs;
    for (int i = 0; i < 300; ++i) runs += std::string(static_cast<std::size_t>(i % 40 + 1), static_cast<char>(i * 7));
    runs += std::string(500, '\x90') + "\x90\x90x";
    std::mt19937 gen(7);
    std::string noise(5000, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    dir.write("src/TEXT.TXT", text);
    dir.write("src/RUNS.DAT", runs);
    dir.write("src/NOISE.BIN", noise);
    dir.write("src/ONE.TXT", "1");
    // arc a crunches (method 8), arc aq squashes (method 9); each keeps the smallest form.
    sh("cd src && arc a ../made.arc TEXT.TXT RUNS.DAT NOISE.BIN ONE.TXT > /dev/null");
    sh("cd src && arc aq ../squash.arc TEXT.TXT RUNS.DAT NOISE.BIN ONE.TXT > /dev/null");
    for (const char* archive : {"made.arc", "squash.arc"}) {
        expect_as_nomarch(archive);
        for (const char* name : {"TEXT.TXT", "RUNS.DAT", "NOISE.BIN", "ONE.TXT"})
            EXPECT_TRUE(dir.read(std::string("q9-") + archive + "/" + name) == dir.read(std::string("src/") + name))
                << archive << " " << name;
    }
    EXPECT_NE(dir.q9({"l", "made.arc"}).out.find(" 0008\n"), std::string::npos);
    EXPECT_NE(dir.q9({"l", "squash.arc"}).out.find(" 0009\n"), std::string::npos);
}

TEST_F(ArcPeers, AnArcArchiveNamedPakListsAsPak) {
    const fs::path sample = shared_path("fixtures/arc/sharpcompress_Arc.squashed.arc");
    fs::copy_file(sample, dir / "same.arc");
    fs::copy_file(sample, dir / "same.pak");
    RunResult arc = dir.q9({"l", "same.arc"});
    RunResult pak = dir.q9({"l", "same.pak"});
    ASSERT_EQ(pak.status, 0) << pak.all();
    // The same members, and no warning that the content is of another type: a PAK
    // archive begins as an ARC archive does.
    EXPECT_EQ(pak.out.substr(pak.out.find('\n', pak.out.find("same.pak"))),
              arc.out.substr(arc.out.find('\n', arc.out.find("same.arc"))));
    EXPECT_EQ(pak.out.find("?)"), std::string::npos) << pak.out;
    RunResult t = dir.q9({"t", "same.pak"});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), 3u) << t.out;
    // Content of another family under a .pak name is still pointed out.
    dir.write("a.txt", "some text");
    ASSERT_EQ(dir.q9({"a", "z.zip", "a.txt"}).status, 0);
    fs::rename(dir / "z.zip", dir / "z.pak");
    EXPECT_NE(dir.q9({"l", "z.pak"}).out.find("(ZIP ?)"), std::string::npos);
}

TEST_F(ArcPeers, DamagedHeaderInTheMiddle) {
    std::vector<std::uint8_t> image = read_bytes(shared_path("fixtures/arc/sharpcompress_Arc.crunched.arc"));
    const std::size_t second = 29 + get32le(image.data() + 15);
    ASSERT_EQ(image[second], 0x1A);
    image[second] = 0x00;
    dir.write("bad.arc", image);

    RunResult l = dir.q9({"l", "bad.arc"});
    EXPECT_EQ(l.status, 0) << l.all();
    const std::size_t first = l.out.find("TECT.TXT");
    const std::size_t mark = l.out.find("<archive directory (header) corrupted>");
    EXPECT_NE(first, std::string::npos) << l.out;
    EXPECT_NE(mark, std::string::npos) << l.out;
    EXPECT_LT(first, mark);
    EXPECT_EQ(l.out.find("TEST.EXE"), std::string::npos) << l.out;

    RunResult t = dir.q9({"t", "bad.arc"});
    EXPECT_EQ(t.status, 41) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), 1u) << t.out;

    // A member whose data was changed fails its CRC; the others still test sound.
    image = read_bytes(shared_path("fixtures/arc/sharpcompress_Arc.squeezed.arc"));
    image[29 + 2000] ^= 0x40;
    dir.write("flipped.arc", image);
    t = dir.q9({"t", "flipped.arc"});
    EXPECT_EQ(t.status, 41) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), 2u) << t.out;
}

TEST_F(ArcPeers, MethodsWithoutDecoderAreReportedAsUnknown) {
    std::vector<std::uint8_t> image;
    auto member = [&image](std::uint8_t method, const std::string& name, const std::string& data) {
        image.push_back(0x1A);
        image.push_back(method);
        std::string field = name;
        field.resize(13, '\0');
        image.insert(image.end(), field.begin(), field.end());
        append32le(image, static_cast<std::uint32_t>(data.size()));
        append32le(image, 0x8C215A6B);
        const std::vector<std::uint8_t> bytes(data.begin(), data.end());
        append16le(image, crc16_of(bytes));
        append32le(image, static_cast<std::uint32_t>(data.size()));
        image.insert(image.end(), data.begin(), data.end());
    };
    member(5, "OLDLZW.TXT", "abc");
    member(10, "PAK.TXT", "defg");
    member(2, "STORED.TXT", "stored text");
    image.insert(image.end(), {0x1A, 0x00});
    for (const char* name : {"m.arc", "m.pak"}) {
        dir.write(name, image);
        RunResult l = dir.q9({"l", name});
        EXPECT_NE(l.out.find(" 0005\n"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find(" 000A\n"), std::string::npos) << l.out;
        RunResult t = dir.q9({"t", name});
        EXPECT_EQ(t.status, 41) << t.all();
        EXPECT_EQ(count_of(t.out, "unknown archive compressing method"), 2u) << t.out;
        EXPECT_EQ(count_of(t.out, "CRC OK"), 1u) << t.out;
    }
}

TEST_F(ArcPeers, NestedListingOfAnArcArchiveInAZip) {
    fs::copy_file(shared_path("fixtures/arc/sharpcompress_Arc.crunched.arc"), dir / "old.arc");
    dir.write("readme.txt", "an old collection");
    ASSERT_EQ(dir.q9({"aM0", "outer.zip", "old.arc", "readme.txt"}).status, 0);
    RunResult r = dir.q9({"lL", "outer.zip"});
    ASSERT_EQ(r.status, 0) << r.all();
    const std::size_t outer = r.out.find("\nold.arc ");
    ASSERT_NE(outer, std::string::npos) << r.out;
    // The members of the ARC archive follow it, indented, with their packed sizes.
    for (const char* line : {"\n  TECT.TXT               5252 25-03-11\n", "\n  TEST.EXE              28040 25-03-11\n",
                             "\n  TEST.JPG              39864 25-03-11\n"})
        EXPECT_GT(r.out.find(line), outer) << line << r.out;
    EXPECT_NE(r.out.find("Total: 5 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test
