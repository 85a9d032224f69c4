// HA archives through the program (nothing else on Linux reads them): archives made with
// each packing method read back through L, T and X and changed through A, F and D, with the
// header bytes checked (FF separators, the machine block, the time in plain seconds, the
// member count kept right, an empty file stored with both sizes 0); hand-built archives
// with a Unix machine block, a directory record and trailing bytes list and extract; a
// count that disagrees is reported; an HA archive inside a ZIP archive lists nested.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr long kMtime = 1500000000;  // even seconds: an MS-DOS time keeps them exactly

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

void set_mtime(const std::filesystem::path& p, long seconds) {
    const timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The header bytes Q9 writes for a member (the type byte and sizes aside).
Bytes names_and_machine(const std::string& path_field, const std::string& name) {
    Bytes b(path_field.begin(), path_field.end());
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), {2, 1, 0x20});
    return b;
}

TEST(HaArchives, EveryMethodWrittenReadAndUpdated) {
    const std::string alice = text_of(read_bytes(shared_path("corpus/alice29.txt")));
    for (const unsigned method : {2u, 0u, 1u, 3u, 6u, 7u}) {
        SCOPED_TRACE("method " + std::to_string(method));
        ScratchDir dir;
        const std::string m = method == 2 ? "" : "M" + std::to_string(method);
        dir.write("sub/deep/alice.txt", alice);
        dir.write("sub/b.txt", "second file, in one directory\n");
        dir.write("empty.txt", "");
        for (const char* f : {"sub/deep/alice.txt", "sub/b.txt", "empty.txt"}) set_mtime(dir / f, kMtime);
        // A name without a directory goes first: after a path it would be looked for there.
        RunResult add = dir.q9({"a" + m, "h.ha", "empty.txt", "sub/deep/alice.txt", "sub/b.txt"});
        ASSERT_EQ(add.status, 0) << add.all();

        const Bytes image = read_bytes(dir / "h.ha");
        ASSERT_GT(image.size(), 40u);
        EXPECT_EQ(text_of(Bytes(image.begin(), image.begin() + 2)), "HA");
        EXPECT_EQ(get16le(&image[2]), 3);
        // The empty file: stored, both sizes 0 (a header with data for no bytes would not
        // pass a reader's plausibility test).
        const Bytes empty_names = names_and_machine("", "empty.txt");
        EXPECT_EQ(image[4], 0x20);
        EXPECT_EQ(get32le(&image[4 + 1]), 0u);
        EXPECT_EQ(get32le(&image[4 + 5]), 0u);
        EXPECT_EQ(Bytes(image.begin() + 21, image.begin() + 21 + static_cast<long>(empty_names.size())), empty_names);
        const std::size_t at = 4 + 17 + empty_names.size();
        EXPECT_EQ(image[at], 0x20 + method);
        EXPECT_EQ(get32le(&image[at + 5]), alice.size());
        EXPECT_EQ(get32le(&image[at + 9]), crc32_of(Bytes(alice.begin(), alice.end())));
        EXPECT_EQ(get32le(&image[at + 13]), static_cast<std::uint32_t>(kMtime));
        const Bytes names = names_and_machine("sub\xFF" "deep\xFF", "alice.txt");
        EXPECT_EQ(Bytes(image.begin() + static_cast<long>(at) + 17, image.begin() + static_cast<long>(at + 17 + names.size())), names);

        RunResult list = dir.q9({"l", "h.ha"});
        EXPECT_EQ(list.status, 0) << list.all();
        EXPECT_NE(list.out.find("Total: 3 "), std::string::npos) << list.out;
        EXPECT_EQ(method_column(list.out, "sub\\deep\\alice.txt"), "000" + std::to_string(method)) << list.out;
        RunResult test = dir.q9({"t", "h.ha"});
        EXPECT_EQ(test.status, 0) << test.all();
        EXPECT_EQ(count_of(test.out, "CRC OK"), 3u) << test.out;
        ASSERT_EQ(dir.q9({"xY", "h.ha", "out/"}).status, 0);
        EXPECT_TRUE(dir.read("out/sub/deep/alice.txt") == alice);
        EXPECT_EQ(dir.read("out/sub/b.txt"), "second file, in one directory\n");
        EXPECT_TRUE(dir.exists("out/empty.txt"));
        EXPECT_EQ(dir.read("out/empty.txt"), "");
        struct stat st{};
        ASSERT_EQ(::stat((dir / "out/sub/b.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kMtime);

        // A adds, F replaces a changed file, D deletes: the count follows each time.
        dir.write("new.txt", "added later\n");
        ASSERT_EQ(dir.q9({"a" + m, "h.ha", "new.txt"}).status, 0);
        EXPECT_EQ(get16le(read_bytes(dir / "h.ha").data() + 2), 4);
        dir.write("sub/b.txt", "second file, changed and longer than before\n");
        set_mtime(dir / "sub/b.txt", kMtime + 100);
        ASSERT_EQ(dir.q9({"f" + m, "h.ha", "sub/b.txt"}).status, 0);
        ASSERT_EQ(dir.q9({"d", "h.ha", "new.txt"}).status, 0);
        EXPECT_EQ(get16le(read_bytes(dir / "h.ha").data() + 2), 3);
        RunResult after = dir.q9({"t", "h.ha"});
        EXPECT_EQ(after.status, 0) << after.all();
        EXPECT_EQ(count_of(after.out, "CRC OK"), 3u) << after.out;
        ASSERT_EQ(dir.q9({"xY", "h.ha", "again/"}).status, 0);
        EXPECT_EQ(dir.read("again/sub/b.txt"), "second file, changed and longer than before\n");
        EXPECT_FALSE(dir.exists("again/new.txt"));
        EXPECT_TRUE(dir.read("again/sub/deep/alice.txt") == alice);
    }
}

// A stored member as HA on Unix writes it: seven bytes of machine information.
void add_unix_member(Bytes& out, const std::string& path_field, const std::string& name, const std::string& data,
                     std::uint8_t type = 0x20) {
    out.push_back(type);
    append32le(out, static_cast<std::uint32_t>(data.size()));
    append32le(out, static_cast<std::uint32_t>(data.size()));
    append32le(out, data.empty() ? 0 : crc32_of(Bytes(data.begin(), data.end())));
    append32le(out, static_cast<std::uint32_t>(kMtime));
    out.insert(out.end(), path_field.begin(), path_field.end());
    out.push_back(0);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.insert(out.end(), {7, 2, 0xA4, 0x81, 0, 0, 0, 0});
    out.insert(out.end(), data.begin(), data.end());
}

TEST(HaArchives, HandBuiltArchivesListAndExtract) {
    ScratchDir dir;
    Bytes image = {'H', 'A', 3, 0};
    add_unix_member(image, "top\xFF" "inner\xFF", "deep.txt", "two levels down\n");
    add_unix_member(image, "", "made", "", 0x2E);  // a directory record
    add_unix_member(image, "\xFF\xFF", "rooted.txt", "separators only in the path\n");
    const Bytes sound = image;
    image.insert(image.end(), {'j', 'u', 'n', 'k'});
    dir.write("u.ha", image);

    RunResult list = dir.q9({"l", "u.ha"});
    EXPECT_EQ(list.status, 0) << list.all();
    EXPECT_NE(list.out.find("\ntop\\inner\\deep.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nmade\\"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nrooted.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Data follows the last HA member"), std::string::npos) << list.out;
    RunResult test = dir.q9({"t", "u.ha"});
    EXPECT_EQ(test.status, 0) << test.all();
    RunResult x = dir.q9({"xY", "u.ha", "out/"});
    ASSERT_EQ(x.status, 0) << x.all();
    EXPECT_EQ(dir.read("out/top/inner/deep.txt"), "two levels down\n");
    EXPECT_EQ(dir.read("out/rooted.txt"), "separators only in the path\n");
    // A directory record is named as such, never written as a file.
    EXPECT_NE(x.out.find("made\\ - directory!"), std::string::npos) << x.out;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"out/rooted.txt", "out/top/inner/deep.txt", "u.ha"}));

    // The count says 3 but 2 members follow: listed with the damage reported.
    Bytes short_count = sound;
    short_count[2] = 2;
    dir.write("c.ha", short_count);
    RunResult damaged = dir.q9({"l", "c.ha"});
    EXPECT_NE(damaged.out.find("count disagrees"), std::string::npos) << damaged.all();
    EXPECT_NE(damaged.out.find("\ntop\\inner\\deep.txt"), std::string::npos) << damaged.out;
}

TEST(HaArchives, ListedNestedInsideZip) {
    ScratchDir dir;
    dir.write("sub/deep/a.txt", "nested member\n");
    dir.write("b.txt", "beside\n");
    ASSERT_EQ(dir.q9({"a", "inner.ha", "sub/deep/a.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "outer.zip", "inner.ha", "b.txt"}).status, 0);
    RunResult r = dir.q9({"lL", "outer.zip"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\ninner.ha "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  sub\\deep\\a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total: 3 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test
