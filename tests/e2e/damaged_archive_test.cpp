// Damaged archives through the program: for every writable format, and for the read-only
// families from sample archives, a cut archive and one with a flipped byte are listed and
// tested as processes, and must end with a defined exit status, never a crash, a hang or a
// sanitizer report. The byte-by-byte sweep over many
// damaged images runs in process (tests/unit/formats/damage_sweep_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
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

// Method 6 holds each member as one block with lengths of its own: cuts and flips at many
// places (header, side stream, PPM stream) must still end with a defined status.
TEST(DamagedArchivesMethod6, CutAndFlippedBlocks) {
    ScratchDir dir;
    dir.write("one.txt", std::string(200, '-') + "Some text that packs. Some text that packs. Some text.\n");
    dir.write("two.txt", "x");
    ASSERT_EQ(dir.q9({"aM6", "d.q", "one.txt", "two.txt"}).status, 0);
    const std::vector<std::uint8_t> good = read_bytes(dir / "d.q");
    ASSERT_GT(good.size(), 60u);
    for (std::size_t at = 20; at < good.size(); at += 3) {
        std::vector<std::uint8_t> flipped = good;
        flipped[at] ^= 0xA5;
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
        for (const auto& image : {flipped, cut}) {
            dir.write("d.q", image);
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9({"t", "d.q"}, opt);
            EXPECT_TRUE(kDefined.count(r.status)) << "byte " << at << ": status " << r.status << "\n" << r.all();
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

// The context-model methods and the sorted-context ones (5, 10): a member whose packed
// data is cut or has a flipped byte is decoded up to its size and fails its CRC; nothing is
// written past it.
TEST(DamagedContextModelMembers, CutAndFlippedEndWithCrcError) {
    const std::string text = read_file(shared_path("corpus/alice29.txt")).substr(0, 30000);
    for (const char* method : {"M2", "M3", "M4", "M5", "M10"}) {
        ScratchDir dir;
        dir.write("m.txt", text);
        ASSERT_EQ(dir.q9({std::string("a") + method, "m.q", "m.txt"}).status, 0) << method;
        const std::vector<std::uint8_t> good = read_bytes(dir / "m.q");
        ASSERT_GT(good.size(), 2000u);
        std::vector<std::uint8_t> flipped = good;
        flipped[good.size() / 2] ^= 0x20;
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 3 / 4));
        for (const auto& [image, what] : {std::pair{flipped, "flipped"}, std::pair{cut, "cut"}}) {
            dir.write("m.q", image);
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult t = dir.q9({"t", "m.q"}, opt);
            EXPECT_TRUE(kDefined.count(t.status)) << method << " " << what << ": " << t.status << "\n" << t.out << t.err;
            EXPECT_NE(t.status, 0) << method << " " << what << "\n" << t.out;
            if (std::string(what) == "flipped") {
                EXPECT_NE(t.out.find("CRC error!"), std::string::npos) << method << "\n" << t.out;
                std::filesystem::create_directory(dir.path() / "out");
                RunResult x = dir.q9({"x", "m.q", "out/"}, opt);
                EXPECT_NE(x.status, 0) << method;
                if (dir.exists("out/m.txt")) {
                    EXPECT_LE(dir.read("out/m.txt").size(), text.size()) << method;
                }
            }
        }
    }
}

// Own method 7 members: cut, with a byte flipped in the packed data, and with the block's
// first byte zeroed. Testing must end with a defined status and show the damage.
TEST(DamagedArchivesOwn, Method7CutAndFlipped) {
    ScratchDir dir;
    dir.write("text.txt", read_file(shared_path("corpus/alice29.txt")).substr(0, 30000));
    dir.write("run.bin", std::string(50000, 'r'));
    ASSERT_EQ(dir.q9({"aM7", "m7.q", "text.txt", "run.bin"}).status, 0);
    const std::vector<std::uint8_t> good = read_bytes(dir / "m7.q");
    std::vector<std::vector<std::uint8_t>> images;
    images.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    for (std::size_t at : {good.size() / 4, good.size() / 2, good.size() * 3 / 4}) {
        images.push_back(good);
        images.back()[at] ^= 0xFF;
        images.push_back(good);
        std::fill_n(images.back().begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
    }
    for (const auto& image : images) {
        dir.write("m7.q", image);
        for (const char* cmd : {"l", "t"}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.q9({cmd, "m7.q"}, opt);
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
    {"Rar15Packed", "rar/sharpcompress_Rar15.rar", "rar"},
    {"Rar15Comments", "rar/rarfile_rar15-comment.rar", "rar"},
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

// Archives cut inside their last member, a stored one: the cut member fails alone, so the
// members before it test and extract intact and the run ends with 41 rather than "File
// error". HAP and SQZ mark it when the directory is read and extract none of it; the others
// find its data short while unpacking and leave what they read, as for any failed member.
TEST(DamagedArchives, StoredMemberCutShortFailsAlone) {
    const struct {
        const char* name;
        bool marked;
    } cases[] = {{"c.hap", true}, {"c.sqz", true}, {"c.lzh", false}, {"c.arj", false}, {"c.rar", false}};
    for (const auto& [name, marked] : cases) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string text = "Some text that packs. Some text that packs. Some text that packs.\n";
        dir.write("one.txt", text);
        dir.write("raw.bin", random_string(3000, 7));
        ASSERT_EQ(dir.q9({"a", name, "one.txt", "raw.bin"}).status, 0);
        std::vector<std::uint8_t> image = read_bytes(dir / name);
        image.erase(image.end() - 1000, image.end());
        dir.write(name, image);
        RunOptions opt;
        opt.timeout_seconds = 30;
        const RunResult t = dir.q9({"t", name}, opt);
        EXPECT_EQ(t.status, 41) << t.all();
        EXPECT_NE(t.out.find("one.txt"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("CRC OK"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("File error"), std::string::npos) << t.out;
        const RunResult x = dir.q9({"xY", name, "out/"}, opt);
        EXPECT_EQ(x.status, 41) << x.all();
        EXPECT_EQ(dir.read("out/one.txt"), text);
        if (marked) EXPECT_FALSE(dir.exists("out/raw.bin"));
        else EXPECT_LT(dir.read("out/raw.bin").size(), 3000u);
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

// HA: each packing method's stream cut and flipped at many places; and hand-built headers
// that lie (sizes, machine blocks running past the end, counts, paths of FF bytes only,
// paths that climb or start at the root) list, test and extract inside the destination.
TEST(DamagedHaArchives, MethodStreamsCutAndFlipped) {
    ScratchDir dir;
    dir.write("text.txt", read_file(shared_path("corpus/alice29.txt")).substr(0, 3000));
    for (const char* option : {"a", "aM1", "aM3", "aM6", "aM7"}) {
        std::filesystem::remove(dir / "m.ha");
        ASSERT_EQ(dir.q9({option, "m.ha", "text.txt"}).status, 0) << option;
        const std::vector<std::uint8_t> good = read_bytes(dir / "m.ha");
        const std::size_t data_at = 4 + 17 + 1 + 9 + 3;
        ASSERT_GT(good.size(), data_at + 10) << option;
        for (std::size_t at = data_at; at < good.size(); at += (good.size() - data_at) / 12 + 1) {
            std::vector<std::uint8_t> flipped = good, zeroed = good;
            flipped[at] ^= 0xA5;
            std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(8, good.size() - at), 0);
            const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
            for (const auto& image : {flipped, zeroed, cut}) {
                dir.write("m.ha", image);
                RunOptions opt;
                opt.timeout_seconds = 30;
                RunResult r = dir.q9({"t", "m.ha"}, opt);
                EXPECT_TRUE(kDefined.count(r.status)) << option << " byte " << at << ": status " << r.status << "\n" << r.all();
                // A change well inside the stream must show (the first bytes of a method-7
                // block give a token count that may exceed what the member needs, and the last
                // bytes may hold bits the decoder never reads).
                if (image.size() == good.size() && image != good && at >= data_at + 4 && at + 16 < good.size()) {
                    EXPECT_NE(r.status, 0) << option << " byte " << at << ": damage must show\n" << r.out;
                }
            }
        }
    }
}

// One stored HA member: type, sizes as given, CRC, time, path and name fields, machine block.
std::vector<std::uint8_t> ha_member(const std::string& path, const std::string& name, const std::string& data,
                                    std::vector<std::uint8_t> machine = {2, 1, 0x20}) {
    std::vector<std::uint8_t> m = {0x20};
    append32le(m, static_cast<std::uint32_t>(data.size()));
    append32le(m, static_cast<std::uint32_t>(data.size()));
    append32le(m, crc32_of(std::vector<std::uint8_t>(data.begin(), data.end())));
    append32le(m, 1300000000);
    m.insert(m.end(), path.begin(), path.end());
    m.push_back(0);
    m.insert(m.end(), name.begin(), name.end());
    m.push_back(0);
    m.insert(m.end(), machine.begin(), machine.end());
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

TEST(DamagedHaArchives, LyingHeadersAndHostileNamesStayInside) {
    auto archive = [](std::uint16_t count, const std::vector<std::vector<std::uint8_t>>& members) {
        std::vector<std::uint8_t> a = {'H', 'A', static_cast<std::uint8_t>(count), 0};
        for (const auto& m : members) a.insert(a.end(), m.begin(), m.end());
        return a;
    };
    const auto good = ha_member("", "good.txt", "kept\n");
    std::vector<std::vector<std::uint8_t>> images;
    images.push_back(archive(2, {good, ha_member("..\xFF..\xFF", "evil.txt", "climbing\n")}));
    images.push_back(archive(2, {good, ha_member("\xFFtmp\xFFq9-ha-absolute\xFF", "abs.txt", "rooted\n")}));
    images.push_back(archive(2, {good, ha_member("\xFF\xFF\xFF", "", "no name\n")}));
    images.push_back(archive(2, {good, ha_member("", "m.txt", "machine", {255, 1})}));  // block past the end
    images.push_back(archive(9, {good, good}));                                        // count too high
    auto lying = ha_member("", "big.txt", "short");
    put32le(&lying[1], 0x7FFFFFFF);  // packed and unpacked sizes far past the end
    put32le(&lying[5], 0x7FFFFFFF);
    images.push_back(archive(2, {good, lying}));
    for (std::size_t i = 0; i < images.size(); ++i) {
        ScratchDir dir;
        dir.write("in/deep/h.ha", images[i]);
        for (const char* cmd : {"l", "t", "xY"}) {
            RunOptions opt;
            opt.timeout_seconds = 30;
            RunResult r = dir.run({"sh", "-c", std::string("cd in/deep && ") + Q9_BINARY + " " + cmd + " h.ha out/"}, opt);
            EXPECT_TRUE(kDefined.count(r.status)) << "image " << i << " " << cmd << ": status " << r.status << "\n" << r.all();
        }
        for (const auto& f : dir.files()) EXPECT_TRUE(f.rfind("in/deep/", 0) == 0) << "image " << i << ": " << f;
        EXPECT_EQ(dir.read("in/deep/out/good.txt"), "kept\n") << "image " << i;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/q9-ha-absolute"));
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
            if (at >= good.size()) continue;  // the tarball packs to little more than 100 bytes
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
