// LZH, PUT and ARX archives end to end: the real archives of many LZH programs read the
// way lhasa reads them, Q9's own archives accepted by every LZH reader installed, ARX
// written and read back, and the archives that must be refused with a clear message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

RunOptions utc() {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return o;
}
const RunOptions kUtc = utc();

std::string fixture(const std::string& name) { return shared_path("fixtures/lzh/" + name).string(); }

// Regular files below `root` (symbolic links left out), relative path -> bytes and mtime.
struct Found {
    std::string bytes;
    std::int64_t mtime;
};
std::map<std::string, Found> tree_of(const fs::path& root) {
    std::map<std::string, Found> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        // lhasa turns the upper-case names of DOS archives into lower case; Q9 keeps them.
        std::string name = fs::relative(e.path(), root).string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[name] = {read_file(e.path()), st.st_mtime};
    }
    return out;
}

void expect_same_trees(const fs::path& ours, const fs::path& theirs, const std::string& what, bool times = true) {
    const auto a = tree_of(ours), b = tree_of(theirs);
    ASSERT_FALSE(b.empty()) << what;
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& [name, f] : b) {
        auto it = a.find(name);
        ASSERT_NE(it, a.end()) << what << ": " << name;
        EXPECT_EQ(it->second.bytes, f.bytes) << what << ": " << name;
        // DOS times keep even seconds.
        if (times) {
            EXPECT_LE(std::abs(it->second.mtime - f.mtime), 2) << what << ": " << name;
        }
    }
}

class LhaFixtures : public ::testing::TestWithParam<const char*> {};

// Levels 0, 1 and 2; -lh0-, -lh1- and -lh5-; directories in level-0 names and in extended
// headers; self-extractors found within the first 3,072 bytes; junk after the end byte.
TEST_P(LhaFixtures, ExtractLikeLhasa) {
    if (!have_program("lhasa")) GTEST_SKIP() << "lhasa is not installed";
    ScratchDir dir;
    const std::string f = fixture(GetParam());
    const bool by_content = std::string(GetParam()).ends_with(".com");
    std::vector<std::string> t = {by_content ? "tGL" : "t", f};
    auto tested = dir.q9(t, kUtc);
    EXPECT_EQ(tested.status, 0) << tested.all();
    auto x = dir.q9({by_content ? "xYGL" : "xY", f, "ours/"}, kUtc);
    ASSERT_EQ(x.status, 0) << x.all();
    fs::create_directories(dir / "theirs");
    RunOptions in_theirs = kUtc;
    auto peer = dir.run({"sh", "-c", "cd theirs && lhasa xf '" + f + "'"}, in_theirs);
    ASSERT_EQ(peer.status, 0) << peer.all();
    // Times are compared where both keep the same one: lh1-0's level-1 header also holds a
    // Unix time (extended header 0x54) that lhasa prefers to the DOS time, an hour apart
    // there, and the two libarchive samples hold times that no DOS date can express.
    const std::string name = GetParam();
    const bool times = name != "lhasa_lengths_lh1-0.lzh" && !name.starts_with("libarchive_");
    expect_same_trees(dir / "ours", dir / "theirs", name, times);
}

INSTANTIATE_TEST_SUITE_P(
    All, LhaFixtures,
    ::testing::Values("lhasa_explzh_723_h0_lh5.lzh", "lhasa_explzh_723_h1_lh5.lzh", "lhasa_explzh_723_h1_subdir.lzh",
                      "lhasa_explzh_723_h2_lh5.lzh", "lhasa_lengths_lh1-0.lzh", "lhasa_lengths_lh1-1.lzh",
                      "lhasa_lengths_lh1-64k.lzh", "lhasa_lha213_lh0.lzh", "lhasa_lha213_lh5.lzh",
                      "lhasa_lha213_sfx.exe", "lhasa_lha213_subdir.lzh", "lhasa_lha255e_sfx.exe",
                      "lhasa_lha_unix114i_h1_lh5.lzh", "lhasa_lharc113_lh0.lzh", "lhasa_lharc113_lh1.lzh",
                      "lhasa_lharc113_sfx.com", "lhasa_lharc113_subdir.lzh", "lhasa_lhmelt_16536_h0_lh1.lzh",
                      "lhasa_lhmelt_16536_h1_lh1.lzh", "lhasa_lhmelt_16536_h2_lh1.lzh",
                      "libarchive_lha_header0.lzh", "libarchive_lha_withjunk.lzh"),
    [](const ::testing::TestParamInfo<const char*>& p) {
        std::string s = p.param;
        for (char& c : s)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return s;
    });

TEST(LhaRefused, UnknownMethodsAndUnreadableArchives) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expect;
    } cases[] = {
        {{"t", fixture("lhasa_explzh_723_h0_lh6.lzh")}, 41, "unknown archive compressing method 0006"},
        {{"tGL", fixture("lhasa_larc333_lz5.lzs")}, 41, "unknown archive compressing method"},
        {{"t", fixture("lhasa_lha_os2_208_h3_lh5.lzh")}, 14, "LZH header level 3 is not supported"},
        {{"t", fixture("lhasa_regression_truncated.lzh")}, 14, "Not an archive"},
        {{"t", fixture("lhasa_lhmelt_16536_sfx_winsfx_213.exe")}, 14, "Not an archive"},
    };
    for (const auto& c : cases) {
        auto r = dir.q9(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.all();
        EXPECT_NE(r.all().find(c.expect), std::string::npos) << c.args[1] << "\n" << r.all();
    }
    // The -lhd- entries are directories, never extracted as files; 'name|target' entries
    // are listed as stored and no link is made.
    auto l = dir.q9({"l", fixture("libarchive_lha_header0.lzh")});
    EXPECT_NE(l.out.find("dir2\\symlink1|..\\file1"), std::string::npos) << l.out;
    ASSERT_EQ(dir.q9({"xY", fixture("libarchive_lha_header0.lzh"), "out/"}).status, 0);
    for (auto& e : fs::recursive_directory_iterator(dir / "out")) EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_TRUE(fs::is_regular_file(dir / "out/file1"));
    EXPECT_FALSE(fs::is_regular_file(dir / "out/dir2"));
}

std::string text_lines(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 700) + " of the lzh sample\n";
    s.resize(n);
    return s;
}

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class LhaWritten : public ::testing::TestWithParam<const char*> {
protected:
    ScratchDir dir;
    const std::map<std::string, std::string> tree = {
        {"a.txt", "hello lzh\n"},  {"one.bin", "x"},          {"two.bin", "xy"},
        {"empty.txt", ""},         {"sub/big.txt", text_lines(150000)},
        {"sub/deep/noise.bin", noise(70000, 5)},
    };
    // Fixed file times make the archives the same on every run: lsar takes an LZH file for
    // gzip when it happens to begin with the bytes 1F 8B (a 31-byte first header whose
    // checksum, which covers the file's time, comes out as 8B).
    static fs::file_time_type at_hour(int h) {
        using namespace std::chrono;
        return file_clock::from_sys(sys_seconds{seconds{1709280000}} + hours{h});  // 2024-03-01
    }
    void write_at(const std::string& rel, const std::string& content, int h) {
        dir.write(rel, content);
        fs::last_write_time(dir / rel, at_hour(h));
    }
    void SetUp() override {
        for (const auto& [rel, content] : tree) write_at("src/" + rel, content, 10);
    }
    std::string archive() const { return std::string("t.") + GetParam(); }
    // Every installed LZH reader accepts the archive; lhasa extracts it byte for byte.
    void expect_peers_accept(const std::map<std::string, std::string>& expected) {
        const std::string a = archive();
        const std::string bytes = dir.read(a);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\0');
        EXPECT_NE(static_cast<unsigned char>(bytes[bytes.size() - 2]), 0x0A) << "ends with one 0 byte";
        // The peers go by the extension.
        fs::copy_file(dir / a, dir / "peer.lzh", fs::copy_options::overwrite_existing);
        const std::vector<std::vector<std::string>> peers = {
            {"lhasa", "t", "peer.lzh"}, {"7zz", "t", "peer.lzh"}, {"lsar", "-t", "peer.lzh"}, {"lha", "t", "peer.lzh"}};
        for (const auto& p : peers) {
            if (!have_program(p[0])) continue;
            auto r = dir.run(p);
            EXPECT_EQ(r.status, 0) << p[0] << "\n" << r.all();
            if (p[0] == "lsar") {
                EXPECT_EQ(r.all().find("failed!"), std::string::npos) << r.all();
            }
        }
        if (!have_program("lhasa")) return;
        fs::remove_all(dir / "peer_out");
        fs::create_directories(dir / "peer_out");
        ASSERT_EQ(dir.run({"sh", "-c", "cd peer_out && lhasa xf ../peer.lzh"}).status, 0);
        for (const auto& [rel, content] : expected) {
            ASSERT_TRUE(dir.exists("peer_out/src/" + rel)) << rel;
            EXPECT_EQ(dir.read("peer_out/src/" + rel), content) << rel;
        }
    }
};

TEST_P(LhaWritten, NewUpdatedFreshenedAndDeletedArchivesPassThePeers) {
    const std::string a = archive();
    ASSERT_EQ(dir.q9({"ar", a, "src/"}).status, 0);
    expect_peers_accept(tree);

    // A: a new file joins; F: a changed file is packed again; D: members go.
    write_at("src/later.txt", text_lines(3000), 11);
    ASSERT_EQ(dir.q9({"ar", a, "src/later.txt"}).status, 0);
    write_at("src/a.txt", "hello again, lzh\n", 12);
    ASSERT_EQ(dir.q9({"fr", a, "src/"}).status, 0);
    ASSERT_EQ(dir.q9({"d", a, "src\\two.bin"}).status, 0);
    std::map<std::string, std::string> now = tree;
    now.erase("two.bin");
    now["a.txt"] = "hello again, lzh\n";
    now["later.txt"] = text_lines(3000);
    expect_peers_accept(now);
    auto l = dir.q9({"l", a});
    EXPECT_EQ(l.out.find("two.bin"), std::string::npos) << l.out;
    // A PUT archive begins with LZH headers, which is no sign of a misnamed archive.
    EXPECT_EQ(l.out.find(" ?)"), std::string::npos) << l.out;

    // And Q9 reads it back whole.
    ASSERT_EQ(dir.q9({"t", a}).status, 0);
    ASSERT_EQ(dir.q9({"xY", a, "back/"}).status, 0);
    for (const auto& [rel, content] : now) EXPECT_EQ(dir.read("back/src/" + rel), content) << rel;
}

INSTANTIATE_TEST_SUITE_P(LzhAndPut, LhaWritten, ::testing::Values("lzh", "put"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST(LhaWrittenNames, NamesTooLongForALevel0HeaderAreLeftOut) {
    ScratchDir dir;
    const std::string long_name = std::string(240, 'f');
    dir.write(long_name, "too long\n");
    dir.write("short.txt", "fits\n");
    auto r = dir.q9({"a", "n.lzh", "short.txt", long_name});
    EXPECT_EQ(r.status, 41) << r.all();
    EXPECT_NE(r.all().find("too long"), std::string::npos) << r.all();
    auto l = dir.q9({"l", "n.lzh"});
    EXPECT_NE(l.out.find("short.txt"), std::string::npos);
    EXPECT_EQ(l.out.find("fffff"), std::string::npos);
    EXPECT_EQ(dir.q9({"t", "n.lzh"}).status, 0);
}

// ARX: nothing else reads it, so Q9 checks its own layout and reads it back.
TEST(Arx, StoredMembersWithCheckByteReadBackThroughEveryCommand) {
    ScratchDir dir;
    dir.write("a.txt", "alpha arx\n");
    dir.write("b.txt", text_lines(80000));
    ASSERT_EQ(dir.q9({"a", "t.arx", "a.txt"}).status, 0);
    std::vector<std::uint8_t> bytes = read_bytes(dir / "t.arx");
    ASSERT_GE(bytes.size(), 24u + 5 + 10 + 3);
    EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 7), "-lh0-");
    EXPECT_EQ(bytes[0], 22 + 5);
    EXPECT_EQ(bytes[22], 5);
    unsigned sum = 0;
    for (std::size_t i = 2; i < 2u + bytes[0]; ++i) sum += bytes[i];
    EXPECT_EQ(bytes[1], sum & 0xFF);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0x0D, 0x0A, 0x00}));

    ASSERT_EQ(dir.q9({"a", "t.arx", "b.txt"}).status, 0);  // A on an existing ARX archive
    dir.write("a.txt", "alpha arx, changed\n");
    std::filesystem::last_write_time(dir / "a.txt",
                                     std::filesystem::last_write_time(dir / "a.txt") + std::chrono::hours(1));
    ASSERT_EQ(dir.q9({"f", "t.arx"}).status, 0);
    auto t = dir.q9({"t", "t.arx"});
    EXPECT_EQ(t.status, 0) << t.all();
    ASSERT_EQ(dir.q9({"xY", "t.arx", "out/"}).status, 0);
    EXPECT_EQ(dir.read("out/a.txt"), "alpha arx, changed\n");
    EXPECT_EQ(dir.read("out/b.txt"), text_lines(80000));
    ASSERT_EQ(dir.q9({"d", "t.arx", "a.txt"}).status, 0);
    auto l = dir.q9({"l", "t.arx"});
    EXPECT_EQ(l.out.find("a.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("b.txt"), std::string::npos) << l.out;

    // A damaged check byte is found by T.
    bytes = read_bytes(dir / "t.arx");
    bytes[bytes[0] + 2 + 100] ^= 0x20;       // one data byte of b.txt
    dir.write("bad.arx", bytes);
    EXPECT_EQ(dir.q9({"t", "bad.arx"}).status, 41);
}

// The member data of a level-0 LZH fixture, cut out and put behind an ARX header.
std::vector<std::uint8_t> arx_from_lzh_member(const std::string& lzh_fixture) {
    const std::vector<std::uint8_t> src = read_bytes(fixture(lzh_fixture));
    const std::size_t hs = src[0];
    const std::size_t n = src[21];
    const std::uint32_t packed = src[7] | src[8] << 8 | src[9] << 16 | static_cast<std::uint32_t>(src[10]) << 24;
    const std::uint16_t crc = static_cast<std::uint16_t>(src[22 + n] | src[23 + n] << 8);
    std::vector<std::uint8_t> h(24 + n, 0);
    h[0] = static_cast<std::uint8_t>(22 + n);
    std::copy(src.begin() + 2, src.begin() + 7, h.begin() + 2);      // method id
    std::copy(src.begin() + 7, src.begin() + 15, h.begin() + 8);     // packed, unpacked
    std::copy(src.begin() + 15, src.begin() + 19, h.begin() + 16);   // time, date
    h[20] = 0x20;
    h[22] = static_cast<std::uint8_t>(n);
    std::copy(src.begin() + 22, src.begin() + 22 + static_cast<std::ptrdiff_t>(n), h.begin() + 23);
    h[23 + n] = static_cast<std::uint8_t>(crc);
    unsigned sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i) sum += h[i];
    h[1] = static_cast<std::uint8_t>(sum);
    h.insert(h.end(), src.begin() + static_cast<std::ptrdiff_t>(hs + 2),
             src.begin() + static_cast<std::ptrdiff_t>(hs + 2 + packed));
    return h;
}

TEST(Arx, HandBuiltArchiveOfLh5AndLh1Members) {
    ScratchDir dir;
    std::vector<std::uint8_t> a = arx_from_lzh_member("lhasa_explzh_723_h0_lh5.lzh");
    std::vector<std::uint8_t> b = arx_from_lzh_member("lhasa_lhmelt_16536_h0_lh1.lzh");
    b[23] = 'h';  // a second name: "hpl-2"
    unsigned sum = 0;
    for (std::size_t i = 2; i < 24u + b[22]; ++i) sum += b[i];
    b[1] = static_cast<std::uint8_t>(sum);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), {0x0D, 0x0A, 0x00});
    dir.write("h.arx", a);
    auto l = dir.q9({"l", "h.arx"});
    EXPECT_NE(l.out.find("0005"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("0001"), std::string::npos) << l.out;
    auto t = dir.q9({"t", "h.arx"});
    EXPECT_EQ(t.status, 0) << t.all();
    ASSERT_EQ(dir.q9({"xY", "h.arx", "out/"}).status, 0);
    EXPECT_EQ(dir.read("out/gpl-2").size(), 18092u);
    EXPECT_EQ(dir.read("out/gpl-2"), dir.read("out/hpl-2"));
}

// Archives made by jlha at header levels 0, 1 and 2, with the methods it packs.
TEST(LhaFromJlha, LevelsAndMethods) {
    if (!have_program("lha")) GTEST_SKIP() << "jlha is not installed";
    ScratchDir dir;
    dir.write("src/text.txt", text_lines(40000));
    dir.write("src/sub/noise.bin", noise(5000, 9));
    struct Case {
        std::string options;
        int status;  // Q9 lacks -lh6- and -lh7-
    } cases[] = {{"a0", 0}, {"a1", 0}, {"a2", 0}, {"a2o5", 0}, {"a1z", 0}, {"a0o6", 41}, {"a2o7", 41}};
    for (const auto& c : cases) {
        const std::string name = "j" + c.options + ".lzh";
        auto made = dir.run({"lha", c.options + "q", name, "src/text.txt", "src/sub/noise.bin"});
        ASSERT_EQ(made.status, 0) << c.options << made.all();
        auto t = dir.q9({"t", name});
        EXPECT_EQ(t.status, c.status) << c.options << "\n" << t.all();
        if (c.status != 0) continue;
        auto x = dir.q9({"xY", name, "out_" + c.options + "/"});
        ASSERT_EQ(x.status, 0) << x.all();
        EXPECT_EQ(dir.read("out_" + c.options + "/src/text.txt"), text_lines(40000)) << c.options;
        EXPECT_EQ(dir.read("out_" + c.options + "/src/sub/noise.bin"), noise(5000, 9)) << c.options;
    }
}

// An LZH archive stored in a ZIP archive, and a ZIP archive stored in an LZH archive.
TEST(LhaNested, ListsInsideZipAndZipInside) {
    ScratchDir dir;
    dir.write("inner.txt", "nested member\n");
    ASSERT_EQ(dir.q9({"a", "in.lzh", "inner.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "out.zip", "in.lzh"}).status, 0);
    auto l = dir.q9({"lL", "out.zip"});
    EXPECT_EQ(l.status, 0) << l.all();
    EXPECT_NE(l.out.find("inner.txt"), std::string::npos) << l.out;

    ASSERT_EQ(dir.q9({"a", "in.zip", "inner.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "out.lzh", "in.zip"}).status, 0);
    auto l2 = dir.q9({"lL", "out.lzh"});
    EXPECT_EQ(l2.status, 0) << l2.all();
    EXPECT_NE(l2.out.find("inner.txt"), std::string::npos) << l2.out;
}

}  // namespace
}  // namespace q9::test
