// Own methods 5 (the ranked-context LZ) and 10 (the sorted-context copy coder) end to end:
// single members and solid units, archives mixing them with methods 1 and 0 under freshen
// and delete, members of very different sizes one after another, and damaged member data.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Empties out/ before each run, so a file left by an earlier extraction can't pass for one of this
// archive. The result is keyed by bare file name and holds whatever is found there, so comparing
// the whole map catches a missing member, an extra one and wrong bytes alike.
std::map<std::string, std::string> extract(ScratchDir& dir, const std::string& archive) {
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult x = dir.q9({"x", archive, "out/"});
    EXPECT_EQ(x.status, 0) << x.all();
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
        files[e.path().filename().string()] = read_file(e.path());
    return files;
}

TEST(SortedContextMethods, MixedArchiveUnderEveryCommand) {
    ScratchDir dir;
    const std::string alice = read_file(shared_path("corpus/alice29.txt"));
    const std::string html = read_file(shared_path("corpus/html"));
    std::string noise(3000, 0);
    // The fixed seed gives the same 3000 bytes on every run, so a failure can be repeated.
    std::mt19937 gen(3);
    for (auto& c : noise) c = static_cast<char>(gen());
    dir.write("alice.txt", alice);
    dir.write("page.html", html);
    dir.write("noise.bin", noise);
    dir.write("zeros.bin", std::string(200000, '\0'));

    // Despite its name, this is the start of alice.txt: its first 30000 bytes.
    dir.write("tail.txt", alice.substr(0, 30000));
    // Each of these four commands adds to the same m.q, which is how one archive comes to hold
    // four methods. A failed step ends the test, since the later checks need all five members.
    ASSERT_EQ(dir.q9({"aM5", "m.q", "alice.txt", "zeros.bin"}).status, 0);
    ASSERT_EQ(dir.q9({"aM1", "m.q", "page.html"}).status, 0);
    ASSERT_EQ(dir.q9({"aM10", "m.q", "tail.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "m.q", "noise.bin"}).status, 0);
    std::string list = dir.q9({"l", "m.q"}).out;
    EXPECT_EQ(method_column(list, "alice.txt"), "0005") << list;
    EXPECT_EQ(method_column(list, "zeros.bin"), "0005") << list;
    EXPECT_EQ(method_column(list, "page.html"), "0001") << list;
    // The column shows the method as four hex digits, so method 10 reads 000A.
    EXPECT_EQ(method_column(list, "tail.txt"), "000A") << list;
    EXPECT_EQ(method_column(list, "noise.bin"), "0000") << list;
    // The bound allows half of each text and the noise at full size. It has no share for the
    // 200000 zeros, so they must shrink to almost nothing.
    EXPECT_LT(std::filesystem::file_size(dir / "m.q"), alice.size() / 2 + html.size() / 2 + noise.size());

    // Freshen repacks a changed member with the method asked for; delete drops one.
    const std::string alice2 = alice.substr(1000) + "the end\n";
    dir.write("alice.txt", alice2);
    RunResult f = dir.q9({"fM10", "m.q"});
    ASSERT_EQ(f.status, 0) << f.all();
    ASSERT_EQ(dir.q9({"d", "m.q", "zeros.bin"}).status, 0);
    list = dir.q9({"l", "m.q"}).out;
    EXPECT_EQ(method_column(list, "alice.txt"), "000A") << list;
    EXPECT_EQ(method_column(list, "tail.txt"), "000A") << list;
    // The newline before the name and the space after it tie the match to a member's own line in
    // the listing.
    EXPECT_EQ(list.find("\nzeros.bin "), std::string::npos) << list;

    RunResult t = dir.q9({"t", "m.q"});
    EXPECT_EQ(t.status, 0) << t.all();
    EXPECT_NE(t.out.find("alice.txt   CRC OK"), std::string::npos) << t.out;
    EXPECT_EQ(dir.q9({"tF", "m.q"}).status, 0);
    // page.html and noise.bin were not touched by freshen or delete, so they must come through
    // both rewrites unchanged. A zeros.bin that survived the delete would make the maps differ.
    EXPECT_EQ(extract(dir, "m.q"), (std::map<std::string, std::string>{{"alice.txt", alice2},
                                                                        {"page.html", html},
                                                                        {"noise.bin", noise},
                                                                        {"tail.txt", alice.substr(0, 30000)}}));
}

TEST(SortedContextMethods, SolidUnitsReadBack) {
    for (const char* command : {"aUM5", "aUM10"}) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        std::map<std::string, std::string> files;
        for (const char* name : {"asyoulik.txt", "html"}) files[name] = read_file(shared_path(std::string("corpus/") + name));
        files["one.txt"] = "1";
        for (const auto& [name, content] : files) dir.write(name, content);
        RunResult a = dir.q9({command, "u.q", "asyoulik.txt", "html", "one.txt"});
        ASSERT_EQ(a.status, 0) << a.all();
        EXPECT_EQ(dir.q9({"l", "u.q"}).status, 0);
        EXPECT_EQ(dir.q9({"t", "u.q"}).status, 0);
        EXPECT_EQ(extract(dir, "u.q"), files);
    }
}

// Every member sizes its own work areas: a small member before a large one (and the other
// way round) must not leave areas too small for the next.
TEST(SortedContextMethods, SmallAndLargeMembersInEitherOrder) {
    ScratchDir dir;
    std::string big;
    const std::string text = read_file(shared_path("corpus/lcet10.txt"));
    while (big.size() < (1u << 20)) big += text;
    // Cuts the repeated text to exactly 1048576 bytes, against 10 for each neighbour.
    big.resize(1u << 20);
    dir.write("a10.txt", "ten bytes!");
    dir.write("b1m.txt", big);
    dir.write("c10.txt", "ten bytes?");
    for (const char* command : {"aM5", "aM10"}) {
        SCOPED_TRACE(command);
        // Both rounds share one scratch directory; without this the second command would add to
        // the archive of the first.
        std::filesystem::remove(dir / "s.q");
        RunOptions opt;
        opt.timeout_seconds = 300;
        RunResult a = dir.q9({command, "s.q", "a10.txt", "b1m.txt", "c10.txt"}, opt);
        ASSERT_EQ(a.status, 0) << a.all();
        EXPECT_EQ(dir.q9({"t", "s.q"}, opt).status, 0);
        EXPECT_EQ(extract(dir, "s.q"), (std::map<std::string, std::string>{
                                           {"a10.txt", "ten bytes!"}, {"b1m.txt", big}, {"c10.txt", "ten bytes?"}}));
    }
}

// Damage inside a large member: testing and extracting end with "CRC error!" or
// pass where the damage changed nothing, and never write more than the member's size.
class DamagedSortedContextMember : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedSortedContextMember, EndsWithCrcErrorOrPasses) {
    ScratchDir dir;
    const std::string text = read_file(shared_path("corpus/lcet10.txt")).substr(0, 150000);
    dir.write("t.txt", text);
    ASSERT_EQ(dir.q9({GetParam(), "d.q", "t.txt"}).status, 0);
    const std::string good = dir.read("d.q");
    unsigned failed = 0, images = 0;
    for (std::size_t k = 1; k < 8; ++k) {
        for (int kind = 0; kind < 2; ++kind) {
            std::string bad = good;
            // Steps through the file in eighths: with 40000 bytes, k = 3 gives offset 15000.
            // Starting at k = 1 spares the first eighth, and k = 8 would lie past the end. Kind 0
            // changes one byte there; kind 1 zeroes everything from there up to the last 16 bytes.
            const std::size_t at = good.size() * k / 8;
            if (kind == 0)
                bad[at] = static_cast<char>(bad[at] ^ 0x5A);
            else
                std::fill(bad.begin() + static_cast<std::ptrdiff_t>(at), bad.end() - 16, '\0');
            dir.write("d.q", bad);
            ++images;
            RunOptions opt;
            opt.timeout_seconds = 60;
            RunResult t = dir.q9({"t", "d.q"}, opt);
            EXPECT_TRUE(t.status == 0 || t.status == 41) << "image " << images << ": " << t.all();
            if (t.status == 41) {
                ++failed;
                EXPECT_NE(t.out.find("CRC error!"), std::string::npos) << t.out;
            }
            // A t.txt from the previous image would otherwise be measured as this one's output.
            std::filesystem::remove_all(dir / "out");
            std::filesystem::create_directory(dir / "out");
            // No destination is given, so the shell enters out/ first and names the archive as
            // ../d.q. Output is discarded, which leaves only the status to report.
            RunResult x = dir.run({"sh", "-c", "cd out && " + std::string(Q9_BINARY) + " ey ../d.q >/dev/null"}, opt);
            EXPECT_TRUE(x.status == 0 || x.status == 41) << "image " << images << ": status " << x.status;
            if (std::filesystem::exists(dir / "out/t.txt")) {
                EXPECT_LE(std::filesystem::file_size(dir / "out/t.txt"), text.size());
            }
        }
    }
    // Seven offsets times two kinds make 14 images, so at least 8 must fail the test command.
    // Without this, a build that accepted every damaged archive would pass the loop.
    EXPECT_GT(failed, images / 2);
}

// Skipping the first letter names the two instances M5 and M10.
INSTANTIATE_TEST_SUITE_P(Methods, DamagedSortedContextMember, ::testing::Values("aM5", "aM10"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param + 1); });

}  // namespace
}  // namespace q9::test
