/*
 * Checks the directory listing and the wildcard search for archive names against a real scratch
 * directory. The fixture fills it with plain files, a dot name, a directory, links and a pipe, all
 * but one ending in .zip, so a wrong kind test shows up as an extra name. One test reads the
 * listing itself; the other two give patterns to the search and compare the returned names, order
 * included.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dir_search.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class DirSearch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("b.zip", "bb");
        dir_.write("A.ZIP", "a");
        dir_.write("c.arj", "ccc");
        dir_.write(".hidden.zip", "h");
        dir_.write("sub.zip/inner.txt", "i");
        // Link targets are relative, so they resolve from the directory that holds the links,
        // whatever the current directory is.
        fs::create_symlink("c.arj", dir_.path() / "link.zip");
        fs::create_symlink("sub.zip", dir_.path() / "dirlink.zip");
        fs::create_symlink("missing", dir_.path() / "dangling.zip");
        ASSERT_EQ(mkfifo((dir_.path() / "pipe.zip").c_str(), 0644), 0);
    }
    std::string root() const { return dir_.path().string() + "/"; }
    test::ScratchDir dir_;
};

TEST_F(DirSearch, ListsEntriesSortedWithTheirKinds) {
    std::vector<DirEntryInfo> entries;
    ASSERT_TRUE(list_directory(dir_.path().string(), entries));
    Names names;
    for (const auto& e : entries) names.push_back(e.name);
    // The order is by byte value: '.' (0x2E) comes before 'A' (0x41), and that before 'b' (0x62).
    EXPECT_EQ(names, (Names{".hidden.zip", "A.ZIP", "b.zip", "c.arj", "dangling.zip",
                            "dirlink.zip", "link.zip", "pipe.zip", "sub.zip"}));
    struct Kind {
        const char* name;
        bool symlink, dir, regular;
        std::uint64_t size;
    } kinds[] = {
        {"c.arj", false, false, true, 3},
        {"link.zip", true, false, true, 3},      // a link counts as its file
        {"dirlink.zip", true, false, false, 0},  // but is never a directory to enter
        {"dangling.zip", true, false, false, 0},
        {"pipe.zip", false, false, false, 0},
        {"sub.zip", false, true, false, 0},
    };
    for (const auto& k : kinds) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const DirEntryInfo& e) { return e.name == k.name; });
        ASSERT_NE(it, entries.end()) << k.name;
        EXPECT_EQ(it->is_symlink, k.symlink) << k.name;
        EXPECT_EQ(it->is_dir, k.dir) << k.name;
        EXPECT_EQ(it->is_regular, k.regular) << k.name;
        // Sizes are compared for regular files alone; the 0 in the other rows is a filler.
        if (k.regular) {
            EXPECT_EQ(it->size, k.size) << k.name;
        }
    }
    // The vector still holds the entries of the first call, so this also shows that a failed
    // listing empties it.
    EXPECT_FALSE(list_directory(root() + "nowhere", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(DirSearch, ArchiveNamesFromAPattern) {
    struct Case {
        std::string pattern;
        Names expected;
    } cases[] = {
        // Dot names, directories, pipes and dangling links are left out; case is ignored.
        {root() + "*.zip", {root() + "A.ZIP", root() + "b.zip", root() + "link.zip"}},
        {root() + "?.*", {root() + "A.ZIP", root() + "b.zip", root() + "c.arj"}},
        {root() + "c.arj", {root() + "c.arj"}},
        {root() + "*.lzh", {}},
        {root() + "nowhere/*.*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(enumerate_archive_names(c.pattern), c.expected) << c.pattern;

    // A '\' in the directory part is a separator; the names come back openable.
    std::string backslashed = dir_.path().string() + "\\*.arj";
    EXPECT_EQ(enumerate_archive_names(backslashed), (Names{root() + "c.arj"}));
}

TEST_F(DirSearch, EmptyDirectoryPartIsTheCurrentDirectory) {
    fs::path old = fs::current_path();
    // The current directory belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(dir_.path());
    Names found = enumerate_archive_names("*.ZIP");
    fs::current_path(old);
    EXPECT_EQ(found, (Names{"A.ZIP", "b.zip", "link.zip"}));
}

}  // namespace
}  // namespace q9
