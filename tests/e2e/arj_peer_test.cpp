// ARJ archives between q9 and the peers: the sample archives and archives made by `arj a`
// with every method are listed, tested and extracted as `arj` does; archives q9 makes and
// changes pass `arj t`, `7zz t` and `lsar -t` and extract byte for byte with `arj x`; a
// self-extractor's stub, a false header id and a damaged header are dealt with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


std::string text_lines(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "row " + std::to_string(i % 700) + " of the arj sample text\n";
    s.resize(n);
    return s;
}

// Files and their contents below `root`, relative and '/'-separated.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& f : fs::recursive_directory_iterator(root))
        if (f.is_regular_file()) out[fs::relative(f.path(), root).string()] = read_file(f.path());
    return out;
}

// Modification times of the files below `root`.
std::map<std::string, long> times_of(const fs::path& root) {
    std::map<std::string, long> out;
    for (const auto& f : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (f.is_regular_file() && ::stat(f.path().c_str(), &st) == 0) out[fs::relative(f.path(), root).string()] = st.st_mtime;
    }
    return out;
}

const RunOptions kUtc = [] {
    RunOptions o;
    o.env["TZ"] = "UTC";
    return o;
}();

class ArjPeers : public ::testing::Test {
protected:
    ScratchDir dir;
    RunResult sh(const std::string& cmd) { return dir.run({"sh", "-c", cmd}, kUtc); }
    RunResult q9(const std::vector<std::string>& args) { return dir.q9(args, kUtc); }
    void expect_peers_pass(const std::string& archive) {
        RunResult a = sh("arj t -y " + archive);
        EXPECT_EQ(a.status, 0) << a.all();
        if (have_program("7zz")) {
            RunResult z = sh("7zz t " + archive);
            EXPECT_EQ(z.status, 0) << z.all();
        }
        if (have_program("lsar")) {
            RunResult l = sh("lsar -t " + archive);
            EXPECT_EQ(l.status, 0) << l.all();
            EXPECT_NE(l.all().find(" passed, 0 failed"), std::string::npos) << l.all();
        }
    }
};

// Every sample archive tests sound and extracts to the same files, bytes and times as
// `arj x` gives: methods 0 to 4, first-header sizes 30 and 46, Unix-made members and
// directory entries.
TEST_F(ArjPeers, FixturesExtractAsArjDoes) {
    Q9_NEED_PROGRAM("arj");
    for (const auto& f : fs::directory_iterator(shared_path("fixtures/arj"))) {
        const std::string name = f.path().filename().string();
        SCOPED_TRACE(name);
        fs::copy_file(f.path(), dir / "in.arj", fs::copy_options::overwrite_existing);
        fs::remove_all(dir / "peer");
        fs::remove_all(dir / "own");
        ASSERT_EQ(sh("mkdir peer own && cd peer && arj x -y ../in.arj").status, 0);
        RunResult t = q9({"t", "in.arj"});
        EXPECT_EQ(t.status, 0) << t.all();
        EXPECT_EQ(t.out.find("CRC error"), std::string::npos) << t.out;
        RunResult x = q9({"xY", "in.arj", "own/"});
        EXPECT_EQ(x.status, 0) << x.all();
        const auto want = tree_of(dir / "peer");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(tree_of(dir / "own"), want);
        // Times: the MS-DOS values have two-second steps, Unix ones are exact.
        const auto tw = times_of(dir / "peer"), tg = times_of(dir / "own");
        for (const auto& [rel, when] : tw) {
            ASSERT_TRUE(tg.count(rel)) << rel;
            EXPECT_LE(std::labs(tg.at(rel) - when), 1) << rel;
        }
        // Directory entries are listed, not extracted as files.
        RunResult l = q9({"l", "in.arj"});
        EXPECT_EQ(l.status, 0) << l.all();
        if (name.find("method") != std::string::npos) {
            EXPECT_NE(l.out.find("EXE\\TEST.EXE"), std::string::npos) << l.out;
            EXPECT_FALSE(fs::is_regular_file(dir / "own/EXE")) << "a directory entry became a file";
        }
    }
}

// Archives `arj a` makes with each method, a comment, paths and names with bytes above 127
// test and extract byte for byte; the edge inputs go through method 4 as well.
TEST_F(ArjPeers, ArjMadeArchivesOfEveryMethod) {
    Q9_NEED_PROGRAM("arj");
    const std::map<std::string, std::string> files = {
        {"src/empty.dat", ""},
        {"src/one.dat", "x"},
        {"src/two.dat", "xy"},
        {"src/run.dat", std::string(5000, 'r') + "tail"},
        {"src/text.txt", text_lines(150000)},
        {"src/noise.bin", random_string(70000, 7)},
        {"src/sub/deep.txt", text_lines(3000)},
        {"src/caf\xe9.txt", "latin-1 name\n"},
        {"src/\xc3\xa9t\xc3\xa9.txt", "utf-8 name\n"},
    };
    for (const auto& [rel, content] : files) dir.write(rel, content);
    dir.write("comment.txt", "made by arj for the test\n");
    for (int m = 0; m <= 4; ++m) {
        SCOPED_TRACE("method " + std::to_string(m));
        const std::string a = "m" + std::to_string(m) + ".arj";
        RunResult made = sh("arj a -m" + std::to_string(m) + " -y -r -zcomment.txt " + a + " src/*");
        ASSERT_EQ(made.status, 0) << made.all();
        RunResult l = q9({"l", a});
        EXPECT_EQ(l.status, 0) << l.all();
        EXPECT_NE(l.out.find("made by arj for the test"), std::string::npos) << l.out;
        // A name that is not UTF-8 reads through code page 437 (E9 is a theta there); a UTF-8
        // name reads as it is; --names=raw gives back the stored bytes.
        EXPECT_NE(l.out.find("src\\caf\xce\x98.txt"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("src\\\xc3\xa9t\xc3\xa9.txt"), std::string::npos) << l.out;
        RunResult raw = q9({"--names=raw", "l", a});
        EXPECT_NE(raw.out.find("src\\caf\xe9.txt"), std::string::npos) << "high bytes kept\n" << raw.out;
        RunResult t = q9({"t", a});
        EXPECT_EQ(t.status, 0) << t.all();
        fs::remove_all(dir / "out");
        RunResult x = q9({"--names=raw", "xY", a, "out/"});
        EXPECT_EQ(x.status, 0) << x.all();
        for (const auto& [rel, content] : files) {
            ASSERT_TRUE(dir.exists("out/" + rel)) << rel << "\n" << x.out;
            EXPECT_EQ(dir.read("out/" + rel), content) << rel;
        }
    }
}

// Archives q9 makes, updates, freshens and deletes from, carrying the archive comment and a
// member comment, pass the peers' tests and extract byte for byte with `arj x`.
TEST_F(ArjPeers, Q9MadeAndChangedArchivesPassThePeers) {
    Q9_NEED_PROGRAM("arj");
    dir.write("src/a.txt", text_lines(40000));
    dir.write("src/sub/b.bin", random_string(30000, 5));
    dir.write("src/sub/c.txt", "short\n");
    dir.write("comment.txt", "the archive comment\n");
    dir.write("note.txt", "the member comment\n");
    ASSERT_EQ(q9({"ar", "q.arj", "src/"}).status, 0);
    expect_peers_pass("q.arj");
    fs::remove_all(dir / "src");
    ASSERT_EQ(sh("mkdir out && cd out && arj x -y ../q.arj").status, 0);
    EXPECT_EQ(dir.read("out/src/a.txt"), text_lines(40000));
    EXPECT_EQ(dir.read("out/src/sub/b.bin"), random_string(30000, 5));
    EXPECT_EQ(dir.read("out/src/sub/c.txt"), "short\n");

    // Comments put on by arj survive an update, a freshen and a delete.
    ASSERT_EQ(sh("arj c q.arj -y -zcomment.txt && arj c q.arj src/a.txt -y -jznote.txt").status, 0);
    dir.write("src/a.txt", text_lines(50000));
    dir.write("new.txt", "added later\n");
    ASSERT_EQ(q9({"a", "q.arj", "new.txt"}).status, 0);
    ASSERT_EQ(q9({"f", "q.arj", "src/a.txt"}).status, 0);
    ASSERT_EQ(q9({"d", "q.arj", "src/sub/c.txt"}).status, 0);
    expect_peers_pass("q.arj");
    RunResult v = sh("arj v q.arj");
    EXPECT_NE(v.out.find("the archive comment"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("the member comment"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("src/sub/c.txt"), std::string::npos) << v.out;
    fs::remove_all(dir / "out");
    ASSERT_EQ(sh("mkdir out && cd out && arj x -y ../q.arj").status, 0);
    EXPECT_EQ(dir.read("out/src/a.txt"), text_lines(50000));
    EXPECT_EQ(dir.read("out/new.txt"), "added later\n");
    EXPECT_FALSE(dir.exists("out/src/sub/c.txt"));
}

// The main header of `a.arj` made by q9 in `dir`, and the bytes behind it.
std::string q9_archive(ScratchDir& dir) {
    dir.write("f.txt", "payload of the self-extractor test\n");
    EXPECT_EQ(dir.q9({"a", "a.arj", "f.txt"}).status, 0);
    return dir.read("a.arj");
}

TEST_F(ArjPeers, SelfExtractorStubsAndFalseHeaderIds) {
    const std::string arc = q9_archive(dir);
    // A program stub in front: found within 25,000 bytes, not beyond.
    dir.write("near.arj", std::string(20000, 'S') + arc);
    RunResult near = q9({"t", "near.arj"});
    EXPECT_EQ(near.status, 0) << near.all();
    dir.write("far.arj", std::string(26000, 'S') + arc);
    RunResult far = q9({"t", "far.arj"});
    EXPECT_NE(far.status, 0) << far.all();
    EXPECT_EQ(far.out.find("f.txt"), std::string::npos) << far.out;
    // A DOS program with ARJ's self-extractor mark is listed as ARJ, with a question mark.
    std::string stub(2000, '\0');
    stub.replace(0, 2, "MZ");
    stub.replace(28, 4, "RJSX");
    dir.write("sfx.exe", stub + arc);
    RunResult sfx = q9({"l", "sfx.exe"});
    EXPECT_EQ(sfx.status, 0) << sfx.all();
    EXPECT_NE(sfx.out.find(" (ARJ ?)"), std::string::npos) << sfx.out;
    EXPECT_NE(sfx.out.find("f.txt"), std::string::npos) << sfx.out;
    // A header id whose CRC does not hold is stepped over.
    std::string fake = "\x60\xEA\x20\x00" + std::string(0x20 + 6, 'z');
    dir.write("fake.arj", fake + arc);
    RunResult t = q9({"t", "fake.arj"});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_NE(t.out.find("f.txt"), std::string::npos) << t.out;
}

// Bytes of the header at `at` with its basic header changed by `edit` and the CRC made
// right again.
template <class Edit>
void edit_header(std::string& a, std::size_t at, Edit edit) {
    auto* p = reinterpret_cast<std::uint8_t*>(a.data()) + at;
    const std::size_t b = get16le(p + 2);
    edit(p + 4);
    put32le(p + 4 + b, crc32_of({p + 4, b}));
}

// Offsets of the headers of a q9-made archive: main header, then one per member.
std::vector<std::size_t> header_offsets(const std::string& a) {
    std::vector<std::size_t> out;
    std::size_t pos = 0;
    while (pos + 4 <= a.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(a.data()) + pos;
        const std::size_t b = get16le(p + 2);
        if (b == 0) break;
        out.push_back(pos);
        const std::size_t packed = out.size() > 1 ? get32le(p + 4 + 12) : 0;
        pos += 4 + b + 4 + 2 + packed;
    }
    return out;
}

TEST_F(ArjPeers, DamagedHeaderIsMarkedAndTheMembersBehindItFound) {
    dir.write("one.txt", "first member\n");
    dir.write("two.txt", "second member\n");
    dir.write("three.txt", "third member\n");
    ASSERT_EQ(q9({"aM0", "d.arj", "one.txt", "two.txt", "three.txt"}).status, 0);
    std::string a = dir.read("d.arj");
    auto h = header_offsets(a);
    ASSERT_EQ(h.size(), 4u);
    a[h[2] + 40] ^= 0x55;  // inside the second member's header
    dir.write("d.arj", a);
    fs::remove(dir / "one.txt");
    fs::remove(dir / "three.txt");
    RunResult l = q9({"l", "d.arj"});
    EXPECT_NE(l.out.find("one.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("three.txt"), std::string::npos) << l.out;
    RunResult x = q9({"xY", "d.arj", "out/"});
    EXPECT_EQ(x.status, 41) << x.all();
    EXPECT_NE(x.out.find("corrupted"), std::string::npos) << x.out;
    EXPECT_EQ(dir.read("out/one.txt"), "first member\n");
    EXPECT_EQ(dir.read("out/three.txt"), "third member\n");
    RunResult d = q9({"d", "d.arj", "one.txt"});
    EXPECT_EQ(d.status, 12) << "a damaged archive is not rewritten\n" << d.all();
}

TEST_F(ArjPeers, MembersContinuedInAnotherVolume) {
    dir.write("one.txt", "first member\n");
    dir.write("two.txt", "second member\n");
    ASSERT_EQ(q9({"aM0", "v.arj", "one.txt", "two.txt"}).status, 0);
    std::string a = dir.read("v.arj");
    auto h = header_offsets(a);
    ASSERT_EQ(h.size(), 3u);
    edit_header(a, h[2], [](std::uint8_t* b) { b[4] |= 0x04; });
    dir.write("v.arj", a);
    const std::string before = dir.read("v.arj");
    RunResult add = q9({"a", "v.arj", "one.txt"});
    EXPECT_EQ(add.status, 33) << add.all();
    RunResult del = q9({"d", "v.arj", "one.txt"});
    EXPECT_EQ(del.status, 33) << del.all();
    EXPECT_EQ(dir.read("v.arj"), before);
    RunResult x = q9({"xY", "v.arj", "out/"});
    EXPECT_EQ(x.status, 41) << x.all();
    EXPECT_EQ(dir.read("out/one.txt"), "first member\n");
    EXPECT_FALSE(dir.exists("out/two.txt")) << "never written in part";
}

// A name too long for the header is refused for that file only: the others are added,
// and an existing archive keeps its member of that name.
TEST_F(ArjPeers, NameTooLongForAHeaderLeavesOnlyThatFileOut) {
    std::string path;
    for (int i = 0; i < 14; ++i) path += std::string(190, static_cast<char>('a' + i)) + "/";
    // 30 fixed bytes, the name and two NULs: 2,567 name bytes fit, 2,568 do not.
    const std::string fits = path.substr(0, 2567 - 6) + "f1.txt";
    const std::string over = path.substr(0, 2568 - 6) + "f2.txt";
    ASSERT_EQ(fits.size(), 2567u);
    dir.write(fits, "fits\n");
    dir.write(over, "deep\n");
    dir.write("short.txt", "short\n");
    RunResult r = q9({"ar", "long.arj", "short.txt", fits, over});
    EXPECT_EQ(r.status, 41) << r.all();
    EXPECT_NE(r.out.find("too long"), std::string::npos) << r.out;
    RunResult l = q9({"l", "long.arj"});
    EXPECT_NE(l.out.find("short.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("f1.txt"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("f2.txt"), std::string::npos) << l.out;
    EXPECT_EQ(q9({"t", "long.arj"}).status, 0);
    // Only the long name: nothing is left to add, and the archive is not touched.
    const std::string before = dir.read("long.arj");
    RunResult alone = q9({"ar", "long.arj", over});
    EXPECT_NE(alone.status, 0) << alone.all();
    EXPECT_NE(alone.status, 16) << alone.all();
    EXPECT_EQ(dir.read("long.arj"), before);
}

}  // namespace
}  // namespace q9::test
