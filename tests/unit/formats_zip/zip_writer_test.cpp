/*
 * Packs small members into ZIP archives with the format's own header and trailer functions, then
 * checks the result by reading it back, by comparing raw bytes and by running other archivers when
 * they are installed. The entry list ties the steps together: the header step fills in each entry,
 * and the trailer step turns the same list into the central directory. The trailer is told where
 * the directory starts, so it has to run after the member data has left the output buffer. Tests
 * of carried-over members and of the limits call these functions directly on hand-made entries
 * instead of going through write_zip.
 */
#include <gtest/gtest.h>

#include "codecs/standard/deflate_zlib.hpp"
#include "engine/fatal.hpp"
#include "formats/zip/zip_layout.hpp"
#include "support/memory_io.hpp"
#include "zip_test_util.hpp"

namespace q9 {
namespace {

using test::Bytes;
using namespace zip;

struct Member {
    std::string path;
    // Index in path where the name stored in the archive begins. For "C:\WORK\DOCS\NOTES.TXT" the
    // value 8 skips "C:\WORK\" and leaves "DOCS\NOTES.TXT".
    std::size_t stored_offset;
    std::string content;
    std::uint16_t method;
    std::uint16_t attributes;
    std::string comment;
};

// Writes an archive the way the add command drives the format: reserve the local header
// with the size query, pack, build the header, then the trailer over the final list.
EntryList write_zip(const std::filesystem::path& path, const std::vector<Member>& members,
                    const std::string& archive_comment) {
    Engine eng;
    eng.out = File::create(path.string(), false);
    EXPECT_TRUE(eng.out.is_open());
    eng.sink_to_output();
    EntryList list;
    list.reserve(members.size());
    for (const Member& m : members) {
        ArchiveEntry& e = new_entry(list, m.path);
        e.stored_name_offset = m.stored_offset;
        e.method = m.method;
        e.attributes = m.attributes;
        e.comment = m.comment;
        e.time = 0x6A21;
        e.date = 0x5B90;
        // Output is buffered, so the offset is the file position plus the bytes still waiting in
        // the buffer. The position alone would be too low for a member whose predecessors have not
        // been flushed yet.
        e.header_offset = eng.out.tell() + eng.io.main_fill;
        std::span<ArchiveEntry> group(&e, 1);
        const std::size_t reserved = zip_header_size(group);
        const Bytes data(m.content.begin(), m.content.end());
        // Only method 8 is run through the deflate packer; with other methods the data goes into
        // the archive unchanged, so packed and unpacked sizes are equal.
        const Bytes packed = m.method == 8 ? test::pack_with(deflate_pack, data) : data;
        e.unpacked_size = data.size();
        const PackResult result{m.method, crc32_of(data), 0, packed.size()};
        Bytes header(reserved);
        // The writer must fill exactly the number of bytes the size query promised, because the
        // buffer was allocated from that answer and the packed data follows directly behind it.
        EXPECT_EQ(zip_write_entry_header(group, result, header.data()), reserved);
        eng.io.put_bytes(header.data(), header.size());
        eng.io.put_bytes(packed.data(), packed.size());
    }
    // The flush has to come before tell(): the position handed to the trailer is where the central
    // directory starts, and bytes left in the buffer would be missing from it.
    eng.io.flush_output();
    zip_write_trailer(eng.io, eng.out.tell(), {list, archive_comment, path.string()});
    eng.out.close();
    // The returned entries hold more than was set above: packed size, CRC and version were filled
    // in by the writer functions, and the tests compare those values with what the reader finds.
    return list;
}

// Covers a deflated text, a stored file with a cut path and a comment, a directory with no data,
// and a larger deflated file. Other tests pick members 1 and 3 by index, so a new member belongs
// at the end.
const std::vector<Member> kMembers = {
    {"README.TXT", 0, test::repetitive_text(5000), 8, 0x20, ""},
    {"C:\\WORK\\DOCS\\NOTES.TXT", 8, "short note\r\n", 0, 0x21, "member comment"},
    {"DOCS\\", 0, "", 0, 0x10, ""},
    {"BIG.DAT", 0, test::repetitive_text(200000), 8, 0x20, ""},
};

// GoogleTest builds a new fixture object for each test, so the tests do not share a ScratchDir
// object.
class ZipWriter : public ::testing::Test {
protected:
    test::ScratchDir dir;
};

TEST_F(ZipWriter, ReaderGetsBackWhatWasWrittenOnBothPaths) {
    // Without an archive comment the central directory is read; with one, the local
    // headers are scanned and checked against it.
    for (const std::string comment : {"", "archive comment"}) {
        SCOPED_TRACE(comment);
        const auto path = dir / "w.zip";
        const EntryList written = write_zip(path, kMembers, comment);
        test::ZipRead r = test::read_zip(path);
        EXPECT_EQ(r.status, DirStatus::ok);
        // read_zip appends the reader's notice to the captured output, so an empty string means
        // that nothing was printed and no notice was returned.
        EXPECT_EQ(r.printed, "");
        EXPECT_EQ(r.comment, comment);
        ASSERT_EQ(r.list.size(), kMembers.size());
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            const ArchiveEntry& e = r.list[i];
            const ArchiveEntry& w = written[i];
            SCOPED_TRACE(e.path);
            // The reader is expected to give back the shortened name with backslashes, although
            // the archive holds it with '/', as HeaderBytes checks.
            std::string stored = kMembers[i].path.substr(kMembers[i].stored_offset);
            EXPECT_EQ(e.path, stored);
            EXPECT_EQ(e.unpacked_size, w.unpacked_size);
            EXPECT_EQ(e.packed_size, w.packed_size);
            EXPECT_EQ(e.crc, w.crc);
            EXPECT_EQ(e.method, w.method);
            EXPECT_EQ(e.time, 0x6A21);
            EXPECT_EQ(e.date, 0x5B90);
            EXPECT_EQ(e.attributes, kMembers[i].attributes);
            EXPECT_EQ(e.host, 0);
            EXPECT_EQ(e.comment, kMembers[i].comment);
            EXPECT_EQ(e.header_offset, w.header_offset);
            // Unpacking starts at the data offset the reader worked out, so comparing the content
            // also proves that offset and the packed size, not just the header fields.
            test::Unpacked u = test::unpack_member(path, e);
            EXPECT_EQ(u.status, Status::ok);
            EXPECT_EQ(std::string(u.data.begin(), u.data.end()), kMembers[i].content);
        }
    }
}

// Walks through an archive with one stored member and a two-byte archive comment, each record
// being located from the lengths of the ones before it. A change in any length therefore shifts
// all later checks.
TEST_F(ZipWriter, HeaderBytes) {
    const auto path = dir / "w.zip";
    const EntryList written = write_zip(path, {kMembers[1]}, "zc");
    const Bytes raw = test::read_bytes(path);
    const std::string name = "DOCS/NOTES.TXT";
    // The entry itself now carries the stored name with '/' and version 20.
    EXPECT_EQ(written[0].path, "C:\\WORK\\" + name);
    EXPECT_EQ(written[0].version, 20);

    const std::uint8_t* l = raw.data();
    EXPECT_EQ(get32le(l), kLocalSig);
    EXPECT_EQ(get16le(l + local::version), 20);
    EXPECT_EQ(get16le(l + local::flags), 0);
    EXPECT_EQ(get16le(l + local::method), 0);
    EXPECT_EQ(get16le(l + local::time), 0x6A21);
    EXPECT_EQ(get16le(l + local::date), 0x5B90);
    EXPECT_EQ(get32le(l + local::crc), crc32_of(Bytes{'s', 'h', 'o', 'r', 't', ' ', 'n', 'o', 't', 'e', '\r', '\n'}));
    EXPECT_EQ(get32le(l + local::packed), 12u);
    EXPECT_EQ(get32le(l + local::unpacked), 12u);
    EXPECT_EQ(get16le(l + local::name_len), name.size());
    EXPECT_EQ(get16le(l + local::extra_len), 0);
    EXPECT_EQ(std::string(l + 30, l + 30 + name.size()), name);

    // The local header takes 30 + 14 bytes and the stored data 12, so the central header starts at
    // offset 56.
    const std::uint8_t* c = l + 30 + name.size() + 12;
    EXPECT_EQ(get32le(c), kCentralSig);
    EXPECT_EQ(c[central::made_by], 20);
    EXPECT_EQ(c[central::host], 0);
    EXPECT_EQ(get16le(c + central::needed), 20);
    EXPECT_EQ(get16le(c + central::comment_len), 14);
    EXPECT_EQ(get16le(c + central::internal), 1);
    EXPECT_EQ(get32le(c + central::external), 0x21u);
    EXPECT_EQ(get32le(c + central::offset), 0u);
    EXPECT_EQ(std::string(c + 46, c + 46 + name.size()), name);
    EXPECT_EQ(std::string(c + 46 + name.size(), c + 46 + name.size() + 14), "member comment");

    // The central header takes 46 bytes, the name 14 and the member comment 14, together 74, so
    // the end record starts at 56 + 74 = 130.
    const std::uint8_t* end_rec = c + 46 + name.size() + 14;
    EXPECT_EQ(get32le(end_rec), kEndSig);
    EXPECT_EQ(get16le(end_rec + end::disk_entries), 1);
    EXPECT_EQ(get16le(end_rec + end::total), 1);
    EXPECT_EQ(get32le(end_rec + end::cd_size), 46 + name.size() + 14);
    EXPECT_EQ(get32le(end_rec + end::cd_offset), static_cast<std::uint32_t>(c - l));
    EXPECT_EQ(get16le(end_rec + end::comment_len), 2);
    // The end record's 22 fixed bytes and the comment "zc" close the file at 130 + 24 = 154 bytes;
    // anything written after them would fail here.
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(end_rec - l) + 22 + 2);
}

// The entry never passes through zip_write_entry_header, which is why version 10 is expected here
// and not the 20 of a freshly packed member. No local header or data is written either, so the
// central header sits at offset 0 of the file.
TEST_F(ZipWriter, CarriedOverMembersKeepVersion10AndGetSlashNames) {
    Engine eng;
    const auto path = dir / "t.zip";
    eng.out = File::create(path.string(), false);
    eng.sink_to_output();
    EntryList list;
    ArchiveEntry& e = new_entry(list, "OLD/DIR/FILE.TXT");  // read back as OLD\DIR\FILE.TXT
    e.method = 8;
    e.method_flags = 0x0008;  // its local header is copied as it was, descriptor and all
    zip_write_trailer(eng.io, eng.out.tell(), {list, "", path.string()});
    eng.out.close();
    const Bytes raw = test::read_bytes(path);
    // 46 fixed bytes, 16 for the name and 22 for the end record. This is an ASSERT because the
    // checks below index into raw and would read outside a shorter file.
    ASSERT_GE(raw.size(), 46u + 16u + 22u);
    EXPECT_EQ(raw[central::made_by], 10);
    EXPECT_EQ(get16le(raw.data() + central::needed), 10);
    EXPECT_EQ(get16le(raw.data() + central::flags), 0x0008);
    EXPECT_EQ(std::string(raw.begin() + 46, raw.begin() + 62), "OLD/DIR/FILE.TXT");
}

// Each tool is tried only if it is installed, so on a machine with none of them the test still
// passes and proves only that the archive could be written.
TEST_F(ZipWriter, PeersAcceptOurArchives) {
    const auto path = dir / "w.zip";
    write_zip(path, kMembers, "");
    if (test::have_program("unzip")) {
        auto r = dir.run({"unzip", "-t", "w.zip"});
        EXPECT_EQ(r.status, 0) << r.all();
        r = dir.run({"unzip", "-p", "w.zip", "BIG.DAT"});
        EXPECT_EQ(r.out, kMembers[3].content);
        r = dir.run({"unzip", "-p", "w.zip", "DOCS/NOTES.TXT"});
        EXPECT_EQ(r.out, kMembers[1].content);
    }
    if (test::have_program("7zz")) {
        auto r = dir.run({"7zz", "t", "w.zip"});
        EXPECT_EQ(r.status, 0) << r.all();
    }
    if (test::have_program("bsdtar")) {
        auto r = dir.run({"bsdtar", "-tf", "w.zip"});
        EXPECT_EQ(r.status, 0) << r.all();
        // The listing must keep the order of kMembers, show '/' in the names, and leave the final
        // slash on the directory entry.
        EXPECT_EQ(r.out, "README.TXT\nDOCS/NOTES.TXT\nDOCS/\nBIG.DAT\n");
    }
}

// Anything the 16- and 32-bit fields cannot hold is refused with error exit 21, before
// the output has been touched by the writer.
TEST_F(ZipWriter, LimitsAreRefused) {
    // Runs a call that must end in a FatalError. If the call returns normally, code stays 0 and
    // the comparison with 21 fails. Output is collected after the catch block, so the capture is
    // ended on both paths.
    auto expect_refusal = [](auto&& call) {
        testing::internal::CaptureStdout();
        int code = 0;
        try {
            call();
        } catch (const FatalError& f) {
            code = status_of(f.code);
        }
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 21);
        EXPECT_NE(printed.find("ZIP"), std::string::npos) << printed;
    };
    Engine eng;
    EntryList list;
    // One character more than 65535, the largest length the 16-bit name field can hold.
    ArchiveEntry& longname = new_entry(list, std::string(65536, 'n'));
    expect_refusal([&] { zip_header_size({&longname, 1}); });

    EntryList one;
    ArchiveEntry& big = new_entry(one, "BIG");
    // 5 GiB is 5368709120, above the 32-bit maximum of 4294967295. The packed size passed below is
    // only 1000, so the refusal has to come from the unpacked size.
    big.unpacked_size = 5ull << 30;
    Bytes buf(64);
    expect_refusal([&] { zip_write_entry_header({&big, 1}, {0, 0, 0, 1000}, buf.data()); });

    // 0xFFFFFFFF itself means "see the ZIP64 record": refused as a size or an offset, and
    // by the size query, which the add command asks before it packs anything.
    struct Boundary {
        std::uint64_t size, offset;
        bool refused;
    } boundaries[] = {
        {0xFFFFFFFEu, 0, false}, {0xFFFFFFFFu, 0, true}, {0, 0xFFFFFFFEu, false}, {0, 0xFFFFFFFFu, true},
    };
    for (const auto& b : boundaries) {
        SCOPED_TRACE(testing::Message() << b.size << " at " << b.offset);
        // The same entry serves all the cases, so both fields are set on every pass; otherwise a
        // refused size would still be there when an offset is tested.
        big.unpacked_size = b.size;
        big.header_offset = b.offset;
        if (b.refused) {
            expect_refusal([&] { zip_header_size({&big, 1}); });
            expect_refusal([&] { zip_write_entry_header({&big, 1}, {0, 0, 0, b.size}, buf.data()); });
        } else {
            // 30 bytes of fixed header plus the three letters of "BIG". The value just below the
            // limit must still be accepted by both functions.
            EXPECT_EQ(zip_header_size({&big, 1}), 33u);
            EXPECT_EQ(zip_write_entry_header({&big, 1}, {0, 0, 0, b.size}, buf.data()), 33u);
        }
    }

    // The end record counts 0xFFFE members at most: 0xFFFF there means ZIP64 too.
    const auto path = dir / "many.zip";
    eng.out = File::create(path.string(), false);
    eng.sink_to_output();
    EntryList many;
    for (int i = 0; i < 65535; ++i) new_entry(many, "F" + std::to_string(i));
    // The 65535 entries, F0 to F65534, make the count exactly 0xFFFF, the first value that is
    // refused.
    expect_refusal([&] { zip_write_trailer(eng.io, eng.out.tell(), {many, "", path.string()}); });
    // The file was created before the call and must still be empty, which shows that the count is
    // checked before any central header reaches the file.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Dropping one entry leaves 65534, or 0xFFFE. The same engine and file are used again, so a
    // refusal must leave them in a usable state.
    many.pop_back();
    zip_write_trailer(eng.io, eng.out.tell(), {many, "", path.string()});
    eng.out.close();
    const Bytes raw = test::read_bytes(path);
    ASSERT_GE(raw.size(), kEndSize);
    // The archive comment is empty, so the end record is exactly the last kEndSize bytes of the
    // file.
    EXPECT_EQ(get16le(raw.data() + raw.size() - kEndSize + end::total), 65534);
}

// A member carried over from an archive made by another program keeps its central header
// byte for byte (version made by, Unix mode, flags, extra field, comment); only the offset
// of its local header is the new one.
TEST_F(ZipWriter, CarriedOverCentralHeaderIsWrittenBackWithItsNewOffset) {
    Bytes record;
    auto u8 = [&](std::uint32_t v) { record.push_back(static_cast<std::uint8_t>(v)); };
    // Values are stored low byte first, as ZIP requires: 0x6A21 becomes 21 6A.
    auto u16 = [&](std::uint32_t v) { u8(v & 0xFF); u8(v >> 8); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    // The length 9 is given explicitly because the text contains a zero byte; without it the
    // string would end after three bytes.
    const std::string name = "bin/run.sh", extra = std::string("UT\x05\x00\x03\x10\x20\x30\x40", 9);
    u32(kCentralSig);
    u8(30), u8(3);                 // made by version 3.0 on Unix
    u16(10), u16(0x0800);          // needed version, flags: UTF-8 name
    u16(0), u16(0x6A21), u16(0x5B90);
    u32(0x12345678), u32(7), u32(7);
    u16(static_cast<std::uint32_t>(name.size())), u16(static_cast<std::uint32_t>(extra.size())), u16(2);
    // The Unix mode sits in the upper half of the external attributes: octal 100755 is 0x81ED,
    // which gives 0x81ED0000.
    u16(0), u16(1), u32(0100755u << 16);
    u32(0x1000);                   // where the member was in the old archive
    record.insert(record.end(), name.begin(), name.end());
    record.insert(record.end(), extra.begin(), extra.end());
    u8('h'), u8('i');

    Engine eng;
    const auto path = dir / "c.zip";
    eng.out = File::create(path.string(), false);
    eng.sink_to_output();
    EntryList list;
    ArchiveEntry& e = new_entry(list, name);
    e.packed_size = e.unpacked_size = 7;
    e.header_offset = 0x40;
    // With a saved record in the entry, the trailer writes that record back instead of building a
    // header from the other fields.
    e.directory_record = record;
    zip_write_trailer(eng.io, eng.out.tell(), {list, "", path.string()});
    eng.out.close();

    const Bytes raw = test::read_bytes(path);
    ASSERT_EQ(raw.size(), record.size() + kEndSize);
    Bytes expected = record;
    // Only these four bytes may differ from the saved record: the old offset 0x1000 gives way to
    // the entry's header_offset, 0x40.
    put32le(expected.data() + central::offset, 0x40);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(record.size())), expected);
    // The directory is the one record: 46 fixed bytes, a name of 10, an extra field of 9 and a
    // comment of 2, together 67.
    EXPECT_EQ(get32le(raw.data() + record.size() + end::cd_size), record.size());
}

}  // namespace
}  // namespace q9
