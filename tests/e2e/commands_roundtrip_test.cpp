// Round trips through the real program: a tree of files is added, listed, tested and
// extracted into a fresh directory, and every file must come back byte for byte with its
// modification time kept to the two-second resolution of MS-DOS times.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <random>

#include "archive_in_memory.hpp"
#include "engine/format_descriptor.hpp"
#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


std::string text_bytes(std::size_t n) {
    static const std::string line = "All work and no play makes a dull archive, line after line.\n";
    std::string s;
    while (s.size() < n) s += line;
    s.resize(n);
    return s;
}

void set_mtime(const fs::path& p, std::time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

std::time_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

struct TreeFile {
    std::string rel;
    std::string content;
    std::time_t mtime;  // odd seconds: the archive keeps the even second below
};

// Sizes around the 64512-byte chunk, a member that fills the first chunk together with its
// 29-byte header ("Q9", 25 header bytes for this name length, 4-byte name), deep paths and
// names with spaces.
std::vector<TreeFile> make_tree() {
    std::vector<TreeFile> t = {
        {"empty", "", 1600000001},
        {"one.bin", "x", 1600000003},
        {"c64511.bin", random_string(64511, 1), 1600000005},
        {"c64512.bin", random_string(64512, 2), 1600000007},
        {"c64513.bin", random_string(64513, 3), 1600000009},
        {"edge", random_string(64512 - 29, 4), 1600000011},
        {"text 64512.txt", text_bytes(64512), 1600000013},
        {"big text.txt", text_bytes(200001), 1600000015},
        {"a/b/c/d/e/f/g/h/deep.txt", text_bytes(777), 1600000017},
        {"with space/name with spaces.txt", "spaced out\n", 1600000019},
        {"with space/empty too", "", 1600000021},
    };
    return t;
}

// Every writable format, once per add mode.
class CommandsRoundTrip : public ::testing::TestWithParam<FormatMode> {
protected:
    const WritableFormat& format = *GetParam().format;
    const AddMode& mode = *GetParam().mode;
    const std::string archive = format.archive("x");
};

TEST_P(CommandsRoundTrip, TreeComesBackWhole) {
    if (!format.whole_paths) GTEST_SKIP() << "the format keeps 8.3 file names only";
    const auto tree = make_tree();
    ScratchDir dir;
    for (const auto& f : tree) set_mtime(dir.write("src/" + f.rel, f.content), f.mtime);

    // Add from inside the tree so that the stored names are relative to it.
    RunResult add = dir.run({"sh", "-c", std::string("cd src && exec '") + Q9_BINARY + "' aR" + mode.options +
                                             " ../" + archive + " '*.*'"});
    ASSERT_EQ(add.status, 0) << add.out;

    RunResult list = dir.q9({"l", archive});
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("Total: " + std::to_string(tree.size()) + " "), std::string::npos) << list.out;
    for (const auto& f : tree) {
        std::string dos = f.rel;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        dos = "\n" + dos.substr(0, 24);  // the listing cuts long names to its column
        EXPECT_NE(list.out.find(dos), std::string::npos) << dos << "\n" << list.out;
    }

    RunResult test = dir.q9({"t", archive});
    EXPECT_EQ(test.status, 0) << test.out;
    std::size_t oks = 0;
    for (auto p = test.out.find("CRC OK"); p != std::string::npos; p = test.out.find("CRC OK", p + 1)) ++oks;
    EXPECT_EQ(oks, tree.size()) << test.out;

    RunResult x = dir.q9({"xY", archive, "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    std::vector<std::string> expect_files;
    for (const auto& f : tree) {
        expect_files.push_back("out/" + f.rel);
        EXPECT_EQ(dir.read("out/" + f.rel), f.content) << f.rel;
        EXPECT_EQ(mtime_of(dir / ("out/" + f.rel)), f.mtime - 1) << f.rel;
    }
    std::vector<std::string> got;
    for (const auto& f : dir.files())
        if (f.rfind("out/", 0) == 0) got.push_back(f);
    std::sort(expect_files.begin(), expect_files.end());
    EXPECT_EQ(got, expect_files);
}

// A member that packing does not make smaller is stored: its data is the file's bytes.
TEST_P(CommandsRoundTrip, IncompressibleMembersAreStoredExactly) {
    if (!format.per_member) GTEST_SKIP() << format.label << " packs its whole stream";
    ScratchDir dir;
    std::string noise = random_string(70000, 9);
    dir.write("noise.bin", noise);
    ASSERT_EQ(dir.q9({"a" + mode.options, archive, "noise.bin"}).status, 0);
    const std::vector<std::uint8_t> image = read_bytes(dir / archive);
    const FormatDescriptor& d = *format_descriptor(format.descriptor);
    const DirectoryRead read = read_directory(d, image);
    ASSERT_EQ(read.entries.size(), 1u);
    const ArchiveEntry& e = read.entries[0];
    EXPECT_EQ(e.method, d.stored_method);
    ASSERT_EQ(e.packed_size, noise.size());
    ASSERT_LE(e.data_offset + e.packed_size, image.size());
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), image.begin() + static_cast<std::ptrdiff_t>(e.data_offset),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

INSTANTIATE_TEST_SUITE_P(Writable, CommandsRoundTrip, ::testing::ValuesIn(writable_format_modes()),
                         [](const auto& param_info) { return format_mode_param_name(param_info.param); });

// One very large file (100 MiB, a repeating pattern with a little noise per MiB) through
// the own format's method 1 and back.
TEST(CommandsLargeFile, HundredMegabyteFile) {
    ScratchDir dir;
    const std::size_t mib = 1u << 20;
    {
        std::string pattern = text_bytes(mib);
        std::ofstream f(dir / "big.bin", std::ios::binary);
        for (unsigned i = 0; i < 100; ++i) {
            std::string noise = random_string(64, i);
            std::copy(noise.begin(), noise.end(), pattern.begin() + (i * 4099) % (mib - 64));
            f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
    }
    set_mtime(dir / "big.bin", 1700000000);
    RunOptions opt;
    opt.timeout_seconds = 600;
    RunResult add = dir.q9({"a", "big.q", "big.bin"}, opt);
    ASSERT_EQ(add.status, 0) << add.out;
    EXPECT_LT(fs::file_size(dir / "big.q"), 100 * mib / 20) << "the pattern must pack well";
    RunResult x = dir.q9({"xY", "big.q", "out/"}, opt);
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_NE(x.out.find("CRC OK"), std::string::npos) << x.out;
    ASSERT_EQ(fs::file_size(dir / "out/big.bin"), 100 * mib);
    std::ifstream a(dir / "big.bin", std::ios::binary), b(dir / "out/big.bin", std::ios::binary);
    std::string ba(mib, '\0'), bb(mib, '\0');
    for (unsigned i = 0; i < 100; ++i) {
        a.read(ba.data(), static_cast<std::streamsize>(mib));
        b.read(bb.data(), static_cast<std::streamsize>(mib));
        ASSERT_EQ(ba, bb) << "MiB " << i;
    }
    EXPECT_EQ(mtime_of(dir / "out/big.bin"), 1700000000);
}

}  // namespace
}  // namespace q9::test
