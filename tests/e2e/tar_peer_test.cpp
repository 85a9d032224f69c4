// TAR and TGZ between q9 and the tar programs: archives made by GNU tar in its four formats
// and by bsdtar, plain and gzipped, list, test and extract with q9 as tar sees them; the
// tarballs q9 writes pass gzip, tar, bsdtar and 7zz; hostile and cut streams stay inside
// the destination and end with status 41.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
    return s;
}

RunOptions utc_options() {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return o;
}
RunOptions answering(const std::string& keys) {
    RunOptions o;
    o.stdin_data = keys;
    return o;
}
const RunOptions kUtc = utc_options();

class TarPeers : public ::testing::Test {
protected:
    ScratchDir dir;
    std::map<std::string, std::string> files;  // regular files of the tree, by relative path

    RunResult sh(const std::string& cmd) {
        auto r = dir.run({"sh", "-c", cmd}, kUtc);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.all();
        return r;
    }
    // The tree every tar program gets: sizes around the block size, long paths, empty and
    // nested directories, an executable, links and a FIFO.
    void make_tree(bool long_paths) {
        files = {{"empty", ""},
                 {"one", "1"},
                 {"b511", noise(511, 1)},
                 {"b512", noise(512, 2)},
                 {"b513", noise(513, 3)},
                 {"sub/deep/big.bin", noise(3u << 20, 4)},
                 {"run.sh", "#!/bin/sh\necho hi\n"}};
        if (long_paths) {
            files[std::string(60, 'm') + "/" + std::string(50, 'n') + ".txt"] = "over 100";
            files[std::string(100, 'p') + "/" + std::string(100, 'q') + "/" + std::string(70, 'r')] = "over 255";
        }
        for (const auto& [rel, content] : files) dir.write("src/" + rel, content);
        fs::create_directories(dir / "src/emptydir/inner");
        fs::permissions(dir / "src/run.sh", fs::perms(0755));
        fs::permissions(dir / "src/b511", fs::perms(0600));
        fs::create_symlink("one", dir / "src/symlink");
        fs::create_hard_link(dir / "src/one", dir / "src/hardlink");
        ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
        // One time for every file, so that the two listings can be compared line by line.
        sh("find src -exec touch -h -d '2021-03-04 05:06:08' {} +");
    }
    // The regular files of the tree are in `root`, byte for byte and with their mode bits.
    void expect_tree(const std::string& root) {
        for (const auto& [rel, content] : files) {
            ASSERT_TRUE(dir.exists(root + "/" + rel)) << rel;
            EXPECT_EQ(dir.read(root + "/" + rel), content) << rel;
        }
        auto mode = [&](const std::string& rel) {
            return static_cast<unsigned>(fs::status(dir / (root + "/" + rel)).permissions()) & 0777u;
        };
        EXPECT_EQ(mode("run.sh"), 0755u & ~0022u);
        EXPECT_EQ(mode("b511"), 0600u);
        EXPECT_FALSE(fs::is_symlink(dir / (root + "/symlink")));
        EXPECT_FALSE(fs::exists(dir / (root + "/fifo")));
    }
    // q9 lists each regular file of the archive with tar's size and time.
    void expect_listing_matches_tar(const std::string& archive, const std::string& tar_list_cmd) {
        auto q = dir.q9({"l", archive}, kUtc);
        EXPECT_EQ(q.status, 0) << q.all();
        auto t = sh(tar_list_cmd);
        std::istringstream lines(t.out);
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] != '-') continue;  // regular files only
            std::istringstream f(line);
            std::string perms, owner, size, date, time, name;
            f >> perms >> owner >> size >> date >> time;
            std::getline(f, name);
            name = name.substr(1);
            std::string shown = "\n" + name;
            std::replace(shown.begin(), shown.end(), '/', '\\');
            auto at = q.out.find(shown + " ");
            if (at == std::string::npos) at = q.out.find(shown + "\n");
            ASSERT_NE(at, std::string::npos) << shown << "\n" << q.out;
            // The columns follow on the name's line or, for a long name, on the next.
            std::string cols = q.out.substr(at, q.out.find('\n', at + shown.size() + 1) - at);
            EXPECT_NE(cols.find(" " + size + " "), std::string::npos) << cols;
            EXPECT_NE(cols.find(date.substr(2) + " " + time.substr(0, 5)), std::string::npos)
                << cols << " / " << line;
            ++checked;
        }
        EXPECT_EQ(checked, static_cast<int>(files.size()));
    }
};

TEST_F(TarPeers, ArchivesOfGnuTarAndBsdtarListTestAndExtract) {
    struct Case {
        const char* name;
        const char* make;  // in the scratch directory, the tree in src/
        bool long_paths;
        bool gz;
    };
    const Case cases[] = {
        {"v7.tar", "tar --format=v7 -cf v7.tar -C src .", false, false},
        {"ustar.tar", "tar --format=ustar -cf ustar.tar -C src .", false, false},
        {"gnu.tar", "tar --format=gnu -cf gnu.tar -C src .", true, false},
        {"pax.tar", "tar --format=pax -cf pax.tar -C src .", true, false},
        {"gnu.tgz", "tar --format=gnu -czf gnu.tgz -C src .", true, true},
        {"nine.tar.gz", "tar --format=pax -cf - -C src . | gzip -9 > nine.tar.gz", true, true},
        {"bsd.tar", "bsdtar -cf bsd.tar -C src .", true, false},
        {"bsd.tgz", "bsdtar -czf bsd.tgz -C src .", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.make).find("bsdtar") != std::string::npos && !have_program("bsdtar")) continue;
        fs::remove_all(dir / "src");
        make_tree(c.long_paths);
        dir.run({"sh", "-c", c.make}, kUtc);  // v7 and ustar refuse the FIFO or links: fine
        ASSERT_TRUE(dir.exists(c.name));
        expect_listing_matches_tar(c.name, std::string("tar -tvf ") + c.name);
        auto t = dir.q9({"t", c.name});
        EXPECT_EQ(t.status, 0) << t.all();
        std::string out = std::string("out_") + c.name + "/";
        auto x = dir.q9({"xY", c.name, out});
        EXPECT_EQ(x.status, 41) << x.all();  // the links and the FIFO are skipped
        const auto link_line = x.out.find("\\symlink ");
        ASSERT_NE(link_line, std::string::npos) << x.out;
        EXPECT_EQ(x.out.substr(link_line, x.out.find('\n', link_line) - link_line).find("- skipped,") ==
                      std::string::npos,
                  false)
            << x.out;
        expect_tree(out);
    }
}

TEST_F(TarPeers, EndBlocksAndCutArchives) {
    dir.write("src/a.txt", noise(700, 5));
    dir.write("src/b.txt", noise(2000, 6));
    sh("tar --format=gnu -cf full.tar -C src a.txt b.txt");
    // One end block, two, or none at all: complete.
    sh("head -c $((512 + 1024 + 512 + 2048 + 512)) full.tar > one.tar");
    sh("head -c $((512 + 1024 + 512 + 2048)) full.tar > none.tar");
    for (const char* name : {"full.tar", "one.tar", "none.tar"}) {
        auto r = dir.q9({"t", name});
        EXPECT_EQ(r.status, 0) << name << r.all();
    }
    // Cut inside b.txt: a.txt is whole, b.txt is reported and the run ends with 41.
    sh("head -c 3000 full.tar > cut.tar && gzip -c cut.tar > cut.tgz");
    for (const char* name : {"cut.tar", "cut.tgz"}) {
        SCOPED_TRACE(name);
        auto l = dir.q9({"l", name});
        EXPECT_NE(l.out.find("b.txt"), std::string::npos) << l.out;
        auto x = dir.q9({"xY", name, std::string("o_") + name + "/"});
        EXPECT_EQ(x.status, 41) << x.all();
        EXPECT_EQ(dir.read(std::string("o_") + name + "/a.txt"), dir.read("src/a.txt"));
    }
}

TEST_F(TarPeers, TarballsOfQ9PassThePeers) {
    Q9_NEED_PROGRAM("gzip");
    const std::string long_path = std::string(60, 'd') + "/" + std::string(59, 'f');  // 120 bytes
    std::map<std::string, std::string> tree = {
        {"with space/a file.txt", "spaces in names\n"},
        {long_path, noise(5000, 7)},
        {"readonly.txt", "do not touch\n"},
        {"empty.txt", ""},
        {"big.bin", noise(200000, 8)},
    };
    for (const auto& [rel, content] : tree) dir.write("src/" + rel, content);
    fs::permissions(dir / "src/readonly.txt", fs::perms(0444));
    sh("find src -type f -exec touch -d '2022-07-08 09:10:12' {} +");
    auto made = dir.q9({"ar", "t.tgz", "src/"}, kUtc);
    ASSERT_EQ(made.status, 0) << made.all();
    sh("gzip -t t.tgz");
    auto tv = sh("tar -tzvf t.tgz");
    EXPECT_NE(tv.out.find("-r--r--r-- 0/0"), std::string::npos) << tv.out;
    EXPECT_NE(tv.out.find("-rw-rw-rw- 0/0"), std::string::npos) << tv.out;
    EXPECT_NE(tv.out.find("2022-07-08 09:10"), std::string::npos) << tv.out;
    EXPECT_NE(tv.out.find("src/" + long_path), std::string::npos) << tv.out;
    sh("mkdir peer && tar -xzf t.tgz -C peer");
    for (const auto& [rel, content] : tree) EXPECT_EQ(dir.read("peer/src/" + rel), content) << rel;
    if (have_program("bsdtar")) sh("bsdtar -tvf t.tgz");
    if (have_program("7zz")) sh("7zz t t.tgz");
    // q9's own listing: every member but the last in the unit, the last with the stream.
    auto l = dir.q9({"l", "t.tgz"});
    EXPECT_EQ(l.status, 0) << l.all();
    EXPECT_NE(l.out.find("<..>"), std::string::npos) << l.out;
    auto t = dir.q9({"t", "t.tgz"});
    EXPECT_EQ(t.status, 0) << t.all();
    // .tar.gz is a tarball name as well; an existing tarball is replaced only after a Yes.
    auto named = dir.q9({"a", "u.TAR.GZ", "src/empty.txt"});
    ASSERT_EQ(named.status, 0) << named.all();
    sh("tar -tzf u.TAR.GZ | grep -q empty.txt");
    auto refused = dir.q9({"a", "u.TAR.GZ", "src/readonly.txt"}, answering("n"));
    EXPECT_EQ(refused.status, 32) << refused.all();
    auto replaced = dir.q9({"a", "u.TAR.GZ", "src/readonly.txt"}, answering("y"));
    EXPECT_EQ(replaced.status, 0) << replaced.all();
    auto listed = sh("tar -tzf u.TAR.GZ");
    EXPECT_EQ(listed.out, "src/readonly.txt\n");
    // A with the Yes option replaces without a question; F cannot freshen a tarball (its
    // members are one stream) and leaves it as it was.
    auto always = dir.q9({"aY", "u.TAR.GZ", "src/empty.txt", "src/with space/a file.txt"});
    EXPECT_EQ(always.status, 0) << always.all();
    EXPECT_EQ(always.out.find("overwrite"), std::string::npos) << always.out;
    EXPECT_EQ(sh("tar -tzf u.TAR.GZ").out, "src/empty.txt\nsrc/with space/a file.txt\n");
    const std::string before = dir.read("u.TAR.GZ");
    auto fresh = dir.q9({"f", "u.TAR.GZ", "src/empty.txt"});
    EXPECT_EQ(fresh.status, 21) << fresh.all();
    EXPECT_EQ(dir.read("u.TAR.GZ"), before);
}

TEST_F(TarPeers, HostileStreamsStayInsideTheDestination) {
    // Built with Python's tarfile, which writes whatever names and types it is given.
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
    dir.write("mk.py", R"(import io, tarfile
def add(t, name, data=b"", **kw):
    i = tarfile.TarInfo(name); i.size = len(data)
    for k, v in kw.items(): setattr(i, k, v)
    t.addfile(i, io.BytesIO(data) if data else None)
with tarfile.open("evil.tar", "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "../x", b"up")
    add(t, "/etc/x", b"abs")
    add(t, "a", type=tarfile.SYMTYPE, linkname="/tmp")
    add(t, "a/x", b"through link")
    add(t, "pw", type=tarfile.LNKTYPE, linkname="/etc/passwd")
    add(t, "suid", b"#!/bin/sh\n", mode=0o6755)
)");
    sh("python3 mk.py && gzip -c evil.tar > evil.tgz");
    for (const char* name : {"evil.tar", "evil.tgz"}) {
        SCOPED_TRACE(name);
        std::string out = std::string("d_") + name + "/";
        auto x = dir.q9({"xY", name, out});
        EXPECT_EQ(x.status, 41) << x.all();
        for (const auto& f : dir.files()) {
            if (f.rfind(out, 0) == 0) continue;
            EXPECT_TRUE(f == "mk.py" || f == "evil.tar" || f == "evil.tgz" || f.rfind("d_", 0) == 0) << f;
        }
        EXPECT_FALSE(fs::is_symlink(dir / (out + "a")));
        EXPECT_FALSE(fs::exists(dir / (out + "pw")));
        EXPECT_EQ(dir.read(out + "a/x"), "through link");
        auto mode = static_cast<unsigned>(fs::status(dir / (out + "suid")).permissions());
        EXPECT_EQ(mode & 07000u, 0u);
        EXPECT_EQ(mode & 0777u, 0755u & ~0022u);
    }
    EXPECT_FALSE(fs::exists("/tmp/x") && read_file("/tmp/x") == "through link");
}

// Testing and extracting a tarball is one pass through the gzip stream: members are handled
// as the stream reaches them, masks select among them, and damage found on the way (the
// stream cut inside a member, a trailer that disagrees) fails the run with status 41
// while what came before it whole stays extracted.
TEST_F(TarPeers, TarballsAreReadInOnePassWithMasksAndDamage) {
    const std::string big = noise(300000, 9);
    dir.write("a.txt", "first member\n");
    dir.write("b.txt", "second member\n");
    dir.write("c.bin", big);
    ASSERT_EQ(dir.q9({"a", "t.tgz", "a.txt", "b.txt", "c.bin"}).status, 0);

    auto only_b = dir.q9({"xY", "t.tgz", "b.txt", "sel/"});
    EXPECT_EQ(only_b.status, 0) << only_b.all();
    EXPECT_EQ(dir.read("sel/b.txt"), "second member\n");
    EXPECT_FALSE(dir.exists("sel/a.txt"));
    EXPECT_FALSE(dir.exists("sel/c.bin"));
    EXPECT_EQ(only_b.out.find("a.txt"), std::string::npos) << only_b.out;
    auto none = dir.q9({"t", "t.tgz", "*.doc"});
    EXPECT_EQ(none.status, 20) << none.all();
    EXPECT_NE(none.out.find("No matching files in archive"), std::string::npos) << none.out;
    auto all = dir.q9({"xY", "t.tgz", "all/"});
    EXPECT_EQ(all.status, 0) << all.all();
    EXPECT_EQ(dir.read("all/c.bin"), big);
    EXPECT_NE(all.out.find("done:100%"), std::string::npos) << all.out;

    const std::vector<std::uint8_t> good = read_bytes(dir / "t.tgz");
    // The trailer's CRC disagrees: every member's bytes came out, but the run fails.
    std::vector<std::uint8_t> bad_trailer = good;
    bad_trailer[bad_trailer.size() - 8] ^= 0x01;
    dir.write("trailer.tgz", bad_trailer);
    auto t = dir.q9({"t", "trailer.tgz"});
    EXPECT_EQ(t.status, 41) << t.all();
    EXPECT_NE(t.out.find("GZIP error"), std::string::npos) << t.out;
    // Cut inside the big member: the small ones before it are whole, the big one is bad.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    dir.write("cut.tgz", cut);
    auto x = dir.q9({"xY", "cut.tgz", "cut/"});
    EXPECT_EQ(x.status, 41) << x.all();
    EXPECT_EQ(dir.read("cut/a.txt"), "first member\n");
    EXPECT_EQ(dir.read("cut/b.txt"), "second member\n");
    const auto line = x.out.find("c.bin");
    ASSERT_NE(line, std::string::npos) << x.out;
    EXPECT_NE(x.out.substr(line, x.out.find('\n', line) - line).find("bad crc"), std::string::npos) << x.out;
    // Not a tarball at all: the usual refusal.
    dir.write("plain.tgz", "not gzip data at all");
    EXPECT_EQ(dir.q9({"t", "plain.tgz"}).status, 14);
}

TEST_F(TarPeers, SharedFixtureListsLongNameAndLinkWhole) {
    auto fixture = shared_path("fixtures/tar/libarchive_compat_gtar_1.tar");
    fs::copy_file(fixture, dir / "g.tar");
    auto l = dir.q9({"l", "g.tar"});
    EXPECT_EQ(l.status, 0) << l.all();
    std::string digits;
    for (int i = 0; i < 20; ++i) digits += "1234567890";
    std::string letters;
    for (int i = 0; i < 20; ++i) letters += "abcdefghij";
    EXPECT_NE(l.out.find(digits), std::string::npos) << l.out;
    EXPECT_NE(l.out.find(letters + " : -> " + digits), std::string::npos) << l.out;
}

TEST_F(TarPeers, NestedTarAndTgzInsideZipAreListed) {
    dir.write("src/inner.txt", "nested member\n");
    sh("tar -cf in.tar -C src inner.txt && tar -czf in.tgz -C src inner.txt");
    auto a = dir.q9({"aM0", "outer.zip", "in.tar", "in.tgz"});
    ASSERT_EQ(a.status, 0) << a.all();
    auto l = dir.q9({"lL", "outer.zip"});
    EXPECT_EQ(l.status, 0) << l.all();
    std::size_t first = l.out.find("inner.txt");
    ASSERT_NE(first, std::string::npos) << l.out;
    EXPECT_NE(l.out.find("inner.txt", first + 1), std::string::npos) << l.out;
}

}  // namespace
}  // namespace q9::test
