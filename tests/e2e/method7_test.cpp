// Own method 7, the block-sorting coder, through the program: packing with M7 and its
// levels (option L), listing, testing, extracting, and solid units.
#include <gtest/gtest.h>

#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Packs prose, a list of URLs and one huge run at the default level and at levels 0, 5 and 13,
// then checks method, size and contents for each.
TEST(Method7, LevelsListTestAndExtract) {
    ScratchDir dir;
    const std::string text = read_file(shared_path("corpus/alice29.txt"));
    const std::string urls = read_file(shared_path("corpus/urls.10K"));
    dir.write("alice.txt", text);
    dir.write("urls", urls);
    // A single repeated byte makes all rotations of the block compare equal, an extreme case for a
    // sorting coder.
    dir.write("run.bin", std::string(300000, 'r'));
    for (const char* command : {"aM7", "aM7L0", "aM7L5", "aM7L13"}) {
        const struct {
            const char* command;
        } c{command};
        // "aM7L13" becomes "M7L13.q", so no level updates the archive of another.
        const std::string name = std::string(c.command + 1) + ".q";
        RunResult add = dir.q9({c.command, name, "alice.txt", "urls", "run.bin"});
        ASSERT_EQ(add.status, 0) << c.command << add.out;
        RunResult list = dir.q9({"l", name});
        for (const char* member : {"alice.txt", "urls", "run.bin"})
            EXPECT_EQ(method_column(list.out, member), "0007") << c.command << "\n" << list.out;
        // The run has no term of its own in this bound: its 300,000 bytes must all but vanish,
        // sharing 1000 bytes with the headers and whatever the two texts leave of their thirds.
        EXPECT_LT(dir.read(name).size(), text.size() / 3 + urls.size() / 3 + 1000) << c.command;
        RunResult test = dir.q9({"t", name});
        EXPECT_EQ(test.status, 0) << c.command << test.out;
        EXPECT_NE(test.out.find("alice.txt   CRC OK"), std::string::npos) << test.out;
        const std::string out = std::string("out") + (c.command + 1) + "/";
        std::filesystem::create_directory(dir.path() / out);
        RunResult x = dir.q9({"x", name, out});
        EXPECT_EQ(x.status, 0) << c.command << x.out;
        EXPECT_EQ(dir.read(out + "alice.txt"), text) << c.command;
        EXPECT_EQ(dir.read(out + "urls"), urls) << c.command;
        EXPECT_EQ(dir.read(out + "run.bin"), std::string(300000, 'r')) << c.command;
    }
}

// Joins pieces of two different texts and an empty file in one unit, then reads it both in part
// and as a whole.
TEST(Method7, SolidUnit) {
    ScratchDir dir;
    const std::string a = read_file(shared_path("corpus/alice29.txt")).substr(0, 20000);
    const std::string b = read_file(shared_path("corpus/asyoulik.txt")).substr(0, 30000);
    dir.write("a.txt", a);
    dir.write("b.txt", b);
    dir.write("c.txt", "");
    RunResult add = dir.q9({"aUM7", "u.q", "a.txt", "b.txt", "c.txt"});
    ASSERT_EQ(add.status, 0) << add.out;
    EXPECT_NE(add.out.find(", Solid comp/uncomp: "), std::string::npos) << add.out;
    RunResult list = dir.q9({"l", "u.q"});
    EXPECT_EQ(method_column(list.out, "b.txt"), "0007") << list.out;
    std::filesystem::create_directory(dir.path() / "out");
    // Extracts the middle member alone, which has to be exact even though a.txt precedes it in the
    // unit.
    RunResult one = dir.q9({"x", "u.q", "b.txt", "out/"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(dir.read("out/b.txt"), b);
    // Testing without a mask goes through the whole unit, so the first member is checked here as
    // well.
    RunResult all = dir.q9({"t", "u.q"});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("a.txt    CRC OK"), std::string::npos) << all.out;
}

}  // namespace
}  // namespace q9::test
