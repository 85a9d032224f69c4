// Damaged archives through the program: for every writable format, a cut archive and one
// with a flipped byte are listed and tested as processes, and must end with a defined exit
// status, never a crash, a hang or a sanitizer report. The byte-by-byte sweep over many
// damaged images runs in process (tests/unit/formats/damage_sweep_test.cpp).
#include <gtest/gtest.h>

#include <set>

#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

// Exit statuses a damaged archive may give: listed or tested (0), a member failed (41),
// no archive found (6), a short read (11), not an archive (14).
const std::set<int> kDefined = {0, 6, 11, 14, 41};

class DamagedArchives : public ::testing::TestWithParam<WritableFormat> {};

TEST_P(DamagedArchives, CutAndFlippedArchivesEndWithADefinedStatus) {
    const std::string name = GetParam().archive("d");
    ScratchDir dir;
    dir.write("one.txt", "Some text that packs. Some text that packs. Some text that packs.\n");
    dir.write("two.txt", "x");
    dir.write("empty.txt", "");
    ASSERT_EQ(dir.q9({"a", name, "one.txt", "two.txt", "empty.txt"}).status, 0);
    const std::vector<std::uint8_t> good = read_bytes(dir / name);
    ASSERT_GT(good.size(), 20u);

    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    std::vector<std::uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0xFF;
    for (const auto& [image, what] : {std::pair{cut, "cut in half"}, std::pair{flipped, "middle byte flipped"}}) {
        dir.write(name, image);
        for (const char* cmd : {"l", "t"}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9({cmd, name}, opt);
            EXPECT_TRUE(kDefined.count(r.status)) << cmd << " " << what << ": status " << r.status << "\n"
                                                  << r.out << r.err;
        }
    }
}

// Q9 never writes ARJ method 4, so its damaged images start from a sample archive.
TEST(DamagedArchivesForeign, ArjMethod4CutAndFlipped) {
    const std::vector<std::uint8_t> good = read_bytes(shared_path("fixtures/arj/sharpcompress_Arj.method4.arj"));
    ScratchDir dir;
    std::vector<std::vector<std::uint8_t>> images;
    images.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 3));
    for (std::size_t at : {good.size() / 5, good.size() / 2, good.size() - 100}) {
        images.push_back(good);
        images.back()[at] ^= 0xFF;
    }
    for (const auto& image : images) {
        dir.write("m4.arj", image);
        for (const char* cmd : {"l", "t"}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9({cmd, "m4.arj"}, opt);
            EXPECT_TRUE(kDefined.count(r.status)) << cmd << ": status " << r.status << "\n" << r.out << r.err;
            if (std::string(cmd) == "t") {
                EXPECT_NE(r.status, 0) << "damage must show\n" << r.out;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writable, DamagedArchives, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

}  // namespace
}  // namespace q9::test
