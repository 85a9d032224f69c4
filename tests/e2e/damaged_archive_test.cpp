// Damaged archives through the program: for every writable format, a cut archive and one
// with a flipped byte are listed and tested as processes, and must end with a defined exit
// status, never a crash, a hang or a sanitizer report. The byte-by-byte sweep over many
// damaged images runs in process (tests/unit/formats/damage_sweep_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/crc.hpp"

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

// -lh1- members cannot be made with `q9 a`: the damaged images start from a fixture.
TEST(DamagedLzh, CutAndFlippedLh1MemberFromAFixture) {
    ScratchDir dir;
    const std::vector<std::uint8_t> good = read_bytes(shared_path("fixtures/lzh/lhasa_lharc113_lh1.lzh"));
    for (std::size_t at : {std::size_t{40}, good.size() / 2, good.size() - 3}) {
        std::vector<std::uint8_t> flipped = good;
        flipped[at] ^= 0x5A;
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
        for (const auto& image : {flipped, cut}) {
            dir.write("d.lzh", image);
            for (const char* cmd : {"l", "t"}) {
                RunOptions opt;
                opt.timeout_seconds = 30;
                RunResult r = dir.q9({cmd, "d.lzh"}, opt);
                EXPECT_TRUE(kDefined.count(r.status)) << cmd << " at " << at << ": status " << r.status << "\n" << r.all();
            }
            RunResult t = dir.q9({"t", "d.lzh"});
            if (image.size() == good.size()) {
                EXPECT_NE(t.status, 0) << "a flipped byte at " << at << " goes unnoticed";
            }
        }
    }
}

// Level-0 and level-1 LZH headers around a stored member, for hostile names and chains.
std::vector<std::uint8_t> lzh_member(const std::string& name, const std::string& data, int level = 0,
                                     const std::vector<std::uint8_t>& extended = {}, std::uint16_t first_ext = 0) {
    const std::size_t n = name.size();
    const std::size_t hs = level == 0 ? 22 + n : 25 + n;
    std::vector<std::uint8_t> h(hs + 2, 0);
    h[0] = static_cast<std::uint8_t>(hs);
    std::copy_n("-lh0-", 5, h.begin() + 2);
    const std::uint32_t packed = static_cast<std::uint32_t>(data.size() + extended.size());
    for (int i = 0; i < 4; ++i) {
        h[7 + i] = static_cast<std::uint8_t>(packed >> (8 * i));
        h[11 + i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
    }
    h[17] = 0x21;  // a DOS date in 1980
    h[19] = 0x20;
    h[20] = static_cast<std::uint8_t>(level);
    h[21] = static_cast<std::uint8_t>(n);
    std::copy(name.begin(), name.end(), h.begin() + 22);
    const std::uint16_t crc = crc16_of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    h[22 + n] = static_cast<std::uint8_t>(crc);
    h[23 + n] = static_cast<std::uint8_t>(crc >> 8);
    if (level == 1) {
        h[24 + n] = 'U';
        h[25 + n] = static_cast<std::uint8_t>(first_ext);
        h[26 + n] = static_cast<std::uint8_t>(first_ext >> 8);
    }
    unsigned sum = 0;
    for (std::size_t i = 2; i < hs + 2; ++i) sum += h[i];
    h[1] = static_cast<std::uint8_t>(sum);
    h.insert(h.end(), extended.begin(), extended.end());
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

TEST(DamagedLzh, HostileNamesAndExtendedHeadersStayInsideTheDestination) {
    const std::string ff = "\xFF";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
    } cases[] = {
        {"dot-dot", lzh_member("..\\..\\evil.txt", "evil")},
        {"absolute", lzh_member("/tmp/q9-lzh-evil.txt", "evil")},
        {"0xFF separators", lzh_member(".." + ff + ".." + ff + "evil.txt", "evil")},
        {"link form", lzh_member("link|/etc/passwd", "evil")},
        // An extended header whose next size repeats its own: the chain moves on each time
        // and must run into the data, not loop.
        {"looping chain", lzh_member("a.txt", "hello", 1, {0x40, 0x20, 0x00, 0x05, 0x00}, 5)},
        // A chain that claims more than the member holds, and one that runs past the end.
        {"chain past data", lzh_member("a.txt", "hello", 1, {0x40, 0x20, 0x00, 0x00, 0x01}, 5)},
        {"chain past end", lzh_member("a.txt", "hi", 1, {}, 0xFFFF)},
        // A directory extended header that climbs out.
        {"directory ext", lzh_member("a.txt", "hello", 1, {0x02, '.', '.', 0xFF, '.', '.', 0xFF, 0x00, 0x00}, 9)},
        {"too-small ext size", lzh_member("a.txt", "hello", 1, {0x40, 0x01, 0x00}, 1)},
    };
    for (auto& c : cases) {
        ScratchDir dir;
        std::vector<std::uint8_t> image = c.image;
        image.push_back(0);
        dir.write("h/d.lzh", image);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"l", "h/d.lzh"}, {"t", "h/d.lzh"}, {"xY", "h/d.lzh", "h/out/"}}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9(args, opt);
            // T and X on a directory that holds nothing but its damage mark select no member (20).
            EXPECT_TRUE(kDefined.count(r.status) || r.status == 20) << c.what << " " << args[0] << ": status " << r.status << "\n"
                                                  << r.all();
        }
        for (const std::string& f : dir.files())
            EXPECT_TRUE(f.rfind("h/out/", 0) == 0 || f == "h/d.lzh") << c.what << ": " << f;
        EXPECT_FALSE(std::filesystem::exists("/tmp/q9-lzh-evil.txt")) << c.what;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            EXPECT_FALSE(e.is_symlink()) << c.what << ": " << e.path();
    }
}

}  // namespace
}  // namespace q9::test
