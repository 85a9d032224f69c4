// The ARJ directory reader on images built here: where the name starts, comments,
// extended headers, Unix dates, directory entries, flags, and the damage it must mark.
#include <gtest/gtest.h>

#include "archive_in_memory.hpp"
#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "engine/dos_time.hpp"
#include "formats/arj/arj_format.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Describes one header for header() to encode. The defaults give a small stored member, so a test
// sets just the fields it is about; archive() also uses it for the main header.
struct HeaderFields {
    std::string name = "A.TXT";
    // Holds its own NUL so that a test can leave it out; the default is an empty, terminated
    // comment.
    std::string comment_bytes = std::string(1, '\0');  // what follows the name's NUL
    std::uint8_t first_size = 30;
    std::uint8_t host = 0, flags = 0, method = 0, type = 0;
    // In MS-DOS form the high half is the date, 0x5A21, and the low half the time, 0x5C00. A
    // member with host 2 puts Unix seconds here instead.
    std::uint32_t stamp = 0x5A215C00;
    std::uint16_t mode = 0x20;
    Bytes data = {'h', 'i'};
    Bytes extended;  // one extended header's bytes, when not empty
};

// One header (and its data) as ARJ writes it.
Bytes header(const HeaderFields& s, bool main = false) {
    // Must be at least 28, since the fixed fields written below reach b[27]; bytes not set stay
    // zero.
    Bytes b(s.first_size, 0);
    b[0] = s.first_size;
    b[1] = 11;
    b[2] = 1;
    b[3] = s.host;
    b[4] = s.flags;
    b[5] = s.method;
    b[6] = main ? 2 : s.type;
    put32le(&b[8], s.stamp);
    put32le(&b[12], static_cast<std::uint32_t>(s.data.size()));
    put32le(&b[16], static_cast<std::uint32_t>(s.data.size()));
    put32le(&b[20], crc32_of(s.data));
    put16le(&b[26], s.mode);
    b.insert(b.end(), s.name.begin(), s.name.end());
    b.push_back(0);
    b.insert(b.end(), s.comment_bytes.begin(), s.comment_bytes.end());
    Bytes out = {0x60, 0xEA, 0, 0};
    // The size counts from the first-size byte to the end of the comment, without the id, this
    // field or the CRC. With the defaults that is 30 + 6 + 1 = 37.
    put16le(&out[2], static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    out.resize(out.size() + 4);
    put32le(&out[out.size() - 4], crc32_of(b));
    if (!s.extended.empty()) {
        // Just the low byte of the 16-bit size is filled, so an extended header here can be at
        // most 255 bytes.
        out.push_back(static_cast<std::uint8_t>(s.extended.size()));
        out.push_back(0);
        out.insert(out.end(), s.extended.begin(), s.extended.end());
        // The extended header's CRC is left at zero, and the test using it still expects
        // DirStatus::ok.
        out.insert(out.end(), 4, 0);
    }
    // A zero size closes the list of extended headers and is present even when there are none.
    out.push_back(0);
    out.push_back(0);
    if (!main) out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// Joins the main header, the members in order and the end mark, which is an id with a basic-header
// size of 0.
Bytes archive(const std::vector<HeaderFields>& members, const std::string& main_comment = std::string(1, '\0')) {
    HeaderFields m;
    m.name = "T.ARJ";
    m.comment_bytes = main_comment;
    Bytes out = header(m, true);
    for (const HeaderFields& s : members) {
        Bytes h = header(s);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.insert(out.end(), {0x60, 0xEA, 0, 0});
    return out;
}

Directory read(const Bytes& image) { return test::read_directory(kArjFormat, image); }

TEST(ArjReader, NamesCommentsAndExtendedHeaders) {
    HeaderFields wide;  // ARJ 3.x: a longer first header, the name behind it
    // The name now starts at byte 46 of the header, so a reader that assumed 30 would take zero
    // padding for an empty name.
    wide.first_size = 46;
    wide.name = "DIR/WIDE.TXT";
    HeaderFields noted;
    noted.name = "NOTED.TXT";
    noted.comment_bytes = std::string("member note\n") + '\0';
    noted.extended = Bytes(10, 0xAB);
    HeaderFields unterminated;  // the comment runs to the end of the header without a NUL
    unterminated.name = "LAST.TXT";
    unterminated.comment_bytes = "no end";
    unterminated.data = {'x', 'y', 'z'};
    const Directory d = read(archive({wide, noted, unterminated}, std::string("archive note\n") + '\0'));
    ASSERT_EQ(d.status, DirStatus::ok) << d.notice;
    // The line feed that ends the comment in the header is dropped, here and in the member's
    // comment.
    EXPECT_EQ(d.comment, "archive note");
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].path, "DIR\\WIDE.TXT");
    EXPECT_EQ(d.entries[1].path, "NOTED.TXT");
    EXPECT_EQ(d.entries[1].comment, "member note");
    EXPECT_EQ(d.entries[2].path, "LAST.TXT");
    EXPECT_EQ(d.entries[2].comment, "no end");
    EXPECT_EQ(d.entries[2].unpacked_size, 3u);
    // The extended header is passed over: the data starts behind it.
    EXPECT_EQ(d.entries[1].data_offset - d.entries[1].header_offset, 4 + 30 + 10 + 13 + 4 + 2 + 10 + 4 + 2u);
}

TEST(ArjReader, HostsDatesTypesAndFlags) {
    HeaderFields unix_file;
    unix_file.host = 2;
    // Host 2 makes the reader take the stamp as seconds since 1970, so the expected date and time
    // come from the same conversion.
    unix_file.stamp = 1700000000;
    unix_file.mode = 0100644;
    unix_file.name = "caf\xe9.txt";
    HeaderFields unix_dir;
    unix_dir.host = 2;
    unix_dir.type = 3;
    unix_dir.mode = 040755;
    unix_dir.name = "sub";
    unix_dir.data = {};
    // This member and the next keep the default name A.TXT; equal names are listed as separate
    // entries.
    HeaderFields garbled;
    garbled.flags = 0x01;
    HeaderFields continued;
    continued.flags = 0x04;
    const Directory d = read(archive({unix_file, unix_dir, garbled, continued}));
    ASSERT_EQ(d.entries.size(), 4u);
    std::uint16_t date = 0, time = 0;
    dos_datetime_from_unix(1700000000, date, time);
    EXPECT_EQ(d.entries[0].date, date);
    EXPECT_EQ(d.entries[0].time, time);
    EXPECT_EQ(d.entries[0].path, "caf\xe9.txt") << "high bytes kept";
    // The entry's host value is not the header's byte: 2 in the header becomes 3.
    EXPECT_EQ(d.entries[0].host, 3);
    EXPECT_FALSE(is_directory_entry(d.entries[0]));
    EXPECT_TRUE(is_directory_entry(d.entries[1]));
    EXPECT_TRUE(d.entries[2].has(ENTRY_ENCRYPTED));
    EXPECT_TRUE(d.entries[3].has(ENTRY_SPLIT));
}

TEST(ArjReader, DamageIsMarkedAndReadingGoesOn) {
    HeaderFields a, b, c;
    a.name = "A.TXT";
    b.name = "B.TXT";
    c.name = "C.TXT";
    Bytes image = archive({a, b, c});
    // The undamaged reading supplies the header offsets at which the copies below are damaged.
    const Directory good = read(image);
    ASSERT_EQ(good.entries.size(), 3u);

    Bytes flipped = image;
    // The name starts 4 + 30 = 34 bytes in, so 36 is the T of "B.TXT", which turns into a
    // lower-case t.
    flipped[good.entries[1].header_offset + 36] ^= 0x20;  // B's name: its CRC no longer holds
    Directory d = read(flipped);
    EXPECT_EQ(d.status, DirStatus::damaged);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].path, "A.TXT");
    EXPECT_TRUE(d.entries[1].path.empty());
    EXPECT_EQ(d.entries[2].path, "C.TXT");

    // The whole image is 198 bytes, so both sizes reach past its end. C must still be listed,
    // which means the reader can't use the bad size to find the next header.
    for (std::uint32_t size : {2600u, 0xFFFFu}) {
        Bytes big = image;
        put16le(&big[good.entries[1].header_offset + 2], size);
        d = read(big);
        EXPECT_EQ(d.status, DirStatus::damaged) << size;
        ASSERT_EQ(d.entries.size(), 3u) << size;
        EXPECT_TRUE(d.entries[1].path.empty());
    }

    // A basic-header size of 0 in the middle is the end mark: what follows is not read.
    Bytes ended = image;
    put16le(&ended[good.entries[1].header_offset + 2], 0);
    d = read(ended);
    EXPECT_EQ(d.entries.size(), 1u);

    // An extended header running past the end; a cut archive.
    HeaderFields ext;
    ext.extended = Bytes(10, 1);
    Bytes cut = archive({ext});
    // The last 22 bytes are the extended data (10), its CRC (4), the zero size (2), the member's
    // data (2) and the end mark (4). What remains ends with a size field promising 10 bytes that
    // aren't there.
    cut.resize(cut.size() - 22);
    d = read(cut);
    EXPECT_EQ(d.status, DirStatus::damaged);
    // The member must not be listed by name; a damage mark, with its empty path, is accepted.
    for (const auto& e : d.entries) EXPECT_TRUE(e.path.empty());

    image.resize(image.size() - 4);  // no end mark
    EXPECT_EQ(read(image).status, DirStatus::damaged);
}

TEST(ArjReader, MainHeaderSearchedWithinTheFirst25000Bytes) {
    const Bytes image = archive({HeaderFields{}});
    for (std::size_t stub : {0u, 100u, 24999u, 25000u, 30000u}) {
        // Each stub byte could begin an id, and the last is followed by the real 60 EA, so the
        // search must try again at the very next byte after a failed match.
        Bytes with(stub, 0x60);  // a stub full of id halves
        with.insert(with.end(), image.begin(), image.end());
        const Directory d = read(with);
        // The main header must start below offset 25000: 24999 is the last position found, 25000
        // is already too far.
        if (stub < 25000) {
            ASSERT_EQ(d.entries.size(), 1u) << stub;
            EXPECT_EQ(d.entries[0].header_offset, stub + 4 + 30 + 6 + 1 + 4 + 2u);
        } else {
            EXPECT_EQ(d.status, DirStatus::empty) << stub;
        }
    }
}

TEST(ArjWriter, HeaderReadsBack) {
    EntryList list;
    ArchiveEntry& e = new_entry(list, "dir\\sub\\name.txt");
    // A NUL inside the comment would end it early in the header. The writer replaces it with '_'
    // in the list's entry as well, as checked below.
    e.comment = std::string("a\0b", 3);
    e.unpacked_size = 2;
    e.date = 0x5A21;
    e.time = 0x5C00;
    e.attributes = 0x21;
    // The buffer is allocated from this size, so the writer must fill exactly as many bytes as
    // were announced.
    const std::size_t size = arj_header_size(list);
    Bytes buf(size);
    PackResult r;
    r.method = 0;
    r.crc = crc32_of(Bytes{'h', 'i'});
    r.packed_size = 2;
    EXPECT_EQ(arj_write_entry_header(list, r, buf.data()), size);
    EXPECT_EQ(list[0].comment, "a_b");
    Bytes main = archive({});
    // Takes off the end mark so that the written header can follow the main header; the data and a
    // new end mark are added behind it.
    main.resize(main.size() - 4);
    main.insert(main.end(), buf.begin(), buf.end());
    main.insert(main.end(), {'h', 'i', 0x60, 0xEA, 0, 0});
    const Directory d = read(main);
    ASSERT_EQ(d.status, DirStatus::ok);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].path, "dir\\sub\\name.txt");
    EXPECT_EQ(d.entries[0].comment, "a_b");
    EXPECT_EQ(d.entries[0].date, 0x5A21);
    EXPECT_EQ(d.entries[0].time, 0x5C00);
    EXPECT_EQ(d.entries[0].attributes, 0x21);
    EXPECT_EQ(d.entries[0].method_flags, 0x10) << "'/' separators are flagged";
    // The 4 skips the id and size, leaving offset 24 of the basic header.
    EXPECT_EQ(get16le(&buf[4 + 24]), 8u) << "the file's own name starts after \"dir/sub/\"";
}

}  // namespace
}  // namespace q9
