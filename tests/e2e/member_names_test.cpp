// Names from DOS archives read as UTF-8: listed, selected by masks and extracted under their
// converted names; --names=cpNNN and --names=raw; UTF-8 names written to ZIP with their
// flag and Unicode path field, and every writable type giving back a non-ASCII name unchanged.
#include <gtest/gtest.h>

#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

const std::string kBoxName = "\xCE\x93\xC3\x91\xC3\x9F\xCE\x93.txt";       // ΓÑßΓ.txt (code page 437)
const std::string kCyrillicName = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt";  // тест.txt (code page 866)
const std::string kCafe = "caf\xC3\xA9.txt";                                  // café.txt

std::string fixture() { return shared_path("fixtures/zip/sharpcompress_Zip.implode.zip").string(); }

TEST(MemberNames, DosNamesListExtractAndMatchAsUtf8) {
    struct Case {
        std::vector<std::string> prefix;  // options before the command word
        std::string name;                 // the name listed and extracted
    };
    const Case cases[] = {
        {{}, kBoxName},
        {{"--names=cp866"}, kCyrillicName},
        {{"--names=raw"}, "\xE2\xA5\xE1\xE2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        auto args = [&](std::vector<std::string> rest) {
            std::vector<std::string> all = c.prefix;
            all.insert(all.end(), rest.begin(), rest.end());
            return all;
        };
        RunResult l = d.q9(args({"l", fixture()}));
        EXPECT_EQ(l.status, 0) << l.all();
        EXPECT_NE(l.out.find(c.name), std::string::npos) << l.out;
        // The mask matches the converted name and selects that member alone.
        RunResult x = d.q9(args({"x", fixture(), c.name}));
        EXPECT_EQ(x.status, 0) << x.all();
        EXPECT_EQ(d.files(), std::vector<std::string>{c.name});
        EXPECT_EQ(d.read(c.name).size(), 15498u);
    }
}

TEST(MemberNames, AnUnknownNamesModeIsAnUnknownOption) {
    ScratchDir d;
    for (const char* bad : {"--names=cp99999", "--names=", "--names=latin"}) {
        RunResult r = d.q9({bad, "l", fixture()});
        EXPECT_EQ(r.status, 23) << bad << "\n" << r.all();
        EXPECT_NE(r.all().find(bad), std::string::npos) << r.all();
    }
}

TEST(MemberNames, Utf8NamesWrittenToZipCarryTheirFlag) {
    ScratchDir d;
    d.write(kCafe, "du caf\xC3\xA9\n");
    d.write("plain.txt", "ascii\n");
    RunResult a = d.q9({"a", "n.zip", kCafe, "plain.txt"});
    ASSERT_EQ(a.status, 0) << a.all();
    const std::string zip = d.read("n.zip");
    // General-purpose flags of the local headers: 0x800 for the UTF-8 name only.
    std::vector<std::uint16_t> flags;
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
        flags.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at + 6]) |
                                                   static_cast<unsigned char>(zip[at + 7]) << 8));
    EXPECT_EQ(flags, (std::vector<std::uint16_t>{0x800, 0}));
    RunOptions utf8;
    utf8.env["LC_ALL"] = "C.UTF-8";
    const std::vector<std::vector<std::string>> peers = {
        {"unzip", "-l", "n.zip"}, {"7zz", "l", "n.zip"}, {"bsdtar", "-tf", "n.zip"}, {"lsar", "n.zip"}};
    for (const auto& p : peers) {
        if (!have_program(p[0])) continue;
        RunResult r = d.run(p, utf8);
        EXPECT_NE(r.out.find(kCafe), std::string::npos) << p[0] << ":\n" << r.all();
    }
    RunResult l = d.q9({"l", "n.zip"});
    EXPECT_NE(l.out.find(kCafe), std::string::npos) << l.out;
}

TEST(MemberNames, EveryWritableTypeGivesBackANonAsciiName) {
    for (const auto& f : writable_formats()) {
        SCOPED_TRACE(f.label);
        ScratchDir src;
        src.write(kCafe, "content\n");
        RunResult a = src.q9({"a", f.archive("t"), kCafe});
        ASSERT_EQ(a.status, 0) << a.all();
        RunResult x = src.q9({"xY", f.archive("t"), "out/"});
        EXPECT_EQ(x.status, 0) << x.all();
        EXPECT_TRUE(src.exists("out/" + kCafe)) << x.all();
    }
}

// A name that only grows too long for the file system once converted is skipped with a
// reason; the raw bytes still extract. A Unicode path field that climbs out of the
// destination is made relative like any other name.
TEST(MemberNames, ConvertedNamesStayInsideTheDestinationAndWithinLimits) {
    ScratchDir d;
    const std::string shaded(200, '\xB0');  // 200 bytes; 600 once each becomes U+2591
    d.write(shaded, "long\n");
    ASSERT_EQ(d.q9({"a", "long.zip", shaded}).status, 0);
    std::filesystem::remove(d / shaded);
    RunResult x = d.q9({"xY", "long.zip", "out/"});
    EXPECT_EQ(x.status, 41) << x.all();
    EXPECT_NE(x.out.find("skipped"), std::string::npos) << x.out;
    RunResult raw = d.q9({"--names=raw", "xY", "long.zip", "out/"});
    EXPECT_EQ(raw.status, 0) << raw.all();
    EXPECT_EQ(d.read("out/" + shaded), "long\n");

    d.write(kCafe, "escape\n");
    ASSERT_EQ(d.q9({"a", "up.zip", kCafe}).status, 0);
    std::string zip = d.read("up.zip");
    // Point both Unicode path fields (id, size 14, version 1, then the CRC) at "../e1.txt",
    // as long as "café.txt"; the CRC still matches the stored name, so the field is used.
    const std::string field("\x75\x70\x0E\x00\x01", 5);
    int patched = 0;
    for (std::size_t at = zip.find(field); at != std::string::npos; at = zip.find(field, at + 1), ++patched)
        zip.replace(at + 9, 9, "../e1.txt");
    ASSERT_EQ(patched, 2);
    d.write("up.zip", zip);
    std::filesystem::create_directory(d / "dest");
    RunResult l = d.q9({"l", "up.zip"});
    EXPECT_NE(l.out.find("..\\e1.txt"), std::string::npos) << l.out;
    RunResult up = d.q9({"xY", "up.zip", "dest/"});
    EXPECT_EQ(up.status, 0) << up.all();
    EXPECT_TRUE(d.exists("dest/e1.txt")) << up.out;
    EXPECT_FALSE(d.exists("e1.txt"));
}

}  // namespace
}  // namespace q9::test
