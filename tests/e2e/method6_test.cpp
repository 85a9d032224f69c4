// Own method 6 (run-length pass and PPM model) end to end: its options, every command, a
// solid unit, and a damaged member that fails alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Each option set packs the same four inputs into an archive of its own, then goes through l, t
// and x. The inputs differ on purpose: English text for the model, long runs for the run-length
// pass, noise that cannot shrink, and an empty member.
TEST(Method6, OptionsAndEveryCommand) {
    ScratchDir dir;
    const std::string text = read_file(shared_path("corpus/alice29.txt")).substr(0, 60000);
    // 5000 + 3 + 12 = 5015 bytes, nearly all of them in two runs.
    const std::string runs = std::string(5000, '=') + "end" + std::string(12, '-');
    std::string noise(3000, 0);
    // The fixed seed makes the noise the same on every run, so whether it shrinks cannot vary
    // between runs.
    std::mt19937 gen(5);
    for (auto& c : noise) c = static_cast<char>(gen());
    dir.write("alice.txt", text);
    dir.write("runs.txt", runs);
    dir.write("noise.bin", noise);
    dir.write("empty.txt", "");
    for (const char* cmd : {"aM6", "aM6D20", "aM6L0", "aM6D16L10"}) {
        SCOPED_TRACE(cmd);
        // cmd + 1 drops the command letter: "aM6D20" gives "M6D20.q". The size check after the
        // loop relies on this, as it opens "M6.q" from the plain "aM6" round.
        const std::string name = std::string(cmd + 1) + ".q";
        RunResult add = dir.q9({cmd, name, "alice.txt", "runs.txt", "noise.bin", "empty.txt"});
        ASSERT_EQ(add.status, 0) << add.out;
        RunResult list = dir.q9({"l", name});
        EXPECT_EQ(method_column(list.out, "alice.txt"), "0006") << list.out;
        EXPECT_EQ(method_column(list.out, "runs.txt"), "0006") << list.out;
        EXPECT_EQ(method_column(list.out, "noise.bin"), "0000") << list.out;  // did not shrink: stored
        RunResult test = dir.q9({"t", name});
        EXPECT_EQ(test.status, 0) << test.out;
        const std::string out = "out_" + std::string(cmd + 1);
        // A new directory for each option set, so x without Y finds no existing file to ask about.
        std::filesystem::create_directory(dir.path() / out);
        RunResult x = dir.q9({"x", name, out + "/"});
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_EQ(dir.read(out + "/alice.txt"), text);
        EXPECT_EQ(dir.read(out + "/runs.txt"), runs);
        EXPECT_EQ(dir.read(out + "/noise.bin"), noise);
        EXPECT_EQ(dir.read(out + "/empty.txt"), "");
    }
    // The defaults pack English text below 2.4 bits per byte on this short sample.
    EXPECT_LT(std::filesystem::file_size(dir.path() / "M6.q"), text.size() * 24 / 80 + runs.size() / 10 + noise.size() + 300);
}

// Two adjacent slices of one text, 30000 and 20000 bytes, share the unit with an empty last
// member; b.txt must come back exact though it follows a.txt.
TEST(Method6, SolidUnit) {
    ScratchDir dir;
    const std::string all = read_file(shared_path("corpus/asyoulik.txt"));
    const std::string a = all.substr(0, 30000), b = all.substr(30000, 20000);
    dir.write("a.txt", a);
    dir.write("b.txt", b);
    dir.write("c.txt", "");
    RunResult add = dir.q9({"aUM6", "u.q", "a.txt", "b.txt", "c.txt"});
    ASSERT_EQ(add.status, 0) << add.out;
    RunResult test = dir.q9({"t", "u.q"});
    EXPECT_EQ(test.status, 0) << test.out;
    std::filesystem::create_directory(dir.path() / "out");
    RunResult x = dir.q9({"x", "u.q", "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/a.txt"), a);
    EXPECT_EQ(dir.read("out/b.txt"), b);
}

// The members are added by separate commands with different methods, so damage aimed at the method
// 6 data of first.txt leaves second.txt intact.
TEST(Method6, DamagedMemberFailsAloneWithStatus41) {
    ScratchDir dir;
    const std::string text = read_file(shared_path("corpus/lcet10.txt")).substr(0, 30000);
    const std::string after = read_file(shared_path("corpus/alice29.txt")).substr(0, 20000);
    dir.write("first.txt", text);
    dir.write("second.txt", after);
    ASSERT_EQ(dir.q9({"aM6", "d.q", "first.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM1", "d.q", "second.txt"}).status, 0);
    const std::vector<std::uint8_t> good = read_bytes(dir.path() / "d.q");
    // The first method-6 block: model 9 with the pass, level 3, then 0.
    const std::uint8_t head[] = {0x89, 0x03, 0x00};
    // Takes the first match in the whole archive, so first.txt has to be added before second.txt.
    const auto at = std::search(good.begin(), good.end(), std::begin(head), std::end(head));
    ASSERT_NE(at, good.end());
    const std::size_t block = static_cast<std::size_t>(at - good.begin());
    const struct {
        const char* what;
        std::size_t offset;
        // XORed into the byte, not stored over it: 0x09 ^ 99 is 0x6A, and 0x89 ^ 0x6A is 0xE3,
        // which is model 99 with the top bit kept.
        std::uint8_t value;
        const char* text;
    } cases[] = {
        {"byte 2 set", block + 2, 0x01, " Error : CoderNum out of valid range"},
        {"model 99", block, 0x09 ^ 99, " Error : CoderNum out of valid range"},
        {"PPM stream", block + 400, 0x5A, "CRC error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the intact bytes each time, so every case has exactly one damaged byte.
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] ^= c.value;
        dir.write("bad.q", bad);
        // Without this, a second.txt left by the previous case could satisfy the content check
        // below.
        std::filesystem::remove_all(dir.path() / "out");
        std::filesystem::create_directory(dir.path() / "out");
        RunResult x = dir.q9({"xY", "bad.q", "out/"});
        EXPECT_EQ(x.status, 41) << x.all();
        if (*c.text) {
            EXPECT_NE(x.all().find(c.text), std::string::npos) << x.all();
        }
        // Extraction has to carry on past the failed member, even though the run as a whole ends
        // with 41.
        EXPECT_EQ(dir.read("out/second.txt"), after);
        RunResult t = dir.q9({"t", "bad.q"});
        EXPECT_EQ(t.status, 41) << t.all();
    }
}

}  // namespace
}  // namespace q9::test
