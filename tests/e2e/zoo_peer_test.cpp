// ZOO archives between q9 and unar/lsar (nothing on Linux writes ZOO): the fixtures list,
// test and extract as lsar and unar do; what q9 writes, updates and deletes from passes
// lsar -t and extracts byte for byte with unar; method-1 (LZW) members packed by the test's
// own encoder pass lsar -t and extract with q9; a ZOO archive inside a ZIP is listed nested.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "q9_run.hpp"
#include "support/zoo_builder.hpp"

namespace q9::test {
namespace {

namespace zb = zoo_build;

// Listings are compared as text, times included, so q9 and the peers must run in the same time
// zone.
const std::map<std::string, std::string> kUtc = {{"TZ", "UTC"}};

std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The what part makes texts for different members differ, so contents that were mixed up between
// members would be noticed.
std::string lines(std::size_t n, const std::string& what) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 700) + " of " + what + "\n";
    s.resize(n);
    return s;
}

// The braces select the constructor that takes two iterators; bytes from 128 up keep their bit
// pattern as char, so the result can be compared with what was read from a file.
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class ZooPeers : public ::testing::Test {
protected:
    ScratchDir dir;

    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // check of their own.
    void SetUp() override {
        if (!have_program("lsar") || !have_program("unar")) GTEST_SKIP() << "unar is not installed";
    }
    // Returns the result so that callers can search the output. A failed command marks the test as
    // failed but does not stop it.
    RunResult sh(const std::string& cmd) {
        RunOptions o;
        o.env = kUtc;
        auto r = dir.run({"sh", "-c", cmd}, o);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.all();
        return r;
    }
    // Unlike sh, this leaves the status to the caller.
    RunResult q9(const std::vector<std::string>& args) {
        RunOptions o;
        o.env = kUtc;
        return dir.q9(args, o);
    }
    // lsar -t names every member OK and none failed.
    void expect_lsar_passes(const std::string& archive, std::size_t members) {
        auto r = sh("lsar -t " + archive);
        EXPECT_NE(r.out.find(std::to_string(members) + " passed, 0 failed"), std::string::npos) << r.out;
    }
    // unar extracts into `out` exactly the files of `tree` (relative path -> content).
    void expect_unar_tree(const std::string& archive, const std::map<std::string, std::string>& tree) {
        // Tests call this again after changing the same archive. Without removing the old
        // directory, files from the earlier round would spoil the exact comparison below. -D keeps
        // unar from adding a directory of its own around the files.
        sh("rm -rf un-" + archive + " && unar -q -D -o un-" + archive + " " + archive);
        std::vector<std::string> want;
        for (const auto& [rel, content] : tree) {
            want.push_back("un-" + archive + "/" + rel);
            ASSERT_TRUE(dir.exists("un-" + archive + "/" + rel)) << rel;
            // Comparing inside EXPECT_TRUE keeps a failure from printing the whole contents, which
            // run to tens of thousands of bytes.
            EXPECT_TRUE(dir.read("un-" + archive + "/" + rel) == content) << rel;
        }
        std::vector<std::string> got;
        for (const auto& f : dir.files())
            if (f.rfind("un-" + archive + "/", 0) == 0) got.push_back(f);
        std::sort(want.begin(), want.end());
        // Equality works both ways: a deleted member that still comes out fails just like a
        // missing one. Only want is sorted here, so this relies on dir.files() returning sorted
        // names.
        EXPECT_EQ(got, want);
    }
};

// Name, size and date-time (minutes) of every member, as lsar -l shows them and as q9's
// listing shows them (two-digit year).
std::vector<std::string> lsar_rows(const std::string& out) {
    std::vector<std::string> rows;
    // The two digits before the date group swallow the century, so 1992-05-03 is kept as 92-05-03,
    // the form q9 prints. The name comes last in lsar's lines and may contain blanks.
    std::regex row(R"(^\s+\d+\. \S+\s+(\d+)\s+\S+\s+\S+\s+\d\d(\d\d-\d\d-\d\d) (\d\d:\d\d)\s+(.+)$)");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Headings and other lines that do not match are dropped silently. The groups are put into
        // the order name, size, date, time, the same order q9_rows uses.
        if (std::regex_match(line, m, row)) rows.push_back(m[4].str() + " " + m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return rows;
}
std::vector<std::string> q9_rows(const std::string& out) {
    std::vector<std::string> rows;
    // The seconds are matched outside the groups and so left out, because lsar shows minutes. The
    // fixed columns at the end of the pattern keep headings and totals from passing as members.
    std::regex row(R"(^(\S+)\s+(\d+)\s+\d+\s+\S+\s+(\d\d-\d\d-\d\d) (\d\d:\d\d):\d\d\s+[0-9A-F]{4}\s+\d{4}$)");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            std::string name = m[1].str();
            // q9 lists paths with backslashes, as in docs\third.txt, while lsar uses slashes.
            std::replace(name.begin(), name.end(), '\\', '/');
            rows.push_back(name + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
        }
    }
    return rows;
}

TEST_F(ZooPeers, FixturesListTestAndExtractAsUnarDoes) {
    for (const char* name : {"pascalvault_lh5.ZOO", "pascalvault_store.ZOO", "patool_t.zoo", "troglobit-zoo_sample.zoo"}) {
        SCOPED_TRACE(name);
        const std::string path = shared_path(std::string("fixtures/zoo/") + name).string();
        auto ours = q9({"l", path});
        ASSERT_EQ(ours.status, 0) << ours.all();
        auto theirs = sh("lsar -l '" + path + "'");
        const auto rows = q9_rows(ours.out);
        // Two empty lists would compare equal, so a pattern that no longer fits the listing has to
        // fail here.
        EXPECT_FALSE(rows.empty()) << ours.out;
        // The order of the members is compared too, not just the set of them.
        EXPECT_EQ(rows, lsar_rows(theirs.out)) << ours.out << theirs.out;

        auto t = q9({"t", path});
        EXPECT_EQ(t.status, 0) << t.all();
        const std::string mine = std::string("q-") + name, peer = std::string("u-") + name;
        sh("mkdir " + mine + " && cd " + mine + " && " + Q9_BINARY + " xY '" + path + "' > /dev/null");
        sh("unar -q -D -o " + peer + " '" + path + "'");
        std::vector<std::string> a, b;
        for (const auto& f : dir.files()) {
            // The name is cut after the directory, so it keeps its leading slash: "q-x/a.txt"
            // becomes "/a.txt". Both sides can then be compared, and either directory can be put
            // in front again for reading.
            if (f.rfind(mine + "/", 0) == 0) a.push_back(f.substr(mine.size()));
            if (f.rfind(peer + "/", 0) == 0) b.push_back(f.substr(peer.size()));
        }
        // This must stop the test on a difference, as the loop below reads the names of one side
        // from both directories.
        ASSERT_EQ(a, b);
        for (const auto& f : a) EXPECT_EQ(dir.read(mine + f), dir.read(peer + f)) << f;
    }
}

TEST_F(ZooPeers, OurArchivesNewUpdatedAndDeletedFromPassUnar) {
    // The tree mixes an empty file, a name of 13 characters, longer names with several dots and
    // capitals, and files up to two directories deep. It is kept in step with the archive through
    // the test and serves as the expected result after each change.
    std::map<std::string, std::string> tree = {
        {"a.txt", "hello zoo\n"},
        {"empty.txt", ""},
        {"thirteen.char", "a name that fills the short-name field\n"},
        {"a_rather_long_name.of.text.txt", lines(40000, "the long name")},
        {"sub/deep/noise.bin", random_text(30000, 7)},
        {"sub/deep/Mixed.Case.Name.Text", lines(9000, "deep")},
        {"sub/mid.txt", lines(70000, "the middle")},
    };
    for (const auto& [rel, content] : tree) dir.write("src/" + rel, content);
    // The quotes keep the shell from expanding the pattern, so q9 matches it itself, in the
    // subdirectories too. All seven names contain a dot, which the pattern asks for.
    sh(std::string("cd src && ") + Q9_BINARY + " ar ../q.zoo '*.*' > /dev/null");
    expect_lsar_passes("q.zoo", tree.size());
    expect_unar_tree("q.zoo", tree);

    // A member replaced by one of another size, in the middle of the chain: the members
    // after it move and their entries must point to the new places.
    tree["a_rather_long_name.of.text.txt"] = lines(1234, "shorter now");
    dir.write("src/a_rather_long_name.of.text.txt", tree["a_rather_long_name.of.text.txt"]);
    sh(std::string("cd src && ") + Q9_BINARY + " a ../q.zoo a_rather_long_name.of.text.txt > /dev/null");
    expect_lsar_passes("q.zoo", tree.size());
    expect_unar_tree("q.zoo", tree);

    auto d = q9({"d", "q.zoo", "a.txt"});
    ASSERT_EQ(d.status, 0) << d.all();
    // With the entry gone from the tree, the exact comparison in expect_unar_tree also proves that
    // a.txt no longer comes out.
    tree.erase("a.txt");
    expect_lsar_passes("q.zoo", tree.size());
    expect_unar_tree("q.zoo", tree);
    auto t = q9({"t", "q.zoo"});
    EXPECT_EQ(t.status, 0) << t.all();
}

TEST_F(ZooPeers, CommentsAndDeletedEntriesOfAHandBuiltArchive) {
    // The deleted entry sits between two live ones, so a reader has to step over it to reach the
    // third. That one has a separate directory field, which must be joined to its name.
    std::vector<zb::Member> members(3);
    members[0].name = "first.txt";
    members[0].data = zb::bytes_of("one\n");
    members[0].comment = "about the first\n";
    members[1].name = "gone.txt";
    members[1].data = zb::bytes_of("deleted long ago\n");
    members[1].deleted = true;
    members[2].name = "third.txt";
    members[2].directory = "docs";
    members[2].data = zb::bytes_of(lines(5000, "third"));
    members[2].comment = "about the third\n";
    dir.write("h.zoo", zb::build(members, "the archive note\n"));
    expect_lsar_passes("h.zoo", 3);  // lsar lists the deleted entry too

    auto l = q9({"l", "h.zoo"});
    ASSERT_EQ(l.status, 0) << l.all();
    // q9 does not show the deleted entry, although lsar counted it.
    EXPECT_EQ(l.out.find("gone.txt"), std::string::npos) << l.out;
    for (const char* text : {"the archive note", "about the first", "about the third", "docs\\third.txt"})
        EXPECT_NE(l.out.find(text), std::string::npos) << text << "\n" << l.out;

    // Replacing the first member moves the others; the comments follow.
    dir.write("first.txt", lines(3000, "the new first"));
    auto a = q9({"a", "h.zoo", "first.txt"});
    ASSERT_EQ(a.status, 0) << a.all();
    // Two, not three: rewriting the archive drops the entry marked as deleted.
    expect_lsar_passes("h.zoo", 2);
    l = q9({"l", "h.zoo"});
    for (const char* text : {"the archive note", "about the third"})
        EXPECT_NE(l.out.find(text), std::string::npos) << text << "\n" << l.out;
    // third.txt was moved and not packed anew, so its content shows that the copy started at the
    // right place.
    expect_unar_tree("h.zoo", {{"first.txt", lines(3000, "the new first")}, {"docs/third.txt", lines(5000, "third")}});
}

TEST_F(ZooPeers, LzwMembersWithTableClearAndFullTable) {
    std::vector<zb::Member> members(3);
    members[0].name = "small.txt";
    members[0].data = zb::bytes_of("abababababababababab aaaaaaaaaaaaaaaaaaaaaa\n");  // a code naming the string being defined
    members[1].name = "clears.bin";
    members[1].data = zb::bytes_of(lines(60000, "clearing") + random_text(60000, 11));
    members[2].name = "full.bin";
    members[2].data = zb::bytes_of(random_text(40000, 12));  // fills the table, never clears
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i].method = 1;
        // The third member alone gets -1, for the table that fills and is never cleared; the
        // others get 300. The packed bytes and method 1 have to be set together, or a reader would
        // decode the data the wrong way.
        members[i].packed = zb::lzw_pack(members[i].data, i == 2 ? -1 : 300);
    }
    dir.write("lzw.zoo", zb::build(members));
    expect_lsar_passes("lzw.zoo", 3);
    auto x = q9({"xY", "lzw.zoo", "out/"});
    ASSERT_EQ(x.status, 0) << x.all();
    // The data given to the encoder is the expected result, so q9's decoder is checked against an
    // encoder that is not its own.
    for (const auto& m : members) EXPECT_TRUE(dir.read("out/" + m.name) == text_of(m.data)) << m.name;
}

// A plain TEST, not one of the ZooPeers fixture: it needs no unar and runs everywhere.
TEST(ZooNested, ZooInsideZipIsListedNested) {
    ScratchDir dir;
    dir.write("a.txt", "first member of the inner archive");
    dir.write("b.txt", "second");
    ASSERT_EQ(dir.q9({"a", "inner.zoo", "a.txt", "b.txt"}).status, 0);
    // a.txt is added to the outer archive as well, so the same name occurs on both levels and the
    // listing has to keep them apart.
    ASSERT_EQ(dir.q9({"aM0", "outer.zip", "inner.zoo", "a.txt"}).status, 0);
    RunResult r = dir.q9({"lL", "outer.zip"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ninner.zoo "), std::string::npos) << r.out;
    // The two leading blanks mark a nested member; the outer a.txt starts at the margin and cannot
    // match. 33 is the length of the text written above.
    EXPECT_NE(r.out.find("\n  a.txt                    33 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  b.txt                     6 "), std::string::npos) << r.out;
    // Nested members count: inner.zoo, the two files in it and the outer a.txt make 4.
    EXPECT_NE(r.out.find("Total: 4 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test
