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

INSTANTIATE_TEST_SUITE_P(Writable, DamagedArchives, ::testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

// TAR and TGZ: the tar file comes from `tar` (q9 writes no plain tar files), the tarball
// from q9. Cuts inside a header, inside data and inside the gzip trailer, and flipped bytes
// in a header, the data and the DEFLATE stream, are listed, tested and extracted.
TEST(DamagedTarArchives, CutAndFlippedTarballsEndWithADefinedStatus) {
    ScratchDir dir;
    dir.write("one.txt", std::string(1500, 'o'));
    dir.write("two.txt", "x");
    dir.write("empty.txt", "");
    ASSERT_EQ(dir.run({"tar", "-cf", "d.tar", "one.txt", "two.txt", "empty.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"a", "d.tgz", "one.txt", "two.txt", "empty.txt"}).status, 0);
    for (const char* name : {"d.tar", "d.tgz"}) {
        const std::vector<std::uint8_t> good = read_bytes(dir / name);
        std::vector<std::vector<std::uint8_t>> images;
        for (std::size_t len : {std::size_t{100}, std::size_t{700}, good.size() / 2, good.size() - 3})
            images.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(std::min(len, good.size())));
        for (std::size_t at : {std::size_t{20}, std::size_t{130}, std::size_t{600}, good.size() / 2}) {
            images.push_back(good);
            images.back()[at] ^= 0x5A;
        }
        for (std::size_t k = 0; k < images.size(); ++k) {
            dir.write(name, images[k]);
            for (const char* cmd : {"l", "t", "xY"}) {
                RunOptions opt;
                opt.timeout_seconds = 30;
                std::vector<std::string> args = {cmd, name};
                if (cmd[0] == 'x') args.push_back("out/");
                RunResult r = dir.q9(args, opt);
                EXPECT_TRUE(kDefined.count(r.status))
                    << name << " image " << k << " " << cmd << ": status " << r.status << "\n" << r.all();
            }
        }
    }
}

}  // namespace
}  // namespace q9::test
