// Damaged archives through the program: for every writable format, and for the read-only
// families from sample archives, a cut archive and one with a flipped byte are listed and
// tested as processes, and must end with a defined exit status, never a crash, a hang or a
// sanitizer report. The byte-by-byte sweep over many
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

INSTANTIATE_TEST_SUITE_P(Writable, DamagedArchives, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

// Read-only families: a sample archive (written by the family's own program) under the
// family's extension, damaged in several places.
struct ReadOnlySample {
    const char* name;     // test name
    const char* fixture;  // under ../shared/fixtures
    const char* ext;      // the extension that selects the family
};

class DamagedReadOnlyArchives : public ::testing::TestWithParam<ReadOnlySample> {};

TEST_P(DamagedReadOnlyArchives, CutAndFlippedArchivesEndWithADefinedStatus) {
    const std::string name = std::string("d.") + GetParam().ext;
    ScratchDir dir;
    const std::vector<std::uint8_t> good = read_bytes(shared_path(std::string("fixtures/") + GetParam().fixture));
    ASSERT_GT(good.size(), 100u);
    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> images;
    for (std::size_t cut : {good.size() / 2, std::size_t{40}, good.size() - 1})
        images.push_back({std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)),
                          "cut at " + std::to_string(cut)});
    for (std::size_t at : {std::size_t{1}, std::size_t{16}, std::size_t{31}, std::size_t{40}, good.size() / 2}) {
        std::vector<std::uint8_t> flipped = good;
        flipped[at] ^= 0xFF;
        images.push_back({flipped, "byte " + std::to_string(at) + " flipped"});
    }
    for (const auto& [image, what] : images) {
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

const ReadOnlySample kReadOnlySamples[] = {
    {"ArcCrunched", "arc/sharpcompress_Arc.crunched.arc", "arc"},
    {"ArcSqueezed", "arc/sharpcompress_Arc.squeezed.arc", "arc"},
    {"ArcSquashed", "arc/sharpcompress_Arc.squashed.arc", "arc"},
    {"PakStored", "arc/sharpcompress_Arc.uncompressed.arc", "pak"},
};

INSTANTIATE_TEST_SUITE_P(ReadOnly, DamagedReadOnlyArchives, ::testing::ValuesIn(kReadOnlySamples),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace q9::test
