// ZIP's older methods end to end: shrunk and imploded members of archives written by other
// programs test and extract like unzip extracts them, reduced members are reported as of an
// unknown method, and archives Q9 shrinks pass the peers' tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// One row of the parameterized test. The member count is used twice: as the number of "CRC OK"
// lines and as the number of files extracted.
struct Fixture {
    // The name is relative to fixtures/zip/ and also becomes the name of the test, so it has to
    // stay unique once its punctuation is replaced.
    const char* file;
    std::size_t members;  // all of them unpack: shrunk, imploded or stored
};

class OldMethodFixtures : public ::testing::TestWithParam<Fixture> {};

// Q9's own test and extraction run before the check for unzip, so a machine without unzip still
// covers them; the comparison of contents alone is skipped.
TEST_P(OldMethodFixtures, TestCrcOkAndExtractLikeUnzip) {
    const std::string archive = shared_path(std::string("fixtures/zip/") + GetParam().file).string();
    ScratchDir dir;
    const RunResult t = dir.q9({"t", archive});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_EQ(count_of(t.out, "CRC OK"), GetParam().members) << t.out;

    // The shell changes into q before it opens the archive, so the path must be absolute. The
    // quotes keep blanks in it from splitting the argument.
    ASSERT_EQ(dir.run({"sh", "-c", "mkdir q && cd q && " + std::string(Q9_BINARY) + " xy '" + archive + "' >/dev/null"}).status, 0);
    if (!have_program("unzip")) GTEST_SKIP() << "unzip is not installed";
    ASSERT_EQ(dir.run({"unzip", "-q", archive, "-d", "u"}).status, 0);
    // The contents compared by checksum: unzip turns the DOS code page of a name into
    // UTF-8, which is not what this test is about.
    const auto sums = [&](const std::string& root) {
        // Cutting each line down to its checksum drops the file names, and sorting removes the
        // order in which find walks the tree. Equal files still give one line each, so a missing
        // duplicate shows.
        return dir.run({"sh", "-c", "cd " + root + " && find . -type f -exec md5sum {} + | cut -d' ' -f1 | sort"}).out;
    };
    const std::string ours = sums("q");
    // If the pipeline failed in both directories, two empty strings would compare equal below; the
    // count of lines rules that out.
    EXPECT_EQ(count_of(ours, "\n"), GetParam().members);
    EXPECT_EQ(ours, sums("u"));
}

INSTANTIATE_TEST_SUITE_P(Zip, OldMethodFixtures,
                         ::testing::Values(Fixture{"commons-compress_SHRUNK.ZIP", 2},
                                           Fixture{"commons-compress_imploding-4Kdict-2trees.zip", 1},
                                           Fixture{"commons-compress_imploding-8Kdict-3trees.zip", 1},
                                           Fixture{"sharpcompress_Zip.implode.zip", 3},
                                           Fixture{"sharpcompress_Zip.shrink.zip", 3}),
                         [](const ::testing::TestParamInfo<Fixture>& p) {
                             std::string n = p.param.file;
                             // GoogleTest accepts letters, digits and underscores in parameter
                             // names, so commons-compress_SHRUNK.ZIP becomes
                             // commons_compress_SHRUNK_ZIP. The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// The suite name is shared with the parameterized test without a clash, as that one runs under the
// prefix Zip/. Listing succeeds because it unpacks nothing; testing names two members as method 2,
// passes the third, and ends with 41.
TEST(OldMethodFixtures, ReducedMembersAreUnknownMethodsAndFailTheRun) {
    ScratchDir dir;
    const std::string archive = shared_path("fixtures/zip/sharpcompress_Zip.reduce1.zip").string();
    const RunResult l = dir.q9({"l", archive});
    EXPECT_EQ(l.status, 0) << l.all();
    EXPECT_NE(l.out.find("TEST.EXE"), std::string::npos) << l.out;
    const RunResult t = dir.q9({"t", archive});
    EXPECT_EQ(t.status, 41) << t.all();
    EXPECT_EQ(count_of(t.out, "unknown archive compressing method 0002"), 2u) << t.out;
    EXPECT_EQ(count_of(t.out, "CRC OK"), 1u) << t.out;  // TECT.TXT is shrunk
}

// Text whose new strings keep coming: it fills all 8,192 codes and forces partial clears.
std::string varied_text(std::size_t n) {
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < n) s += "record " + std::to_string(rng() % 50000) + " holds " + std::to_string(rng() % 977) + "\n";
    // The loop stops after a whole line, so the text may run over; cutting it makes the size
    // exactly n.
    s.resize(n);
    return s;
}

// GoogleTest builds a new fixture object for each test, so the tests have their own directory and
// a freshly written src/, and changes one makes to the files do not reach another.
class ShrunkArchives : public ::testing::Test {
protected:
    ScratchDir dir;
    // The order matters: a test below takes long.txt as files[3]. The sizes run from nothing and a
    // single byte to 700000 bytes, with both packable and random data.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small.txt", "a small file, a small file\n"},
        {"one.txt", "x"},
        {"empty.txt", ""},
        {"long.txt", varied_text(700000)},
        {"random.bin", random_string(100000, 9)},
        {"run.bin", std::string(200000, 'r')},
    };
    void SetUp() override {
        for (const auto& [name, content] : files) dir.write("src/" + name, content);
    }
    // The command runs inside src so that the members are stored without a directory part, and the
    // archive lands one level up. Names are joined with a leading blank, which also separates them
    // from the archive name. The "#" in aM# reaches Q9 because a shell starts a comment with it at
    // the beginning of a word, not inside one.
    RunResult add(const std::string& command, const std::string& archive) {
        std::string names;
        for (const auto& f : files) names += " " + f.first;
        return dir.run({"sh", "-c", "cd src && " + std::string(Q9_BINARY) + " " + command + " ../" + archive + names});
    }
    void expect_files_in(const std::string& root) {
        for (const auto& [name, content] : files) EXPECT_EQ(dir.read(root + "/" + name), content) << name;
    }
};

TEST_F(ShrunkArchives, PassPeerTestsAndExtractIdentically) {
    ASSERT_EQ(add("aM1", "s.zip").status, 0);
    if (have_program("zipinfo")) {
        const RunResult info = dir.run({"zipinfo", "-v", "s.zip"});
        // Random bytes and the one-byte file do not shrink and are stored, the empty file
        // is stored; the rest is shrunk.
        EXPECT_EQ(count_of(info.out, "compression method:                             shrunk"), 3u) << info.out;
    }
    // Peers are checked where they are installed; Q9's own test at the end runs in any case.
    if (have_program("unzip")) {
        const RunResult t = dir.run({"unzip", "-t", "s.zip"});
        EXPECT_EQ(t.status, 0) << t.all();
        ASSERT_EQ(dir.run({"unzip", "-q", "s.zip", "-d", "u"}).status, 0);
        expect_files_in("u");
    }
    if (have_program("7zz")) {
        const RunResult t = dir.run({"7zz", "t", "s.zip"});
        EXPECT_EQ(t.status, 0) << t.all();
    }
    const RunResult own = dir.q9({"t", "s.zip"});
    EXPECT_EQ(own.status, 0);
    EXPECT_EQ(count_of(own.out, "CRC OK"), files.size()) << own.out;
}

TEST_F(ShrunkArchives, TryListKeepsTheSmallerOfDeflateAndShrink) {
    // Three archives from the same files: M1 and M8 show what either method gives alone, and M#
    // has to match the better one member by member.
    ASSERT_EQ(add("aM#", "best.zip").status, 0);
    ASSERT_EQ(add("aM1", "shrunk.zip").status, 0);
    ASSERT_EQ(add("aM8", "deflated.zip").status, 0);
    // Shrink packs a long run of one byte tighter than deflate; deflate wins on text.
    const auto size_of = [&](const std::string& archive, const std::string& member) {
        // The sixth column of zipinfo's long listing is the compressed size.
        const RunResult r = dir.run({"sh", "-c", "unzip -Zl " + archive + " " + member + " | awk 'NR==1{print $6}'"});
        return std::stoul(r.out);
    };
    // This has to come before the first call of size_of: without unzip its output would be empty
    // and stoul would throw.
    if (!have_program("unzip")) GTEST_SKIP() << "unzip is not installed";
    for (const char* member : {"long.txt", "run.bin", "small.txt"}) {
        const unsigned long best = size_of("best.zip", member);
        EXPECT_EQ(best, std::min(size_of("shrunk.zip", member), size_of("deflated.zip", member))) << member;
    }
    EXPECT_EQ(dir.run({"unzip", "-t", "best.zip"}).status, 0);
}

TEST_F(ShrunkArchives, FreshenAndDeleteKeepShrunkMembersIntact) {
    ASSERT_EQ(add("aM1", "s.zip").status, 0);
    dir.write("src/small.txt", "changed content, changed content\n");
    // ZIP keeps DOS times in steps of two seconds. Waiting that long before the touch gives the
    // file a later time than the stored one even after rounding, so freshen has a reason to
    // replace it.
    ASSERT_EQ(dir.run({"sh", "-c", "sleep 2; touch src/small.txt; cd src && " + std::string(Q9_BINARY) + " fM1 ../s.zip small.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"d", "s.zip", "one.txt"}).status, 0);
    const RunResult t = dir.q9({"t", "s.zip"});
    EXPECT_EQ(t.status, 0) << t.all();
    // Six files less the deleted one.text leave five; freshening replaces a member and does not
    // add one.
    EXPECT_EQ(count_of(t.out, "CRC OK"), files.size() - 1) << t.out;
    if (have_program("unzip")) {
        EXPECT_EQ(dir.run({"unzip", "-t", "s.zip"}).status, 0);
        ASSERT_EQ(dir.run({"unzip", "-q", "s.zip", "-d", "u"}).status, 0);
        EXPECT_EQ(dir.read("u/small.txt"), "changed content, changed content\n");
        // long.txt was neither freshened nor deleted, so it shows that a shrunk member survives
        // both rewrites of the archive. small.txt is compared with a literal above because the
        // list still holds its old text.
        EXPECT_EQ(dir.read("u/long.txt"), files[3].second);
        EXPECT_FALSE(dir.exists("u/one.txt"));
    }
}

}  // namespace
}  // namespace q9::test
