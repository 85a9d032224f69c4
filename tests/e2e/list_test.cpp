// The L command's listing, checked against golden text, with own-format archives built
// byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "engine/crc.hpp"
#include "own_image.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

// Builds an archive from three groups and compares the listing text exactly, so a change of one
// space in a column or one digit in the rounding fails here.
TEST(ListCommand, GoldenListingWithUnitsRatiosAndTotals) {
    ScratchDir dir;
    Bytes archive;
    // An own-format archive is simply its groups one after another, so appending each built group
    // in turn gives the whole file.
    auto add = [&](const Bytes& g) { archive.insert(archive.end(), g.begin(), g.end()); };
    // The fields after the name appear in the listing as CRC, uncompressed size, compressed size,
    // method, date, time and attributes. 567 of 1234 bytes is 45.9 percent and must show as 45:
    // ratios are cut down, not rounded.
    add(own_group({{"README.TXT", 0x1234ABCD, 1234, 567, 1, dos_date(2024, 3, 5), dos_time(13, 45, 30), 0x20}},
                  Bytes(567, 0x55)));
    // An empty member must not lead to a division by zero: its ratio shows as "--". Attribute 0x21
    // differs from 0x20 in the read-only bit, which turns "a--w" into "a--r".
    add(own_group({{"EMPTY.DAT", 0, 0, 0, 0, dos_date(1999, 12, 31), dos_time(23, 59, 58), 0x21}}, {}));
    // Three members share one block of data, and only the last carries its compressed size. The
    // first two therefore show "<..>" and no ratio, while the last is measured against all three:
    // 150 of 100 + 200 + 300 is 25 percent. Attribute 0x27 sets the archive, system, hidden and
    // read-only letters together.
    add(own_group({{"DIR\\A.TXT", 0xA, 100, 0, 1, dos_date(2001, 1, 2), dos_time(3, 4, 6), 0x20},
                   {"DIR\\B.TXT", 0xB, 200, 0, 1, dos_date(2001, 1, 2), dos_time(3, 4, 6), 0x20},
                   {"DIR\\C.TXT", 0xC, 300, 150, 1, dos_date(2001, 1, 2), dos_time(3, 4, 6), 0x27}},
                  Bytes(150, 0x66)));
    dir.write("t.q", archive);
    RunResult r = dir.q9({"l", "t.q"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The total line adds the shared block once: 567 + 0 + 150 = 717 of 1834 bytes, which is 39
    // percent.
    const std::string golden =
        "Listing contents of: t.q\n"
        "Name            Uncompressed Compressed Ratio Date   Time      CRC  Attr.Method\n"
        "-------------------------------------------------------------------------------\n"
        "README.TXT               1234       567 45 24-03-05 13:45:30 1234ABCD a--w 0001\n"
        "EMPTY.DAT                   0         0 -- 99-12-31 23:59:58 00000000 a--r 0000\n"
        "DIR\\A.TXT                 100      <..> -- 01-01-02 03:04:06 0000000A a--w 0001\n"
        "DIR\\B.TXT                 200      <..> -- 01-01-02 03:04:06 0000000B a--w 0001\n"
        "DIR\\C.TXT                 300       150 25 01-01-02 03:04:06 0000000C ashr 0001\n"
        "-------------------------------------------------------------------------------\n"
        "Total: 5                 1834       717 39 (overall compression ratio)\n"
        "\n";
    std::size_t start = r.out.find("Listing contents of");
    // Stops the test when the heading is absent, because substr would throw on npos. Whatever the
    // program prints before the heading is not compared.
    ASSERT_NE(start, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(start), golden);
}

// Names longer than their column, numbers of ten digits and UTF-8 names: every field stays
// whole and in its column.
TEST(ListCommand, LongNamesLargeNumbersAndUtf8KeepTheirColumns) {
    ScratchDir dir;
    const std::string long_name(70, 'n');  // 70 characters, far wider than the name column
    // Takes 10 bytes but only 7 columns on screen, so padding counted in bytes would shift the
    // numbers of this row three columns to the left.
    const std::string utf8_name = "\xC3\xA4\xC3\xB6\xC3\xBC.txt";  // three letters of two bytes
    Bytes archive;
    auto add = [&](const Bytes& g) { archive.insert(archive.end(), g.begin(), g.end()); };
    const std::uint16_t d = dos_date(2024, 3, 5), t = dos_time(13, 45, 30);
    // The stored name is 74 characters wide, so it gets a line to itself and the numbers follow on
    // the next line, still in their columns.
    add(own_group({{"src\\" + long_name, 0xAB, 468, 200, 1, d, t, 0x20}}, Bytes(200, 1)));
    add(own_group({{utf8_name, 0xCD, 5, 5, 0, d, t, 0x20}}, Bytes(5, 2)));
    // The last member may claim more data than the file holds: only its header is read.
    add(own_group({{"BIG.ISO", 0xEF, 4294967295u, 3000000000u, 1, d, t, 0x20}}, {}));
    dir.write("t.q", archive);
    RunOptions utf8;
    // The name's width in columns can only be worked out under a UTF-8 locale, so the test sets
    // one instead of relying on the caller's environment.
    utf8.env = {{"LC_ALL", "C.UTF-8"}};
    RunResult r = dir.q9({"l", "t.q"}, utf8);
    ASSERT_EQ(r.status, 0) << r.out;
    // A ten-digit compressed size makes its column, the heading and the rules one character wider
    // than in the listing with small numbers. The uncompressed total, 468 + 5 + 4294967295 =
    // 4294967768, no longer fits in 32 bits, so the sums need a wider type.
    const std::string golden =
        "Listing contents of: t.q\n"
        "Name            Uncompressed  Compressed Ratio Date   Time      CRC  Attr.Method\n"
        "--------------------------------------------------------------------------------\n"
        "src\\" + long_name + "\n"
        "                          468        200 42 24-03-05 13:45:30 000000AB a--w 0001\n"
        + utf8_name + "                     5          5 -- 24-03-05 13:45:30 000000CD a--w 0000\n"
        "BIG.ISO            4294967295 3000000000 69 24-03-05 13:45:30 000000EF a--w 0001\n"
        "--------------------------------------------------------------------------------\n"
        "Total: 3           4294967768 3000000205 69 (overall compression ratio)\n"
        "\n";
    std::size_t start = r.out.find("Listing contents of");
    ASSERT_NE(start, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(start), golden);
}

// A good group, a damaged one and another good one, in that order, show whether reading picks up
// again after the damage.
TEST(ListCommand, MasksStoredArchivesAndDamage) {
    ScratchDir dir;
    Bytes archive = own_group({{"KEEP.TXT", 1, 10, 10, 0, dos_date(2020, 1, 1), 0, 0x20}}, Bytes(10, 'k'));
    Bytes damaged = own_group({{"LOST.TXT", 2, 10, 10, 0, dos_date(2020, 1, 1), 0, 0x20}}, Bytes(10, 'l'));
    damaged[3] ^= 0xFF;  // the check byte no longer sums to 0
    archive.insert(archive.end(), damaged.begin(), damaged.end());
    Bytes after = own_group({{"AFTER.TXT", 3, 10, 10, 0, dos_date(2020, 1, 1), 0, 0x20}}, Bytes(10, 'a'));
    archive.insert(archive.end(), after.begin(), after.end());
    dir.write("d.q", archive);

    RunResult r = dir.q9({"l", "d.q"});
    // Listing succeeds in spite of the damaged header, unlike testing the same archive further
    // down.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KEEP.TXT"), std::string::npos);
    // The notice stands where the lost member would have been, and the next group follows
    // directly. Only the two readable members are counted, giving 10 + 10 = 20 bytes.
    EXPECT_NE(r.out.find("\n<archive directory (header) corrupted>\nAFTER.TXT"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LOST.TXT"), std::string::npos);
    // Every member stored: the overall ratio shows "--".
    EXPECT_NE(r.out.find("Total: 2                   20        20 -- (overall"), std::string::npos) << r.out;

    RunResult masked = dir.q9({"l", "d.q", "*.DOC"});
    EXPECT_NE(masked.out.find("\nNo matching files in archive\n"), std::string::npos) << masked.out;
    // When the mask selects nothing, the message replaces the total line.
    EXPECT_EQ(masked.out.find("Total:"), std::string::npos);

    // Test and extract refuse nothing but report the damage and fail with status 41.
    RunResult t = dir.q9({"t", "d.q"});
    EXPECT_EQ(t.status, 41) << t.out;
    EXPECT_NE(t.out.find("AFTER.TXT"), std::string::npos);
}

TEST(ListCommand, NotAnArchiveAndMismatchedTypes) {
    ScratchDir dir;
    dir.write("text.q", "just some text, not an archive");
    RunResult r = dir.q9({"l", "text.q"});
    EXPECT_EQ(r.status, 6) << r.out;  // nothing found: no archive yielded a member
    EXPECT_NE(r.out.find("Listing contents of: text.q (Q ?)\nNo matching files in archive\n"),
              std::string::npos) << r.out;
    // The same file ends with a different status under each command: 6 when listing, 14 when
    // testing.
    EXPECT_EQ(dir.q9({"t", "text.q"}).status, 14);

    // A ZIP saved under the own format's name is read with the own reader: the remark says so.
    dir.write("f.txt", "zip me");
    ASSERT_EQ(dir.q9({"a", "real.zip", "f.txt"}).status, 0);
    // Only the name changes; the contents remain a ZIP, so extension and contents now disagree.
    std::rename((dir.path() / "real.zip").c_str(), (dir.path() / "fake.q").c_str());
    RunResult mismatch = dir.q9({"l", "fake.q"});
    EXPECT_NE(mismatch.out.find("Listing contents of: fake.q (ZIP ?)"), std::string::npos) << mismatch.out;
    // With GZ it is read as what it is.
    RunResult gz = dir.q9({"lGZ", "fake.q"});
    EXPECT_NE(gz.out.find("f.txt"), std::string::npos) << gz.out;
}

TEST(ListCommand, NestedArchivesOneAndTwoLevels) {
    ScratchDir dir;
    dir.write("in/a.txt", "alpha alpha alpha");
    dir.write("in/b.txt", "beta");
    for (auto f : {"in/a.txt", "in/b.txt"}) {
        // Fixed times make the dates in the listing predictable. Noon UTC still falls on 1 January
        // for local offsets from -12 hours up to just under +12.
        struct utimbuf t{1577880000, 1577880000};  // 2020-01-01 12:00:00 UTC
        utime((dir.path() / f).c_str(), &t);
    }
    // The order matters, since each archive has to exist before the next one can pack it: inner.q
    // goes into middle.q, and that into outer.q.
    ASSERT_EQ(dir.q9({"aM0", "inner.q", "in/a.txt", "in/b.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "middle.q", "inner.q"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "outer.q", "middle.q"}).status, 0);

    RunResult none = dir.q9({"l", "outer.q"});
    EXPECT_EQ(none.out.find("inner.q"), std::string::npos) << "no nesting without L";

    // With a depth of 1 the listing opens middle.q and shows inner.q, indented by two spaces, but
    // does not open inner.q in turn.
    RunResult one = dir.q9({"lL1", "outer.q"});
    EXPECT_NE(one.out.find("\n  inner.q"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("in\\a.txt"), std::string::npos) << one.out;

    // Without a number, L goes down through both levels, adding two spaces of indent for each. The
    // total of 4 counts the archives as members too: middle.q, inner.q and the two text files,
    // whose sizes are 17 and 4 bytes.
    RunResult all = dir.q9({"lL", "outer.q"});
    EXPECT_NE(all.out.find("\n  inner.q            <subarc>\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\n    in\\a.txt               17 20-01-01\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\n    in\\b.txt                4 20-01-01\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Total: 4 "), std::string::npos) << all.out;
}

TEST(ListCommand, ArchiveNamePatternsAndGType) {
    ScratchDir dir;
    dir.write("f.txt", "x");
    ASSERT_EQ(dir.q9({"a", "one.q", "f.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"a", "two.q", "f.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"a", "three.zip", "f.txt"}).status, 0);
    // Its name ends in ".q", yet the pattern "*.q" must pass over it because of the leading dot,
    // as a shell would.
    dir.write(".hidden.q", "");
    RunResult r = dir.q9({"l", "*.q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Listing contents of: one.q"), std::string::npos);
    EXPECT_NE(r.out.find("Listing contents of: two.q"), std::string::npos);
    EXPECT_EQ(r.out.find("three.zip"), std::string::npos);
    EXPECT_EQ(r.out.find(".hidden"), std::string::npos);
    // No extension: every file of that name whose extension names a type.
    RunResult any = dir.q9({"l", "three"});
    EXPECT_NE(any.out.find("Listing contents of: three.zip"), std::string::npos) << any.out;
    // All archives of the directory.
    RunResult star = dir.q9({"l"});
    // With no archive name at all, both types are found in one run.
    EXPECT_NE(star.out.find("three.zip"), std::string::npos);
    EXPECT_NE(star.out.find("one.q"), std::string::npos);
}

}  // namespace
}  // namespace q9::test

namespace q9::test {
namespace {

TEST(ListCommand, NestedZipInsideZip) {
    ScratchDir dir;
    dir.write("a.txt", "first member of the inner archive");
    dir.write("b.txt", "second");
    ASSERT_EQ(dir.q9({"a", "inner.zip", "a.txt", "b.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "middle.zip", "inner.zip"}).status, 0);
    // The outer archive has a further member after the nested one, so the listing must return from
    // two levels down and carry on where it left off.
    ASSERT_EQ(dir.q9({"aM0", "outer.zip", "middle.zip", "a.txt"}).status, 0);
    RunResult r = dir.q9({"lL", "outer.zip"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n  inner.zip          <subarc>\n"), std::string::npos) << r.out;
    // The four spaces tell the nested a.txt from the outer archive's own member of the same name.
    EXPECT_NE(r.out.find("\n    a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    b.txt"), std::string::npos) << r.out;
    // Counts middle.zip, inner.zip, the two files inside it and the outer a.txt.
    EXPECT_NE(r.out.find("Total: 5 "), std::string::npos) << r.out;
    // The check of local against central ZIP headers must hold at each level, including for
    // archives read from inside another.
    EXPECT_EQ(r.out.find("mismatch"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace q9::test
