// Volume sets of the own format read back as one archive, and archives named with an
// extension that names no type opened by their content.
#include <gtest/gtest.h>

#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


// The fixed seed makes the bytes the same on every run, since the standard fixes what mt19937
// yields; the cast keeps the low 8 bits of each draw. Such bytes do not pack, so a file keeps
// about its full size in the archive and the volume counts asserted below can be worked out.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The files of a set: small ones, one that spans several volumes, some text that packs.
struct SetFiles {
    // The sizes fit the 60000-byte volumes used below: big.bin and d.bin hold 190000 bytes that do
    // not pack, more than three volumes take (180000). A fourth is needed, and as the last one
    // carries the plain name v.q, at least three numbered ones remain. Shrinking the noise files
    // can break that count.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha\n"},
        {"big.bin", noise(150000, 1)},
        {"c.txt", std::string(30000, 'c') + "end\n"},
        {"d.bin", noise(40000, 2)},
        {"e.txt", "echo\n"},
    };
    void write(ScratchDir& dir) const {
        for (const auto& [name, content] : files) dir.write("in/" + name, content);
    }
    // The command word comes first, then the archive, then the members in the order of the list.
    // The names keep their "in/" prefix, so they are extracted below out/in/.
    std::vector<std::string> args(const std::string& word, const std::string& archive) const {
        std::vector<std::string> a = {word, archive};
        for (const auto& f : files) a.push_back("in/" + f.first);
        return a;
    }
};

// The numbered volumes of NAME.q (NAME.q00, NAME.q01, ...) that exist.
std::vector<std::string> numbered_volumes(const ScratchDir& dir, const std::string& stem) {
    std::vector<std::string> out;
    // The loop tries all hundred two-digit numbers and does not stop at a gap, so volumes behind a
    // missing one are found too. The result is in rising order, which the joining of volumes
    // further down relies on.
    for (int i = 0; i < 100; ++i) {
        // The number is padded to two digits by the choice of the middle part: 7 gives ".q0" +
        // "7", so v.q07, and 12 gives ".q" + "12", so v.q12.
        std::string name = stem + (i < 10 ? ".q0" : ".q") + std::to_string(i);
        if (dir.exists(name)) out.push_back(name);
    }
    return out;
}

TEST(VolumeSets, ReadBackWholeFromAnyVolume) {
    const SetFiles set;
    for (const char* word : {"aV60000", "aUV60000"}) {  // single members, then one solid unit
        SCOPED_TRACE(word);
        // A new directory for each word: in a shared one the second command would meet the
        // finished set v.q, and adding to a set is refused.
        ScratchDir dir;
        set.write(dir);
        RunResult made = dir.q9(set.args(word, "v.q"));
        ASSERT_EQ(made.status, 0) << made.out;
        ASSERT_GE(numbered_volumes(dir, "v").size(), 3u) << "the set must have several volumes";
        // The last volume under its plain name, the first one and one from the middle must all
        // lead to the same whole set.
        for (const char* name : {"v.q", "v.q00", "v.q01"}) {
            SCOPED_TRACE(name);
            RunResult l = dir.q9({"l", name});
            EXPECT_EQ(l.status, 0) << l.out;
            // The blank after the 5 keeps a total such as 50 from matching. A member that spans
            // volumes counts once.
            EXPECT_NE(l.out.find("Total: 5 "), std::string::npos) << l.out;
            RunResult t = dir.q9({"t", name});
            EXPECT_EQ(t.status, 0) << t.out;
            EXPECT_EQ(count_of(t.out, "CRC OK"), 5u) << t.out;
        }
        RunResult x = dir.q9({"xY", "v.q", "out/"});
        ASSERT_EQ(x.status, 0) << x.out;
        for (const auto& [file, content] : set.files) EXPECT_EQ(dir.read("out/in/" + file), content) << file;
    }
}

// A missing middle volume: the members that lie (partly) in it fail, the ones before and
// after it come out whole, and the volume is named.
TEST(VolumeSets, MissingMiddleVolumeFailsExactlyItsMembers) {
    ScratchDir dir;
    // With eight members of 9000 bytes the data alone is 72000 bytes: the first volume takes
    // 20000, the next two 19985 each, and the rest goes to v.q. That makes three numbered volumes.
    const std::uint64_t vsize = 20000;
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back("m" + std::to_string(i) + ".bin");
        dir.write(names.back(), noise(9000, static_cast<unsigned>(10 + i)));
    }
    // The offsets worked out below add 9000 bytes of data per member, so the members have to lie
    // in the archive unpacked; M0 is what provides that here.
    std::vector<std::string> args = {"aM0V" + std::to_string(vsize), "v.q"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(dir.q9(args).status, 0);
    const auto vols = numbered_volumes(dir, "v");
    ASSERT_GE(vols.size(), 3u);
    // The whole archive, and where each member's header and data lie in it.
    std::string whole = dir.read("v.q00");
    // Volumes after the first start with a 15-byte header of their own. It is cut off so that
    // positions in the joined string are positions in the undivided archive. v.q, the last volume,
    // must be appended after the numbered ones.
    for (std::size_t i = 1; i < vols.size(); ++i) whole += dir.read(vols[i]).substr(15);
    whole += dir.read("v.q").substr(15);
    // A half-open range: v.q00 holds bytes 0 to 19999, and v.q01 adds 20000 - 15 = 19985 more, so
    // the gap runs from 20000 up to, but not including, 39985.
    const std::uint64_t gap_from = vsize, gap_to = 2 * vsize - 15;  // the bytes of v.q01
    std::vector<bool> in_gap;
    // A member's range starts where the one before it ended, so the header bytes in front of its
    // name belong to it. The first range starts at 0 and takes in the head of the archive.
    std::uint64_t group_start = 0;
    for (const auto& n : names) {
        std::size_t name_at = whole.find(n);
        ASSERT_NE(name_at, std::string::npos);
        // This counts on the data following the name directly in the member's header.
        std::uint64_t end = name_at + n.size() + 9000;
        // Two half-open ranges overlap when each starts before the other ends. Leaving headers
        // aside, m1 covers 9000 to 18000 and misses the gap, while m2 covers 18000 to 27000 and
        // reaches into it at 20000.
        in_gap.push_back(group_start < gap_to && end > gap_from);
        group_start = end;
    }
    // Without members of both kinds the loop below would check one side of the rule and pass
    // without showing the other.
    ASSERT_GT(std::count(in_gap.begin(), in_gap.end(), true), 0);
    ASSERT_GT(std::count(in_gap.begin(), in_gap.end(), false), 1);

    fs::remove(dir / "v.q01");
    RunResult t = dir.q9({"t", "v.q"});
    EXPECT_EQ(t.status, 41) << t.out;
    // The line breaks on both sides make sure that the notice stands on a line of its own.
    EXPECT_NE(t.out.find("\nv.q01 - volume missing\n"), std::string::npos) << t.out;
    RunResult x = dir.q9({"xY", "v.q", "out/"});
    EXPECT_EQ(x.status, 41) << x.out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        bool ok = t.out.find(names[i] + "   CRC OK") != std::string::npos;
        EXPECT_EQ(ok, !in_gap[i]) << t.out;
        // For a member in the gap a missing file and a damaged one are both accepted; what must
        // not appear is a complete copy, as that would mean the loss went unnoticed.
        if (!in_gap[i]) EXPECT_EQ(dir.read("out/" + names[i]), dir.read(names[i]));
        else EXPECT_FALSE(dir.exists("out/" + names[i]) && dir.read("out/" + names[i]) == dir.read(names[i]));
    }
    RunResult l = dir.q9({"l", "v.q"});
    EXPECT_EQ(l.status, 41) << l.out;
    EXPECT_NE(l.out.find("v.q01 - volume missing"), std::string::npos) << l.out;

    // A short volume is named as such.
    dir.write("v.q01", std::string(100, '\0'));
    RunResult s = dir.q9({"t", "v.q"});
    EXPECT_EQ(s.status, 41) << s.out;
    EXPECT_NE(s.out.find("v.q01 - volume missing"), std::string::npos) << "no volume header: not of this set";
    std::string q02 = dir.read("v.q02");
    dir.write("v.q02", q02.substr(0, 1000));
    // v.q01 is still the file of zeros here, so the run has to go on past one bad volume to report
    // the next.
    RunResult cut = dir.q9({"t", "v.q"});
    EXPECT_NE(cut.out.find("v.q02 - volume ends early"), std::string::npos) << cut.out;
}

TEST(VolumeSets, AddingWithVolumesToAnExistingArchiveAndChangingASet) {
    ScratchDir dir;
    const SetFiles set;
    set.write(dir);
    ASSERT_EQ(dir.q9({"a", "old.q", "in/a.txt", "in/e.txt"}).status, 0);
    // The archive starts as a single file, and adding with V turns it into a set. The two noise
    // files are large enough to need numbered volumes.
    RunResult split = dir.q9({"aV60000", "old.q", "in/big.bin", "in/d.bin"});
    ASSERT_EQ(split.status, 0) << split.out;
    ASSERT_FALSE(numbered_volumes(dir, "old").empty());
    RunResult t = dir.q9({"t", "old.q"});
    EXPECT_EQ(t.status, 0) << t.out;
    // Two members from the old archive and two new ones: the old ones must survive the split.
    EXPECT_EQ(count_of(t.out, "CRC OK"), 4u) << t.out;

    // A, F and D on a volume of the set refuse and leave every volume as it was.
    std::vector<std::string> before;
    auto volumes = numbered_volumes(dir, "old");
    volumes.push_back("old.q");
    // Contents are kept in the order of the volumes list, so the same index pairs them again after
    // the refused commands.
    for (const auto& v : volumes) before.push_back(dir.read(v));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"a", "old.q", "in/c.txt"}, {"f", "old.q"}, {"d", "old.q", "in/a.txt"}, {"d", "old.q00", "a.txt"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult r = dir.q9(args);
        EXPECT_EQ(r.status, 33) << r.out;
        // The message names the volume as it was given, which for the last command is old.q00 and
        // not old.q.
        EXPECT_NE(r.out.find(args[1] + " - Cannot change multipart archive"), std::string::npos) << r.out;
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(dir.read(volumes[i]), before[i]) << volumes[i];
}

TEST(VolumeSets, VolumeSizeTooSmallIsNamed) {
    ScratchDir dir;
    dir.write("f.txt", "x");
    // The limit is exclusive: 15 bytes is just the volume header cut off in the test above, which
    // would leave no room for archive data.
    RunResult r = dir.q9({"aV15", "v.q", "f.txt"});
    EXPECT_EQ(r.status, 23) << r.out;
    EXPECT_NE(r.out.find("'V15' - volume size must be more than 15 bytes\n"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.exists("v.q"));
}

TEST(ArchivesByContent, AnyExtensionIsOpenedByContent) {
    ScratchDir dir;
    dir.write("f.txt", "inside a zip named oddly\n");
    ASSERT_EQ(dir.q9({"a", "z.zip", "f.txt"}).status, 0);
    // Both archives are created under a known extension and renamed afterwards, so at reading time
    // the content alone can tell the type.
    fs::rename(dir / "z.zip", dir / "z.foo");
    ASSERT_EQ(dir.q9({"a", "o.q", "f.txt"}).status, 0);
    fs::rename(dir / "o.q", dir / "o.bak");
    for (const char* name : {"z.foo", "o.bak"}) {
        SCOPED_TRACE(name);
        RunResult l = dir.q9({"l", name});
        EXPECT_EQ(l.status, 0) << l.out;
        EXPECT_NE(l.out.find("\nf.txt "), std::string::npos) << l.out;
        RunResult t = dir.q9({"t", name});
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(count_of(t.out, "CRC OK"), 1u) << t.out;
        // The output directory carries the archive's name, so the second archive cannot pass on
        // files left by the first.
        RunResult x = dir.q9({"xY", name, std::string("out_") + name + "/"});
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_EQ(dir.read(std::string("out_") + name + "/f.txt"), "inside a zip named oddly\n");
    }
    // A pattern keeps to the known extensions; a file that is no archive is not one.
    EXPECT_EQ(dir.q9({"l", "z.f*"}).status, 6);
    // Plain text gives the same status as the pattern that matches nothing.
    EXPECT_EQ(dir.q9({"l", "f.txt"}).status, 6);
}

}  // namespace
}  // namespace q9::test
