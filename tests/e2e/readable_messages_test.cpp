// Messages a user can read: each on its own line, once, with its reason; one message for a
// family this build cannot read, whatever the command; no partial file left by an
// extraction that could not finish.
#include <gtest/gtest.h>

#include <random>

#include "engine/crc.hpp"
#include "own_image.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


// A stored member with the right CRC.
Bytes stored_member(const std::string& name, const std::string& content, std::uint8_t method = 0) {
    Bytes data(content.begin(), content.end());
    return own_group({{name, crc32_of(data), static_cast<std::uint32_t>(data.size()),
                       static_cast<std::uint32_t>(data.size()), method, dos_date(2020, 1, 1), 0, 0x20}},
                     data);
}

TEST(ReadableMessages, SkippedMembersSayWhy) {
    ScratchDir dir;
    Bytes archive;
    for (const Bytes& g : {stored_member("d\\f.txt", "under a file"), stored_member("keep.txt", "new"),
                           stored_member("..", "nothing left of the name"),
                           stored_member("odd.bin", "method twelve", 12), stored_member("fine.txt", "fine")})
        archive.insert(archive.end(), g.begin(), g.end());
    dir.write("t.q", archive);
    dir.write("d", "a file where a directory would go");
    dir.write("keep.txt", "old");
    RunResult r = dir.q9({"xN", "t.q"});
    EXPECT_EQ(r.status, 41) << r.out;
    struct Case {
        const char* member;
        const char* tail;
    } cases[] = {
        {"d\\f.txt", " - skipped (a parent path is a file)\n"},
        {"keep.txt", " - skipped (existing file kept)\n"},
        {"..", " - skipped (unsafe name)\n"},
        {"odd.bin", " - skipped, unknown archive compressing method 000C\n"},
        {"fine.txt", " CRC OK, done:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        std::size_t at = r.out.find(std::string("\n") + c.member);
        ASSERT_NE(at, std::string::npos) << r.out;
        std::size_t end = r.out.find('\n', at + 1);
        std::string line = r.out.substr(at + 1, end - at);
        EXPECT_NE(line.find(c.tail), std::string::npos) << line;
    }
    EXPECT_EQ(dir.read("keep.txt"), "old");
    EXPECT_EQ(dir.read("fine.txt"), "fine");
}

TEST(ReadableMessages, EachMessageOnItsOwnLineOnce) {
    ScratchDir dir;
    // A file name with a backslash cannot be stored; the report of it ends its line.
    dir.write("n/back\\slash.txt", "x");
    dir.write("n/plain.txt", "y");
    RunResult add = dir.q9({"a", "n.q", "n/*.*"});
    EXPECT_EQ(add.status, 0) << add.out;
    EXPECT_NE(add.out.find("\nn/back\\slash.txt - Cannot open data file (unsafe name)\nCreating"), std::string::npos)
        << add.out;

    // A reader's notice and the refusal that follows it are two lines.
    dir.write("f.txt", "zip me");
    dir.write("fake.zip", "no archive at all, only text");
    RunResult refused = dir.q9({"a", "fake.zip", "f.txt"});
    EXPECT_EQ(refused.status, 14) << refused.out;
    EXPECT_NE(refused.out.find("\nZIP local/central header structure mismatch\nfake.zip - Not an archive?\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(dir.read("fake.zip"), "no archive at all, only text");

    // The temporary file that cannot be made is reported once, on its own line.
    if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    dir.write("ro/a.txt", "alpha\n");
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((dir / "ro/a.txt").c_str(), 0644), 0);
    RunResult temp = dir.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Q9_BINARY, "a",
                              "ro/r.q", "ro/a.txt"});
    EXPECT_EQ(temp.status, 5) << temp.out;
    EXPECT_EQ(count_of(temp.out, "Cannot open temporary file"), 1u) << temp.out;
    EXPECT_NE(temp.out.find(".SWP - Cannot open temporary file\n"), std::string::npos) << temp.out;
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
}

// An extraction stopped by a full disk (here a file-size limit) leaves no partial file.
TEST(ReadableMessages, FailedExtractionLeavesNoPartialFile) {
    ScratchDir dir;
    std::mt19937 gen(7);
    std::string big(1 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    dir.write("a.txt", "small and first\n");
    dir.write("big.bin", big);
    for (const char* archive : {"p.q", "p.zip"}) {
        SCOPED_TRACE(archive);
        ASSERT_EQ(dir.q9({"a", archive, "a.txt", "big.bin"}).status, 0);
        const std::string out = std::string("out_") + archive + "/";
        RunResult r = dir.run({"sh", "-c", "ulimit -f 200; exec \"$0\" \"$@\"", Q9_BINARY, "xY", archive, out});
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(dir.read(out + "a.txt"), "small and first\n");
        EXPECT_FALSE(dir.exists(out + "big.bin")) << r.out;
    }
}

}  // namespace
}  // namespace q9::test
