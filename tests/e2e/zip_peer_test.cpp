// ZIP archives between q9 and the single-format tools: what q9 writes must pass their
// tests and extract byte for byte, what they write must extract byte for byte with q9, and
// deleting from or adding to their archives (streamed ones with data descriptors too)
// must leave archives they still accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Random bytes from a fixed seed: data that does not pack, yet is the same on every run.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The text repeats after 500 lines, which is 13390 bytes (10 lines of 25, 90 of 26, 400 of 27).
// That lies within deflate's 32 KiB window, so it packs very well. The last line is cut to reach
// exactly n bytes.
std::string lines(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 500) + " of the zip sample\n";
    s.resize(n);
    return s;
}

class ZipPeers : public ::testing::Test {
protected:
    ScratchDir dir;
    // The number of entries is also the expected number of "CRC OK" lines, so a file added here
    // must be in one of the paths the tests pack: a.txt, empty.txt or sub.
    const std::map<std::string, std::string> tree = {
        {"a.txt", "hello zip\n"},
        {"empty.txt", ""},
        {"sub/big.txt", lines(150000)},
        {"sub/deep/noise.bin", random_text(70000, 3)},
    };

    void SetUp() override {
        for (const auto& [rel, content] : tree) dir.write("src/" + rel, content);
    }
    // A failed ASSERT leaves this helper but not the test that called it: the test goes on with
    // its next step, already marked as failed.
    void sh(const std::string& cmd) {
        auto r = dir.run({"sh", "-c", cmd});
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.all();
    }
    // Names in skip are passed over, not checked for absence; a test that deletes a member has to
    // check that itself.
    void expect_tree_in(const std::string& root, const std::vector<std::string>& skip = {}) {
        for (const auto& [rel, content] : tree) {
            if (std::find(skip.begin(), skip.end(), rel) != skip.end()) continue;
            // A missing file ends the helper here, before its content is read.
            ASSERT_TRUE(dir.exists(root + "/" + rel)) << rel;
            EXPECT_EQ(dir.read(root + "/" + rel), content) << rel;
        }
    }
    // q9 tests the archive without complaint and extracts the whole tree.
    void expect_q9_reads(const std::string& archive) {
        auto t = dir.q9({"t", archive});
        EXPECT_EQ(t.status, 0) << t.all();
        EXPECT_EQ(t.out.find("mismatch"), std::string::npos) << t.out;
        std::size_t ok = 0;
        for (std::size_t p = t.out.find("CRC OK"); p != std::string::npos; p = t.out.find("CRC OK", p + 1)) ++ok;
        // zip -r also stores entries for directories; the count has to come out at the four files,
        // without them.
        EXPECT_EQ(ok, tree.size()) << t.out;
        // The directory is named after the archive, so a test that reads two archives keeps their
        // files apart.
        sh("mkdir -p out-" + archive + " && cd out-" + archive + " && " + std::string(Q9_BINARY) +
           " xy ../" + archive + " > /dev/null");
        expect_tree_in("out-" + archive);
    }
};

TEST_F(ZipPeers, OurArchivesPassPeerTestsAndExtractIdentically) {
    auto r = dir.run({"sh", "-c", "cd src && " + std::string(Q9_BINARY) + " ar ../q.zip a.txt empty.txt sub"});
    ASSERT_EQ(r.status, 0) << r.all();
    if (have_program("unzip")) {
        sh("unzip -t q.zip");
        sh("unzip -q q.zip -d un");
        expect_tree_in("un");
    }
    if (have_program("7zz")) sh("7zz t q.zip");
    if (have_program("bsdtar")) {
        auto l = dir.run({"bsdtar", "-tf", "q.zip"});
        EXPECT_EQ(l.status, 0);
        // bsdtar prints one name per line, so the line break makes sure that the stored path ends
        // where it should.
        for (const auto& [rel, content] : tree) EXPECT_NE(l.out.find(rel + "\n"), std::string::npos) << rel;
    }
}

TEST_F(ZipPeers, InfoZipArchiveWithComment) {
    Q9_NEED_PROGRAM("zip");
    // With -z zip reads the archive comment from its standard input, which is why the note is
    // piped in.
    sh("cd src && echo 'the note' | zip -q -r -z ../z.zip a.txt empty.txt sub");
    expect_q9_reads("z.zip");
    auto l = dir.q9({"l", "z.zip"});
    EXPECT_NE(l.out.find("the note"), std::string::npos) << l.out;
}

TEST_F(ZipPeers, StreamedArchivesFromInfoZipAndBsdtar) {
    Q9_NEED_PROGRAM("zip");
    Q9_NEED_PROGRAM("bsdtar");
    // Sending the output through cat gives zip a pipe in which it cannot seek back to fill in
    // sizes and checksums, so it has to write them after the data. Redirecting straight to a file
    // would not force that.
    sh("cd src && zip -q -r - a.txt empty.txt sub | cat > ../pipe.zip");
    sh("cd src && bsdtar --format zip -cf ../bt.zip a.txt empty.txt sub");
    expect_q9_reads("pipe.zip");
    expect_q9_reads("bt.zip");
}

TEST_F(ZipPeers, SevenZipArchive) {
    Q9_NEED_PROGRAM("7zz");
    sh("cd src && 7zz a -tzip -bd -bso0 ../s.zip a.txt empty.txt sub");
    expect_q9_reads("s.zip");
}

// Members copied raw by delete and add keep their data descriptors with them.
TEST_F(ZipPeers, DeleteAndAddOnStreamedArchiveKeepItValid) {
    Q9_NEED_PROGRAM("zip");
    Q9_NEED_PROGRAM("unzip");
    sh("cd src && zip -q -r - a.txt empty.txt sub | cat > ../pipe.zip");
    auto d = dir.q9({"d", "pipe.zip", "a.txt"});
    ASSERT_EQ(d.status, 0) << d.all();
    // Tested between the two changes as well, so that a failure shows whether the delete or the
    // add caused it.
    sh("unzip -t pipe.zip");
    dir.write("new.txt", "added later\n");
    auto a = dir.q9({"a", "pipe.zip", "new.txt"});
    ASSERT_EQ(a.status, 0) << a.all();
    sh("unzip -t pipe.zip");
    sh("unzip -q pipe.zip -d un");
    // The three members left were written by zip and have now been carried through two rewrites;
    // their contents must still match.
    expect_tree_in("un", {"a.txt"});
    EXPECT_FALSE(dir.exists("un/a.txt"));
    EXPECT_EQ(dir.read("un/new.txt"), "added later\n");
}

}  // namespace
}  // namespace q9::test
