// Damaged archives: every truncation and a set of flipped bytes of a few small archives of
// each format. Listing and testing must end with a defined exit status, never a crash, a
// hang or a sanitizer report.
#include <gtest/gtest.h>

#include <set>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Exit statuses a damaged archive may give: listed or tested (0), a member failed (41),
// no archive found (6), a short read (11), not an archive (14).
const std::set<int> kDefined = {0, 6, 11, 14, 41};

struct Sample {
    std::string name;
    std::vector<std::string> add_args;
};

void check_damage(const Sample& s) {
    ScratchDir dir;
    dir.write("one.txt", "Some text that packs. Some text that packs. Some text that packs.\n");
    dir.write("two.txt", "x");
    dir.write("empty.txt", "");
    std::vector<std::string> args = s.add_args;
    args.insert(args.end(), {s.name, "one.txt", "two.txt", "empty.txt"});
    ASSERT_EQ(dir.q9(args).status, 0);
    const std::vector<std::uint8_t> good = read_bytes(dir.path() / s.name);
    ASSERT_GT(good.size(), 20u);

    auto run_both = [&](const std::vector<std::uint8_t>& image, const std::string& what) {
        dir.write(s.name, image);
        for (const char* cmd : {"l", "t"}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9({cmd, s.name}, opt);
            EXPECT_TRUE(kDefined.count(r.status)) << s.name << " " << cmd << " " << what << ": status "
                                                  << r.status << "\n" << r.out << r.err;
            if (::testing::Test::HasFailure()) return false;
        }
        return true;
    };
    // Every cut inside the first headers, then every fifth.
    for (std::size_t len = 0; len < good.size(); len += len < 96 ? 1 : 5) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        if (!run_both(cut, "cut at " + std::to_string(len))) return;
    }
    // Flip bytes: every byte of the first headers, then bytes further apart in the data.
    for (std::size_t pos = 0; pos < good.size(); pos += pos < 48 ? 1 : 11) {
        std::uint8_t mask = pos < 48 ? 0xFF : 0x01;
        std::vector<std::uint8_t> bad = good;
        bad[pos] ^= mask;
        if (!run_both(bad, "byte " + std::to_string(pos) + " ^ " + std::to_string(mask))) return;
    }
}

TEST(DamagedArchives, OwnFormatStored) { check_damage({"s.q", {"aM0"}}); }
TEST(DamagedArchives, OwnFormatMethod1) { check_damage({"m.q", {"a"}}); }
TEST(DamagedArchives, OwnFormatSolidUnit) { check_damage({"u.q", {"aU"}}); }
TEST(DamagedArchives, ZipDeflateAndStore) { check_damage({"z.zip", {"a"}}); }

}  // namespace
}  // namespace q9::test
