// Damaged archives through the program: for every writable format, a cut archive and one
// with a flipped byte are listed and tested as processes, and must end with a defined exit
// status, never a crash, a hang or a sanitizer report. The byte-by-byte sweep over many
// damaged images runs in process (tests/unit/formats/damage_sweep_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Writable, DamagedArchives, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

// ZIP's older methods: the first member's packed data is damaged in place (the headers stay
// sound, so the unpacker meets the damage): bytes flipped, set, or zeroed from a point on,
// which reads like data that ends early. Testing and extracting must end with "CRC error!"
// (status 41) or pass where the damage changed nothing, and never write more than the
// member's size.
struct OldZipSample {
    const char* name;
    const char* fixture;  // nullptr: made with aM1 from a text
};

class DamagedOldZipMethods : public ::testing::TestWithParam<OldZipSample> {};

TEST_P(DamagedOldZipMethods, DamagedMemberDataEndsWithCrcErrorOrPasses) {
    ScratchDir dir;
    std::vector<std::uint8_t> good;
    if (GetParam().fixture) {
        good = read_bytes(shared_path(std::string("fixtures/zip/") + GetParam().fixture));
    } else {
        std::string text;
        for (int i = 0; text.size() < 120000; ++i) text += "entry " + std::to_string(i * 7919 % 10007) + " of the list\n";
        dir.write("m.txt", text);
        ASSERT_EQ(dir.q9({"aM1", "s.zip", "m.txt"}).status, 0);
        good = read_bytes(dir / "s.zip");
    }
    const auto le = [&](std::size_t at, int width) {
        std::size_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | good[at + static_cast<std::size_t>(i)];
        return v;
    };
    ASSERT_GT(good.size(), 30u);
    const std::size_t method = le(8, 2), packed = le(18, 4), unpacked = le(22, 4);
    const std::size_t start = 30 + le(26, 2) + le(28, 2);
    ASSERT_TRUE(method == 1 || method == 6) << method;
    ASSERT_LE(start + packed, good.size());

    std::vector<std::vector<std::uint8_t>> images;
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t at = start + packed * k / 8;
        std::vector<std::uint8_t> flipped = good, set = good, zeroed = good;
        flipped[at] ^= 0x5A;
        set[at] = 0xFF;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(at),
                  zeroed.begin() + static_cast<std::ptrdiff_t>(start + packed), std::uint8_t{0});
        images.insert(images.end(), {flipped, set, zeroed});
    }
    std::size_t failed = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        dir.write("d.zip", images[i]);
        RunOptions opt;
        opt.timeout_seconds = 30;
        const RunResult t = dir.q9({"t", "d.zip"}, opt);
        EXPECT_TRUE(t.status == 0 || t.status == 41) << "image " << i << ": status " << t.status << "\n" << t.all();
        if (t.status == 41) {
            ++failed;
            EXPECT_NE(t.out.find("CRC error!"), std::string::npos) << t.out;
        }
        const RunResult x = dir.run({"sh", "-c", "rm -rf out && mkdir out && cd out && " + std::string(Q9_BINARY) + " ey ../d.zip >/dev/null"}, opt);
        EXPECT_TRUE(x.status == 0 || x.status == 41) << "image " << i << ": status " << x.status;
        for (const std::string& f : dir.files()) {
            if (f.rfind("out/", 0) == 0) {
                EXPECT_LE(std::filesystem::file_size(dir / f), unpacked) << f;
            }
        }
    }
    // Most of the damage is seen (a flip in the last bits of a stream may change nothing).
    EXPECT_GT(failed, images.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Zip, DamagedOldZipMethods,
                         ::testing::Values(OldZipSample{"shrink", nullptr},
                                           OldZipSample{"implode_4k_two_trees", "commons-compress_imploding-4Kdict-2trees.zip"},
                                           OldZipSample{"implode_8k_three_trees", "commons-compress_imploding-8Kdict-3trees.zip"}),
                         [](const ::testing::TestParamInfo<OldZipSample>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace q9::test
