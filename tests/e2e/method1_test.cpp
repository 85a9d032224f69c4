// The own format's default method end to end: packing, listing, testing, extracting, and
// the method options M#, M1 and M0.
#include <gtest/gtest.h>

#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Packs three kinds of member into one archive and takes it through l, t, tF and x: text that
// shrinks, bytes that do not, and a single byte. The listing has to show the method each member
// really ended up with, not the one that was asked for.
TEST(Method1, DefaultPackAndEveryCommand) {
    ScratchDir dir;
    std::string text = read_file(shared_path("corpus/alice29.txt"));
    dir.write("alice.txt", text);
    std::string noise(5000, 0);
    // The fixed seed yields the same 5000 bytes on each run, so the stored result and the size
    // bound below are repeatable.
    std::mt19937 gen(7);
    for (auto& c : noise) c = static_cast<char>(gen());
    dir.write("noise.bin", noise);
    dir.write("tiny.txt", "a");

    RunResult add = dir.q9({"a", "x.q", "alice.txt", "noise.bin", "tiny.txt"});
    ASSERT_EQ(add.status, 0) << add.out;
    RunResult list = dir.q9({"l", "x.q"});
    EXPECT_EQ(method_column(list.out, "alice.txt"), "0001") << list.out;
    // What method 1 cannot shrink is stored.
    EXPECT_EQ(method_column(list.out, "noise.bin"), "0000") << list.out;
    EXPECT_EQ(method_column(list.out, "tiny.txt"), "0000") << list.out;
    // The bound adds the text at half its size, the noise at full size because it is stored, and
    // 200 bytes for headers and the one-byte member.
    EXPECT_LT(std::filesystem::file_size(dir.path() / "x.q"), text.size() / 2 + noise.size() + 200);

    RunResult test = dir.q9({"t", "x.q"});
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_NE(test.out.find("alice.txt   CRC OK"), std::string::npos) << test.out;
    RunResult packed_crc = dir.q9({"tF", "x.q"});
    EXPECT_EQ(packed_crc.status, 0) << packed_crc.out;

    // Extraction goes to a separate directory, because the source files still lie in the scratch
    // directory and would otherwise satisfy the comparisons.
    std::filesystem::create_directory(dir.path() / "out");
    RunResult x = dir.q9({"x", "x.q", "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/alice.txt"), text);
    EXPECT_EQ(dir.read("out/noise.bin"), noise);
    EXPECT_EQ(dir.read("out/tiny.txt"), "a");
}

TEST(Method1, MethodOptions) {
    ScratchDir dir;
    std::string text = read_file(shared_path("corpus/asyoulik.txt")).substr(0, 40000);
    dir.write("t.txt", text);
    // Plain "a" expects the same 0001 as M1, which pins the default method. The 0004 for M# is
    // tied to this sample, so changing the text can change that row.
    struct Case {
        const char* command;
        const char* method;
    } cases[] = {{"aM0", "0000"}, {"aM1", "0001"}, {"aM#", "0004"}, {"a", "0001"}};
    for (const auto& c : cases) {
        // Dropping the command letter gives each case a new archive: "aM0" packs to "M0x.q" and
        // plain "a" to "x.q". A shared name would turn later cases into updates of an existing
        // archive.
        std::string name = std::string(c.command).substr(1) + "x.q";
        if (name[0] == '#') name = "try.q";
        RunResult r = dir.q9({c.command, name, "t.txt"});
        ASSERT_EQ(r.status, 0) << c.command << r.out;
        RunResult list = dir.q9({"l", name});
        EXPECT_EQ(method_column(list.out, "t.txt"), c.method) << c.command << "\n" << list.out;
        RunResult test = dir.q9({"t", name});
        EXPECT_EQ(test.status, 0) << c.command << test.out;
    }
    // A method the own format does not have.
    EXPECT_EQ(dir.q9({"aM9", "nine.q", "t.txt"}).status, 21);
}

TEST(Method1, SolidUnitOfPackedMembers) {
    ScratchDir dir;
    std::string a = read_file(shared_path("corpus/alice29.txt")).substr(0, 20000);
    // Starts where a.txt ends, so the two members hold adjoining, non-overlapping parts of one
    // text: bytes 0 to 19999 and 20000 to 49999.
    std::string b = read_file(shared_path("corpus/alice29.txt")).substr(20000, 30000);
    dir.write("a.txt", a);
    dir.write("b.txt", b);
    dir.write("c.txt", "");
    RunResult add = dir.q9({"aU", "u.q", "a.txt", "b.txt", "c.txt"});
    ASSERT_EQ(add.status, 0) << add.out;
    EXPECT_NE(add.out.find(", Solid comp/uncomp: "), std::string::npos) << add.out;
    RunResult list = dir.q9({"l", "u.q"});
    EXPECT_NE(list.out.find("<..>"), std::string::npos) << list.out;
    std::filesystem::create_directory(dir.path() / "out");
    // Selecting only the second member checks that it comes out exact although a.txt stands before
    // it in the unit, and that a.txt is not written along the way.
    RunResult one = dir.q9({"x", "u.q", "b.txt", "out/"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(dir.read("out/b.txt"), b);
    EXPECT_FALSE(dir.exists("out/a.txt"));
    RunResult all = dir.q9({"t", "u.q"});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("b.txt    CRC OK"), std::string::npos) << all.out;
}

}  // namespace
}  // namespace q9::test

namespace q9::test {
namespace {

// The headers of a unit live in one work buffer: thousands of long names with U become
// several units instead of a refusal.
TEST(Method1, ManyFilesInSolidModeBecomeSeveralUnits) {
    ScratchDir dir;
    // The names alone come to about 131,000 bytes, while the contents, 0 to 39 bytes each, total
    // only 48,550. That makes the headers the part that outgrows a unit. Every fortieth file is
    // empty.
    for (int i = 0; i < 2500; ++i)
        dir.write("t/a_rather_long_file_name_for_the_unit_headers_" + std::to_string(i) + ".txt",
                  std::string(static_cast<std::size_t>(i % 40), 'x'));
    RunResult add = dir.q9({"aUR", "u.q", "t/"});
    // With 2500 files the output is long, so a failure shows just its last 2000 characters.
    ASSERT_EQ(add.status, 0) << add.out.substr(add.out.size() > 2000 ? add.out.size() - 2000 : 0);
    RunResult test = dir.q9({"t", "u.q"});
    EXPECT_EQ(test.status, 0);
    EXPECT_NE(test.out.find("done:100%"), std::string::npos);
    RunResult list = dir.q9({"l", "u.q"});
    EXPECT_NE(list.out.find("Total: 2500 "), std::string::npos) << list.out.substr(list.out.size() - 300);
}

}  // namespace
}  // namespace q9::test
