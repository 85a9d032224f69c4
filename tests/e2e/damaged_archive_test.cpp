// Damaged archives through the program: for every writable format, and for the read-only
// families from sample archives, a cut archive and one with a flipped byte are listed and
// tested as processes, and must end with a defined exit status, never a crash, a hang or a
// sanitizer report. The byte-by-byte sweep over many
// damaged images runs in process (tests/unit/formats/damage_sweep_test.cpp).
#include <gtest/gtest.h>

#include <set>

#include "engine/byte_order.hpp"
#include "q9_run.hpp"
#include "support/zoo_builder.hpp"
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

// ZOO archives whose LZW members (method 1, which Q9 only unpacks) come from the test's own
// packer, and ZOO chains that loop, point backwards or describe entries and data past the
// end of the file: listed, tested and extracted with a defined status, nothing written
// outside the destination.
TEST(DamagedZooArchives, LzwMembersAndBrokenChains) {
    namespace zb = zoo_build;
    std::vector<zb::Member> members(2);
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i % 300) + " of the lzw member\n";
    members[0].name = "one.txt";
    members[1].name = "two.txt";
    for (auto& m : members) {
        m.data = zb::bytes_of(text);
        m.method = 1;
        m.packed = zb::lzw_pack(m.data, 50);
    }
    const std::vector<std::uint8_t> good = zb::build(members);
    const std::size_t first = 42, second = get32le(&good[first + 6]);

    auto with = [&](auto change) {
        std::vector<std::uint8_t> image = good;
        change(image);
        return image;
    };
    auto set32 = [](std::vector<std::uint8_t>& a, std::size_t at, std::uint32_t v) { put32le(&a[at], v); };
    // Entry CRCs are checked, so chain edits are made with the CRC set again.
    auto reseal = [](std::vector<std::uint8_t>& a, std::size_t at) {
        const std::size_t len = 56 + get16le(&a[at + 51]);
        put16le(&a[at + 54], 0);
        put16le(&a[at + 54], crc16_of(std::span<const std::uint8_t>(&a[at], len)));
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> image;
    } cases[] = {
        {"lzw data cut", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second - 200))},
        {"lzw code flipped", with([&](auto& a) { a[first + 200] ^= 0xFF; })},
        {"chain loops", with([&](auto& a) { set32(a, second + 6, static_cast<std::uint32_t>(first)); reseal(a, second); })},
        {"chain points to itself", with([&](auto& a) { set32(a, first + 6, static_cast<std::uint32_t>(first)); reseal(a, first); })},
        {"chain points backwards into data", with([&](auto& a) { set32(a, second + 6, static_cast<std::uint32_t>(first + 100)); reseal(a, second); })},
        {"packed size past the end", with([&](auto& a) { set32(a, first + 24, 0x7FFFFFF0u); reseal(a, first); })},
        {"entry length past the end", with([&](auto& a) { put16le(&a[second + 51], 0xFFF0); })},
        {"entry crc wrong", with([&](auto& a) { a[first + 20] ^= 1; })},
        {"no end entry", std::vector<std::uint8_t>(good.begin(), good.end() - 56)},
    };
    // Where the chain breaks before the first member nothing is selected (20).
    std::set<int> defined = kDefined;
    defined.insert(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("d.zoo", c.image);
        RunOptions opt;
        opt.timeout_seconds = 30;
        for (const char* cmd : {"l", "t"}) {
            RunResult r = dir.q9({cmd, "d.zoo"}, opt);
            EXPECT_TRUE(defined.count(r.status)) << cmd << ": status " << r.status << "\n" << r.out << r.err;
        }
        RunResult x = dir.q9({"xY", "d.zoo", "out/"}, opt);
        EXPECT_TRUE(defined.count(x.status)) << "x: status " << x.status << "\n" << x.out << x.err;
        EXPECT_NE(x.status, 0) << x.out;
        for (const auto& f : dir.files()) EXPECT_TRUE(f == "d.zoo" || f.rfind("out/", 0) == 0) << f;
    }
}

// Directory names that climb out or start at the root stay below the destination.
TEST(DamagedZooArchives, HostileDirectoryNamesStayInside) {
    namespace zb = zoo_build;
    std::vector<zb::Member> members(2);
    members[0].name = "evil.txt";
    members[0].directory = "../../up";
    members[0].data = zb::bytes_of("climbing\n");
    members[1].name = "abs.txt";
    members[1].directory = "/tmp/q9-zoo-absolute";
    members[1].data = zb::bytes_of("rooted\n");
    ScratchDir dir;
    dir.write("in/deep/h.zoo", zb::build(members));
    RunResult x = dir.run({"sh", "-c", std::string("cd in/deep && ") + Q9_BINARY + " xY h.zoo out/"});
    EXPECT_TRUE(kDefined.count(x.status)) << x.all();
    for (const auto& f : dir.files()) EXPECT_TRUE(f.rfind("in/deep/", 0) == 0) << f;
    EXPECT_TRUE(dir.exists("in/deep/out/up/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/q9-zoo-absolute"));
}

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
