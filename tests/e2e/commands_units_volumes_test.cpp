// Solid units of the own format (one packed stream for several members) and archives split
// into volumes.
#include <gtest/gtest.h>

#include <random>

#include "q9_run.hpp"

namespace q9::test {
namespace {

namespace fs = std::filesystem;


// A unit of a.txt, b.txt, c.txt in u.q.
void make_unit(ScratchDir& dir) {
    dir.write("a.txt", "one one one one one one\n");
    dir.write("b.txt", "two two two two two two\n");
    dir.write("c.txt", "three three three three\n");
    RunResult r = dir.q9({"aU", "u.q", "a.txt", "b.txt", "c.txt"});
    // A failed ASSERT here returns only from this helper; the calling test still runs on, with
    // whatever u.q exists.
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find(", Solid comp/uncomp: "), std::string::npos) << r.out;
}

TEST(CommandsUnits, ListingMarksTheMembersThatShareTheData) {
    ScratchDir dir;
    make_unit(dir);
    RunResult l = dir.q9({"l", "u.q"});
    ASSERT_EQ(l.status, 0) << l.out;
    // The first two have no packed size of their own; the last carries the unit's.
    EXPECT_EQ(count_of(l.out, "<..>"), 2u) << l.out;
    // The leading newline and the trailing space tie the match to the start of a listing row and
    // to the whole name.
    std::size_t c = l.out.find("\nc.txt ");
    ASSERT_NE(c, std::string::npos) << l.out;
    // No mark from the c.txt row onward means that both counted marks stand before it.
    EXPECT_EQ(l.out.find("<..>", c), std::string::npos) << l.out;
    // A name that is not found gives npos, the largest value, so with c already checked a missing
    // a.txt or b.txt fails one of these two comparisons.
    EXPECT_LT(l.out.find("\na.txt "), l.out.find("\nb.txt "));
    EXPECT_LT(l.out.find("\nb.txt "), c);
}

TEST(CommandsUnits, OneMemberComesOutOfTheUnit) {
    ScratchDir dir;
    make_unit(dir);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        SCOPED_TRACE(name);
        RunResult r = dir.q9({"xY", "u.q", name, "out/"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_of(r.out, " CRC OK"), 1u) << r.out;
        EXPECT_EQ(dir.read(std::string("out/") + name), dir.read(name));
        // The five are the three sources, u.q and the one extracted file.
        EXPECT_EQ(dir.files().size(), 5u) << "only the one member is written";
        // Without this the next pass would count the earlier output as well.
        fs::remove_all(dir / "out");
    }
}

TEST(CommandsUnits, DeletingPartOfAUnitDeletesNothingOfIt) {
    ScratchDir dir;
    make_unit(dir);
    dir.write("d.txt", "a single member after the unit\n");
    ASSERT_EQ(dir.q9({"a", "u.q", "d.txt"}).status, 0);
    // ref.q holds d.txt alone, which is what u.q must equal once the whole unit is gone.
    ASSERT_EQ(dir.q9({"a", "ref.q", "d.txt"}).status, 0);
    std::string before = dir.read("u.q");

    // Naming one member of three is no error: the status stays 0, and the archive must keep its
    // exact bytes.
    RunResult part = dir.q9({"d", "u.q", "b.txt"});
    EXPECT_EQ(part.status, 0) << part.out;
    EXPECT_NE(part.out.find("\nArchive is up-to-date"), std::string::npos) << part.out;
    EXPECT_EQ(dir.read("u.q"), before);

    RunResult whole = dir.q9({"d", "u.q", "a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_EQ(count_of(whole.out, " - deleted from archive"), 3u) << whole.out;
    EXPECT_EQ(dir.read("u.q"), dir.read("ref.q")) << "the single member is kept byte for byte";
}

TEST(CommandsUnits, AddingNewVersionsOfUnitMembers) {
    ScratchDir dir;
    make_unit(dir);
    dir.write("b.txt", "two, changed\n");
    // One member of three: the unit is packed again with the new b.txt and the other two.
    ASSERT_EQ(dir.q9({"a", "u.q", "b.txt"}).status, 0);
    std::string l = dir.q9({"l", "u.q"}).out;
    // A single row shows that the new b.txt took the place of the old one instead of joining it.
    EXPECT_EQ(count_of(l, "\nb.txt "), 1u) << l;
    EXPECT_EQ(count_of(l, "<..>"), 2u) << l;
    EXPECT_EQ(dir.q9({"t", "u.q"}).status, 0);
    RunResult xb = dir.q9({"xY", "u.q", "b.txt", "out/"});
    EXPECT_EQ(dir.read("out/b.txt"), "two, changed\n") << xb.out;

    // New versions of all three: the unit is replaced, and stays a unit.
    ScratchDir fresh;
    make_unit(fresh);
    fresh.write("a.txt", "A\n");
    // Only a.txt differs on disk, but the command names every member of the unit. It gives no U,
    // so the two marks checked below come from the unit already there.
    ASSERT_EQ(fresh.q9({"a", "u.q", "a.txt", "b.txt", "c.txt"}).status, 0);
    std::string l2 = fresh.q9({"l", "u.q"}).out;
    EXPECT_NE(l2.find("Total: 3 "), std::string::npos) << l2;
    EXPECT_EQ(count_of(l2, "<..>"), 2u) << l2;
    RunResult x = fresh.q9({"xY", "u.q", "a.txt", "out/"});
    EXPECT_EQ(fresh.read("out/a.txt"), "A\n") << x.out;
}

TEST(CommandsUnits, DamagedUnitDataFailsItsMembers) {
    ScratchDir dir;
    std::string text;
    // The product is taken before the remainder, so the numbers run 0, 919, 838 and so on, and
    // repeat after 1000 lines.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the unit\n";
    dir.write("a.txt", text);
    dir.write("b.txt", text.substr(1000));
    ASSERT_EQ(dir.q9({"aU", "u.q", "a.txt", "b.txt"}).status, 0);
    std::string archive = dir.read("u.q");
    ASSERT_LT(archive.size(), text.size() / 2) << "the unit must be packed, not stored";
    // XOR with a nonzero value changes the byte whatever it held before.
    archive[archive.size() / 2] = static_cast<char>(archive[archive.size() / 2] ^ 0x5A);
    dir.write("u.q", archive);
    RunResult t = dir.q9({"t", "u.q"});
    EXPECT_EQ(t.status, 41) << t.out;
    EXPECT_NE(t.out.find(" bad crc"), std::string::npos) << t.out;
    RunResult x = dir.q9({"xY", "u.q", "out/"});
    EXPECT_EQ(x.status, 41) << x.out;
}

std::string noise(std::size_t n) {
    // The fixed seed gives the same bytes in every run, so the second volume run can be compared
    // with the first.
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Builds the 15 bytes expected at the start of each volume after the first: the mark, one byte
// 0x02, the size with its low byte first, and eight zeros. For 100000 (0x000186A0) the size bytes
// are A0 86 01 00. The size is the one given with V, not the length of the volume itself: the
// 50030-byte last volume also carries 100000.
std::string volume_header(std::uint32_t size) {
    std::string h = "Q9";
    h += '\x02';
    for (int i = 0; i < 4; ++i) h += static_cast<char>((size >> (8 * i)) & 0xFF);
    h += std::string(8, '\0');
    return h;
}

TEST(CommandsVolumes, ExactSizesAndHeaders) {
    ScratchDir dir;
    // One stored member: "Q9", 27 header bytes with 4-byte sizes, a 5-byte name, and the
    // data make 250000 bytes.
    dir.write("v.bin", noise(250000 - 34));
    ASSERT_EQ(dir.q9({"aM0", "whole.q", "v.bin"}).status, 0);
    std::string whole = dir.read("whole.q");
    ASSERT_EQ(whole.size(), 250000u);

    RunResult r = dir.q9({"aM0V100000", "v.q", "v.bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"v.bin", "v.q", "v.q00", "v.q01", "whole.q"}));
    // The last volume bears the plain archive name and the earlier ones are numbered from 00. The
    // first takes 100000 archive bytes and the second 99985 after its header; the remaining 50015
    // plus 15 make 50030.
    std::string q00 = dir.read("v.q00"), q01 = dir.read("v.q01"), last = dir.read("v.q");
    EXPECT_EQ(q00.size(), 100000u);
    EXPECT_EQ(q01.size(), 100000u);
    EXPECT_EQ(last.size(), 50030u);
    EXPECT_EQ(q01.substr(0, 15), volume_header(100000));
    EXPECT_EQ(last.substr(0, 15), volume_header(100000));
    // The first volume has no extra header, so only the later ones lose 15 bytes before joining.
    EXPECT_EQ(q00 + q01.substr(15) + last.substr(15), whole);
    EXPECT_NE(r.out.find("Starting new volume number 1"), std::string::npos) << r.out;

    // An old volume of the same name is replaced.
    dir.write("v.q01", "stale");
    // With v.q gone, the second run builds a new archive instead of finding one under the target
    // name.
    fs::remove(dir / "v.q");
    ASSERT_EQ(dir.q9({"aM0V100000", "v.q", "v.bin"}).status, 0);
    EXPECT_EQ(dir.read("v.q01"), q01);
}

TEST(CommandsVolumes, MoreThanAHundredVolumesGetThreeDigits) {
    ScratchDir dir;
    dir.write("a", std::string(100, 'z'));
    ASSERT_EQ(dir.q9({"aM0", "whole.q", "a"}).status, 0);
    std::string whole = dir.read("whole.q");
    // 16 bytes in the first volume, one byte after each 15-byte header in the others.
    RunResult r = dir.q9({"aM0V16", "v.q", "a"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::size_t volumes = 1 + (whole.size() - 16);
    // Numbered volumes run from 0 to volumes - 2, as the last one is v.q. At least 102 are
    // therefore needed for v.q100 to exist; an archive of 117 bytes would give exactly that many.
    ASSERT_GT(volumes, 101u);
    std::string joined = dir.read("v.q00");
    EXPECT_EQ(joined.size(), 16u) << "index 100 must not reuse the first volume's name";
    for (std::size_t i = 1; i + 1 < volumes; ++i) {
        // Numbers are padded to two digits and grow when they need to: v.q07, v.q10, v.q100.
        std::string name = (i < 10 ? "v.q0" : "v.q") + std::to_string(i);
        ASSERT_TRUE(dir.exists(name)) << name;
        std::string v = dir.read(name);
        ASSERT_EQ(v.substr(0, 15), volume_header(16)) << name;
        joined += v.substr(15);
    }
    EXPECT_TRUE(dir.exists("v.q100"));
    joined += dir.read("v.q").substr(15);
    EXPECT_EQ(joined, whole);
}

}  // namespace
}  // namespace q9::test
