// Changing archives that exist: adding to them, freshening and deleting members, and the
// edge cases of extraction and testing that the report and the file system show.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

// Positions of the names in the listing, in the order given; npos when one is missing.
std::vector<std::size_t> positions(const std::string& listing, const std::vector<std::string>& names) {
    std::vector<std::size_t> out;
    // The line break before the name and the space after it make only a whole name at the start of
    // a line match: "b.txt" is not found inside "ab.txt", nor "a.txt" inside "a.txt2".
    for (const auto& n : names) out.push_back(listing.find("\n" + n + " "));
    return out;
}

// True when each position is larger than the one before it, so {40, 95, 60} fails at i = 2 because
// 60 <= 95. The npos test is needed as well: npos is the largest value, so a missing last name
// would otherwise count as being in order. An empty list passes.
bool in_order(const std::vector<std::size_t>& pos) {
    for (std::size_t i = 0; i < pos.size(); ++i) {
        if (pos[i] == std::string::npos) return false;
        if (i > 0 && pos[i] <= pos[i - 1]) return false;
    }
    return true;
}

// Unpacks one member into chk/ and returns its bytes, then removes chk/ so that the next call
// can't read an old copy. A bad status is reported with EXPECT, since gtest's ASSERT macros work
// only in functions that return void.
std::string extract_one(const ScratchDir& dir, const std::string& archive, const std::string& name) {
    RunResult r = dir.q9({"xY", archive, name, "chk/"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string s = dir.read("chk/" + name);
    fs::remove_all(dir / "chk");
    return s;
}

// The update and extract cases run once for every writable format.
class CommandsUpdate : public ::testing::TestWithParam<WritableFormat> {
protected:
    // A skip in SetUp keeps the test body from running, so the cases below can rely on members
    // being replaceable one by one.
    void SetUp() override {
        if (!GetParam().per_member) GTEST_SKIP() << GetParam().label << " archives are replaced, never updated";
    }
    // gtest sets the parameter before it constructs the fixture, so GetParam() may already be used
    // in this initializer.
    const std::string archive = GetParam().archive("x");
};
class CommandsExtract : public ::testing::TestWithParam<WritableFormat> {
protected:
    const std::string archive = GetParam().archive("x");
};

TEST_P(CommandsUpdate, AddKeepsOrderReplacesInPlaceAndAppends) {
    ScratchDir dir;
    dir.write("a.txt", "first version of a, first version of a\n");
    dir.write("b.txt", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
    dir.write("c.txt", "c is for cookie, that's good enough for me\n");
    // The names are given out of alphabetical order, so a listing that comes back as c, a, b shows
    // the order of adding and not a sorted one.
    ASSERT_EQ(dir.q9({"a", archive, "c.txt", "a.txt", "b.txt"}).status, 0);
    std::string before = dir.q9({"l", archive}).out;
    ASSERT_TRUE(in_order(positions(before, {"c.txt", "a.txt", "b.txt"}))) << before;

    dir.write("a.txt", "second version of a, longer than the first one was\n");
    dir.write("d.txt", "a new member\n");
    // d.txt is named first but must end up last: a.txt takes over its old second place, and only
    // names new to the archive go behind the existing members.
    RunResult r = dir.q9({"a", archive, "d.txt", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Updating: "), std::string::npos) << r.out;
    std::string after = dir.q9({"l", archive}).out;
    EXPECT_TRUE(in_order(positions(after, {"c.txt", "a.txt", "b.txt", "d.txt"}))) << after;
    // A replaced member that was also appended would make this 5. The space after the number keeps
    // 40 or 41 from matching.
    EXPECT_NE(after.find("Total: 4 "), std::string::npos) << after;
    EXPECT_EQ(extract_one(dir, archive, "a.txt"), dir.read("a.txt"));
    EXPECT_EQ(extract_one(dir, archive, "b.txt"), dir.read("b.txt"));
    EXPECT_EQ(extract_one(dir, archive, "d.txt"), dir.read("d.txt"));
    EXPECT_EQ(dir.q9({"t", archive}).status, 0);
}

// A Linux file name may hold '?' and '*': such a file is a member of its own and never
// replaces the members its name would match as a mask.
TEST_P(CommandsUpdate, FileNamedLikeAMaskReplacesOnlyItsOwnName) {
    ScratchDir dir;
    dir.write("ab.txt", "the member ab\n");
    ASSERT_EQ(dir.q9({"a", archive, "ab.txt"}).status, 0);
    dir.write("a?.txt", "a file whose name has a question mark\n");
    RunResult r = dir.q9({"a", archive, "a?.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string listing = dir.q9({"l", archive}).out;
    // As a mask, a?.txt matches ab.txt. If the name were used that way here, ab.txt would be
    // replaced and the total would be 1.
    EXPECT_NE(listing.find("Total: 2 "), std::string::npos) << listing;
    EXPECT_EQ(extract_one(dir, archive, "ab.txt"), "the member ab\n");

    // Added again, the file replaces its own member and nothing else.
    dir.write("a?.txt", "second version\n");
    // The total must stay at 2: with 3 the old a?.txt would have been kept beside the new one,
    // with 1 ab.txt would have been lost.
    ASSERT_EQ(dir.q9({"a", archive, "a?.txt"}).status, 0);
    listing = dir.q9({"l", archive}).out;
    EXPECT_NE(listing.find("Total: 2 "), std::string::npos) << listing;
    EXPECT_EQ(extract_one(dir, archive, "ab.txt"), "the member ab\n");
}

TEST_P(CommandsUpdate, FreshenRepacksMembersFromTheirCurrentFiles) {
    ScratchDir dir;
    dir.write("grow.txt", "short\n");
    dir.write("gone.txt", "this file will be removed from the disk\n");
    dir.write("same.txt", "unchanged\n");
    ASSERT_EQ(dir.q9({"a", archive, "grow.txt", "gone.txt", "same.txt"}).status, 0);
    std::string grown(100000, 'g');
    // Every seventh byte becomes a letter that depends on its position (a at 0, h at 7, o at 14, v
    // at 21, then c at 28, as 28 % 26 is 2), so the data is not one long run and bytes lost or
    // moved are likely to show in the comparison.
    for (std::size_t i = 0; i < grown.size(); i += 7) grown[i] = static_cast<char>('a' + i % 26);
    dir.write("grow.txt", grown);
    fs::remove(dir / "gone.txt");
    struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
    // The date has to be set after the write, which would otherwise replace it with the current
    // time. 1500000000 is 02:40:00 in UTC, the time searched for in the listing below. Its even
    // seconds also fit formats that store DOS times in steps of two seconds.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "grow.txt").c_str(), ts, 0), 0);
    dir.write("new.txt", "F never adds files\n");

    // The mask covers new.txt too, so its absence from the listing comes from the command and not
    // from the selection. gone.txt has no file any more, and its member must be carried over as it
    // was, without making the status nonzero.
    RunResult r = dir.q9({"f", archive, "*.*"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string list = dir.q9({"l", archive}).out;
    EXPECT_TRUE(in_order(positions(list, {"grow.txt", "gone.txt", "same.txt"}))) << list;
    EXPECT_EQ(list.find("new.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("100000"), std::string::npos) << "size from the disk\n" << list;
    EXPECT_NE(list.find("17-07-14 02:40:00"), std::string::npos) << "date from the disk\n" << list;
    EXPECT_EQ(extract_one(dir, archive, "grow.txt"), grown) << "a grown file comes back whole";
    EXPECT_EQ(extract_one(dir, archive, "gone.txt"), "this file will be removed from the disk\n");
    EXPECT_EQ(dir.q9({"t", archive}).status, 0);
}

TEST_P(CommandsUpdate, DeleteKeepsTheOtherMembersByteIdentical) {
    ScratchDir dir;
    dir.write("a.txt", "alpha alpha alpha alpha alpha\n");
    dir.write("b.txt", "bravo bravo bravo bravo bravo\n");
    dir.write("c.txt", "charlie charlie charlie\n");
    const std::string ref = GetParam().archive("ref");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt", "b.txt", "c.txt"}).status, 0);
    // The reference is packed from the same untouched files, in the order the two survivors have
    // in the first archive.
    ASSERT_EQ(dir.q9({"a", ref, "a.txt", "c.txt"}).status, 0);
    RunResult d = dir.q9({"d", archive, "b.txt"});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_NE(d.out.find("Deleting files from: " + std::string(archive)), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("\nb.txt - deleted from archive"), std::string::npos) << d.out;
    // Same files, same dates: the members equal those of an archive made without the
    // deleted file. (A rebuilt trailing directory may differ: ZIP marks carried-over members
    // as version 10 there.)
    std::string got = dir.read(archive), want = dir.read(ref);
    // The record's length is computed for each archive from its own bytes, and the record is cut
    // off both before comparing. A format without such a record leaves the function unset, so it
    // is tested before the call.
    if (GetParam().leading_record) {
        got.erase(0, GetParam().leading_record(got));
        want.erase(0, GetParam().leading_record(want));
    }
    const std::string& trailer = GetParam().rewritten_directory_signature;
    if (!trailer.empty()) {
        // The offset is looked up in the reference only and then applied to both images: equal
        // member data puts the directory at the same place in each. From there on only the total
        // sizes are compared.
        std::size_t directory = want.find(trailer);
        ASSERT_NE(directory, std::string::npos);
        EXPECT_EQ(got.substr(0, directory), want.substr(0, directory));
        EXPECT_EQ(got.size(), want.size());
    } else {
        EXPECT_EQ(got, want);
    }
}

TEST_P(CommandsUpdate, DeleteReportsAndWholeArchiveRemoval) {
    ScratchDir dir;
    dir.write("a.txt", "aaa\n");
    dir.write("b.txt", "bbb\n");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt", "b.txt"}).status, 0);
    std::string before = dir.read(archive);

    // A mask that matches nothing is no error for deleting: the status is 0 and the archive keeps
    // every byte. Testing with such a mask gives 20 instead.
    RunResult none = dir.q9({"d", archive, "*.doc"});
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("\nArchive is up-to-date"), std::string::npos) << none.out;
    EXPECT_EQ(dir.read(archive), before);

    RunResult all = dir.q9({"d", archive, "*.txt"});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("\nAll files deleted - entire archive removed"), std::string::npos) << all.out;
    EXPECT_FALSE(dir.exists(archive));
    // Comparing the complete file list finds a leftover under any name and shows that the source
    // files survive. The extra parentheses keep the macro from splitting the braced list at its
    // comma.
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"a.txt", "b.txt"})) << "no temporary file left";
}

TEST_P(CommandsUpdate, FreshenWithNothingOnDiskEndsWithStatus20) {
    ScratchDir dir;
    dir.write("a.txt", "aaa\n");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt"}).status, 0);
    fs::remove(dir / "a.txt");
    std::string before = dir.read(archive);
    // Unlike a freshen where just one of several files is missing, here no member has a file left,
    // which gives 20 and must leave the archive untouched.
    RunResult r = dir.q9({"f", archive});
    EXPECT_EQ(r.status, 20) << r.out;
    EXPECT_NE(r.out.find("No matching files on disk"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read(archive), before);
}

TEST_P(CommandsExtract, FlatUpperCaseNamesAndDestinations) {
    ScratchDir dir;
    dir.write("src/dir/sub/Mixed.txt", "mixed case\n");
    dir.write("src/top.dat", "top\n");
    // The shell is needed to start in src, so that stored paths begin below it; the archive goes
    // one level up. The inner quotes keep the shell from expanding the mask, and exec makes the
    // program's own status the one that is returned.
    ASSERT_EQ(dir.run({"sh", "-c", std::string("cd src && exec '") + Q9_BINARY + "' aR ../" + archive + " '*.*'"}).status, 0);
    // "e" drops the paths and turns names to upper case, while "x" keeps the case and, where the
    // format stores whole paths, the directories. A destination may end in a slash or a backslash.
    // The files must stand in the order dir.files() returns them.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;  // new files below the scratch directory
    } cases[] = {
        {{"e", archive}, {"MIXED.TXT", "TOP.DAT"}},
        {{"eY", archive, "flat/"}, {"flat/MIXED.TXT", "flat/TOP.DAT"}},
        {{"xY", archive, "tree\\"},
         {GetParam().whole_paths ? "tree/dir/sub/Mixed.txt" : "tree/Mixed.txt", "tree/top.dat"}},
        {{"xY", archive, "*.dat", "tree/"}, {"tree/top.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = dir.q9(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> got;
        for (const auto& f : dir.files())
            if (f.rfind("src/", 0) != 0 && f != archive) got.push_back(f);
        EXPECT_EQ(got, c.files) << r.out;
        for (const auto& f : got) fs::remove(dir / f);
        fs::remove_all(dir / "flat");
        fs::remove_all(dir / "tree");
    }
}

TEST_P(CommandsExtract, EmptyFileIsOverwrittenWithoutAQuestion) {
    ScratchDir dir;
    dir.write("a.txt", "content\n");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt"}).status, 0);
    // The file exists but holds no bytes, so extracting has to replace it without asking.
    dir.write("a.txt", "");
    RunResult r = dir.q9({"x", archive});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("overwrite"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("a.txt"), "content\n");
}

TEST_P(CommandsExtract, TestWithNoSelectedMember) {
    ScratchDir dir;
    dir.write("a.txt", "content\n");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt"}).status, 0);
    RunResult r = dir.q9({"t", archive, "*.doc"});
    EXPECT_EQ(r.status, 20) << r.out;  // nothing of what was asked was done
    EXPECT_NE(r.out.find("\nNo matching files in archive"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("CRC"), std::string::npos) << r.out;
}

TEST_P(CommandsExtract, MoveOptionDeletesExtractedMembersButTestNever) {
    // The skip stands here and not in a SetUp because the other extract cases also run for formats
    // whose members can't be deleted.
    if (!GetParam().per_member) GTEST_SKIP() << "members cannot be deleted from " << GetParam().label;
    ScratchDir dir;
    dir.write("a.txt", "aaaa aaaa aaaa\n");
    dir.write("b.txt", "bbbb bbbb bbbb\n");
    ASSERT_EQ(dir.q9({"a", archive, "a.txt", "b.txt"}).status, 0);
    std::string before = dir.read(archive);

    RunResult t = dir.q9({"tF", archive});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(dir.read(archive), before) << "TF deleted something";

    // Only a.txt is selected, so only a.txt may leave the archive; b.txt must still be listed
    // afterwards.
    RunResult x = dir.q9({"xFY", archive, "a.txt", "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/a.txt"), "aaaa aaaa aaaa\n");
    EXPECT_NE(x.out.find("a.txt - deleted from archive"), std::string::npos) << x.out;
    std::string list = dir.q9({"l", archive}).out;
    EXPECT_EQ(list.find("a.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("b.txt"), std::string::npos) << list;
}

// The generator names each test after its format. gtest requires these names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Writable, CommandsUpdate, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });
INSTANTIATE_TEST_SUITE_P(Writable, CommandsExtract, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

}  // namespace
}  // namespace q9::test
