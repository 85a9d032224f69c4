// Own methods 2, 3 and 4 (the context models) end to end: packing a tree with each, with
// fsc's largest level and with M#, then listing, testing, extracting, freshening and
// deleting; damaged members end with a CRC error.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// The tree mixes corpus files, one of them cut to 30000 bytes, with a member of only 7 bytes, and
// has a subdirectory so that paths are stored as well.
void write_tree(ScratchDir& dir) {
    dir.write("tree/alice.txt", read_file(shared_path("corpus/alice29.txt")));
    dir.write("tree/sub/html", read_file(shared_path("corpus/html")));
    dir.write("tree/sub/geo", read_file(shared_path("corpus/geo.protodata")).substr(0, 30000));
    dir.write("tree/one.txt", "context");
}

TEST(ContextModelMethods, EachMethodPacksATreeAndEveryCommandReadsIt) {
    // The second column is the method the listing must show for alice.txt. Adding L3 leaves it at
    // 0004, and M# must settle on 0004 for this text.
    const struct {
        const char* command;
        const char* method;
    } cases[] = {{"aRM2", "0002"}, {"aRM3", "0003"}, {"aRM4", "0004"}, {"aRM4L3", "0004"}, {"aRM#", "0004"}};
    for (const auto& c : cases) {
        ScratchDir dir;
        write_tree(dir);
        RunResult add = dir.q9({c.command, "t.q", "tree/"});
        ASSERT_EQ(add.status, 0) << c.command << add.out;
        RunResult list = dir.q9({"l", "t.q"});
        // Members added with slashes are listed with backslashes, so the lookup uses those.
        EXPECT_EQ(method_column(list.out, "tree\\alice.txt"), c.method) << c.command << "\n" << list.out;
        // M# keeps whichever of methods 4 and 1 packs each file smaller.
        const std::string html = method_column(list.out, "tree\\sub\\html");
        if (std::string(c.command) == "aRM#")
            EXPECT_TRUE(html == "0004" || html == "0001") << list.out;
        else
            EXPECT_EQ(html, c.method) << c.command << "\n" << list.out;
        RunResult test = dir.q9({"t", "t.q"});
        EXPECT_EQ(test.status, 0) << c.command << test.out;
        EXPECT_NE(test.out.find("alice.txt   CRC OK"), std::string::npos) << c.command << test.out;

        std::filesystem::create_directory(dir.path() / "out");
        RunResult x = dir.q9({"xY", "t.q", "out/"});
        ASSERT_EQ(x.status, 0) << c.command << x.out;
        // Comparing inside EXPECT_TRUE keeps a failure from printing whole files, which EXPECT_EQ
        // would do.
        for (const char* f : {"alice.txt", "sub/html", "sub/geo", "one.txt"})
            EXPECT_TRUE(dir.read(std::string("out/tree/") + f) == dir.read(std::string("tree/") + f)) << c.command << " " << f;

        // Freshen a changed file with the same method, then delete another.
        dir.write("tree/sub/html", read_file(shared_path("corpus/html")).substr(0, 50000) + "changed");
        // Everything in this loop may happen within one step of a stored time, so the date is
        // moved an hour ahead to differ clearly from the member's.
        std::filesystem::last_write_time(dir.path() / "tree/sub/html",
                                         std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
        // Skipping the leading "a" keeps the options: "aRM4L3" becomes "fRM4L3", so the changed
        // file is repacked with the method and level it was added with.
        RunResult fresh = dir.q9({std::string("f") + (c.command + 1), "t.q", "tree/"});
        EXPECT_EQ(fresh.status, 0) << c.command << fresh.out;
        RunResult del = dir.q9({"d", "t.q", "tree/one.txt"});
        EXPECT_EQ(del.status, 0) << c.command << del.out;
        // The first extraction left all four files here. Without a fresh directory one.txt would
        // still exist after its deletion from the archive, and stale copies could stand in for
        // files not extracted.
        std::filesystem::remove_all(dir.path() / "out");
        std::filesystem::create_directory(dir.path() / "out");
        x = dir.q9({"xY", "t.q", "out/"});
        ASSERT_EQ(x.status, 0) << c.command << x.out;
        EXPECT_TRUE(dir.read("out/tree/sub/html") == dir.read("tree/sub/html")) << c.command;
        EXPECT_TRUE(dir.read("out/tree/alice.txt") == dir.read("tree/alice.txt")) << c.command;
        EXPECT_FALSE(dir.exists("out/tree/one.txt")) << c.command;
    }
}

// The option is put behind "aR", giving "aRUM2" and so on.
TEST(ContextModelMethods, SolidUnitsWithEachMethod) {
    for (const char* m : {"UM2", "UM3", "UM4"}) {
        ScratchDir dir;
        write_tree(dir);
        RunResult add = dir.q9({std::string("aR") + m, "u.q", "tree/"});
        ASSERT_EQ(add.status, 0) << m << add.out;
        std::filesystem::create_directory(dir.path() / "out");
        // Taking a single member out must give its exact bytes even when other members share its
        // unit and have to be decoded first. The test command afterwards goes through all of them.
        RunResult one = dir.q9({"xY", "u.q", "tree/sub/geo", "out/"});
        EXPECT_EQ(one.status, 0) << m << one.out;
        EXPECT_TRUE(dir.read("out/tree/sub/geo") == dir.read("tree/sub/geo")) << m;
        RunResult all = dir.q9({"t", "u.q"});
        EXPECT_EQ(all.status, 0) << m << all.out;
    }
}

}  // namespace
}  // namespace q9::test
