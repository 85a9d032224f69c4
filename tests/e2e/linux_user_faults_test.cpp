// What a Linux user meets on ordinary trees: files known under several names, names written
// with "./" or as absolute paths, names holding ':', ZIP archives with an encrypted member or
// cut short, runs that cannot do what they were asked (which must not end with status 0),
// and deleting every member of an archive in a directory the user may not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

const char* kArchives[] = {"x.q", "x.zip"};

// Runs q9 with its working directory at `cwd` (relative to the scratch directory).
RunResult q9_in(const ScratchDir& dir, const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, Q9_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return dir.run(argv);
}

bool listed(const std::string& listing, const std::string& stored) {
    return listing.find("\n" + stored + " ") != std::string::npos;
}


// ---- files known under several names ------------------------------------------------------

TEST(LinuxUserFaults, HardLinksAndLinksToFilesAreStoredUnderEveryName) {
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        dir.write("t/a.txt", "the one file\n");
        ASSERT_EQ(::link((dir / "t/a.txt").c_str(), (dir / "t/hard.txt").c_str()), 0);
        fs::create_symlink("a.txt", dir / "t/sym.txt");
        // The archive itself, reached under another name, is still never taken in.
        dir.write(archive, "");
        ASSERT_EQ(dir.q9({"a", archive, "t/a.txt"}).status, 0);
        ASSERT_EQ(::link((dir / archive).c_str(), (dir / "t/again").c_str()), 0);

        // Found by the search, and each name given on the command line.
        for (const auto& args : {std::vector<std::string>{"ar", archive, "t/"},
                                 std::vector<std::string>{"a", archive, "t/a.txt", "t/hard.txt", "t/sym.txt"}}) {
            RunResult add = dir.q9(args);
            EXPECT_EQ(add.status, 0) << add.out;
            RunResult list = dir.q9({"l", archive});
            EXPECT_NE(list.out.find("Total: 3 "), std::string::npos) << list.out;
            for (const char* name : {"t\\a.txt", "t\\hard.txt", "t\\sym.txt"})
                EXPECT_TRUE(listed(list.out, name)) << name << "\n" << list.out;
            EXPECT_FALSE(listed(list.out, "t\\again")) << list.out;
        }
        RunResult x = q9_in(dir, ".", {"xY", archive, "out/"});
        EXPECT_EQ(x.status, 0) << x.out;
        for (const char* name : {"a.txt", "hard.txt", "sym.txt"}) {
            EXPECT_EQ(dir.read(std::string("out/t/") + name), "the one file\n") << name;
            EXPECT_FALSE(fs::is_symlink(dir / "out/t" / name)) << name;
        }
    }
}

// ---- names stored relative ----------------------------------------------------------------

TEST(LinuxUserFaults, DotComponentsAndLeadingSlashAreNotStored) {
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        dir.write("w/a.txt", "alpha\n");
        dir.write("w/sub/b.txt", "bravo\n");
        const std::string abs = (dir / "w/sub/b.txt").string();  // "/tmp/.../w/sub/b.txt"
        struct Case {
            std::vector<std::string> files;
            std::vector<std::string> stored;  // every member, with '/' separators
        } cases[] = {
            {{"./a.txt", "a.txt", "././a.txt"}, {"a.txt"}},
            {{"sub/./b.txt", "./sub//b.txt"}, {"sub/b.txt"}},
            {{abs}, {abs.substr(1)}},
            {{"."}, {"a.txt"}},
            {{"./"}, {"a.txt"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.files.front());
            fs::remove(dir / "w" / archive);
            std::vector<std::string> args = {"a", archive};
            args.insert(args.end(), c.files.begin(), c.files.end());
            RunResult add = q9_in(dir, "w", args);
            EXPECT_EQ(add.status, 0) << add.out;
            std::string list = q9_in(dir, "w", {"l", archive}).out;
            EXPECT_NE(list.find("Total: " + std::to_string(c.stored.size()) + " "), std::string::npos) << list;
            EXPECT_EQ(list.find(".\\"), std::string::npos) << list;
            // The stored names are what extraction below a destination makes of them.
            RunResult x = q9_in(dir, "w", {"xY", archive, "../chk/"});
            EXPECT_EQ(x.status, 0) << x.out;
            std::vector<std::string> got;
            for (const auto& f : dir.files())
                if (f.rfind("chk/", 0) == 0) got.push_back(f.substr(4));
            EXPECT_EQ(got, c.stored);
            fs::remove_all(dir / "chk");
        }
        // "." with R is the whole tree, as "./" is; an update through "./a.txt" replaces
        // the member a.txt instead of adding a second one.
        fs::remove(dir / "w" / archive);
        ASSERT_EQ(q9_in(dir, "w", {"ar", archive, "."}).status, 0);
        dir.write("w/a.txt", "alpha, changed\n");
        ASSERT_EQ(q9_in(dir, "w", {"a", archive, "./a.txt"}).status, 0);
        std::string list = q9_in(dir, "w", {"l", archive}).out;
        EXPECT_NE(list.find("Total: 2 "), std::string::npos) << list;
        EXPECT_TRUE(listed(list, "a.txt")) << list;
        EXPECT_TRUE(listed(list, "sub\\b.txt")) << list;
        RunResult x = q9_in(dir, "w", {"xY", archive, "out/"});
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_EQ(dir.read("w/out/a.txt"), "alpha, changed\n");
        EXPECT_EQ(dir.read("w/out/sub/b.txt"), "bravo\n");
    }
}

// ---- names holding ':' --------------------------------------------------------------------

TEST(LinuxUserFaults, NamesWithColonsRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> tree = {
        {"man/Foo::Bar.3pm", "perl module page\n"},
        {"man/Foo::Bar::Baz.3pm", "nested module page\n"},
        {"man/a:b.txt", "colon inside\n"},
        {"man/x:/y.txt", "directory ending in a colon\n"},
    };
    for (const char* archive : kArchives) {
        for (const char* cmd : {"ar", "arU"}) {
            if (std::string(cmd) == "arU" && std::string(archive) != "x.q") continue;
            SCOPED_TRACE(std::string(archive) + " " + cmd);
            ScratchDir dir;
            for (const auto& [name, data] : tree) dir.write("src/" + name, data);
            RunResult add = q9_in(dir, "src", {cmd, "../" + std::string(archive), "man/"});
            ASSERT_EQ(add.status, 0) << add.out;
            // A real b.txt and y.txt where a name cut at its last ':' would land.
            dir.write("out/b.txt", "real b\n");
            dir.write("out/y.txt", "real y\n");
            RunResult x = q9_in(dir, "out", {"xY", "../" + std::string(archive)});
            EXPECT_EQ(x.status, 0) << x.out;
            for (const auto& [name, data] : tree) EXPECT_EQ(dir.read("out/" + name), data) << name;
            EXPECT_EQ(dir.read("out/b.txt"), "real b\n");
            EXPECT_EQ(dir.read("out/y.txt"), "real y\n");
            EXPECT_EQ(dir.files().size(), 2 * tree.size() + 3) << "nothing else written";
        }
    }
    // A name with ':' given on the command line is that file, and a mask selects it.
    ScratchDir dir;
    dir.write("Foo::Bar.3pm", "page\n");
    dir.write("Foo::Baz.3pm", "other page\n");
    RunResult add = dir.q9({"a", "m.zip", "Foo::Bar.3pm"});
    EXPECT_EQ(add.status, 0) << add.out;
    ASSERT_EQ(dir.q9({"a", "m.zip", "Foo::Baz.3pm"}).status, 0);
    RunResult x = dir.q9({"xY", "m.zip", "Foo::Bar.*", "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/Foo::Bar.3pm"), "page\n");
    EXPECT_FALSE(dir.exists("out/Foo::Baz.3pm"));
}

// ---- ZIP archives from other programs -----------------------------------------------------

TEST(LinuxUserFaults, EncryptedStoredZipMemberIsListedAndSkipped) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    ScratchDir dir;
    dir.write("secret.txt", "not for everyone\n");
    dir.write("plain.txt", "for everyone\n");
    dir.write("more.txt", "deflated for everyone, deflated for everyone, deflated\n");
    RunResult z = dir.run({"sh", "-c",
                           "zip -q -0 -P secret e.zip secret.txt && zip -q -0 e.zip plain.txt && "
                           "zip -q -9 e.zip more.txt"});
    ASSERT_EQ(z.status, 0) << z.all();

    RunResult l = dir.q9({"l", "e.zip"});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_EQ(l.out.find("mismatch"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nsecret.txt *"), std::string::npos) << l.out;
    EXPECT_TRUE(listed(l.out, "plain.txt")) << l.out;
    EXPECT_NE(l.out.find("Total: 3 "), std::string::npos) << l.out;

    for (const char* cmd : {"t", "x"}) {
        SCOPED_TRACE(cmd);
        RunResult r = dir.q9({std::string(cmd) + "Y", "e.zip", "out/"});
        EXPECT_EQ(r.status, 41) << r.out;
        EXPECT_EQ(r.out.find("mismatch"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("secret.txt    - skipped, data is encrypted"), std::string::npos) << r.out;
        EXPECT_EQ(count_of(r.out, "CRC OK"), 2u) << r.out;
    }
    EXPECT_EQ(dir.read("out/plain.txt"), "for everyone\n");
    EXPECT_EQ(dir.read("out/more.txt"), "deflated for everyone, deflated for everyone, deflated\n");
    EXPECT_FALSE(dir.exists("out/secret.txt"));
}

// A ZIP cut at its end: the members before the cut are all sound, but the archive is not
// whole, and testing must say so and fail.
TEST(LinuxUserFaults, ZipCutInsideItsEndIsReportedDamaged) {
    ScratchDir dir;
    dir.write("a.txt", "first member\n");
    dir.write("b.txt", "second member\n");
    ASSERT_EQ(dir.q9({"a", "whole.zip", "a.txt", "b.txt"}).status, 0);
    const std::string whole = dir.read("whole.zip");
    const std::size_t end_at = whole.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end_at, std::string::npos);
    ASSERT_EQ(end_at + 22, whole.size());
    const std::size_t central_at = whole.find(std::string("PK\x01\x02", 4));
    struct Case {
        const char* what;
        std::size_t keep;
    } cases[] = {
        {"end record cut after its member count", end_at + 12},
        {"end record cut after its signature", end_at + 4},
        {"end record gone", end_at},
        {"central directory cut", central_at + 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("cut.zip", whole.substr(0, c.keep));
        RunResult t = dir.q9({"t", "cut.zip"});
        EXPECT_EQ(t.status, 41) << t.out;
        EXPECT_NE(t.out.find("ZIP local/central header structure mismatch"), std::string::npos) << t.out;
        EXPECT_EQ(count_of(t.out, "CRC OK"), 2u) << t.out;
    }
    RunResult sound = dir.q9({"t", "whole.zip"});
    EXPECT_EQ(sound.status, 0) << sound.out;
    EXPECT_EQ(sound.out.find("mismatch"), std::string::npos) << sound.out;
}

// ---- runs that did less than asked --------------------------------------------------------

TEST(LinuxUserFaults, RunsThatDidLessThanAskedEndNonZero) {
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    ASSERT_EQ(dir.q9({"a", "a.zip", "a.txt"}).status, 0);
    fs::remove(dir / "a.txt");
    dir.write("x.ha", "no HA archive in here");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expect;  // in the output
    } cases[] = {
        {{"t", "none.zip"}, 4, "none.zip - Cannot open data file"},
        {{"x", "none.zip"}, 4, "none.zip - Cannot open data file"},
        {{"l", "none.zip"}, 4, "none.zip - Cannot open data file"},
        {{"t", "none.q"}, 4, "none.q - Cannot open data file"},
        {{"t", "none"}, 6, "No matching archives found"},      // "none.*": no archive at all
        {{"x", "n*.zip"}, 6, "No matching archives found"},
        {{"t", "x.ha"}, 14, "Not an archive?"},
        {{"x", "x.ha"}, 14, "Not an archive?"},
        {{"P", "none.zip"}, 4, "none.zip - Cannot open archive file"},
        {{"R", "a.zip"}, 41, "ECC: No ECC archive protection"},
        {{"U", "a.zip"}, 41, "ECC: No ECC archive protection"},
        {{"x", "a.zip", "/tmp/out"}, 20, "No matching files in archive"},  // a mask, not a directory
        {{"x", "a.zip", "b.txt", "out/"}, 20, "No matching files in archive"},
        {{"t", "a.zip", "*.doc"}, 20, "No matching files in archive"},
        // One archive of a pattern cannot be read: the others are still done.
        {{"t", "*.*"}, 14, "a.txt   CRC OK"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = dir.q9(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    EXPECT_FALSE(dir.exists("a.txt")) << "no failing case extracted anything";

    // The same archive with a trailing separator: a destination, every member extracted.
    RunResult x = dir.q9({"xY", "a.zip", "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(dir.read("out/a.txt"), "alpha\n");
}

// ---- deleting every member where the archive cannot be removed ----------------------------

TEST(LinuxUserFaults, DeleteAllInReadOnlyDirectoryKeepsArchiveAndFails) {
    if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        dir.write("ro/a.txt", "alpha\n");
        dir.write("ro/b.txt", "bravo\n");
        ASSERT_EQ(q9_in(dir, "ro", {"a", archive, "a.txt", "b.txt"}).status, 0);
        fs::remove(dir / "ro/a.txt");
        fs::remove(dir / "ro/b.txt");
        const std::string path = "ro/" + std::string(archive);
        const std::string before = dir.read(path);
        // The archive itself may be written by everyone; only its directory is read-only.
        ASSERT_EQ(::chmod((dir / path).c_str(), 0666), 0);
        ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);

        RunResult r = dir.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Q9_BINARY, "d",
                               path});
        // It ran as the other user and got as far as deleting.
        ASSERT_NE(r.out.find("Deleting files from: " + path), std::string::npos) << r.all();
        EXPECT_EQ(r.status, 30) << r.out;
        EXPECT_EQ(r.out.find("All files deleted"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("deleted from archive"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(path + " - Permission denied"), std::string::npos) << r.out;
        ASSERT_TRUE(dir.exists(path));
        EXPECT_EQ(dir.read(path), before);
        ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
    }
}

}  // namespace
}  // namespace q9::test
