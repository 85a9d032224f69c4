// Commands P, R and U through the real program: what they print, their exit statuses, and
// the files they leave, for plain files and for archives of every format Q9 writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

// Flips the bytes [at, at + len) of a file in place.
void damage(ScratchDir& dir, const std::string& name, std::size_t at, std::size_t len) {
    std::string s = dir.read(name);
    for (std::size_t i = at; i < at + len; ++i) s[i] = static_cast<char>(s[i] ^ 0x5A);
    dir.write(name, s);
}

bool no_temporary_files(const ScratchDir& dir) {
    for (const auto& f : dir.files())
        if (f.find(".SWP") != std::string::npos) return false;
    return true;
}

TEST(EccCommands, EmptyFileRoundTrip) {
    ScratchDir dir;
    dir.write("empty", "");
    RunResult p = dir.q9({"P", "empty"});
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("\nECC added!"), std::string::npos) << p.out;
    EXPECT_EQ(fs::file_size(dir / "empty"), 512u + 48u);
    const std::string protected_file = dir.read("empty");

    RunResult again = dir.q9({"P", "empty"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\nECC already present"), std::string::npos) << again.out;
    EXPECT_EQ(dir.read("empty"), protected_file);

    // A check that finds nothing to repair leaves the file as it is: the same file, not
    // written and not replaced.
    struct stat before{}, after{};
    ASSERT_EQ(::stat((dir / "empty").c_str(), &before), 0);
    RunResult r = dir.q9({"R", "empty"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ECC: CRC OK"), std::string::npos) << r.out;
    ASSERT_EQ(::stat((dir / "empty").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    RunResult u = dir.q9({"U", "empty"});
    EXPECT_EQ(u.status, 0);
    EXPECT_NE(u.out.find("Deleting files from ECC...!"), std::string::npos) << u.out;
    EXPECT_EQ(dir.read("empty"), "");
    EXPECT_TRUE(no_temporary_files(dir));
}

TEST(EccCommands, RepairReportsRangeAndRestoresFile) {
    ScratchDir dir;
    const std::string data = random_string(50000, 3);
    dir.write("data.bin", data);
    ASSERT_EQ(dir.q9({"PM3", "data.bin"}).status, 0);  // groups of 2048 bytes
    ASSERT_EQ(fs::file_size(dir / "data.bin"), data.size() + 2048 + 48);
    const std::string protected_file = dir.read("data.bin");

    damage(dir, "data.bin", 10 * 2048 + 100, 5);
    RunResult r = dir.q9({"R", "data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ECC: 5 errors corrected : [20480,22528]"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read("data.bin"), protected_file);

    // In the language of the environment.
    damage(dir, "data.bin", 0, 2);
    RunOptions german;
    german.env = {{"LANGUAGE", "49"}};
    RunResult de = dir.q9({"R", "data.bin"}, german);
    EXPECT_NE(de.out.find("ECC: 2 Fehler korrigiert : [0,2048]"), std::string::npos) << de.out;
    EXPECT_EQ(dir.read("data.bin"), protected_file);

    // U repairs on the way.
    damage(dir, "data.bin", protected_file.size() - 10, 10);
    RunResult u = dir.q9({"U", "data.bin"});
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_NE(u.out.find("10 errors corrected"), std::string::npos) << u.out;
    EXPECT_EQ(dir.read("data.bin"), data);
    EXPECT_TRUE(no_temporary_files(dir));
}

TEST(EccCommands, UnrepairableOrMissingProtectionLeavesFileUntouched) {
    ScratchDir dir;
    dir.write("data.bin", random_string(20000, 4));
    ASSERT_EQ(dir.q9({"P", "data.bin"}).status, 0);
    damage(dir, "data.bin", 3 * 512 + 10, 1);
    damage(dir, "data.bin", 20 * 512 + 10, 1);
    const std::string damaged = dir.read("data.bin");
    for (const char* cmd : {"R", "U"}) {
        RunResult r = dir.q9({cmd, "data.bin"});
        EXPECT_EQ(r.status, 41) << cmd;
        EXPECT_NE(r.out.find("ECC: Data contained uncorrectable errors"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("data.bin"), damaged) << cmd;
    }
    dir.write("plain.bin", "not protected at all");
    for (const char* cmd : {"R", "U"}) {
        RunResult r = dir.q9({cmd, "plain.bin"});
        EXPECT_EQ(r.status, 41) << cmd;
        EXPECT_NE(r.out.find("ECC: No ECC archive protection"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("plain.bin"), "not protected at all");
    }
    EXPECT_TRUE(no_temporary_files(dir));
}

// The header holds the length in 32 bits: a file of 4 GiB is refused before anything is
// written (a sparse file, so the test costs no disk space).
TEST(EccCommands, ProtectRefusesFileOf4GiB) {
    ScratchDir dir;
    dir.write("huge", "");
    fs::resize_file(dir / "huge", std::uintmax_t{1} << 32);
    RunResult p = dir.q9({"P", "huge"});
    EXPECT_EQ(p.status, 21) << p.out;
    EXPECT_NE(p.out.find("huge - Command not supported"), std::string::npos) << p.out;
    EXPECT_EQ(fs::file_size(dir / "huge"), std::uintmax_t{1} << 32);
    EXPECT_TRUE(no_temporary_files(dir));
}

TEST(EccCommands, FailedWriteLeavesOriginalAndNoTemporaryFile) {
    ScratchDir dir;
    const std::string data = random_string(300000, 5);
    dir.write("big.bin", data);
    auto limited = [&](const std::string& cmd) {
        return dir.run({"bash", "-c", std::string("ulimit -f 100; exec '") + Q9_BINARY + "' " + cmd + " big.bin"});
    };
    RunResult p = limited("P");
    EXPECT_EQ(p.status, 3) << p.out;
    EXPECT_EQ(dir.read("big.bin"), data);
    EXPECT_TRUE(no_temporary_files(dir));

    ASSERT_EQ(dir.q9({"P", "big.bin"}).status, 0);
    const std::string protected_file = dir.read("big.bin");
    damage(dir, "big.bin", 4096, 3);
    const std::string damaged = dir.read("big.bin");
    for (const char* cmd : {"R", "U"}) {
        RunResult r = limited(cmd);
        EXPECT_EQ(r.status, 3) << cmd << r.out;
        EXPECT_EQ(dir.read("big.bin"), damaged) << cmd;
        EXPECT_TRUE(no_temporary_files(dir)) << cmd;
    }
}

// SIGINT or SIGTERM while P, R (repairing) or U writes its temporary file: the file is left
// as it was, the temporary file is deleted and q9 ends by the signal (128 + n).
TEST(EccCommands, InterruptedWhileWritingLeavesOriginalAndNoTemporaryFile) {
    struct Case {
        const char* command;
        const char* signal;
        const char* status;
    } cases[] = {{"P", "INT", "status=130"}, {"P", "TERM", "status=143"}, {"R", "INT", "status=130"},
                 {"R", "TERM", "status=143"}, {"U", "INT", "status=130"}, {"U", "TERM", "status=143"}};
    ScratchDir dir;
    const std::string data = random_string(96u << 20, 9);
    dir.write("big.bin", data);
    ASSERT_EQ(dir.q9({"P", "big.bin"}).status, 0);
    damage(dir, "big.bin", 4096 + 48 + 100, 50);  // so that R has a repair to write
    const std::string damaged = dir.read("big.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.signal);
        // P runs on the plain file (it would refuse a protected one before writing), R and U
        // on the damaged protected one.
        dir.write("big.bin", *c.command == 'P' ? data : damaged);
        RunResult r = interrupted_while_writing(dir, std::string(c.command) + " big.bin", c.signal);
        EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(dir.read("big.bin") == (*c.command == 'P' ? data : damaged));
        EXPECT_TRUE(no_temporary_files(dir));
    }
}

class EccFormats : public testing::TestWithParam<WritableFormat> {};

// A protected archive of each format comes back whole with U and is read as before.
TEST_P(EccFormats, ProtectRepairUnprotectKeepsArchive) {
    const WritableFormat& f = GetParam();
    ScratchDir dir;
    dir.write("a.txt", "alpha alpha alpha\n");
    dir.write("b.bin", random_string(9000, 6));
    const std::string name = f.archive("x");
    ASSERT_EQ(dir.q9({"a", name, "a.txt", "b.bin"}).status, 0);
    const std::string archive = dir.read(name);

    ASSERT_EQ(dir.q9({"PM5", name}).status, 0);
    damage(dir, name, 4096 + 48 + 200, 300);  // inside the archive's own bytes
    RunResult r = dir.q9({"R", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("300 errors corrected : [4096,8192]"), std::string::npos) << r.out;
    RunResult u = dir.q9({"U", name});
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(dir.read(name), archive);
    RunResult t = dir.q9({"t", name});
    EXPECT_EQ(t.status, 0) << t.out;
}

// L, T and X read the archive behind the protection; A and D keep it protected, with the
// same group size, and so does A replacing an archive written as one stream.
TEST_P(EccFormats, ProtectedArchiveIsReadAndUpdated) {
    const WritableFormat& f = GetParam();
    ScratchDir dir;
    dir.write("a.txt", "alpha alpha alpha\n");
    dir.write("b.bin", random_string(9000, 7));
    const std::string name = f.archive("x");
    ASSERT_EQ(dir.q9({"a", name, "a.txt", "b.bin"}).status, 0);
    const auto plain_size = fs::file_size(dir / name);
    ASSERT_EQ(dir.q9({"PM2", name}).status, 0);
    const auto protection_size = fs::file_size(dir / name) - plain_size;

    RunResult l = dir.q9({"l", name});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_NE(l.out.find("b.bin"), std::string::npos) << l.out;
    RunResult t = dir.q9({"t", name});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(count_of(t.out, "CRC OK"), 2u) << t.out;
    RunResult x = dir.q9({"xY", name, "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/b.bin"), dir.read("b.bin"));

    dir.write("c.txt", "charlie\n");
    if (f.per_member) {
        ASSERT_EQ(dir.q9({"a", name, "c.txt"}).status, 0);
        ASSERT_EQ(dir.q9({"d", name, "a.txt"}).status, 0);
    } else {
        // Replaced as a whole after the question: the new archive holds b.bin and c.txt.
        ASSERT_EQ(dir.q9({"aY", name, "b.bin", "c.txt"}).status, 0);
    }
    RunResult r = dir.q9({"R", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ECC: CRC OK"), std::string::npos) << r.out;
    const auto protected_size = fs::file_size(dir / name);
    ASSERT_EQ(dir.q9({"U", name}).status, 0);
    EXPECT_EQ(protected_size - fs::file_size(dir / name), protection_size);
    RunResult after = dir.q9({"t", name});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_NE(after.out.find("c.txt"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("a.txt"), std::string::npos) << after.out;
    EXPECT_EQ(count_of(after.out, "CRC OK"), 2u) << after.out;
}

INSTANTIATE_TEST_SUITE_P(All, EccFormats, testing::ValuesIn(writable_formats()),
                         [](const auto& param_info) { return format_param_name(param_info.param); });

// After U, the peer program reads the archive again; while protected, a ZIP still lists
// with unzip, which looks for the directory from the end of the file.
TEST(EccCommands, PeerReadsZipAfterUnprotect) {
    if (!have_program("unzip")) GTEST_SKIP() << "unzip is not installed";
    ScratchDir dir;
    dir.write("a.txt", random_string(5000, 8));
    ASSERT_EQ(dir.q9({"a", "x.zip", "a.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"P", "x.zip"}).status, 0);
    RunResult prefixed = dir.run({"unzip", "-t", "x.zip"});
    EXPECT_LE(prefixed.status, 1) << prefixed.all();  // 1: warns of the bytes in front
    EXPECT_NE(prefixed.out.find("No errors detected"), std::string::npos) << prefixed.all();
    ASSERT_EQ(dir.q9({"U", "x.zip"}).status, 0);
    RunResult t = dir.run({"unzip", "-t", "x.zip"});
    EXPECT_EQ(t.status, 0) << t.all();
}

}  // namespace
}  // namespace q9::test
