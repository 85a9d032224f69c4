/*
 * Feeds the directory reader archives spoiled by altered check bytes, junk, truncation and random
 * changes. The tests assemble the bytes, damage them, read them from memory and look at the
 * entries and status that come back. A stretch the reader could not use appears as an entry with
 * an empty path, and that empty path is how the tests tell damage marks from members. The exact
 * cases compare whole path lists, while the sweeps over many damaged inputs check offsets and
 * order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/unit/formats_own/own_test_support.hpp"

namespace q9 {
namespace {

using own_test::ByteBuilder;
using own_test::Bytes;
using own_test::DirResult;
using own_test::read_own_directory;

// Appends a single stored member; returns the offset of its check byte.
std::size_t add_single(ByteBuilder& a, std::string_view name, std::string_view data) {
    a.mark();
    std::size_t h = a.here();
    // Flags 0x3C announce 2-byte sizes, a 1-byte name length, a date, and host with attributes.
    // The fields appended must match these bits, or every later field is read from the wrong
    // place.
    a.u8(0x3C).u8(0).u16(0x0101).u32(0x0A0B0C0D).u32(0x0A0B0C0D);
    a.u16(static_cast<std::uint32_t>(data.size())).u16(static_cast<std::uint32_t>(data.size()));
    a.u8(static_cast<std::uint32_t>(name.size())).u8(0).u16(0x2121).u8(0).u16(0x20);
    a.seal(h).text(name).text(data);
    return h + 1;
}

// Appends a unit of the given names (mode 0) sharing `data`; returns the offset of the
// second header's check byte.
std::size_t add_unit(ByteBuilder& a, std::initializer_list<std::string_view> names,
                     std::string_view data) {
    // The unit gets one mark, not one per header, so later headers are reached only by following
    // on from the first.
    a.mark();
    std::size_t second = 0, i = 0;
    for (auto name : names) {
        const bool last = ++i == names.size();
        std::size_t h = a.here();
        // i was already raised above, so 2 means the second name; with fewer than two names the
        // result stays 0.
        if (i == 2) second = h + 1;
        a.u8(last ? 0x3C : 0x7C).u8(0).u16(0x0202).u32(0x1234);
        // Only the last header carries the packed check value, packed size and method, and its
        // packed size takes 4 bytes although the unpacked size takes 2.
        if (last) a.u32(0x5678).u16(1).u32(static_cast<std::uint32_t>(data.size()));
        else a.u16(1);
        a.u8(static_cast<std::uint32_t>(name.size()));
        if (last) a.u8(1);
        a.u16(0x2222).u8(0).u16(0x20).seal(h).text(name);
    }
    a.text(data);
    return second;
}

std::vector<std::string> paths(const DirResult& r) {
    std::vector<std::string> p;
    for (const auto& e : r.entries) p.push_back(e.path);
    return p;
}

using Paths = std::vector<std::string>;

TEST(OwnDamage, DamagedHeaderMarkedAndReadingResumes) {
    struct Case {
        const char* what;
        Paths want;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        ByteBuilder a;
        add_single(a, "A", "aaaa");
        std::size_t check = add_single(a, "B", "bbbb");
        add_single(a, "C", "cccc");
        // A sealed header sums to 0 modulo 256, so any change to this byte alone makes the sum
        // wrong.
        a.b[check] ^= 0x40;
        cases.push_back({"check byte of a single", {"A", "", "C"}, a.b});
    }
    {
        ByteBuilder a;
        add_single(a, "A", "aaaa");
        std::size_t check = add_unit(a, {"U1", "U2", "U3"}, "uuuuuu");
        add_single(a, "C", "cccc");
        // U3's own header is intact but has no mark, so it is lost along with U2, and reading
        // resumes at the mark of C.
        a.b[check] ^= 0x01;
        // The unit's first header is read; the rest of the unit is lost.
        cases.push_back({"second header of a unit", {"A", "U1", "", "C"}, a.b});
    }
    {
        ByteBuilder a;
        add_single(a, "A", "aaaa");
        // The text contains the two mark characters, so a mark alone must not count as a header.
        // The whole stretch still yields one damage entry, not two.
        a.text("junk Q9 more junk");  // bytes that no header accounts for
        add_single(a, "B", "bbbb");
        add_unit(a, {"U1", "U2"}, "uu");
        cases.push_back({"junk between groups", {"A", "", "B", "U1", "U2"}, a.b});
    }
    {
        ByteBuilder a;
        add_single(a, "A", "aaaa");
        std::size_t check = add_single(a, "B", "bbbb");
        a.b[check] ^= 0x20;
        cases.push_back({"nothing valid after the damage", {"A", ""}, a.b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_own_directory(c.bytes);
        // Every case has a damage mark, and the status says so.
        EXPECT_EQ(r.status, DirStatus::damaged);
        EXPECT_EQ(paths(r), c.want);
        for (const auto& e : r.entries) {
            if (!e.path.empty()) continue;
            EXPECT_EQ(e.unpacked_size + e.packed_size + e.crc + e.date + e.time + e.method, 0u);
            EXPECT_EQ(e.header_offset + e.data_offset, 0u);
        }
    }
}

Bytes sample_archive() {
    ByteBuilder a;
    add_single(a, "FIRST.TXT", "12345");
    add_unit(a, {"DIR\\U1.TXT", "DIR\\U2.TXT", "DIR\\U3.TXT"}, "unit-data");
    add_single(a, std::string(250, 'L'), "xy");
    add_single(a, "EMPTY", "");
    add_single(a, "LAST", "z");
    return a.b;
}

// Entries read from damaged input must lie inside it, in order.
void expect_sane(const DirResult& r, std::size_t size) {
    std::uint64_t prev_header = 0;
    bool any = false;
    for (const auto& e : r.entries) {
        // Damage marks have offset 0 and would fail the order checks below.
        if (e.path.empty()) continue;
        EXPECT_LT(e.header_offset, size);
        EXPECT_LE(e.data_offset, size);
        EXPECT_GT(e.data_offset, e.header_offset);
        // The first header may lie at offset 0, which a strict comparison with the initial
        // prev_header would reject.
        if (any) {
            EXPECT_GT(e.header_offset, prev_header);
        }
        prev_header = e.header_offset;
        any = true;
    }
    EXPECT_LE(r.entries.size(), size);
}

TEST(OwnDamage, TruncationAtEveryLength) {
    const Bytes full = sample_archive();
    const Paths all = paths(read_own_directory(full));
    ASSERT_EQ(all.size(), 7u) << ::testing::PrintToString(all);
    for (std::size_t len = 0; len <= full.size(); ++len) {
        SCOPED_TRACE(len);
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        auto r = read_own_directory(cut);
        expect_sane(r, len);
        Paths got = paths(r);
        // What is read is a leading run of the members, perhaps followed by the damage mark.
        const bool marked = !got.empty() && got.back().empty();
        if (marked) got.pop_back();
        // This also keeps std::equal below inside `all`, since it reads as many elements there as
        // `got` has.
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
        EXPECT_EQ(r.status, got.empty() ? DirStatus::empty : marked ? DirStatus::damaged : DirStatus::ok);
    }
}

TEST(OwnDamage, FlippedBytesNeverLeaveTheFile) {
    const Bytes full = sample_archive();
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x10}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        for (std::size_t at = 0; at < full.size(); ++at) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " ^ " << int(mask));
            Bytes bad = full;
            bad[at] ^= mask;
            expect_sane(read_own_directory(bad), bad.size());
        }
    }
    std::mt19937 rng(20261216);
    for (int round = 0; round < 300; ++round) {
        Bytes bad = full;
        // Several changes can cancel out in a header's sum, such as one byte raised by 5 and
        // another lowered by 5, so a header with wrong fields may still pass its check. The fixed
        // seed repeats the same damage on each run.
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
        expect_sane(read_own_directory(bad), bad.size());
    }
}

}  // namespace
}  // namespace q9
