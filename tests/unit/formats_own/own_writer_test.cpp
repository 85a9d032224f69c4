/*
 * Checks the header writer of the own archive format, first byte by byte and then by reading its
 * output back. The tests build entries, put check values and a packed size into a PackedGroup, and
 * let write_group run the size query and the writer over them. The layout tests compare the result
 * with bytes spelled out by ByteBuilder; the round trips append filler as packed data and compare
 * the directory that is read. The writer also changes the entries it is given, so the tests look
 * at their CRC and size fields only after the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/fatal.hpp"
#include "tests/unit/formats_own/own_test_support.hpp"

namespace q9 {
namespace {

using own_test::ByteBuilder;
using own_test::Bytes;
using own_test::read_own_directory;

// The time is the same for each entry, which lets the expected headers spell it as 0x1234. The CRC
// fields and the packed size are left alone here: the writer fills them in, except that a unit
// test sets the running CRCs itself beforehand.
ArchiveEntry make_entry(std::string path, std::uint64_t size, std::uint16_t method = 0,
                        std::uint16_t date = 0x5678, std::uint16_t attributes = 0x20,
                        std::uint16_t flags = 0) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.unpacked_size = size;
    e.method = method;
    e.time = 0x1234;
    e.date = date;
    e.attributes = attributes;
    e.entry_flags = flags;
    return e;
}

// The check values and packed size that packing a group left in the codec I/O.
struct PackedGroup {
    // Everything starts at zero, so a test sets only the values its layout depends on.
    struct {
        std::uint32_t input_crc = 0;
        std::uint32_t output_crc = 0;
        std::uint64_t member_packed = 0;
    } io;

    // The result record the member packer makes of them: a stored group's packed check
    // value is the check value of its input.
    PackResult result(std::span<const ArchiveEntry> group) const {
        // Finds the member that ends the group: the first one without ENTRY_UNIT_NEXT, or the last
        // of the span if each one has the flag. With flags NEXT, NEXT, none, none the index stops
        // at 2, and the fourth entry has no say in the method.
        std::size_t last = 0;
        while (last + 1 < group.size() && group[last].has(ENTRY_UNIT_NEXT)) ++last;
        const std::uint16_t method = group.empty() ? 0 : group[last].method;
        return {method, io.input_crc, method == 0 ? io.input_crc : io.output_crc, io.member_packed};
    }
};

// Runs the size query and the writer on a group and checks that they agree.
Bytes write_group(const PackedGroup& eng, std::span<ArchiveEntry> group) {
    // Asked before the writer runs, because the writer changes the entries. Both must arrive at
    // the same length from the same group.
    const std::size_t want = own_header_size(group);
    // The fill value makes stray writes visible: the bytes behind the headers must all still be
    // 0xEE. The std::min below keeps the iterator inside the buffer even if n is too large, since
    // EXPECT_EQ does not stop the function.
    Bytes buf(kWorkBufferSize, 0xEE);
    const std::size_t n = own_write_headers(group, eng.result(group), buf.data());
    EXPECT_EQ(n, want);
    // The headers are laid out in place: nothing past their length is touched.
    EXPECT_EQ(std::count(buf.begin() + static_cast<std::ptrdiff_t>(std::min(n, buf.size())), buf.end(), 0xEE),
              static_cast<std::ptrdiff_t>(buf.size() - std::min(n, buf.size())));
    buf.resize(n);
    return buf;
}

// An empty stored member still gets a full header. The output CRC is set to a value that must not
// appear, which shows that method 0 takes the input CRC for both fields.
TEST(OwnWriter, ZeroByteMemberLayout) {
    PackedGroup eng;
    eng.io.input_crc = 0;  // CRC-32 of nothing
    eng.io.output_crc = 0x99999999;
    eng.io.member_packed = 0;
    std::vector<ArchiveEntry> g{make_entry("EMPTY.TXT", 0)};
    Bytes out = write_group(eng, g);

    // The flags byte is at offset 2, behind the mark, so seal(2) leaves the mark out of the check.
    // The name is appended after sealing and is not covered either. The check byte is chosen so
    // that the bytes from the flags up to the name add up to 0 modulo 256.
    ByteBuilder x;
    x.mark().u8(0x3C).u8(0).u16(0x1234).u32(0).u32(0).u16(0).u16(0).u8(9).u8(0);
    x.u16(0x5678).u8(0).u16(0x20).seal(2).text("EMPTY.TXT");
    EXPECT_EQ(out, x.b);
    // Stored: the packed CRC is the CRC of the input.
    EXPECT_EQ(g[0].packed_crc, 0u);
    EXPECT_EQ(g[0].packed_size, 0u);
}

// The unpacked size alone picks the width of both size fields. 65535 still gives two 2-byte fields
// (flag 0x10 set, 0x3C), while 65536 gives two 4-byte fields (0x2C) although its packed size is
// only 100.
TEST(OwnWriter, SizeWidthsFollowTheUnpackedSize) {
    struct Case {
        std::uint64_t size, packed;
        bool short_sizes;
    } cases[] = {{65535, 65000, true}, {1000, 500, true}, {65536, 100, false}, {70000, 40000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        PackedGroup eng;
        eng.io.input_crc = 0xC0C0C0C0;
        eng.io.output_crc = 0xD0D0D0D0;
        eng.io.member_packed = c.packed;
        std::vector<ArchiveEntry> g{make_entry("F", c.size, 1, 0x5678, 0x21)};
        Bytes out = write_group(eng, g);

        ByteBuilder x;
        x.mark().u8(c.short_sizes ? 0x3C : 0x2C).u8(0).u16(0x1234).u32(0xC0C0C0C0).u32(0xD0D0D0D0);
        if (c.short_sizes)
            x.u16(static_cast<std::uint32_t>(c.size)).u16(static_cast<std::uint32_t>(c.packed));
        else
            x.u32(static_cast<std::uint32_t>(c.size)).u32(static_cast<std::uint32_t>(c.packed));
        x.u8(1).u8(1).u16(0x5678).u8(0).u16(0x21).seal(2).text("F");
        EXPECT_EQ(out, x.b);
        EXPECT_EQ(g[0].crc, 0xC0C0C0C0u);
        EXPECT_EQ(g[0].packed_crc, 0xD0D0D0D0u);
        EXPECT_EQ(g[0].packed_size, c.packed);
    }
}

// A unit has one mark, then its headers back to back. Only the last header carries the packed CRC,
// packed size and method. Date and attributes are written for the first member and later only when
// they differ from the member before, with flags 0x04 and 0x08 saying which are present; 0x40 says
// that another member follows.
TEST(OwnWriter, UnitOfThreeLayout) {
    PackedGroup eng;
    eng.io.input_crc = 0x12121212;  // not used by a packed unit
    eng.io.output_crc = 0xFACEFEED;
    eng.io.member_packed = 300;
    std::vector<ArchiveEntry> g{
        make_entry("A.TXT", 10, 1, 0x1111, 0x20, ENTRY_UNIT_NEXT),
        make_entry("B.TXT", 20, 1, 0x1111, 0x21, ENTRY_UNIT_NEXT),
        make_entry("C.DOC", 30, 1, 0x2222, 0x21),
        make_entry("NOT.IN", 5),  // the group ends before this one
    };
    // The unit reader leaves running CRCs uncomplemented.
    g[0].crc = ~0xA1u;
    g[1].crc = ~0xB2u;
    g[2].crc = ~0xC3u;
    Bytes out = write_group(eng, g);

    ByteBuilder x;
    x.mark();
    std::size_t h = x.here();  // first: date and attributes, no packed fields, mode 0
    // 0x7C is 0x40 + 0x20 + 0x10 + 0x08 + 0x04: a member follows, 1-byte name length, short size,
    // attributes and date present, name mode 0.
    x.u8(0x7C).u8(0).u16(0x1234).u32(0xA1).u16(10).u8(5).u16(0x1111).u8(0).u16(0x20);
    x.seal(h).text("A.TXT");
    h = x.here();  // same date, other attributes; mode 2 keeps only "B"
    // Flag 0x04 is clear and the date left out, because 0x1111 repeats. The extension .TXT repeats
    // too, so the stored name has length 1.
    x.u8(0x40 | 0x10 | 0x20 | 0x08 | 2).u8(0).u16(0x1234).u32(0xB2).u16(20).u8(1).u8(0).u16(0x21);
    x.seal(h).text("B");
    h = x.here();  // last: packed CRC, 4-byte packed size, method, new date; mode 1
    // Flag 0x08 is clear because the attributes are 0x21 again. The unpacked size 30 takes two
    // bytes, but the packed size of a unit takes four whatever that width is.
    x.u8(0x10 | 0x20 | 0x04 | 1).u8(0).u16(0x1234).u32(0xC3).u32(0xFACEFEED).u16(30).u32(300);
    x.u8(5).u8(1).u16(0x2222).seal(h).text("C.DOC");
    EXPECT_EQ(out, x.b);

    // The writer complements the running CRCs in the entries as well as in the headers, so calling
    // it twice on the same unit would turn them back.
    EXPECT_EQ(g[0].crc, 0xA1u);
    EXPECT_EQ(g[1].crc, 0xB2u);
    EXPECT_EQ(g[2].crc, 0xC3u);
    EXPECT_EQ(g[2].packed_crc, 0xFACEFEEDu);
    EXPECT_EQ(g[2].packed_size, 300u);
    EXPECT_EQ(g[0].packed_size, 0u);
}

// Mode 0 stores the whole name, mode 1 drops the directory part shared with the previous member,
// and mode 2 drops the shared extension as well. The shared part is the whole directory of the
// previous name: after A\X.TXT, the name A\B\Y.TXT loses "A\" and ".TXT" and is stored as B\Y.
TEST(OwnWriter, NameModeAgainstPreviousUnitMember) {
    struct Case {
        const char* prev;
        const char* name;
        std::uint8_t mode;
        const char* text;
    } cases[] = {
        {"DIR\\A.TXT", "DIR\\B.TXT", 2, "B"},
        {"DIR\\B.TXT", "DIR\\C.DOC", 1, "C.DOC"},
        {"DIR\\C.DOC", "SUB\\D.TXT", 0, "SUB\\D.TXT"},
        {"dir\\a.txt", "DIR\\B.TXT", 0, "DIR\\B.TXT"},  // case counts: the name must come back as it was
        {"DIR\\a.txt", "DIR\\b.TXT", 1, "b.TXT"},
        {"A\\B\\C.TXT", "A\\D.TXT", 0, "A\\D.TXT"},   // previous goes deeper
        {"A\\X.TXT", "A\\B\\Y.TXT", 2, "B\\Y"},
        {"DIR\\X", "DIR\\", 0, "DIR\\"},              // nothing left to store
        {"DIR\\X.TXT", "DIR\\.TXT", 0, "DIR\\.TXT"},
        {"DIR\\A.", "DIR\\B.", 1, "B."},              // a bare '.' is no extension
        {"A:B.TXT", "C.TXT", 0, "C.TXT"},             // a drive part cannot be rebuilt
        {"DIR.X\\A", "DIR.X\\B", 1, "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackedGroup eng;
        std::vector<ArchiveEntry> g{make_entry(c.prev, 1, 0, 1, 0, ENTRY_UNIT_NEXT),
                                    make_entry(c.name, 1, 0, 1, 0)};
        eng.io.member_packed = 2;
        Bytes out = write_group(eng, g);
        const std::string text = c.text;
        // The second header: flags, check, time, CRC, packed CRC, sizes (2 + 4), length, method.
        const std::size_t h2 = 2 + 16 + std::string_view(c.prev).size();
        // Date and attributes equal those of the first member, so the second header has neither;
        // otherwise the fixed 20 bytes would not hold. A wrong size stops the test here, before
        // the indexing below.
        ASSERT_EQ(out.size(), h2 + 20 + text.size());
        EXPECT_EQ(out[h2] & 0x03, c.mode);
        EXPECT_EQ(out[h2 + 18], text.size());
        EXPECT_EQ(std::string(out.end() - static_cast<std::ptrdiff_t>(text.size()), out.end()), text);
    }
}

// The length field has one byte up to 252 and two from 253 on, with flag 0x20 marking the short
// form. A name of 252 gives 2 + 23 + 252 = 277 bytes, one of 253 gives 2 + 23 + 1 + 253 = 279.
TEST(OwnWriter, NameLengthWidth) {
    for (std::size_t len : {252, 253, 300}) {
        SCOPED_TRACE(len);
        PackedGroup eng;
        eng.io.member_packed = 1;
        std::vector<ArchiveEntry> g{make_entry(std::string(len, 'n'), 1)};
        Bytes out = write_group(eng, g);
        const bool one_byte = len < 253;
        EXPECT_EQ((out[2] & 0x20) != 0, one_byte);
        ASSERT_EQ(out.size(), 2 + 23 + (one_byte ? 0 : 1) + len);
        const std::size_t stored = one_byte ? out[18] : out[18] | (out[19] << 8);
        EXPECT_EQ(stored, len);
    }
}

TEST(OwnWriter, StoredNameOffsetLeavesPathPrefixOut) {
    PackedGroup eng;
    eng.io.member_packed = 1;
    std::vector<ArchiveEntry> g{make_entry("C:\\WORK\\DOCS\\A.TXT", 1)};
    // The offset counts characters of the path: "C:\WORK\" has 8, which leaves the 10 of
    // DOCS\A.TXT for both the name and its length field.
    g[0].stored_name_offset = 8;
    Bytes out = write_group(eng, g);
    EXPECT_EQ(std::string(out.end() - 10, out.end()), "DOCS\\A.TXT");
    EXPECT_EQ(out[18], 10);
}

TEST(OwnWriter, RefusesWhatTheLayoutCannotHold) {
    // With size_only the size query itself must refuse, since unpacked size and name are known
    // before packing. The packed size is known only afterwards, so those cases go through the
    // writer: 70000 does not fit the 2-byte field that an unpacked size of 100 selects.
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> group;
        std::uint64_t packed;
        bool size_only;
    } cases[] = {
        {"unpacked size of 4 GB", {make_entry("BIG", 0x100000000ull)}, 10, true},
        {"packed size of 4 GB", {make_entry("BIG", 0xFFFFFFFFull)}, 0x100000000ull, false},
        {"short member packed above 64K", {make_entry("S", 100)}, 70000, false},
        {"name of 65536 bytes", {make_entry(std::string(65536, 'n'), 1)}, 1, true},
        {"name beyond the header space", {make_entry(std::string(64500, 'n'), 1)}, 1, true},
    };
    // A unit whose headers together exceed the header space.
    ArchiveEntry many = make_entry(std::string(250, 'a'), 1, 0, 1, 0, ENTRY_UNIT_NEXT);
    // Each name would fit alone, but 300 of them at 253 to 255 bytes come to more than 76000. The
    // number sits in the directory part so that no two neighbours share it; with a shared
    // directory the names would shrink to almost nothing and the unit would fit.
    std::vector<ArchiveEntry> unit;
    for (int i = 0; i < 300; ++i) {
        unit.push_back(many);
        unit.back().path += std::to_string(i) + "\\X";  // mode 0 for every member
    }
    unit.back().entry_flags = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackedGroup eng;
        eng.io.member_packed = c.packed;
        Bytes buf(kWorkBufferSize);
        try {
            if (c.size_only)
                (void)own_header_size(c.group);
            else
                (void)own_write_headers(c.group, eng.result(c.group), buf.data());
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.code, Exit::command_not_supported);
        }
    }
    PackedGroup eng;
    EXPECT_THROW((void)own_header_size(unit), FatalError);
    // Just inside the limits: accepted.
    std::vector<ArchiveEntry> edge{make_entry(std::string(64000, 'n'), 0xFFFFFFFFull)};
    eng.io.member_packed = 0xFFFFFFFFull;
    // 28 is the 23 bytes of the short header, plus 4 for the two wide size fields and 1 for the
    // 2-byte name length.
    EXPECT_EQ(write_group(eng, edge).size(), 2 + 28 + 64000u);
}

// Builds archives with the writer (each group followed by `packed` filler bytes of data) and
// reads them back: every field the reader defines must come back as written.
TEST(OwnWriterReader, EveryHeaderShapeReadsBack) {
    struct Group {
        std::vector<ArchiveEntry> entries;
        std::uint64_t packed;
    };
    std::vector<Group> groups;
    groups.push_back({{make_entry("EMPTY", 0)}, 0});
    groups.push_back({{make_entry("SMALL.TXT", 100, 1, 0x2001, 0x21)}, 60});
    groups.push_back({{make_entry("LARGE.BIN", 70000, 4, 0x2002, 0x20)}, 50});
    groups.push_back({{make_entry(std::string(290, 'L') + "\\LONG.NAM", 7, 0)}, 7});
    {
        // The members step through the name modes 0, 2, 1, 0 and 2, with a wide size, an empty
        // member, a changed date, changed attributes and a 2-byte name length among them.
        std::vector<ArchiveEntry> u{
            make_entry("DIR\\A.TXT", 3, 1, 0x3001, 0x20, ENTRY_UNIT_NEXT),
            make_entry("DIR\\B.TXT", 70000, 1, 0x3001, 0x20, ENTRY_UNIT_NEXT),
            make_entry("DIR\\C.DOC", 0, 1, 0x3002, 0x20, ENTRY_UNIT_NEXT),
            make_entry("SUB\\D.TXT", 5, 1, 0x3002, 0x01, ENTRY_UNIT_NEXT),
            make_entry("SUB\\" + std::string(260, 'e') + ".TXT", 9, 1, 0x3002, 0x01),
        };
        // The writer complements these, so the directory must show 0x100, 0x101 and so on.
        for (std::size_t i = 0; i < u.size(); ++i) u[i].crc = ~static_cast<std::uint32_t>(0x100 + i);
        groups.push_back({u, 70100});
    }
    groups.push_back({{make_entry("AFTER.TXT", 1, 0)}, 1});
    groups.push_back({{make_entry("LAST", 70000, 1, 0, 0x20, ENTRY_UNIT_NEXT),
                       make_entry("LAST2", 2, 1, 0, 0x20)},
                      9});

    Bytes archive;
    std::vector<ArchiveEntry> expected;
    // A header inside a unit has no method field, and the reader is expected to report the method
    // of the entry before it. The five-member unit follows a stored member, so its first four
    // entries show 0 and the last shows 1.
    std::uint16_t last_method = 0;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        Group& g = groups[gi];
        PackedGroup eng;
        eng.io.input_crc = 0x1000 + static_cast<std::uint32_t>(gi);
        eng.io.output_crc = 0x2000 + static_cast<std::uint32_t>(gi);
        eng.io.member_packed = g.packed;
        Bytes head = write_group(eng, g.entries);
        archive.insert(archive.end(), head.begin(), head.end());
        for (std::size_t i = 0; i < g.entries.size(); ++i) {
            // Copied after write_group, so the entry already holds the CRCs and packed size the
            // writer put in.
            ArchiveEntry e = g.entries[i];
            const bool last = i + 1 == g.entries.size();
            if (!last) {
                e.packed_size = e.packed_crc = 0;
                e.method = last_method;
            }
            last_method = e.method;
            expected.push_back(e);
        }
        archive.insert(archive.end(), g.packed, 0xA5);
    }

    auto r = read_own_directory(archive);
    ASSERT_EQ(r.entries.size(), expected.size());
    std::uint64_t next_header = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ArchiveEntry& want = expected[i];
        const ArchiveEntry& got = r.entries[i];
        SCOPED_TRACE(want.path.substr(0, 20));
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.time, want.time);
        EXPECT_EQ(got.date, want.date);
        EXPECT_EQ(got.attributes, want.attributes);
        EXPECT_EQ(got.host, 0);
        EXPECT_EQ(got.crc, want.crc);
        EXPECT_EQ(got.packed_crc, want.packed_crc);
        EXPECT_EQ(got.unpacked_size, want.unpacked_size);
        EXPECT_EQ(got.packed_size, want.packed_size);
        EXPECT_EQ(got.method, want.method);
        EXPECT_EQ(got.entry_flags, want.entry_flags);
        // Entries must join without gaps. Inside a unit the packed size is 0, so the next header
        // starts where the data offset of this one points; after the last member it starts behind
        // the packed data.
        EXPECT_EQ(got.header_offset, next_header);
        next_header = got.data_offset + got.packed_size;
    }
    EXPECT_EQ(next_header, archive.size());
}

// The reader reads ahead by less among large members than among small ones: names longer
// than such a read, units and members of every size between them must still come back.
TEST(OwnWriterReader, RunsOfLargeAndSmallMembersReadBack) {
    Bytes archive;
    std::vector<std::string> names;
    std::vector<std::uint64_t> packed_sizes;
    for (int i = 0; i < 60; ++i) {
        // Ten groups of 20000 to 29000 bytes alternate with ten of 1 to 5 bytes: i = 3 gives
        // 29000, i = 13 gives 4. Each seventh name has 3000 letters and falls into both kinds of
        // run.
        const std::uint64_t packed = (i / 10) % 2 == 0 ? 20000 + 3000 * (i % 4) : static_cast<std::uint64_t>(1 + i % 5);
        std::string name = std::string(i % 7 == 0 ? 3000 : 12, static_cast<char>('a' + i % 26)) + std::to_string(i);
        std::vector<ArchiveEntry> group{make_entry(name, packed + 1, 1)};
        if (i % 9 == 4) {  // a unit of two now and then
            group.front().entry_flags = ENTRY_UNIT_NEXT;
            group.push_back(make_entry(name + "\\second", 5, 1));
        }
        PackedGroup eng;
        eng.io.member_packed = packed;
        Bytes head = write_group(eng, group);
        archive.insert(archive.end(), head.begin(), head.end());
        archive.insert(archive.end(), packed, 0x5A);
        for (const auto& e : group) names.push_back(e.path);
        packed_sizes.push_back(packed);
    }
    auto r = read_own_directory(archive);
    EXPECT_EQ(r.status, DirStatus::ok);
    ASSERT_EQ(r.entries.size(), names.size());
    std::size_t group = 0;
    std::uint64_t next_header = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(r.entries[i].path, names[i]) << i;
        // Only the last member of a unit carries the packed size, so the group index moves on
        // there and not once per entry.
        if (r.entries[i].has(ENTRY_UNIT_NEXT)) continue;
        EXPECT_EQ(r.entries[i].packed_size, packed_sizes[group++]) << i;
        next_header = r.entries[i].data_offset + r.entries[i].packed_size;
    }
    EXPECT_EQ(next_header, archive.size());
}

}  // namespace
}  // namespace q9
