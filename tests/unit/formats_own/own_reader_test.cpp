/*
 * Checks how archive headers written out byte by byte are turned into directory entries. Each test
 * appends marks, header fields, names and data to a builder, reads the result from memory and
 * compares the entries. A header may leave out its date, host, attributes, method or part of its
 * name, and the reader then falls back on what earlier headers gave, so the order in which members
 * are appended decides the expected values. Other tests cover how far into the input the first
 * header may start and which headers are turned down.
 */
#include <gtest/gtest.h>

#include "tests/unit/formats_own/own_test_support.hpp"

namespace q9 {
namespace {

using own_test::ByteBuilder;
using own_test::read_own_directory;

// A single member with short sizes, a 1-byte name length, date, host and attributes.
void add_short_single(ByteBuilder& a, std::uint8_t mode, std::string_view text,
                      std::string_view data) {
    a.mark();
    std::size_t h = a.here();
    // The name mode sits in the two lowest flag bits, which 0x3C leaves clear, so OR-ing it in
    // changes nothing else about the layout.
    a.u8(0x3C | mode).u8(0).u16(0x1111).u32(0x22222222).u32(0x33333333);
    a.u16(static_cast<std::uint32_t>(data.size())).u16(static_cast<std::uint32_t>(data.size()));
    a.u8(static_cast<std::uint32_t>(text.size())).u8(0).u16(0x4444).u8(0).u16(0x20);
    // The check covers the fixed fields only, so seal() has to run before the name is appended.
    a.seal(h).text(text).text(data);
}

TEST(OwnReader, SingleMembersFieldByField) {
    ByteBuilder a;
    // 1: short sizes, date, host 0 with a 16-bit attribute value (only its low byte counts).
    a.mark();
    // Header offsets in the entries count from the mark, while seal() needs the flags byte 2 bytes
    // further on, so the two positions are kept apart.
    std::size_t h = a.here();
    a.u8(0x3C).u8(0).u16(0x6A5B).u32(0xDEADBEEF).u32(0x01020304).u16(5).u16(5);
    a.u8(10).u8(0).u16(0x5A21).u8(0).u16(0x1A21).seal(h).text("README.TXT").text("hello");
    const std::size_t second = a.here();
    // 2: 4-byte sizes, no date, host or attributes: those of the header before.
    a.mark();
    h = a.here();
    // With bits 0x10, 0x08 and 0x04 clear, both sizes take 4 bytes and no date, host or attributes
    // follow the method.
    a.u8(0x20).u8(0).u16(0x0102).u32(0x11111111).u32(0x22222222).u32(70000).u32(3);
    a.u8(7).u8(1).seal(h).text("BIG.BIN").text("abc");
    const std::size_t third = a.here();
    // 3: host 3 keeps all 16 attribute bits.
    a.mark();
    h = a.here();
    // Flags 0x38 lack the date bit 0x04, so the method is followed directly by host and
    // attributes.
    a.u8(0x38).u8(0).u16(1).u32(2).u32(3).u16(4).u16(2).u8(1).u8(5).u8(3).u16(0x81A4);
    a.seal(h).text("u").text("zz");
    // 4: another host: attributes 0.
    a.mark();
    h = a.here();
    a.u8(0x38).u8(0).u16(1).u32(2).u32(3).u16(1).u16(1).u8(1).u8(0).u8(6).u16(0x1234);
    a.seal(h).text("o").text("q");

    auto r = read_own_directory(a.b);
    EXPECT_EQ(r.status, DirStatus::ok);
    ASSERT_EQ(r.entries.size(), 4u);

    const ArchiveEntry& e = r.entries[0];
    EXPECT_EQ(e.path, "README.TXT");
    EXPECT_EQ(e.time, 0x6A5B);
    EXPECT_EQ(e.crc, 0xDEADBEEFu);
    EXPECT_EQ(e.packed_crc, 0x01020304u);
    EXPECT_EQ(e.unpacked_size, 5u);
    EXPECT_EQ(e.packed_size, 5u);
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.date, 0x5A21);
    EXPECT_EQ(e.host, 0);
    EXPECT_EQ(e.attributes, 0x21);
    EXPECT_EQ(e.entry_flags, 0);
    EXPECT_EQ(e.version, 10);
    EXPECT_EQ(e.header_offset, 0u);
    // 2 bytes of mark, 23 of header fields and 10 of name: 2 + 23 + 10 = 35.
    EXPECT_EQ(e.data_offset, 35u);

    const ArchiveEntry& f = r.entries[1];
    EXPECT_EQ(f.path, "BIG.BIN");
    EXPECT_EQ(f.unpacked_size, 70000u);
    EXPECT_EQ(f.packed_size, 3u);
    EXPECT_EQ(f.method, 1);
    EXPECT_EQ(f.date, 0x5A21);
    EXPECT_EQ(f.host, 0);
    // The inherited value is the one already cut to its low byte, 0x21, not the 0x1A21 stored in
    // the first header.
    EXPECT_EQ(f.attributes, 0x21);
    EXPECT_EQ(f.header_offset, second);
    // The header is 22 bytes here: the two 4-byte sizes add 4 to the 23 of the first member, and
    // the missing date, host and attributes take away 5.
    EXPECT_EQ(f.data_offset, second + 2 + 22 + 7);

    EXPECT_EQ(r.entries[2].header_offset, third);
    EXPECT_EQ(r.entries[2].host, 3);
    EXPECT_EQ(r.entries[2].attributes, 0x81A4);
    EXPECT_EQ(r.entries[2].method, 5);
    EXPECT_EQ(r.entries[3].host, 6);
    EXPECT_EQ(r.entries[3].attributes, 0);
}

// Follows inheritance through a unit. The name grows from DIR\SUB\A.TXT to DIR\SUB\B.TXT (mode 2),
// then DIR\C.TXT (mode 3 drops SUB), then DIR\D.DOC (mode 1 keeps only the directory). Date 0x4444
// holds until the second unit header brings 0x3333, and attributes 0x20 hold until the last one
// brings 0x01.
TEST(OwnReader, ThreeMemberUnitBetweenSingles) {
    ByteBuilder a;
    add_short_single(a, 0, "DIR\\SUB\\A.TXT", "x");  // method 0 from the helper
    const std::size_t unit_at = a.here();
    // First unit header: another follows (0x40), name mode 2, no date/host (inherited).
    a.mark();
    std::size_t h = a.here();
    a.u8(0x40 | 0x10 | 0x20 | 2).u8(0).u16(0x0A0A).u32(0xAAAA0001).u16(3).u8(1);
    a.seal(h).text("B");
    const std::size_t c_at = a.here();
    // Second: continues the unit, mode 3, carries its own date.
    h = a.here();
    a.u8(0x40 | 0x10 | 0x20 | 0x04 | 3).u8(0).u16(0x0B0B).u32(0xAAAA0002).u16(2).u8(1).u16(0x3333);
    a.seal(h).text("C");
    const std::size_t d_at = a.here();
    // Last: packed CRC, 2-byte unpacked size but a 4-byte packed size, method 7, mode 1.
    h = a.here();
    // Bit 0x40 is clear, which ends the unit. The packed size is 4 bytes despite the short-size
    // bit 0x10, because this header stands for the data of the whole unit.
    a.u8(0x10 | 0x20 | 0x08 | 1).u8(0).u16(0x0C0C).u32(0xAAAA0003).u32(0xBBBBBBBB).u16(1).u32(6);
    a.u8(5).u8(7).u8(0).u16(0x01).seal(h).text("D.DOC");
    const std::size_t d_data = a.here();
    a.text("PACKED");
    const std::size_t e_at = a.here();
    add_short_single(a, 0, "E", "e");

    auto r = read_own_directory(a.b);
    ASSERT_EQ(r.entries.size(), 5u);
    struct Want {
        const char* path;
        std::uint16_t flags, method, date, attributes;
        std::uint64_t unpacked, packed, header_offset;
        std::uint32_t crc, packed_crc;
    } want[] = {
        {"DIR\\SUB\\A.TXT", 0, 0, 0x4444, 0x20, 1, 1, 0, 0x22222222, 0x33333333},
        // Headers without a method take the one read last.
        {"DIR\\SUB\\B.TXT", ENTRY_UNIT_NEXT, 0, 0x4444, 0x20, 3, 0, unit_at, 0xAAAA0001, 0},
        {"DIR\\C.TXT", ENTRY_UNIT_NEXT, 0, 0x3333, 0x20, 2, 0, c_at, 0xAAAA0002, 0},
        {"DIR\\D.DOC", 0, 7, 0x3333, 0x01, 1, 6, d_at, 0xAAAA0003, 0xBBBBBBBB},
        {"E", 0, 0, 0x4444, 0x20, 1, 1, e_at, 0x22222222, 0x33333333},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const ArchiveEntry& e = r.entries[i];
        EXPECT_EQ(e.path, want[i].path);
        EXPECT_EQ(e.entry_flags, want[i].flags);
        EXPECT_EQ(e.method, want[i].method);
        EXPECT_EQ(e.date, want[i].date);
        EXPECT_EQ(e.attributes, want[i].attributes);
        EXPECT_EQ(e.unpacked_size, want[i].unpacked);
        EXPECT_EQ(e.packed_size, want[i].packed);
        EXPECT_EQ(e.header_offset, want[i].header_offset);
        EXPECT_EQ(e.crc, want[i].crc);
        EXPECT_EQ(e.packed_crc, want[i].packed_crc);
    }
    // A member that is not the last of its unit has packed size 0, and its data offset is simply
    // where its name ends.
    EXPECT_EQ(r.entries[1].data_offset, c_at);  // a unit's headers follow each other
    EXPECT_EQ(r.entries[3].data_offset, d_data);
}

TEST(OwnReader, NameModesRebuildFromPreviousName) {
    struct Case {
        const char* prev;  // stored whole in the first header; nullptr: no header before
        std::uint8_t mode;
        const char* text;
        const char* want;
    } cases[] = {
        {"A\\B\\C.TXT", 0, "D", "D"},
        {"A\\B\\C.TXT", 1, "D", "A\\B\\D"},
        {"A\\B\\C.TXT", 2, "D", "A\\B\\D.TXT"},
        {"A\\B\\C.TXT", 3, "D", "A\\D.TXT"},
        {"C.TXT", 3, "D", "D.TXT"},
        {"X:Y.A.B", 2, "Z", "X:Z.A.B"},  // the extension runs from the first '.'
        {"DIR\\NOEXT", 2, "Q", "DIR\\Q"},
        {"A/B/C.TXT", 2, "D", "A\\B\\D.TXT"},  // '/' separates too; paths hold '\'
        {"DIR.X\\F", 2, "G", "DIR.X\\G"},    // a '.' in the directory part is no extension
        {nullptr, 3, "D", "D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ByteBuilder a;
        if (c.prev) add_short_single(a, 0, c.prev, "p");
        add_short_single(a, c.mode, c.text, "q");
        auto r = read_own_directory(a.b);
        ASSERT_EQ(r.entries.size(), c.prev ? 2u : 1u);
        EXPECT_EQ(r.entries.back().path, c.want);
    }
}

TEST(OwnReader, LongNameWithTwoByteLength) {
    // 150 + 1 + 145 + 4 = 300 characters, too many for a 1-byte length.
    const std::string name = std::string(150, 'N') + "\\" + std::string(145, 'F') + ".EXT";
    ASSERT_EQ(name.size(), 300u);
    ByteBuilder a;
    a.mark();
    std::size_t h = a.here();
    // Bit 0x20 is left out, so the name length is written as 2 bytes and the header grows from 23
    // to 24.
    a.u8(0x10 | 0x04 | 0x08).u8(0).u16(1).u32(2).u32(3).u16(2).u16(2).u16(300).u8(0);
    a.u16(5).u8(0).u16(0).seal(h).text(name).text("zz");
    add_short_single(a, 1, "X", "x");  // mode 1 after the long name

    auto r = read_own_directory(a.b);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, name);
    EXPECT_EQ(r.entries[0].data_offset, 2u + 24 + 300);
    // The directory kept by mode 1 is the 150 letters plus the separator, hence 151 characters.
    EXPECT_EQ(r.entries[1].path, name.substr(0, 151) + "X");
}

TEST(OwnReader, FirstHeaderSearchedUpToOffset3070) {
    // The sizes sit on both sides of the limit: a mark at 3070 is still found and one at 3071 is
    // not.
    for (std::size_t stub : {0, 1, 3069, 3070, 3071, 4000}) {
        SCOPED_TRACE(stub);
        ByteBuilder a;
        a.fill(stub, 'x');
        // Short stubs have no bytes at 100 and 101 to overwrite.
        if (stub > 200) {
            // A mark with a bad header inside the stub is passed over.
            a.b[100] = 'Q';
            a.b[101] = '9';
        }
        add_short_single(a, 0, "A.TXT", "a");
        auto r = read_own_directory(a.b);
        if (stub <= 3070) {
            EXPECT_EQ(r.status, DirStatus::ok);
            ASSERT_EQ(r.entries.size(), 1u);
            EXPECT_EQ(r.entries[0].header_offset, stub);
            EXPECT_EQ(r.entries[0].path, "A.TXT");
        } else {
            // Without a first header the result is empty rather than damaged, and no damage mark
            // is added.
            EXPECT_EQ(r.status, DirStatus::empty);
            EXPECT_TRUE(r.entries.empty());
        }
    }
}

TEST(OwnReader, HeaderCheckRejects) {
    // Each case spoils one thing in an otherwise valid single-member archive.
    struct Case {
        const char* what;
        std::uint32_t usize, psize;
        std::string name;
        bool fix_check;
    } cases[] = {
        {"check byte", 4, 4, "A", false},
        {"packed larger than unpacked", 4, 5, "A", true},
        {"packed 0, unpacked not", 4, 0, "A", true},
        {"unpacked 0, packed not", 0, 1, "A", true},
        {"first name byte 0", 4, 4, std::string("\0A", 2), true},
        {"NUL inside the name", 4, 4, std::string("A\0B", 3), true},
        {"empty name", 4, 4, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteBuilder a;
        a.mark();
        std::size_t h = a.here();
        // Without seal() the check byte stays 0 and the "check byte" case sums to 0x30 + 4 + 4 + 1
        // = 0x39, not 0. The other cases are sealed, so a wrong sum cannot be what rejects them.
        a.u8(0x30).u8(0).u16(0).u32(0).u32(0).u16(c.usize).u16(c.psize);
        a.u8(static_cast<std::uint32_t>(c.name.size())).u8(0);
        if (c.fix_check) a.seal(h);
        // The filler covers the largest packed size in the table, 5, so running out of data is not
        // the cause either.
        a.text(c.name).fill(8, 'd');
        auto r = read_own_directory(a.b);
        EXPECT_EQ(r.status, DirStatus::empty);
        EXPECT_TRUE(r.entries.empty());
    }
    // The baseline passes: 0 and 0 is a valid pair.
    ByteBuilder ok;
    ok.mark();
    std::size_t h = ok.here();
    ok.u8(0x30).u8(0).u16(0).u32(0).u32(0).u16(0).u16(0).u8(1).u8(0).seal(h).text("A");
    EXPECT_EQ(read_own_directory(ok.b).entries.size(), 1u);
}

}  // namespace
}  // namespace q9
