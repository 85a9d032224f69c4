#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "formats/zip/zip_layout.hpp"
#include "zip_test_util.hpp"

namespace q9 {
namespace {

using test::Bytes;

struct FixtureMember {
    std::string path;
    std::uint64_t unpacked, packed;
    std::uint16_t method;
    std::uint64_t header_offset;
    std::uint16_t host, attributes;
    std::string comment;
};
struct Fixture {
    const char* file;
    std::vector<FixtureMember> members;
    std::string archive_comment_start;
};

// Values as the tools that wrote these archives report them.
const Fixture kFixtures[] = {
    {"commons-compress_SHRUNK.ZIP",
     {{"TEST1.XML", 76, 66, 1, 0, 0, 0x20, ""}, {"TEST2.XML", 81, 76, 1, 105, 0, 0x20, ""}},
     ""},
    {"commons-compress_imploding-8Kdict-3trees.zip", {{"LICENSE.TXT", 11560, 4131, 6, 0, 0, 0x20, ""}}, ""},
    // An archive comment sends the reader through the local headers; attributes then
    // come from the central directory's low byte and the host is taken as MS-DOS.
    {"libarchive_zip_comment_stored_1.zip",
     {{"file0", 0, 0, 0, 0, 0, 0, ""}, {"build.sh", 23, 23, 0, 63, 0, 0, ""}},
     "This is a sample file for issue 271."},
    {"libarchive_zip_msdos.zip",
     {{"abc", 0, 0, 0, 0, 0, 0, ""},
      {"def", 0, 0, 0, 61, 0, 0x10, ""},
      {"def\\foo", 0, 0, 0, 122, 0, 0, ""},
      {"ghi\\", 0, 0, 0, 0, 0, 0x10, ""},
      {"jkl", 0, 0, 0, 0, 0, 0x10, ""},
      {"mno\\", 0, 0, 0, 0, 0, 0x10, ""}},
     ""},
    {"sharpcompress_Zip.EntryComment.zip",
     {{"test.txt", 15, 15, 0, 0, 0, 0x20, "This is a comment on test.txt"}}, ""},
    {"sharpcompress_Zip.LongComment.zip", {{"A Text File.txt", 0, 0, 0, 0, 0, 0x20, ""}}, "Lorem ipsum"},
    {"sharpcompress_Zip.shrink.zip",
     {{"TECT.TXT", 15498, 5391, 1, 0, 0, 0x20, ""},
      {"TEST.EXE", 45056, 25138, 1, 0, 0, 0x20, ""},
      {"TEST.JPG", 40372, 40372, 0, 0, 0, 0x20, ""}},
     ""},
};

TEST(ZipReader, FixturesFieldByField) {
    for (const auto& fx : kFixtures) {
        SCOPED_TRACE(fx.file);
        const auto path = test::shared_path(std::string("fixtures/zip/") + fx.file);
        test::ZipRead r = test::read_zip(path);
        EXPECT_EQ(r.status, DirStatus::ok);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.comment.rfind(fx.archive_comment_start, 0), 0u) << r.comment;
        if (fx.archive_comment_start.empty()) {
            EXPECT_EQ(r.comment, "");
        }
        ASSERT_EQ(r.list.size(), fx.members.size());
        for (std::size_t i = 0; i < fx.members.size(); ++i) {
            const auto& want = fx.members[i];
            const auto& e = r.list[i];
            SCOPED_TRACE(want.path);
            EXPECT_EQ(e.path, want.path);
            EXPECT_EQ(e.unpacked_size, want.unpacked);
            EXPECT_EQ(e.packed_size, want.packed);
            EXPECT_EQ(e.method, want.method);
            if (want.header_offset || i == 0) {
                EXPECT_EQ(e.header_offset, want.header_offset);
            }
            EXPECT_EQ(e.host, want.host);
            EXPECT_EQ(e.attributes, want.attributes);
            EXPECT_EQ(e.comment, want.comment);
            EXPECT_EQ(e.version, 10);
            EXPECT_EQ(e.entry_flags, 0);
            EXPECT_LE(e.data_offset + e.packed_size, r.size);
            // Stored members can be checked byte for byte.
            if (e.method == 0) {
                test::Unpacked u = test::unpack_member(path, e);
                EXPECT_EQ(u.status, Status::ok);
                EXPECT_EQ(crc32_of(u.data), e.crc);
            }
        }
    }
}

TEST(ZipReader, ImplodeFixtureKeepsRawNameBytesAndOtherMethods) {
    test::ZipRead r = test::read_zip(test::shared_path("fixtures/zip/sharpcompress_Zip.implode.zip"));
    ASSERT_EQ(r.list.size(), 3u);
    EXPECT_EQ(r.list[0].path, "EXE\\TEST.EXE");
    EXPECT_EQ(r.list[0].method, 6);
    EXPECT_EQ(r.list[1].path, "JPG\\TEST.JPG");
    EXPECT_EQ(r.list[2].path, "\xE2\xA5\xE1\xE2.txt");  // code page 437 bytes, untouched
    EXPECT_EQ(r.list[2].method, 6);
}

// A tree of files, the archives that peer tools make of it, and what each must read as.
class ZipPeerArchives : public ::testing::Test {
protected:
    test::ScratchDir dir;
    std::map<std::string, std::string> files;  // path with '\' -> content

    void SetUp() override {
        add("a.txt", "hello world hello world\n");
        add("empty.txt", "");
        add("sub/b.bin", test::random_bytes(70000, 5));
        add("sub/deep/c.txt", test::repetitive_text(100000));
    }
    void add(const std::string& rel, const std::string& content) {
        dir.write(rel, content);
        std::string key = rel;
        std::replace(key.begin(), key.end(), '/', '\\');
        files[key] = content;
    }
    void add(const std::string& rel, const Bytes& content) { add(rel, std::string(content.begin(), content.end())); }

    // Every file member reads back with its content and CRC; directories have no data.
    void expect_tree(const std::string& archive, const std::string& comment) {
        const auto path = dir / archive;
        test::ZipRead r = test::read_zip(path);
        EXPECT_EQ(r.status, DirStatus::ok);
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.comment, comment);
        std::size_t seen = 0;
        for (std::size_t i = 0; i < r.list.size(); ++i) {
            const ArchiveEntry& e = r.list[i];
            SCOPED_TRACE(e.path);
            if (test::is_dir_name(e.path)) continue;
            ASSERT_TRUE(files.count(e.path));
            test::Unpacked u = test::unpack_member(path, e);
            ASSERT_TRUE(u.found_method) << e.method;
            EXPECT_EQ(u.status, Status::ok);
            EXPECT_EQ(crc32_of(u.data), e.crc);
            EXPECT_EQ(std::string(u.data.begin(), u.data.end()), files[e.path]);
            ++seen;
            // Raw copies take the member up to the next header; the last one ends where
            // the central directory begins.
            std::uint64_t end = zip_member_end(r.list, i, r.size);
            EXPECT_GE(end, e.data_offset + e.packed_size);
        }
        EXPECT_EQ(seen, files.size());
        // The member extents tile the archive up to the central directory.
        const Bytes raw = test::read_bytes(path);
        std::uint64_t last_end = 0;
        for (std::size_t i = 0; i < r.list.size(); ++i) last_end = std::max(last_end, zip_member_end(r.list, i, r.size));
        if (comment.empty()) {
            const std::uint8_t* eocd = raw.data() + raw.size() - 22;
            EXPECT_EQ(last_end, raw.size() - 22 - get32le(eocd + 12));
        }
    }

    // The test body checks for the tool first (Q9_NEED_PROGRAM), so that a missing one
    // skips the whole test.
    void make(const std::string& shell_command) {
        auto r = dir.run({"sh", "-c", shell_command});
        ASSERT_EQ(r.status, 0) << r.all();
    }
};

TEST_F(ZipPeerArchives, InfoZipDeflatedRecursive) {
    Q9_NEED_PROGRAM("zip");
    make("zip -q -r z.zip a.txt empty.txt sub");
    expect_tree("z.zip", "");
}

TEST_F(ZipPeerArchives, InfoZipStoredWithCommentGoesThroughLocalHeaders) {
    Q9_NEED_PROGRAM("zip");
    make("echo 'archive note' | zip -q -r -0 -z z0.zip a.txt empty.txt sub");
    expect_tree("z0.zip", "archive note");
}

TEST_F(ZipPeerArchives, InfoZipToPipeWritesDataDescriptors) {
    Q9_NEED_PROGRAM("zip");
    make("zip -q -r - a.txt empty.txt sub | cat > pipe.zip");
    const auto raw = test::read_bytes(dir / "pipe.zip");
    ASSERT_TRUE(get16le(raw.data() + 6) & zip::kFlagDescriptor) << "expected a streamed archive";
    expect_tree("pipe.zip", "");
}

// With a comment behind the end record the local headers are read first; streamed
// members give them nothing to step over, and the central directory is used instead.
TEST_F(ZipPeerArchives, StreamedArchiveWithCommentAdded) {
    Q9_NEED_PROGRAM("zip");
    make("zip -q -r - a.txt empty.txt sub | cat > pipe.zip");
    Bytes raw = test::read_bytes(dir / "pipe.zip");
    const std::string comment = "added by hand";
    raw[raw.size() - 2] = static_cast<std::uint8_t>(comment.size());
    raw.insert(raw.end(), comment.begin(), comment.end());
    dir.write("pipe_c.zip", raw);
    expect_tree("pipe_c.zip", comment);
}

TEST_F(ZipPeerArchives, SevenZip) {
    Q9_NEED_PROGRAM("7zz");
    make("7zz a -tzip -bd -bso0 x7.zip a.txt empty.txt sub");
    expect_tree("x7.zip", "");
}

TEST_F(ZipPeerArchives, Bsdtar) {
    Q9_NEED_PROGRAM("bsdtar");
    make("bsdtar --format zip -cf bt.zip a.txt empty.txt sub");
    expect_tree("bt.zip", "");
}

TEST_F(ZipPeerArchives, SelfExtractorStubWithAndWithoutAdjustedOffsets) {
    Q9_NEED_PROGRAM("zip");
    make("zip -q -r z.zip a.txt empty.txt sub && head -c 3000 /dev/urandom > stub && "
                "cat stub z.zip > raw.exe && cp raw.exe fixed.exe && zip -q -A fixed.exe");
    // Adjusted offsets point at the local headers; unadjusted ones do not, and the data
    // is then found from the central directory's own layout.
    expect_tree("fixed.exe", "");
    expect_tree("raw.exe", "");
    // With a comment the scan finds the first local header behind the stub.
    Q9_NEED_PROGRAM("zip");
    make("echo sfx | zip -q -z fixed.exe");
    expect_tree("fixed.exe", "sfx");
}

TEST_F(ZipPeerArchives, EncryptedMembersAreFlagged) {
    Q9_NEED_PROGRAM("zip");
    make("zip -q -P secret enc.zip a.txt && zip -q enc.zip empty.txt");
    test::ZipRead r = test::read_zip(dir / "enc.zip");
    EXPECT_EQ(r.status, DirStatus::ok);
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_EQ(r.list[0].entry_flags, ENTRY_ENCRYPTED);
    EXPECT_TRUE(r.list[0].method_flags & zip::kFlagEncrypted);
    EXPECT_EQ(r.list[1].entry_flags, 0);
}

TEST_F(ZipPeerArchives, Zip64IsRefused) {
    Q9_NEED_PROGRAM("zip");
    make("seq 1 1000 | zip -q in.zip -");
    test::ZipRead r = test::read_zip(dir / "in.zip");
    EXPECT_EQ(r.status, DirStatus::damaged);
    EXPECT_TRUE(r.list.empty());
    EXPECT_EQ(r.printed, "\nZIP64 archives are not supported");
}

}  // namespace
}  // namespace q9
