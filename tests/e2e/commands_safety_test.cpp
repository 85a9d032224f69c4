// Data safety: what the commands leave on disk when the input is not what they expect,
// when writing fails or the program is killed, when a member is damaged, and when stored
// names point outside the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <tuple>

#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

std::string noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// One stored member of the own format, written by hand: the mark, a header with date,
// host, short sizes and a one-byte name length, the name and the data. `crc` overrides the
// check value of the data when given.
std::string own_stored_member(const std::string& name, const std::string& data,
                              std::optional<std::uint32_t> crc = std::nullopt) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::uint32_t c = crc.value_or(crc32_of({p, data.size()}));
    std::string h;
    h += '\x3C';  // date, host and attributes, short sizes, short name length
    h += '\0';    // check byte, set below
    put16(h, 0x6000);  // 12:00:00
    put32(h, c);
    put32(h, c);
    put16(h, static_cast<unsigned>(data.size()));
    put16(h, static_cast<unsigned>(data.size()));
    h += static_cast<char>(name.size());
    h += '\0';         // method 0
    put16(h, 0x5A21);  // 2025-01-01
    h += '\0';         // host MS-DOS
    put16(h, 0x20);
    unsigned sum = 0;
    for (char ch : h) sum += static_cast<std::uint8_t>(ch);
    h[1] = static_cast<char>((256 - sum % 256) % 256);
    return "Q9" + h + name + data;
}

bool has_swap_file(const ScratchDir& dir) {
    for (const auto& f : dir.files())
        if (f.size() == 12 && f[0] == 'Q' && f.substr(8) == ".SWP") return true;
    return false;
}

TEST(CommandsSafety, AddingToSomethingThatIsNoArchiveLeavesItAlone) {
    ScratchDir dir;
    dir.write("a.txt", "member\n");
    ASSERT_EQ(dir.q9({"a", "made.zip", "a.txt"}).status, 0);
    struct Case {
        std::string name;
        std::string content;
    } cases[] = {
        {"text.q", "This is a letter, not an archive.\n"},
        {"zip.q", dir.read("made.zip")},
        {"junk.q", noise(5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.name, c.content);
        RunResult r = dir.q9({"a", c.name, "a.txt"});
        EXPECT_TRUE(r.status == 14 || r.status == 4) << r.status << "\n" << r.out;
        EXPECT_EQ(dir.read(c.name), c.content);
        EXPECT_FALSE(has_swap_file(dir));
    }
}

TEST(CommandsSafety, DamagedDirectoryIsRefusedByAddAndDelete) {
    ScratchDir dir;
    dir.write("a.txt", "first member\n");
    dir.write("b.txt", "second member\n");
    dir.write("c.txt", "third member\n");
    ASSERT_EQ(dir.q9({"aM0", "x.q", "a.txt", "b.txt", "c.txt"}).status, 0);
    std::string archive = dir.read("x.q");
    std::size_t second = archive.find("Q9", 2);
    ASSERT_NE(second, std::string::npos);
    archive[second + 4] ^= 0x01;  // the time field: the header's check sum fails
    dir.write("x.q", archive);
    ASSERT_NE(dir.q9({"l", "x.q"}).out.find("<archive directory (header) corrupted>"), std::string::npos);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"a", "x.q", "a.txt"},
                                                 std::vector<std::string>{"d", "x.q", "c.txt"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = dir.q9(args);
        EXPECT_EQ(r.status, 12) << r.out;
        EXPECT_NE(r.out.find("Archive directory (header) corrupted"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("x.q"), archive);
        EXPECT_FALSE(has_swap_file(dir));
    }
}

TEST(CommandsSafety, DeleteKeepsTheBytesBeforeTheFirstMember) {
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    dir.write("b.txt", "bravo\n");
    ASSERT_EQ(dir.q9({"a", "plain.q", "a.txt", "b.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"a", "ref.q", "b.txt"}).status, 0);
    std::string stub(3000, 'J');  // a program stub; the first mark is looked for up to 3070
    dir.write("x.q", stub + dir.read("plain.q"));
    RunResult d = dir.q9({"d", "x.q", "a.txt"});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(dir.read("x.q"), stub + dir.read("ref.q"));
    RunResult t = dir.q9({"t", "x.q"});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("b.txt"), std::string::npos) << t.out;
}

TEST(CommandsSafety, PermissionBitsSurviveARewrite) {
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    dir.write("b.txt", "bravo\n");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
    for (auto [cmd, file, mode] : {std::tuple{"a", "b.txt", 0640}, std::tuple{"d", "a.txt", 0604}}) {
        SCOPED_TRACE(cmd);
        ASSERT_EQ(::chmod((dir / "x.q").c_str(), static_cast<mode_t>(mode)), 0);
        RunResult r = dir.q9({cmd, "x.q", file});
        ASSERT_EQ(r.status, 0) << r.out;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "x.q").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
    }
}

TEST(CommandsSafety, TemporaryFileThatCannotBeCreated) {
    // Running as root, no permission bits stop the temporary file; a missing directory does.
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    RunResult r = dir.q9({"a", "missing/x.q", "a.txt"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_NE(r.out.find("Cannot open temporary file"), std::string::npos) << r.out;
    EXPECT_EQ(dir.files(), std::vector<std::string>{"a.txt"});
}

TEST(CommandsSafety, MoveKeepsSourcesThatWereNotWritten) {
    ScratchDir dir;
    dir.write("r.txt", "regular\n");
    ASSERT_EQ(::mkfifo((dir / "p.txt").c_str(), 0644), 0);
    RunResult r = dir.q9({"aF", "x.q", "*.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(dir.exists("r.txt"));
    EXPECT_TRUE(fs::is_fifo(dir / "p.txt"));
    RunResult l = dir.q9({"l", "x.q"});
    EXPECT_NE(l.out.find("\nr.txt "), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("p.txt"), std::string::npos) << l.out;
}

TEST(CommandsSafety, MoveKeepsASourceThatChangedWhileTheArchiveWasBuilt) {
    ScratchDir dir;
    dir.write("big.bin", noise(4u << 20));
    dir.write("late.txt", "as found\n");
    // late.txt grows while big.bin is being packed, before its own turn comes.
    std::string script = std::string("'") + Q9_BINARY +
                         "' aF x.q big.bin late.txt >/dev/null 2>&1 & p=$!\n"
                         "for i in $(seq 2000); do [ -e Q*.SWP ] && break; sleep 0.01; done\n"
                         "echo ' and grown' >> late.txt; wait $p; echo status=$?\n";
    RunResult r = dir.run({"bash", "-c", script});
    ASSERT_NE(r.out.find("status=0"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(dir.exists("big.bin"));
    EXPECT_EQ(dir.read("late.txt"), "as found\n and grown\n");
    // The member holds the size recorded when the file was found.
    RunResult x = dir.q9({"xY", "x.q", "late.txt", "out/"});
    EXPECT_EQ(dir.read("out/late.txt"), "as found\n") << x.out;
}

// Runs q9 under a file-size limit of 50 KiB: the temporary archive cannot grow past it.
RunResult q9_with_size_limit(const ScratchDir& dir, const std::string& args) {
    return dir.run({"bash", "-c", std::string("ulimit -f 50; exec '") + Q9_BINARY + "' " + args});
}

TEST(CommandsFaults, WriteFailingPartWayChangesNothing) {
    ScratchDir dir;
    dir.write("a.txt", "a small member\n");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
    std::string before = dir.read("x.q");
    dir.write("big.bin", noise(300000));
    // A plain add and a move: the move must not delete sources when the archive failed.
    for (const char* cmd : {"a", "aF"}) {
        SCOPED_TRACE(cmd);
        RunResult r = q9_with_size_limit(dir, std::string(cmd) + " x.q big.bin a.txt");
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find("Disk full (out of space)"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("x.q"), before);
        EXPECT_FALSE(has_swap_file(dir));
        EXPECT_TRUE(dir.exists("big.bin"));
        EXPECT_TRUE(dir.exists("a.txt"));
    }
}

TEST(CommandsFaults, KilledInTheMiddleOfAnAdd) {
    struct Case {
        std::string signal;
        std::string status;
        bool temp_may_remain;
    } cases[] = {{"KILL", "status=137", true}, {"INT", "status=130", false}, {"TERM", "status=143", false}};
    ScratchDir dir;
    dir.write("a.txt", "a small member\n");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
    std::string before = dir.read("x.q");
    dir.write("big.bin", noise(40u << 20));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        RunResult r = interrupted_while_writing(dir, "a x.q big.bin", c.signal);
        EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out << r.err;
        EXPECT_EQ(dir.read("x.q"), before);
        if (!c.temp_may_remain) {
            EXPECT_FALSE(has_swap_file(dir));
        }
        for (const auto& f : dir.files())
            if (f[0] == 'Q') fs::remove(dir / f);
    }
}

TEST(CommandsFaults, FailedCheckValueGivesStatus41AndMoveKeepsTheMember) {
    ScratchDir dir;
    dir.write("good.txt", "good member data\n");
    dir.write("bad.txt", "bad member data\n");
    ASSERT_EQ(dir.q9({"aM0", "x.q", "good.txt", "bad.txt"}).status, 0);
    std::string archive = dir.read("x.q");
    std::size_t at = archive.find("bad member data");
    ASSERT_NE(at, std::string::npos);
    archive[at] = 'B';
    dir.write("x.q", archive);

    // Testing by unpacking, and by the check value of the packed data (TF, own type by G).
    for (const char* cmd : {"t", "tFGQ"}) {
        RunResult t = dir.q9({cmd, "x.q"});
        EXPECT_EQ(t.status, 41) << t.out;
        EXPECT_NE(t.out.find("CRC error!"), std::string::npos) << t.out;
        EXPECT_EQ(dir.read("x.q"), archive);
    }

    RunResult x = dir.q9({"xFY", "x.q", "out/"});
    EXPECT_EQ(x.status, 41) << x.out;
    EXPECT_EQ(dir.read("out/good.txt"), "good member data\n");
    std::string list = dir.q9({"l", "x.q"}).out;
    EXPECT_EQ(list.find("good.txt"), std::string::npos) << "extracted with CRC OK: deleted\n" << list;
    EXPECT_NE(list.find("bad.txt"), std::string::npos) << "failed its CRC: kept\n" << list;
}

TEST(CommandsFaults, DeclinedOverwriteKeepsFileAndMemberWithStatus0) {
    ScratchDir dir;
    dir.write("a.txt", "archived\n");
    dir.write("b.txt", "archived too\n");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt", "b.txt"}).status, 0);
    dir.write("a.txt", "on disk\n");
    fs::remove(dir / "b.txt");
    // n: No to a.txt; no further input means Never for anything after.
    for (auto [cmd, input] : {std::pair{"x", std::string("n")}, std::pair{"x", std::string("v")},
                              std::pair{"xF", std::string("n")}}) {
        SCOPED_TRACE(std::string(cmd) + " " + input);
        RunOptions opt;
        opt.stdin_data = input;
        RunResult r = dir.q9({cmd, "x.q"}, opt);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(dir.read("a.txt"), "on disk\n");
        EXPECT_EQ(dir.read("b.txt"), "archived too\n");
        fs::remove(dir / "b.txt");
    }
    // The move deleted b.txt, which was extracted, and kept a.txt, which was not.
    std::string list = dir.q9({"l", "x.q"}).out;
    EXPECT_NE(list.find("\na.txt "), std::string::npos) << list;
    EXPECT_EQ(list.find("b.txt"), std::string::npos) << list;
}

TEST(CommandsSafety, StoredNamesNeverLeaveTheDestination) {
    ScratchDir dir;
    const std::string outside = (dir / "outside/abs.txt").string();
    struct Named {
        std::string name;  // with '\\' separators
        std::string data;
    } const members[] = {{"..\\..\\..\\..\\up.txt", "up"},
                         {outside, "abs"},
                         {"C:\\drive.txt", "drive"},
                         {"\\root.txt", "root"},
                         {"in\\..\\..\\..\\..\\mid.txt", "mid"}};
    std::string own;
    for (const auto& m : members) own += own_stored_member(m.name, m.data);
    dir.write("h.q", own);
    std::vector<std::string> archives = {"h.q"};
    if (have_program("python3")) {
        // The same names in a ZIP archive written by another program, with '/' separators.
        std::string script = "import zipfile\nwith zipfile.ZipFile('h.zip', 'w') as z:\n";
        for (const auto& m : members) {
            std::string n = m.name;
            std::replace(n.begin(), n.end(), '\\', '/');
            script += "    z.writestr(zipfile.ZipInfo('" + n + "', (2025, 1, 1, 12, 0, 0)), '" + m.data + "')\n";
        }
        EXPECT_EQ(dir.run({"python3", "-c", script}).status, 0);
        archives.push_back("h.zip");
    }

    const std::string abs_rel = outside.substr(1);  // the same path below the destination
    struct Case {
        std::string cwd;     // where q9 runs, below the scratch directory
        std::string up;      // from there back to the scratch directory
        std::string dest;    // destination argument, or empty
        std::string prefix;  // where the files must land, relative to the scratch directory
    } cases[] = {
        {"w1/w2/w3/w4", "../../../../", "", "w1/w2/w3/w4/"},
        {".", "", "d1/d2/d3/d4/", "d1/d2/d3/d4/"},
    };
    for (const auto& archive : archives) {
        RunResult t = dir.q9({"t", archive});
        EXPECT_EQ(t.status, 0) << t.out;
        for (const auto& c : cases) {
            SCOPED_TRACE(archive + " in " + c.cwd + " to " + c.dest);
            fs::create_directories(dir / c.cwd);
            std::string cmd = "cd '" + c.cwd + "' && exec '" + Q9_BINARY + "' xY " + c.up + archive +
                              (c.dest.empty() ? "" : " " + c.dest);
            RunResult r = dir.run({"sh", "-c", cmd});
            EXPECT_EQ(r.status, 0) << r.out;
            // The absolute name keeps its whole path, below the destination.
            std::vector<std::string> expect = {c.prefix + "up.txt", c.prefix + abs_rel,
                                               c.prefix + "drive.txt", c.prefix + "root.txt",
                                               c.prefix + "in/mid.txt"};
            expect.insert(expect.end(), archives.begin(), archives.end());
            std::sort(expect.begin(), expect.end());
            EXPECT_EQ(dir.files(), expect) << r.out;
            EXPECT_EQ(dir.read(c.prefix + "up.txt"), "up");
            EXPECT_EQ(dir.read(c.prefix + "in/mid.txt"), "mid");
            fs::remove_all(dir / "w1");
            fs::remove_all(dir / "d1");
        }
    }
}

TEST(CommandsSafety, OddNamesStayInsideAndDirectoryFormsAreRefused) {
    ScratchDir dir;
    const std::string ctl = "ctl\x01\x1b[31mred.txt";
    // Stored name (with '\\' separators) and where it lands below d/ ("" = not created).
    struct Named {
        std::string name;
        std::string lands;
    } const members[] = {{"a/..\\..\\mix.txt", "a/mix.txt"},
                         {"..\\/..//mix2.txt", "mix2.txt"},
                         {"x/./../../y.txt", "x/y.txt"},
                         {"trail\\", ""},
                         {"dir/", ""},
                         {"..", ""},
                         {ctl, ctl}};
    std::string own;
    for (const auto& m : members) own += own_stored_member(m.name, "data of " + m.name);
    dir.write("h.q", own);
    std::vector<std::string> archives = {"h.q"};
    if (have_program("python3")) {
        // The same names from another writer, plus an empty name, which the reader rejects.
        std::string script = "import zipfile\nwith zipfile.ZipFile('h.zip', 'w') as z:\n";
        auto add = [&](const std::string& n) {
            std::string lit;
            for (unsigned char c : n) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                lit += hex;
            }
            script += "    z.writestr(zipfile.ZipInfo('" + lit + "', (2025, 1, 1, 12, 0, 0)), 'data of " + lit +
                      "')\n";
        };
        for (const auto& m : members) add(m.name);
        add("");
        EXPECT_EQ(dir.run({"python3", "-c", script}).status, 0);
        archives.push_back("h.zip");
    }
    for (const auto& archive : archives) {
        SCOPED_TRACE(archive);
        RunResult r = dir.q9({"xY", archive, "d/"});
        // The directory forms are refused, so the run reports a failed member.
        EXPECT_EQ(r.status, 41) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control bytes reach the terminal";
        std::vector<std::string> expect(archives);
        for (const auto& m : members)
            if (!m.lands.empty()) {
                expect.push_back("d/" + m.lands);
                EXPECT_EQ(dir.read("d/" + m.lands), "data of " + m.name);
            }
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(dir.files(), expect) << r.out;
        for (auto& e : fs::recursive_directory_iterator(dir.path())) {
            std::string rel = fs::relative(e.path(), dir.path()).string();
            if (e.is_directory()) {
                EXPECT_TRUE(rel == "d" || rel.rfind("d/", 0) == 0) << rel;
            }
        }
        fs::remove_all(dir / "d");
    }
}

TEST(CommandsSafety, SymlinkAndTheArchiveItselfAreNeverWrittenThrough) {
    ScratchDir dir;
    dir.write("victim.txt", "must not change\n");
    dir.write("h.q", own_stored_member("link.txt", "member data") + own_stored_member("h.q", "not me"));
    fs::create_symlink("victim.txt", dir / "link.txt");
    std::string archive = dir.read("h.q");
    RunResult r = dir.q9({"xY", "h.q"});
    EXPECT_EQ(dir.read("victim.txt"), "must not change\n") << r.out;
    EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(dir.read("link.txt"), "member data");
    EXPECT_EQ(dir.read("h.q"), archive);
    EXPECT_NE(r.out.find("h.q"), std::string::npos);
    EXPECT_NE(r.out.find("h.q         - skipped (existing file kept)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test

namespace q9::test {
namespace {

// A FIFO (or any file that is not a regular file) under the archive's name is neither waited
// on nor replaced.
TEST(CommandsSafety, AFifoIsNeverTakenForAnArchive) {
    ScratchDir dir;
    dir.write("f.txt", "data");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.q").c_str(), 0644), 0);
    RunOptions opt;
    opt.timeout_seconds = 20;
    RunResult add = dir.q9({"a", "pipe.q", "f.txt"}, opt);
    EXPECT_EQ(add.status, 4) << add.out;
    struct stat st;
    ASSERT_EQ(::lstat((dir.path() / "pipe.q").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    RunResult list = dir.q9({"l", "pipe.q"}, opt);
    EXPECT_EQ(list.status, 6) << list.out;
}

}  // namespace
}  // namespace q9::test
