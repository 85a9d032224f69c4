// RAR archives end to end: the version-1.5 fixtures test and extract exactly (unar's output
// is the reference where it reads the file), RAR 2.x members are reported as unknown
// methods, a self-extractor whose marker lies too far in is refused; archives q9 writes pass
// bsdtar, lsar and unrar-free; solid archives are never changed; a RAR archive inside a ZIP
// is listed nested.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

const std::map<std::string, std::string> kUtc = {{"TZ", "UTC"}};

std::string fixture(const char* name) { return shared_path(std::string("fixtures/rar/") + name).string(); }

// Sets a block header's CRC to match its first `span` bytes.
void reseal(std::vector<std::uint8_t>& a, std::size_t at, std::size_t span) {
    const std::uint32_t crc = ~crc32_update(a.data() + at + 2, span - 2, 0xFFFFFFFFu);
    put16le(&a[at], crc & 0xFFFFu);
}

class RarArchives : public ::testing::Test {
protected:
    ScratchDir dir;

    RunResult q9(const std::vector<std::string>& args) {
        RunOptions o;
        o.env = kUtc;
        o.timeout_seconds = 60;
        return dir.q9(args, o);
    }
    RunResult sh(const std::string& cmd) {
        RunOptions o;
        o.env = kUtc;
        auto r = dir.run({"sh", "-c", cmd}, o);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.all();
        return r;
    }
};

TEST_F(RarArchives, Version15FixturesTestCrcOkForEveryFile) {
    const struct {
        const char* name;
        std::vector<std::string> files, directories;
    } cases[] = {
        {"rarfile_rar15-comment.rar", {"FILE1.TXT", "FILE2.TXT"}, {}},
        {"rarfile_rar15-comment-lock.rar", {"FILE1.TXT", "FILE2.TXT"}, {}},
        {"sharpcompress_Rar15.rar", {"EXE\\TEST.EXE", "JPG\\TEST.JPG", "TECT.TXT"}, {"EXE\\", "JPG\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult t = q9({"t", fixture(c.name)});
        EXPECT_EQ(t.status, 0) << t.all();
        for (const auto& f : c.files) EXPECT_NE(t.out.find(f + " "), std::string::npos) << f << "\n" << t.out;
        EXPECT_EQ(count_of(t.out, "CRC OK"), c.files.size()) << t.out;
        for (const auto& d : c.directories) EXPECT_NE(t.out.find(d + " - directory!"), std::string::npos) << t.out;
    }
}

TEST_F(RarArchives, PackedMembersExtractAsUnarDoes) {
    if (!have_program("unar")) GTEST_SKIP() << "unar is not installed";
    const std::string path = fixture("sharpcompress_Rar15.rar");
    sh(std::string("mkdir q && cd q && ") + Q9_BINARY + " xY '" + path + "' > /dev/null");
    sh("unar -q -D -o u '" + path + "'");
    for (const char* f : {"EXE/TEST.EXE", "JPG/TEST.JPG", "TECT.TXT"}) {
        ASSERT_TRUE(dir.exists(std::string("q/") + f)) << f;
        EXPECT_TRUE(dir.read(std::string("q/") + f) == dir.read(std::string("u/") + f)) << f;
    }
    EXPECT_EQ(dir.files().size(), 6u);
}

// RAR 1.5 writes its settings '1' to '5' in one stream format: the packed member of the
// comment fixture read under each other method character.
TEST_F(RarArchives, EveryVersion15MethodCharacterUnpacks) {
    const std::vector<std::uint8_t> good = read_bytes(fixture("rarfile_rar15-comment.rar"));
    constexpr std::size_t kFile1 = 0x33;  // FILE1.TXT's header (a comment follows its name)
    ASSERT_EQ(good[kFile1 + 2], 0x74);
    ASSERT_EQ(good[kFile1 + 25], '3');
    for (char method : {'1', '2', '4', '5'}) {
        std::vector<std::uint8_t> a = good;
        a[kFile1 + 25] = static_cast<std::uint8_t>(method);
        reseal(a, kFile1, 32 + get16le(&a[kFile1 + 26]));
        dir.write("m.rar", a);
        RunResult t = q9({"t", "m.rar"});
        EXPECT_EQ(t.status, 0) << method << "\n" << t.all();
        EXPECT_EQ(count_of(t.out, "CRC OK"), 2u) << method << "\n" << t.out;
        EXPECT_NE(q9({"l", "m.rar"}).out.find(std::string(" 0F0") + method), std::string::npos) << method;
    }
}

TEST_F(RarArchives, Rar2MembersAreUnknownMethodsAndFarMarkersNotFound) {
    RunResult t = q9({"t", fixture("sharpcompress_Rar2.rar")});
    EXPECT_EQ(t.status, 41) << t.all();
    EXPECT_EQ(count_of(t.out, "unknown archive compressing method 1405"), 3u) << t.out;
    EXPECT_EQ(count_of(t.out, " - directory!"), 2u) << t.out;

    // The stored members of a RAR 2.0 archive still test.
    RunResult stored = q9({"t", fixture("rarfile_rar202-comment-nopsw.rar")});
    EXPECT_EQ(stored.status, 0) << stored.all();
    EXPECT_EQ(count_of(stored.out, "CRC OK"), 2u) << stored.out;

    // The self-extractor's marker lies at 98,816, beyond the 25,000 bytes searched.
    for (const char* cmd : {"l", "t"}) {
        RunResult r = q9({cmd, fixture("libarchive_rar_sfx.exe")});
        EXPECT_NE(r.status, 0) << r.all();
        EXPECT_EQ(r.out.find("CRC"), std::string::npos) << r.out;
    }
    // The same archive from its marker on reads (cut out of the self-extractor, renamed).
    std::vector<std::uint8_t> sfx = read_bytes(fixture("libarchive_rar_sfx.exe"));
    dir.write("cut.rar", std::vector<std::uint8_t>(sfx.begin() + 98816 - 100, sfx.end()));
    RunResult l = q9({"l", "cut.rar"});
    EXPECT_EQ(l.status, 0) << l.all();
    EXPECT_NE(l.out.find("Total: 5 "), std::string::npos) << l.out;
}

TEST_F(RarArchives, WrittenArchivesPassThePeers) {
    for (const char* tool : {"bsdtar", "lsar", "unrar-free"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    dir.write("a.txt", "hello rar\n");
    dir.write("sub/deep/b.bin", random_string(70000, 21));
    dir.write("c.txt", "");
    ASSERT_EQ(q9({"a", "w.rar", "a.txt", "c.txt", "sub/deep/b.bin"}).status, 0);
    // Updated and new members.
    dir.write("a.txt", "hello again, rar\n");
    dir.write("d.txt", "new member");
    RunResult u = q9({"a", "w.rar", "a.txt", "d.txt"});
    ASSERT_EQ(u.status, 0) << u.all();

    RunResult list = sh("bsdtar -tvf w.rar");
    for (const char* name : {"a.txt", "sub/deep/b.bin", "c.txt", "d.txt"})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list.out;
    EXPECT_NE(sh("lsar -t w.rar").out.find("4 passed, 0 failed"), std::string::npos);
    RunResult unrar = sh("unrar-free t w.rar");
    EXPECT_EQ(unrar.all().find("rror"), std::string::npos) << unrar.all();
    sh("mkdir out && bsdtar -xf w.rar -C out");
    for (const char* f : {"a.txt", "sub/deep/b.bin", "c.txt", "d.txt"})
        EXPECT_TRUE(dir.read(std::string("out/") + f) == dir.read(f)) << f;
    RunResult t = q9({"t", "w.rar"});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), 4u) << t.out;
}

// A solid archive (main flag 0x08) and one with a split member are never rewritten.
TEST_F(RarArchives, SolidAndSplitArchivesAreNotChanged) {
    dir.write("a.txt", "one");
    dir.write("b.txt", "two");
    ASSERT_EQ(q9({"a", "s.rar", "a.txt", "b.txt"}).status, 0);
    std::vector<std::uint8_t> solid = read_bytes(dir / "s.rar");
    solid[7 + 3] |= 0x08;
    reseal(solid, 7, 13);
    std::vector<std::uint8_t> split = read_bytes(dir / "s.rar");
    split[20 + 3] |= 0x02;  // the first file header's "continued in the next volume"
    reseal(split, 20, 32 + get16le(&split[20 + 26]));
    const struct {
        std::vector<std::uint8_t> image;
        int status;
    } cases[] = {{solid, 32}, {split, 33}};
    for (const auto& c : cases) {
        dir.write("s.rar", c.image);
        dir.write("c.txt", "three");
        EXPECT_EQ(q9({"a", "s.rar", "c.txt"}).status, c.status);
        EXPECT_TRUE(read_bytes(dir / "s.rar") == c.image);
        EXPECT_EQ(q9({"d", "s.rar", "a.txt"}).status, c.status);
        EXPECT_TRUE(read_bytes(dir / "s.rar") == c.image);
    }
    dir.write("s.rar", solid);
    RunResult t = q9({"t", "s.rar"});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), 2u) << t.out;
}

// In a solid archive each member continues the state of the one before: a member that is
// not selected is still decoded, and one that fails breaks the chain, so the selected
// members behind it are reported and never written.
TEST_F(RarArchives, SolidArchiveMembersFollowTheChain) {
    dir.write("a.txt", "first member");
    dir.write("b.txt", "second member");
    dir.write("c.txt", "third member");
    ASSERT_EQ(q9({"a", "s.rar", "a.txt", "b.txt", "c.txt"}).status, 0);
    std::vector<std::uint8_t> solid = read_bytes(dir / "s.rar");
    solid[7 + 3] |= 0x08;
    reseal(solid, 7, 13);
    dir.write("s.rar", solid);
    RunResult one = q9({"t", "s.rar", "c.txt"});
    EXPECT_EQ(one.status, 0) << one.all();
    EXPECT_EQ(count_of(one.out, "CRC OK"), 1u) << one.out;

    solid[20 + 32 + 5] ^= 0x01;  // a.txt's data
    dir.write("s.rar", solid);
    RunResult broken = q9({"t", "s.rar", "c.txt"});
    EXPECT_EQ(broken.status, 41) << broken.all();
    EXPECT_EQ(count_of(broken.out, "CRC OK"), 0u) << broken.out;
    RunResult x = q9({"xY", "s.rar", "b.txt", "out/"});
    EXPECT_EQ(x.status, 41) << x.all();
    EXPECT_FALSE(dir.exists("out/b.txt"));
    RunResult all = q9({"t", "s.rar"});
    EXPECT_EQ(all.status, 41) << all.all();
    EXPECT_EQ(count_of(all.out, "CRC error"), 1u) << all.out;
    EXPECT_EQ(count_of(all.out, "skipped"), 2u) << all.out;
}

// Headers that would not advance, sizes that run past the file, a packed stream cut short
// and one whose bytes are flipped: a defined status and a clear report, nothing written
// outside the destination.
TEST_F(RarArchives, DamagedHeadersAndStreams) {
    const std::vector<std::uint8_t> good = read_bytes(fixture("sharpcompress_Rar15.rar"));
    constexpr std::size_t kFirst = 20;  // the first file header, behind marker and main header
    const std::size_t tect = [&] {
        const std::string text(good.begin(), good.end());
        return text.find("TECT.TXT") - 32;
    }();
    const std::size_t tect_data = tect + get16le(&good[tect + 5]);
    const auto with = [&](auto change) {
        std::vector<std::uint8_t> a = good;
        change(a);
        return a;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> image;
        std::set<int> statuses;
    } cases[] = {
        {"header size 5", with([&](auto& a) { put16le(&a[kFirst + 5], 5); reseal(a, kFirst, 5 + 2); }), {6, 14}},
        {"header size 0 after the main header", with([&](auto& a) { put16le(&a[7 + 5], 0); }), {6, 14}},
        {"packed size past the end", with([&](auto& a) {
             put32le(&a[tect + 7], 0x7FFFFFF0u);
             reseal(a, tect, 32 + get16le(&a[tect + 26]));
         }), {0, 41}},
        {"stream cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(tect_data + 100)), {0, 41}},
        {"stream flipped", with([&](auto& a) { for (std::size_t k = 0; k < 64; ++k) a[tect_data + 10 + k] ^= 0x5A; }), {41}},
        {"unpacked size raised", with([&](auto& a) {
             put32le(&a[tect + 11], 1u << 20);
             reseal(a, tect, 32 + get16le(&a[tect + 26]));
         }), {41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("h/d.rar", c.image);
        for (const char* cmd : {"l", "t"}) {
            RunResult r = q9({cmd, "h/d.rar"});
            std::set<int> allowed = c.statuses;
            if (std::string(cmd) == "l") allowed.insert(0);
            EXPECT_TRUE(allowed.count(r.status)) << cmd << ": status " << r.status << "\n" << r.all();
        }
        RunResult x = q9({"xY", "h/d.rar", "h/out/"});
        EXPECT_TRUE(c.statuses.count(x.status)) << x.all();
        for (const auto& f : dir.files()) EXPECT_EQ(f.rfind("h/", 0), 0u) << f;
        sh("rm -rf h");
    }
}

TEST_F(RarArchives, RarInsideZipIsListedNested) {
    sh(std::string("cp '") + fixture("sharpcompress_Rar15.rar") + "' inner.rar");
    dir.write("z.txt", "beside");
    ASSERT_EQ(q9({"aM0", "outer.zip", "inner.rar", "z.txt"}).status, 0);
    RunResult r = q9({"lL", "outer.zip"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ninner.rar "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  TECT.TXT               2815 22-08-01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  EXE\\TEST.EXE          18672 22-08-01"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total: 7 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test
