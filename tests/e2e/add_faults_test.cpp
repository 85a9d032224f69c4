// Adding to archives as a Linux user does: updating solid archives over changed trees,
// updating ZIP archives made by other programs, files that change, shrink or cannot be read
// while they are packed, names that find nothing, sizes a ZIP cannot hold, and archives
// reached through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;

const char* kArchives[] = {"x.q", "x.zip"};


bool has_swap_file(const ScratchDir& dir) {
    for (const auto& f : dir.files())
        if (fs::path(f).filename().string().size() == 12 && fs::path(f).filename().string()[0] == 'Q' &&
            fs::path(f).extension() == ".SWP")
            return true;
    return false;
}

// The listing line of a stored name, split into its columns: name, size, packed size,
// ratio, date, time, CRC, attributes, method. Empty when the name is not listed.
std::vector<std::string> listed(const std::string& listing, const std::string& name) {
    std::size_t at = listing.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    std::istringstream line(listing.substr(at + 1, listing.find('\n', at + 1) - at - 1));
    std::vector<std::string> columns;
    for (std::string c; line >> c;) columns.push_back(c);
    return columns;
}

// The columns that describe the member itself, not how it was packed.
std::vector<std::string> described(std::vector<std::string> columns) {
    if (columns.size() == 9) columns.erase(columns.begin() + 2, columns.begin() + 4);
    return columns;
}

void set_mtime(const fs::path& p, long seconds) {
    struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Text that packs well, different for each name and round.
std::string content(const std::string& name, int round) {
    std::string s;
    for (int i = 0; i < 40; ++i) s += name + " in round " + std::to_string(round) + ", line " + std::to_string(i) + "\n";
    return s;
}

// Extracts the whole archive into a fresh out/ and returns what came out.
std::map<std::string, std::string> extract_all(const ScratchDir& dir, const std::string& archive) {
    fs::remove_all(dir / "out");
    RunResult x = dir.q9({"xY", archive, "out/"});
    EXPECT_EQ(x.status, 0) << x.out;
    std::map<std::string, std::string> got;
    for (const auto& f : dir.files())
        if (f.rfind("out/", 0) == 0) got[f.substr(4)] = dir.read(f);
    return got;
}

// ---- solid units ---------------------------------------------------------------------------

TEST(AddFaults, SolidUpdatesOfAChangingTreeKeepEachNameOnceWithItsNewestContents) {
    ScratchDir dir;
    std::map<std::string, std::string> tree;
    auto put = [&](const std::string& name, int round) {
        tree["t/" + name] = content(name, round);
        dir.write("t/" + name, tree["t/" + name]);
    };
    for (const char* name : {"f1.txt", "f2.txt", "f3.txt", "f4.txt"}) put(name, 0);
    ASSERT_EQ(dir.q9({"arU", "x.q", "t/"}).status, 0);
    // Some files change, one is new and one is gone from the disk (its member stays); then
    // others change.
    const std::vector<std::vector<std::string>> rounds = {{"f2.txt", "f3.txt", "f5.txt"}, {"f1.txt", "f5.txt"}};
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE(r + 1);
        for (const auto& name : rounds[r]) put(name, static_cast<int>(r) + 1);
        if (r == 0) fs::remove(dir / "t/f4.txt");
        RunResult add = dir.q9({"arU", "x.q", "t/"});
        ASSERT_EQ(add.status, 0) << add.out;
        std::string l = dir.q9({"l", "x.q"}).out;
        EXPECT_NE(l.find("Total: " + std::to_string(tree.size()) + " "), std::string::npos) << l;
        for (const auto& [path, data] : tree) {
            std::string stored = path;
            stored[1] = '\\';
            EXPECT_EQ(count_of(l, "\n" + stored + " "), 1u) << stored << "\n" << l;
        }
        EXPECT_GT(count_of(l, "<..>"), 0u) << "still solid\n" << l;
        std::map<std::string, std::string> want;
        for (const auto& [path, data] : tree) want[path] = data;
        EXPECT_EQ(extract_all(dir, "x.q"), want);
        EXPECT_EQ(dir.q9({"t", "x.q"}).status, 0);
    }
}

// The members of a unit that no file replaces are packed again with their old contents,
// names, dates, times and attributes, whether or not U is given.
TEST(AddFaults, AddingSomeFilesOfAUnitKeepsTheOthersAsTheyWere) {
    for (const char* cmd : {"a", "aU"}) {
        SCOPED_TRACE(cmd);
        ScratchDir dir;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir.write(name, content(name, 0));
        set_mtime(dir / "a.txt", 1500000000);
        set_mtime(dir / "c.txt", 1400000000);
        ASSERT_EQ(::chmod((dir / "c.txt").c_str(), 0444), 0);
        ASSERT_EQ(dir.q9({"aU", "u.q", "a.txt", "b.txt", "c.txt"}).status, 0);
        const std::string before = dir.q9({"l", "u.q"}).out;
        ASSERT_EQ(listed(before, "c.txt").at(7), "a--r") << before;

        // Only b.txt is left on disk, changed.
        fs::remove(dir / "a.txt");
        fs::remove(dir / "c.txt");
        dir.write("b.txt", content("b.txt", 1));
        RunResult add = dir.q9({cmd, "u.q", "b.txt"});
        ASSERT_EQ(add.status, 0) << add.out;
        const std::string after = dir.q9({"l", "u.q"}).out;
        EXPECT_NE(after.find("Total: 3 "), std::string::npos) << after;
        EXPECT_EQ(count_of(after, "<..>"), 2u) << "one unit of three\n" << after;
        for (const char* name : {"a.txt", "c.txt"})
            EXPECT_EQ(described(listed(after, name)), described(listed(before, name))) << name << "\n" << after;
        EXPECT_EQ(extract_all(dir, "u.q"), (std::map<std::string, std::string>{{"a.txt", content("a.txt", 0)},
                                                                                 {"b.txt", content("b.txt", 1)},
                                                                                 {"c.txt", content("c.txt", 0)}}));
        EXPECT_EQ(dir.q9({"t", "u.q"}).status, 0);
    }
}

TEST(AddFaults, FreshenKeepsSolidUnitsAsUnits) {
    ScratchDir dir;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) dir.write(name, content(name, 0));
    ASSERT_EQ(dir.q9({"aU", "u.q", "a.txt", "b.txt", "c.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"a", "u.q", "d.txt"}).status, 0);
    for (const char* name : {"a.txt", "c.txt", "d.txt"}) dir.write(name, content(name, 1));
    fs::remove(dir / "b.txt");

    RunResult f = dir.q9({"f", "u.q"});
    ASSERT_EQ(f.status, 0) << f.out;
    const std::string l = dir.q9({"l", "u.q"}).out;
    EXPECT_NE(l.find("Total: 4 "), std::string::npos) << l;
    EXPECT_EQ(count_of(l, "<..>"), 2u) << "a, b and c are still one unit, d a single member\n" << l;
    EXPECT_LT(l.find("\nc.txt "), l.find("\nd.txt ")) << l;
    EXPECT_EQ(extract_all(dir, "u.q"), (std::map<std::string, std::string>{{"a.txt", content("a.txt", 1)},
                                                                             {"b.txt", content("b.txt", 0)},
                                                                             {"c.txt", content("c.txt", 1)},
                                                                             {"d.txt", content("d.txt", 1)}}));
    EXPECT_EQ(dir.q9({"t", "u.q"}).status, 0);
}

// A unit whose kept members do not unpack soundly is not rewritten: the damage would be
// packed again as if it were data.
TEST(AddFaults, AUnitThatDoesNotUnpackSoundlyIsNotRewritten) {
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the unit\n";
    dir.write("a.txt", text);
    dir.write("b.txt", text.substr(1000));
    ASSERT_EQ(dir.q9({"aU", "u.q", "a.txt", "b.txt"}).status, 0);
    std::string archive = dir.read("u.q");
    ASSERT_LT(archive.size(), text.size() / 2) << "the unit must be packed, not stored";
    archive[archive.size() / 4] = static_cast<char>(archive[archive.size() / 4] ^ 0x5A);
    dir.write("u.q", archive);
    dir.write("b.txt", "b, changed\n");

    RunResult add = dir.q9({"a", "u.q", "b.txt"});
    EXPECT_EQ(add.status, 12) << add.out;
    EXPECT_NE(add.out.find("a.txt CRC error!"), std::string::npos) << add.out;
    EXPECT_EQ(dir.read("u.q"), archive);
    EXPECT_FALSE(has_swap_file(dir));
}

// ---- ZIP archives made by other programs ---------------------------------------------------

// The central headers of a ZIP, by name, with the offset field blanked.
std::map<std::string, std::string> central_headers(const std::string& zip) {
    std::map<std::string, std::string> out;
    const std::string sig("PK\x01\x02", 4);
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
    };
    for (std::size_t p = zip.find(sig); p != std::string::npos && p + 46 <= zip.size(); p = zip.find(sig, p + 46)) {
        const std::size_t len = 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
        std::string record = zip.substr(p, len);
        record.replace(42, 4, 4, '\0');
        out[zip.substr(p + 46, u16(p + 28))] = record;
    }
    return out;
}

std::string zipinfo_line(const ScratchDir& dir, const std::string& zip, const std::string& name) {
    RunResult r = dir.run({"zipinfo", zip, name});
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
}

TEST(AddFaults, ZipMembersCarriedOverKeepTheirCentralHeaders) {
    for (const char* tool : {"zip", "unzip", "zipinfo"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    ScratchDir dir;
    dir.write("src/run.sh", "#!/bin/sh\necho run\n");
    ASSERT_EQ(::chmod((dir / "src/run.sh").c_str(), 0755), 0);
    fs::create_symlink("run.sh", dir / "src/link");
    dir.write("src/plain.txt", "plain\n");
    dir.write("src/\xC3\xBCn\xC3\xAF.txt", "utf-8 name\n");
    RunResult z = dir.run({"sh", "-c", "cd src && zip -q -y ../z.zip run.sh link plain.txt \xC3\xBCn\xC3\xAF.txt"});
    ASSERT_EQ(z.status, 0) << z.all();
    const std::vector<std::string> kept = {"run.sh", "link", "\xC3\xBCn\xC3\xAF.txt"};
    const auto headers_before = central_headers(dir.read("z.zip"));
    std::map<std::string, std::string> info_before;
    for (const auto& name : kept) info_before[name] = zipinfo_line(dir, "z.zip", name);
    ASSERT_NE(info_before["run.sh"].find("-rwxr-xr-x"), std::string::npos) << info_before["run.sh"];
    ASSERT_NE(info_before["link"].find("lrwxrwxrwx"), std::string::npos) << info_before["link"];

    dir.write("new.txt", "new member\n");
    dir.write("f/new.txt", "new member, freshened\n");
    const std::vector<std::vector<std::string>> steps = {
        {"a", "z.zip", "new.txt"},          // adding: everything else is carried over
        {"d", "z.zip", "plain.txt"},        // deleting
        {"f", "../z.zip", "new.txt"},       // freshening one member, run in f/
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.front());
        RunResult r = step.front() == "f"
                          ? dir.run({"sh", "-c", "cd f && exec \"$0\" \"$@\"", Q9_BINARY, step[0], step[1], step[2]})
                          : dir.q9(step);
        ASSERT_EQ(r.status, 0) << r.out;
        const auto headers = central_headers(dir.read("z.zip"));
        for (const auto& name : kept) {
            ASSERT_TRUE(headers.count(name)) << name;
            EXPECT_EQ(headers.at(name), headers_before.at(name)) << name << ": byte for byte, offset aside";
            EXPECT_EQ(zipinfo_line(dir, "z.zip", name), info_before[name]);
        }
        RunResult t = dir.run({"unzip", "-tq", "z.zip"});
        EXPECT_EQ(t.status, 0) << t.all();
    }
    RunResult x = dir.run({"sh", "-c", "mkdir out && cd out && unzip -q ../z.zip"});
    ASSERT_EQ(x.status, 0) << x.all();
    EXPECT_TRUE(fs::is_symlink(dir / "out/link"));
    EXPECT_EQ(fs::read_symlink(dir / "out/link"), "run.sh");
    EXPECT_EQ(fs::status(dir / "out/run.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(dir.read("out/\xC3\xBCn\xC3\xAF.txt"), "utf-8 name\n");
    EXPECT_EQ(dir.read("out/new.txt"), "new member, freshened\n");
    EXPECT_FALSE(dir.exists("out/plain.txt"));
}

// ---- files that cannot be read whole -------------------------------------------------------

// A sysfs attribute claims a size (a page) that is far more than it holds.
const char* kShortFile = "/sys/devices/system/cpu/online";

bool short_file_available() {
    struct stat st;
    if (::stat(kShortFile, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return read_file(kShortFile).size() < static_cast<std::size_t>(st.st_size);
}

TEST(AddFaults, FileEndingEarlyIsNamedAndLeftOutKeepingItsOldMember) {
    if (!short_file_available()) GTEST_SKIP() << kShortFile << " does not end early";
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        dir.write("short.txt", "the old short.txt\n");
        dir.write("b.txt", "bravo\n");
        ASSERT_EQ(dir.q9({"a", archive, "short.txt"}).status, 0);
        fs::remove(dir / "short.txt");
        fs::create_symlink(kShortFile, dir / "short.txt");

        RunResult add = dir.q9({"a", archive, "short.txt", "b.txt"});
        EXPECT_EQ(add.status, 41) << add.out;
        EXPECT_NE(add.out.find("short.txt - File error (ended after "), std::string::npos) << add.out;
        std::string l = dir.q9({"l", archive}).out;
        EXPECT_NE(l.find("Total: 2 "), std::string::npos) << l;
        EXPECT_EQ(extract_all(dir, archive), (std::map<std::string, std::string>{
                                                 {"b.txt", "bravo\n"}, {"short.txt", "the old short.txt\n"}}));

        // Into a new archive: it is left out, the others are packed.
        RunResult fresh = dir.q9({"a", std::string("new") + fs::path(archive).extension().string(), "b.txt",
                                  "short.txt"});
        EXPECT_EQ(fresh.status, 41) << fresh.out;
        // Nothing else to add: no archive at all.
        const std::string none = std::string("none") + fs::path(archive).extension().string();
        RunResult nothing = dir.q9({"a", none, "short.txt"});
        EXPECT_EQ(nothing.status, 41) << nothing.out;
        EXPECT_FALSE(dir.exists(none));
        EXPECT_FALSE(has_swap_file(dir));
    }
    // Inside a unit it cannot be left out: the run ends naming it, and nothing is replaced.
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    dir.write("short.txt", "the old short.txt\n");
    ASSERT_EQ(dir.q9({"aU", "u.q", "a.txt", "short.txt"}).status, 0);
    const std::string before = dir.read("u.q");
    fs::remove(dir / "short.txt");
    fs::create_symlink(kShortFile, dir / "short.txt");
    RunResult add = dir.q9({"aU", "u.q", "a.txt", "short.txt"});
    EXPECT_EQ(add.status, 11) << add.out;
    EXPECT_NE(add.out.find("short.txt (ended after "), std::string::npos) << add.out;
    EXPECT_EQ(dir.read("u.q"), before);
    EXPECT_FALSE(has_swap_file(dir));
}

// Files another user may not read: each is named with the reason and left out; the old
// member of its name stays. With nothing readable, no archive is made or changed.
TEST(AddFaults, UnreadableFilesAreNamedAndNothingToAddMakesNoArchive) {
    if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        dir.write("secret.txt", "the old secret\n");
        dir.write("open.txt", "for everyone\n");
        ASSERT_EQ(dir.q9({"a", archive, "secret.txt"}).status, 0);
        ASSERT_EQ(::chmod((dir / archive).c_str(), 0666), 0);
        dir.write("secret.txt", "the new secret\n");
        ASSERT_EQ(::chmod((dir / "secret.txt").c_str(), 0000), 0);
        auto as_nobody = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Q9_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            return dir.run(argv);
        };
        const std::string ext = fs::path(archive).extension().string();

        const std::string before = dir.read(archive);
        RunResult only = as_nobody({"a", archive, "secret.txt"});
        EXPECT_EQ(only.status, 20) << only.all();
        EXPECT_NE(only.out.find("secret.txt - Cannot open data file (Permission denied)"), std::string::npos)
            << only.out;
        EXPECT_EQ(dir.read(archive), before);
        RunResult fresh = as_nobody({"a", "new" + ext, "secret.txt"});
        EXPECT_EQ(fresh.status, 20) << fresh.all();
        EXPECT_FALSE(dir.exists("new" + ext));

        RunResult some = as_nobody({"a", archive, "secret.txt", "open.txt"});
        EXPECT_EQ(some.status, 41) << some.all();
        EXPECT_NE(some.out.find("secret.txt - Cannot open data file (Permission denied)"), std::string::npos)
            << some.out;
        EXPECT_EQ(extract_all(dir, archive), (std::map<std::string, std::string>{
                                                 {"open.txt", "for everyone\n"}, {"secret.txt", "the old secret\n"}}));
        EXPECT_FALSE(has_swap_file(dir));
    }
}

// A name on the command line that finds no file is named with the reason; the others are
// packed, and the run ends with status 20.
TEST(AddFaults, NamesThatFindNoFileAreReported) {
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        dir.write("a.txt", "alpha\n");
        dir.write("sub/deep.txt", "deep\n");
        struct Case {
            std::vector<std::string> args;
            int status;
            std::vector<std::string> members;
        } cases[] = {
            {{"a", archive, "a.txt", "missing.txt", "gone/"}, 20, {"a.txt"}},
            {{"a", archive, "A.TXT"}, 0, {"a.txt"}},          // masks ignore case
            {{"ar", archive, "deep.txt"}, 0, {"sub/deep.txt"}},  // and with R match below
            {{"a", archive, "*.none", "a.txt"}, 0, {"a.txt"}},  // a wildcard may match nothing
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[2]);
            fs::remove(dir / archive);
            RunResult r = dir.q9(c.args);
            EXPECT_EQ(r.status, c.status) << r.out;
            if (c.status != 0) {
                EXPECT_NE(r.out.find("missing.txt - No such file or directory"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("gone/ - No such file or directory"), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.out.find("No such file"), std::string::npos) << r.out;
            }
            std::map<std::string, std::string> got = extract_all(dir, archive);
            std::vector<std::string> names;
            for (const auto& [name, data] : got) names.push_back(name);
            EXPECT_EQ(names, c.members);
        }
    }
}

// ---- what a ZIP cannot hold ----------------------------------------------------------------

TEST(AddFaults, ZipLimitsAreRefusedBeforeAnythingIsPacked) {
    ScratchDir dir;
    dir.write("a.txt", "alpha\n");
    // A sparse file of 4 GiB - 1: packing it would take long, refusing it takes no time.
    {
        int fd = ::open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0xFFFFFFFFll), 0);
        ::close(fd);
    }
    ASSERT_EQ(dir.q9({"a", "old.zip", "a.txt"}).status, 0);
    const std::string old_zip = dir.read("old.zip");
    for (const char* archive : {"new.zip", "old.zip"}) {
        SCOPED_TRACE(archive);
        RunOptions quick;
        quick.timeout_seconds = 30;
        RunResult r = dir.q9({"a", archive, "a.txt", "big.bin"}, quick);
        EXPECT_EQ(r.status, 21) << r.out;
        EXPECT_NE(r.out.find("big.bin - size of 4 GiB - 1 or more needs ZIP64"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\na.txt "), std::string::npos) << "nothing was packed\n" << r.out;
    }
    EXPECT_FALSE(dir.exists("new.zip"));
    EXPECT_EQ(dir.read("old.zip"), old_zip);
    EXPECT_FALSE(has_swap_file(dir));

    // 65535 members: one more than the end record can count without ZIP64.
    for (int i = 0; i < 65535; ++i) {
        int fd = ::open((dir.path() / ("m" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    RunResult many = dir.q9({"a", "many.zip", "m*"});
    EXPECT_EQ(many.status, 21) << many.out.substr(0, 2000);
    EXPECT_NE(many.out.find("many.zip - 65535 members: a ZIP archive holds at most 65534"), std::string::npos)
        << many.out.substr(0, 2000);
    EXPECT_EQ(many.out.find("\nm0 "), std::string::npos) << "nothing was packed";
    EXPECT_FALSE(dir.exists("many.zip"));
}

// ---- archives reached through a link -------------------------------------------------------

TEST(AddFaults, UpdatingThroughALinkReplacesTheTargetAndKeepsTheLink) {
    for (const char* archive : kArchives) {
        SCOPED_TRACE(archive);
        ScratchDir dir;
        const std::string ext = fs::path(archive).extension().string();
        dir.write("a.txt", "alpha\n");
        dir.write("b.txt", "bravo\n");
        fs::create_directory(dir / "store");
        ASSERT_EQ(dir.q9({"a", "store/real" + ext, "a.txt"}).status, 0);
        fs::create_directory(dir / "links");
        fs::create_symlink("../store/real" + ext, dir / ("links/arc" + ext));
        fs::create_symlink("../store/later" + ext, dir / ("links/dangling" + ext));
        const std::string link = "links/arc" + ext;

        RunResult add = dir.q9({"a", link, "b.txt"});
        ASSERT_EQ(add.status, 0) << add.out;
        dir.write("a.txt", "alpha, changed\n");
        RunResult fresh = dir.q9({"f", link});
        ASSERT_EQ(fresh.status, 0) << fresh.out;
        EXPECT_TRUE(fs::is_symlink(dir / link));
        EXPECT_EQ(extract_all(dir, "store/real" + ext),
                  (std::map<std::string, std::string>{{"a.txt", "alpha, changed\n"}, {"b.txt", "bravo\n"}}));
        RunResult del = dir.q9({"d", link, "a.txt"});
        ASSERT_EQ(del.status, 0) << del.out;
        EXPECT_TRUE(fs::is_symlink(dir / link));
        EXPECT_EQ(extract_all(dir, "store/real" + ext), (std::map<std::string, std::string>{{"b.txt", "bravo\n"}}));

        // A link to an archive not made yet: the archive is made where it leads.
        RunResult made = dir.q9({"a", "links/dangling" + ext, "a.txt"});
        ASSERT_EQ(made.status, 0) << made.out;
        EXPECT_TRUE(fs::is_symlink(dir / ("links/dangling" + ext)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / ("store/later" + ext))));
        EXPECT_FALSE(has_swap_file(dir));
    }
}

}  // namespace
}  // namespace q9::test
