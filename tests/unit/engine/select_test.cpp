/*
 * Checks how files are chosen, found on disk and put in order before they are packed. The first
 * tables feed wildcards, mask lists and found files straight to the matching functions; the disk
 * tests then run the whole search over a small scratch tree, where masks, identities and stored
 * names act together. The last part covers the sort keys and the ordering by content that may also
 * link neighbouring entries. Mask lists are turned into Options by one helper, and search results
 * are sorted before comparison, so those tests do not depend on directory order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/dos_time.hpp"
#include "engine/select.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

namespace fs = std::filesystem;

TEST(SelectWildcard, MatchTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        // Extension = after the last dot of the component.
        {"*.*", "a.b.c", 1},
        {"*.*", ".profile", 1},
        {"*.*", "README", 1},
        {"*.gz", "x.tar.gz", 1},
        {"*.tar.gz", "x.tar.gz", 1},
        {"*.tar.gz", "a.b.tar.gz", 1},
        {"*.tar.gz", "x.gz", 0},
        {"*.tar", "x.tar.gz", 0},
        {"x.*", "x.tar.gz", 0},
        {"x.tar.*", "x.tar.gz", 1},
        {"ab*.txt", "abcd.old.txt", 1},
        // "*" is the rest of a name or of an extension.
        {"*", "README", 1},
        {"*", "README.TXT", 0},
        {"*", "a.b", 0},
        {"*", ".profile", 0},
        {"a*", "abc", 1},
        {"a*", "abc.txt", 0},
        {"abc.*", "abc", 1},
        {"*.C", "foo.c", 1},
        {"*.c", "foo.cc", 0},
        {"*.c", "foo.h", 0},
        // "?" is one character other than '.', a separator or the end.
        {"?", "a", 1},
        {"??", "a", 1},
        {"?", "ab", 0},
        {"a?c", "abc", 1},
        {"a?c", "a.c", 0},
        {"?.c", "x.c", 1},
        {"a?\\b", "ax/b", 1},
        {"a?b", "a\\b", 0},
        {"?*", "ab", 1},
        // Case, separators, the trailing dot.
        {"ReadMe.Txt", "README.TXT", 1},
        {"src/*.c", "SRC\\MAIN.C", 1},
        {"src\\*.c", "src\\sub\\main.c", 0},
        {"*\\*.c", "sub\\main.c", 1},
        {"README", "README.", 1},
        {"README", "README.X", 0},
        {"", "", 1},
        {"", "a", 0},
        {"abc", "abd", 0},
        {"abc", "ab", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(wildcard_match(c.b, c.a), c.expected) << c.b << " vs " << c.a << " (swapped)";
    }
}

// Here z makes the last z masks exclude, and a nonzero prefix marks a mask that starts with it as
// excluding. With both left at 0 every mask includes, and a leading '!' is an ordinary character.
Options masks(std::vector<std::string> args, std::uint16_t flags = 0, std::uint16_t z = 0,
              char prefix = 0) {
    Options o;
    o.file_args = std::move(args);
    o.flags = flags;
    o.exclusion_count = z;
    o.exclusion_prefix = prefix;
    return o;
}

// Rows pass stored paths without touching the disk. A path that no mask matches is refused when
// some mask includes: with A, B, C, D and a count of 2, "E" is out just as "C" is. When the masks
// only exclude, the rest is taken, so "!*.BAK" alone lets "x.txt" through.
TEST(SelectIsSelected, MaskTable) {
    struct Case {
        Options o;
        const char* path;
        bool expected;
    } cases[] = {
        {masks({}), "any\\path.c", true},
        {masks({"*.*"}), "README", true},
        {masks({"*"}), "README", true},
        {masks({"*"}), "README.TXT", false},
        // Z2: the last two masks exclude.
        {masks({"A", "B", "C", "D"}, 0, 2), "A", true},
        {masks({"A", "B", "C", "D"}, 0, 2), "C", false},
        {masks({"A", "B", "C", "D"}, 0, 2), "D", false},
        {masks({"A", "B", "C", "D"}, 0, 2), "E", false},
        {masks({"*.*", "*.BAK"}, 0, 1), "x.bak", false},
        {masks({"*.*", "*.BAK"}, 0, 1), "x.txt", true},
        // Prefix '!': an excluding mask among the including ones; later masks win.
        {masks({"!*.BAK"}, 0, 0, '!'), "x.bak", false},
        {masks({"!*.BAK"}, 0, 0, '!'), "x.txt", true},
        {masks({"*.*", "!*.bak", "keep.bak"}, 0, 0, '!'), "keep.bak", true},
        {masks({"*.*", "!*.bak", "keep.bak"}, 0, 0, '!'), "old.bak", false},
        {masks({"!x.txt"}), "!x.txt", true},  // no prefix set: an ordinary name
        // A mask without a directory part takes the previous one's.
        {masks({"SRC\\*.C", "*.H"}), "src\\x.h", true},
        {masks({"SRC\\*.C", "*.H"}), "x.h", false},
        {masks({"SRC/*.C", "*.H"}), "src\\x.c", true},
        // A directory mask, and a mask naming a directory.
        {masks({"SRC\\"}), "src\\a.c", true},
        {masks({"SRC\\"}), "src\\sub\\a.c", false},
        {masks({"SRC\\"}, FLAG_R), "src\\sub\\a.c", true},
        {masks({"SRC"}), "SRC\\a.c", true},
        {masks({"SRC"}), "SRC\\sub\\a.c", false},
        {masks({"SRC"}, FLAG_R), "SRC\\sub\\a.c", true},
        {masks({"SRC"}), "SRCX\\a.c", false},
        // R: the name part matches at any depth below the mask's directory.
        {masks({"*.c"}), "sub\\deep\\x.c", false},
        {masks({"*.c"}, FLAG_R), "sub\\deep\\x.c", true},
        {masks({"sub\\*.c"}, FLAG_R), "sub\\deep\\x.c", true},
        {masks({"sub\\*.c"}, FLAG_R), "other\\deep\\x.c", false},
        {masks({"*.c", "*.o"}, FLAG_R, 1), "sub\\x.o", false},
        // Extracting or testing: directory-only masks do not restrict.
        {masks({"OUT\\"}, FLAG_UNPACKING), "doc\\a.txt", true},
        {masks({"OUT\\"}), "doc\\a.txt", false},
        {masks({}, FLAG_TEST), "a.txt", true},
        {masks({"OUT\\", "*.txt"}, FLAG_UNPACKING), "a.c", false},
        // The destination of an extraction lends no directory part to the masks after it.
        {masks({"OUT\\", "*.txt"}, FLAG_UNPACKING), "a.txt", true},
        {masks({"out/", "doc\\*.txt"}, FLAG_UNPACKING), "doc\\a.txt", true},
        {masks({"OUT\\", "*.txt"}, FLAG_TEST), "a.txt", false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.o.file_args) shown += a + " ";
        // The masks, count and flags are printed on failure because many rows share a path and
        // differ only in those.
        EXPECT_EQ(is_selected(c.path, c.o), c.expected)
            << "masks [" << shown << "] z=" << c.o.exclusion_count << " flags=" << c.o.flags
            << " path " << c.path;
    }
}

// The rows run in order against one growing list, so a result can depend on the rows above it:
// "d/a.txt" is added once and refused the second time, although its inode differs. Moving a row
// can change what it proves.
TEST(SelectAddFound, RefusesArchiveDuplicatesAndUnselected) {
    ArchiveIdentity skip;
    // Device 1 with inodes 100 and 101 are the pairs that the arch.txt and tmp.txt rows carry.
    // Both names match "*.txt", so only the identity can keep them out.
    skip.archive = {true, 1, 100};
    skip.temp = {true, 1, 101};
    Options o = masks({"*.txt"}, FLAG_R);
    struct Case {
        const char* path;
        std::uint64_t dev, ino;
        bool added;
    } cases[] = {
        {"d/a.txt", 1, 5, true},
        {"d/a.txt", 1, 6, false},  // the same path again
        {"d/./a.txt", 1, 5, false}, // the same stored name, written another way
        {"d/b.txt", 1, 5, true},   // the same file under another name: a member of its own
        {"d/B.txt", 2, 5, true},   // another device
        {"d/A.txt", 1, 7, true},   // differs from d/a.txt only in case
        {"arch.txt", 1, 100, false},
        {"tmp.txt", 1, 101, false},
        {"e.c", 1, 8, false},      // not selected by the masks
        {"d/f.txt", 0, 0, true},   // no identity known: only the name counts
        {"d/g.txt", 0, 0, true},
    };
    EntryList list;
    for (const auto& c : cases) {
        FoundFile f;
        f.disk_path = c.path;
        f.dev = c.dev;
        f.ino = c.ino;
        // Two characters skip the "d/" of the accepted rows, so the stored name of "d/a.txt" is
        // "a.txt" while its path keeps the directory.
        f.stored_name_offset = 2;
        EXPECT_EQ(add_found_file(list, f, o, skip), c.added) << c.path << " " << c.ino;
    }
    // Six of the eleven rows are marked as added. The count shows that a refused file leaves no
    // entry behind.
    ASSERT_EQ(list.size(), 6u);
    // The path in the record uses backslashes, while disk_path keeps the form that opens the file.
    EXPECT_EQ(list[0].path, "d\\a.txt");
    EXPECT_EQ(list[0].disk_path, "d/a.txt");
    EXPECT_EQ(list[0].stored_name(), "a.txt");
}

// ---- the disk search ---------------------------------------------------------------------

class CwdGuard {
public:
    // The old directory is read in the initialiser, before the change; the other way round the
    // guard would restore the new one. A guard local to a test is destroyed before the fixture's
    // scratch directory, so the process is no longer inside that directory when the fixture goes.
    explicit CwdGuard(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~CwdGuard() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Sorting is by byte value, so expected lists put ".profile" first, then upper-case names, then
// lower-case ones. It reads stored_name() and not path, so a directory part cut off by the
// stored-name offset does not show.
std::vector<std::string> stored_paths(const EntryList& list) {
    std::vector<std::string> v;
    for (const auto& e : list) v.push_back(std::string(e.stored_name()));
    std::sort(v.begin(), v.end());
    return v;
}

using Names = std::vector<std::string>;

// The tree holds one file for each rule of the search: a dot file, a name without extension, the
// archive itself, two levels of subdirectory, a pipe and a link to a directory. Adding a file here
// changes the expected lists of the tests that search with wide masks.
class SelectCollect : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("a.txt", "alpha");
        dir_.write("b.c", "int b;");
        dir_.write(".profile", "dot file");
        dir_.write("README", "readme");
        dir_.write("arch.q", "Q9 archive");
        dir_.write("sub/c.txt", "gamma");
        dir_.write("sub/e.c", "int e;");
        dir_.write("sub/deep/d.txt", "delta");
        // The pipe is named to match "*.txt", so only its file type can keep it out of the
        // results.
        ASSERT_EQ(mkfifo((dir_.path() / "pipe.txt").c_str(), 0644), 0);
        // Following this link would list the files of sub a second time under "linked", which the
        // expected lists would show.
        fs::create_directory_symlink("sub", dir_.path() / "linked");
    }
    // Only the archive's identity is filled in; the one for the temporary file keeps its default.
    // Without this argument arch.q would be collected like any other file.
    ArchiveIdentity archive_id() const {
        ArchiveIdentity id;
        id.archive = identity_of((dir_.path() / "arch.q").string());
        return id;
    }
    test::ScratchDir dir_;
};

TEST_F(SelectCollect, DefaultSearchTakesDotFilesAndSkipsArchivePipeAndLinkedDirectory) {
    CwdGuard cwd(dir_.path());
    EntryList list = collect_files(masks({}, FLAG_R), archive_id());
    EXPECT_EQ(stored_paths(list),
              (Names{".profile", "README", "a.txt", "b.c", "sub\\c.txt", "sub\\deep\\d.txt",
                     "sub\\e.c"}));
    // Stored paths must hold no slash and disk paths no backslash. The existence check works
    // because the guard is still in force, so relative disk paths resolve inside the scratch tree.
    for (const auto& e : list) {
        EXPECT_EQ(e.path.find('/'), std::string::npos);
        EXPECT_EQ(e.disk_path.find('\\'), std::string::npos);
        EXPECT_TRUE(fs::exists(e.disk_path)) << e.disk_path;
    }
}

TEST_F(SelectCollect, ArchiveSkippedByIdentityWhateverPathFindsIt) {
    // The archive is named relatively; the search reaches it through an absolute path and
    // through a hard link with another name.
    ASSERT_EQ(link((dir_.path() / "arch.q").c_str(), (dir_.path() / "other.q").c_str()), 0);
    ArchiveIdentity id;
    {
        CwdGuard cwd(dir_.path());
        id = archive_id();
    }
    std::string mask = (dir_.path() / "*.q").string();
    // The mask finds arch.q and other.q, and both are dropped because a hard link shares device
    // and inode with the archive. The next check repeats the search with an empty identity and
    // gets both, which proves that the mask does reach them.
    EXPECT_TRUE(collect_files(masks({mask}), id).empty());
    EXPECT_EQ(collect_files(masks({mask}), ArchiveIdentity{}).size(), 2u);  // one file, two names
}

TEST_F(SelectCollect, SameNameFoundTwiceIsStoredOnceOtherNamesOfTheFileAreKept) {
    CwdGuard cwd(dir_.path());
    fs::create_symlink("a.txt", dir_.path() / "alias.txt");
    EXPECT_EQ(stored_paths(collect_files(masks({"*.txt", "a.txt", "./a.txt"}), {})),
              (Names{"a.txt", "alias.txt"}));
    // Names that differ only in case are different files here.
    dir_.write("readme", "lower");
    // Matching ignores case, so the mask "readme" finds both files; the check for duplicates does
    // not, so both are kept.
    EXPECT_EQ(stored_paths(collect_files(masks({"readme"}), {})), (Names{"README", "readme"}));
}

TEST_F(SelectCollect, LinkToFileIsTakenByContent) {
    dir_.write("outside/x.bin", "linked content");
    fs::create_directory(dir_.path() / "top");
    // A relative link target is resolved from the directory that holds the link, hence the "../"
    // although the test itself works from the scratch root.
    fs::create_symlink("../outside/x.bin", dir_.path() / "top/x.bin");
    CwdGuard cwd(dir_.path());
    EntryList list = collect_files(masks({"top/"}), {});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "top\\x.bin");
    // 14 is the length of "linked content". The text of the link, "../outside/x.bin", is 16
    // characters long, so a size taken from the link itself would fail here.
    EXPECT_EQ(list[0].unpacked_size, 14u);
}

TEST_F(SelectCollect, RecursionStoredNamesWithEAndX) {
    CwdGuard cwd(dir_.path());
    struct Case {
        std::vector<std::string> args;
        std::uint16_t flags;
        Names expected;
    } cases[] = {
        {{"*.txt"}, 0, {"a.txt"}},
        {{"*.txt"}, FLAG_R, {"a.txt", "sub\\c.txt", "sub\\deep\\d.txt"}},
        {{"*.txt"}, FLAG_R | FLAG_E, {"a.txt", "c.txt", "d.txt"}},
        {{"sub/*.txt"}, 0, {"sub\\c.txt"}},
        {{"sub/*.txt"}, FLAG_X, {"c.txt"}},
        {{"sub/*.txt"}, FLAG_R | FLAG_X, {"c.txt", "deep\\d.txt"}},
        {{"sub/*.txt"}, FLAG_R | FLAG_E | FLAG_X, {"c.txt", "d.txt"}},
        // A mask naming a directory takes that directory.
        {{"sub"}, 0, {"sub\\c.txt", "sub\\e.c"}},
        {{"SUB"}, FLAG_X, {"c.txt", "e.c"}},
        {{"sub"}, FLAG_R, {"sub\\c.txt", "sub\\deep\\d.txt", "sub\\e.c"}},
        // Masks without a directory part join the search of the mask before them.
        {{"sub/*.txt", "*.c"}, 0, {"sub\\c.txt", "sub\\e.c"}},
        {{"*.c", "sub/*.txt"}, 0, {"b.c", "sub\\c.txt"}},
        // Exclusions.
        {{"!*.txt"}, FLAG_R, {".profile", "README", "b.c", "sub\\e.c"}},
        {{"*.txt", "*.c", "b.c"},
         FLAG_R,
         {"a.txt", "sub\\c.txt", "sub\\deep\\d.txt", "sub\\e.c"}},
    };
    for (auto& c : cases) {
        // The row with three masks is the one that gets an exclusion count of 1, so its last mask,
        // "b.c", excludes. A new row with three masks would have its last one excluded too. The
        // '!' prefix is active for all rows.
        Options o = masks(c.args, c.flags, c.args.size() == 3 ? 1 : 0, '!');
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(stored_paths(collect_files(o, archive_id())), c.expected)
            << "masks " << shown << "flags " << c.flags;
    }
}

// Spelling a directory with "./", "//" or "/./" must not change the stored name, or the same file
// could be stored under several names.
TEST_F(SelectCollect, StoredNamesLeaveOutEmptyAndDotComponentsOfTheMask) {
    CwdGuard cwd(dir_.path());
    // The absolute form of the scratch directory, stored without its leading '/'.
    std::string abs = dir_.path().string();
    // This relies on the scratch path being absolute with a single leading slash. For example
    // "/tmp/x" becomes "tmp/x", and the next step turns it into "tmp\x".
    std::string abs_stored = abs.substr(1);
    std::replace(abs_stored.begin(), abs_stored.end(), '/', '\\');
    struct Case {
        std::string mask;
        std::uint16_t flags;
        Names expected;
    } cases[] = {
        {"./sub/*.txt", 0, {"sub\\c.txt"}},
        {"sub//deep/*.txt", 0, {"sub\\deep\\d.txt"}},
        {"./sub/./deep/", 0, {"sub\\deep\\d.txt"}},
        {".//sub/", FLAG_R, {"sub\\c.txt", "sub\\deep\\d.txt", "sub\\e.c"}},
        {"./", FLAG_R, {".profile", "README", "a.txt", "b.c", "sub\\c.txt", "sub\\deep\\d.txt", "sub\\e.c"}},
        {abs + "/sub/*.txt", FLAG_R, {abs_stored + "\\sub\\c.txt", abs_stored + "\\sub\\deep\\d.txt"}},
        {abs + "//sub/*.txt", FLAG_R | FLAG_X, {"c.txt", "deep\\d.txt"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stored_paths(collect_files(masks({c.mask}, c.flags), archive_id())), c.expected) << c.mask;
}

TEST_F(SelectCollect, RecordFieldsFromTheFile) {
    // The fields stand for 15 June 2024, 13:30:20: 44 is the year since 1980 and 10 counts
    // two-second steps. Starting from a DOS value gives an even second, so it can be compared
    // exactly with both the packed fields and disk_mtime.
    std::time_t when = unix_from_dos(static_cast<std::uint16_t>((44 << 9) | (6 << 5) | 15),
                                     static_cast<std::uint16_t>((13 << 11) | (30 << 5) | 10));
    fs::path ro = dir_.write("ro.dat", "12345");
    // The first element is the access time and the second the modification time. The chmod that
    // follows changes neither.
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ro.c_str(), ts, 0), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    // The checks below use list positions, so the order matters: the file of the first mask is
    // expected as list[0] and a.txt as list[1].
    Options o = masks({(dir_.path() / "*.dat").string(), (dir_.path() / "a.txt").string()});
    o.method = 5;
    EntryList list = collect_files(o, {});
    ASSERT_EQ(list.size(), 2u);
    const ArchiveEntry& e = list[0];
    EXPECT_EQ(e.disk_path, ro.string());
    EXPECT_EQ(e.unpacked_size, 5u);
    // Mode 0444 has no write bit, which adds the read-only attribute. The writable a.txt shows the
    // archive attribute alone.
    EXPECT_EQ(e.attributes, kAttrArchive | kAttrReadOnly);
    EXPECT_EQ(e.date, (44 << 9) | (6 << 5) | 15);
    EXPECT_EQ(e.time, (13 << 11) | (30 << 5) | 10);
    EXPECT_EQ(e.disk_mtime, when);
    EXPECT_EQ(e.host, 0);
    EXPECT_EQ(e.method, 5);
    EXPECT_EQ(e.entry_flags, 0);
    EXPECT_EQ(list[1].attributes, kAttrArchive);
}

// A backslash is an ordinary character in a POSIX file name but separates directories in a stored
// path, so this name could not be told from a file in a directory "back". The search goes on after
// the refusal and still returns a.txt.
TEST_F(SelectCollect, NameWithBackslashIsRefusedWithAMessage) {
    dir_.write("back\\slash.txt", "x");
    CwdGuard cwd(dir_.path());
    testing::internal::CaptureStdout();
    EntryList list = collect_files(masks({"*.txt"}), {});
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stored_paths(list), (Names{"a.txt"}));
    EXPECT_NE(out.find("back\\slash.txt - Cannot open data file"), std::string::npos) << out;
}

// ---- ordering ----------------------------------------------------------------------------

TEST(SelectSortKeys, ParseTable) {
    using K = SortKey;
    // After the leading O each letter adds a key in the order given, A anywhere makes the order
    // ascending and B empties the list. In "OSOD" the S is taken and the second O ends the parse,
    // so D is not read.
    struct Case {
        const char* text;
        int result;
        std::vector<K> keys;
        bool ascending;
    } cases[] = {
        {"OSA", 0, {K::size}, true},
        {"OS", 0, {K::size}, false},
        {"O", 0, {}, false},
        {"OSB", 0, {}, false},
        {"OBS", 0, {K::size}, false},
        {"ONPEDT", 0, {K::name, K::path, K::extension, K::date, K::time}, false},
        {"ONSNS", 0, {K::name, K::size}, false},      // repeated letters are ignored
        {"OSDTNEA", 0, {K::size, K::date, K::time, K::name, K::extension}, true},
        {"OSDTNEB", 0, {}, false},                    // B after the fifth letter still empties
        {"OSDTNEP", -1, {}, false},                   // P after the fifth letter is refused
        {"OSOD", 0, {K::size}, false},                // stops at the next O
        {"OX", -1, {}, false},
        {"OS1", -1, {}, false},
    };
    for (const auto& c : cases) {
        Options o;
        // Starting from a list that is not empty shows that rows such as "O" and "OSB" really
        // clear it.
        o.sort_keys = {K::time};  // a previous list is replaced
        EXPECT_EQ(parse_sort_keys(c.text, o), c.result) << c.text;
        // For refused texts only the return value is checked; the keys and direction in those rows
        // are placeholders.
        if (c.result != 0) continue;
        EXPECT_EQ(o.sort_keys, c.keys) << c.text;
        EXPECT_EQ(o.sort_ascending, c.ascending) << c.text;
    }
}

// The result refers to an entry inside the list. Callers finish with it before they add the next
// record, since growth may move the entries.
ArchiveEntry& add_record(EntryList& list, const std::string& path, std::uint64_t size,
                         std::uint16_t date = 0) {
    ArchiveEntry& e = new_entry(list, path);
    e.unpacked_size = size;
    e.date = date;
    return e;
}

// Unlike stored_paths this keeps the list's order, which is what the ordering tests check.
std::vector<std::string> paths_of(const EntryList& list) {
    std::vector<std::string> v;
    for (const auto& e : list) v.push_back(e.path);
    return v;
}

// The direction applies to all keys together. In "ODSA" the two records dated 2 are ordered by
// size, 5 before 20, and "ODS" gives the exact reverse. N compares names without their directory,
// so "d\b.txt" comes before "c.tar.gz" there but after it under P.
TEST(SelectSortKeys, OrderByKeys) {
    struct Case {
        const char* keys;
        Names expected;
    } cases[] = {
        {"OSA", {"d\\b.txt", "z.c", "a.c", "c.tar.gz"}},
        {"OS", {"c.tar.gz", "a.c", "z.c", "d\\b.txt"}},
        {"ONA", {"a.c", "d\\b.txt", "c.tar.gz", "z.c"}},
        {"OPA", {"a.c", "c.tar.gz", "d\\b.txt", "z.c"}},
        {"OEAS", {"z.c", "a.c", "c.tar.gz", "d\\b.txt"}},  // extension after the first dot
        {"ODSA", {"a.c", "d\\b.txt", "z.c", "c.tar.gz"}},  // date, then size
        {"ODS", {"c.tar.gz", "z.c", "d\\b.txt", "a.c"}},
    };
    for (const auto& c : cases) {
        // The list is rebuilt for each row, so no row starts from the order the previous one left.
        EntryList list;
        add_record(list, "z.c", 20, 2);
        add_record(list, "a.c", 30, 1);
        add_record(list, "d/b.txt", 5, 2);
        add_record(list, "c.tar.gz", 90, 3);
        Options o;
        o.flag_set(FLAG_O);
        ASSERT_EQ(parse_sort_keys(c.keys, o), 0);
        order_files(list, o, true);
        EXPECT_EQ(paths_of(list), c.expected) << c.keys;
    }
}

// Similarity: pseudo-English text files share short runs with each other, random bytes share
// almost nothing, and a file that repeats what was just chosen matches far too well to be
// worth a link.
class SelectSimilarity : public ::testing::Test {
protected:
    // Words drawn from one shared vocabulary of `vocab` pseudo-random lower-case words.
    std::string text(unsigned seed, std::size_t len, unsigned vocab = 15) {
        // The vocabulary has its own fixed seed, so texts with different seeds still draw on the
        // same words; seed only picks their sequence. The words are made one after another, so a
        // smaller vocabulary is the beginning of a larger one.
        std::mt19937 words_rng(99);
        std::vector<std::string> words(vocab);
        for (auto& w : words) {
            // Word lengths run from 3 to 8 letters: 3 plus a remainder of 0 to 5.
            for (unsigned n = 3 + static_cast<unsigned>(words_rng() % 6); n > 0; --n)
                w += static_cast<char>('a' + words_rng() % 26);
            w += ' ';
        }
        std::mt19937 rng(seed);
        std::string s;
        while (s.size() < len) s += words[rng() % vocab];
        // The loop stops at or past len, so the last word may be cut to reach the exact size.
        s.resize(len);
        return s;
    }
    std::string noise(unsigned seed, std::size_t len) {
        std::mt19937 rng(seed);
        std::string s(len, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }
    // The contents are really written to disk and disk_path is set, because this ordering works
    // from the file data and not just from the records. The list starts in the order of the
    // argument.
    EntryList files(const std::vector<std::pair<std::string, std::string>>& content) {
        EntryList list;
        for (const auto& [name, data] : content) {
            ArchiveEntry& e = add_record(list, name, data.size());
            e.disk_path = dir_.write(name, data).string();
        }
        return list;
    }
    // No sort keys are set, so FLAG_O alone leads to the ordering by similarity. The list is
    // reordered in place and the progress text is returned.
    std::string run(EntryList& list, std::uint16_t flags, bool solid_units) {
        Options o;
        o.flags = static_cast<std::uint16_t>(FLAG_O | flags);
        testing::internal::CaptureStdout();
        order_files(list, o, solid_units);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Masking leaves just the link bit, so other entry flags cannot disturb the comparison. A set
    // bit ties an entry to the one after it.
    std::vector<std::uint16_t> links(const EntryList& list) {
        std::vector<std::uint16_t> v;
        for (const auto& e : list) v.push_back(e.entry_flags & ENTRY_UNIT_NEXT);
        return v;
    }
    test::ScratchDir dir_;
};

// Size decides only the first place: big.txt leads with 3000 bytes, but then again.txt with 700
// goes before prose.txt with 1500 because it resembles big.txt more.
TEST_F(SelectSimilarity, LargestFirstThenMostSimilarWithLinksInTheOwnFormat) {
    std::string big = text(1, 3000, 200);
    auto content = std::vector<std::pair<std::string, std::string>>{
        {"noise.bin", noise(7, 900)},
        {"prose.txt", text(2, 1500, 200)},
        {"big.txt", big},
        {"again.txt", big.substr(big.size() - 700)},
    };
    EntryList list = files(content);
    std::string out = run(list, 0, true);
    EXPECT_EQ(out, "Found 4 files - Doing statistics..done\n");
    // again.txt repeats big's tail: chosen next, but far too similar to be linked. prose.txt
    // shares big's vocabulary: a moderate score, so again.txt links on to it. The noise has
    // almost nothing in common with text and comes last, unlinked.
    EXPECT_EQ(paths_of(list), (Names{"big.txt", "again.txt", "prose.txt", "noise.bin"}));
    EXPECT_EQ(links(list), (std::vector<std::uint16_t>{0, ENTRY_UNIT_NEXT, 0, 0}));

    EntryList other = files(content);
    // Without solid units the order must stay the same and only the links disappear.
    run(other, 0, false);
    EXPECT_EQ(paths_of(other), paths_of(list));
    EXPECT_EQ(links(other), (std::vector<std::uint16_t>{0, 0, 0, 0}));
}

TEST_F(SelectSimilarity, SolidModeKeepsLinksAndUnreadableFilesGoLast) {
    EntryList list = files({{"gone.txt", text(3, 4000)},
                            {"a.txt", text(4, 1000)},
                            {"b.txt", text(5, 800)}});
    // Removed after its record was made, so the entry still claims 4000 bytes. It would lead as
    // the largest file if it could be read.
    fs::remove(list[0].disk_path);
    // The links are set beforehand: with FLAG_U they must survive for all entries, even the
    // unreadable last one, instead of being decided by similarity.
    for (auto& e : list) e.entry_flags = ENTRY_UNIT_NEXT;
    std::string out = run(list, FLAG_U, true);
    // The count includes the file that can no longer be read, and the text carries no error for
    // it.
    EXPECT_EQ(out, "Found 3 files - Doing statistics..done\n");
    EXPECT_EQ(paths_of(list), (Names{"a.txt", "b.txt", "gone.txt"}));
    EXPECT_EQ(links(list), (std::vector<std::uint16_t>{ENTRY_UNIT_NEXT, ENTRY_UNIT_NEXT,
                                                       ENTRY_UNIT_NEXT}));
}

}  // namespace
}  // namespace q9
