/*
 * Checks writing and reading of single gzip members in memory, and exchange with the installed
 * gzip program. gzip_write_bytes and gzip_read_bytes wrap the code under test, while handmade
 * builds members from raw fields so that headers the writer is not asked for can be read too. The
 * reading helper also captures standard output, because the reader must return its findings in the
 * result and print nothing.
 */
#include "codecs/standard/gzip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/standard/deflate_zlib.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::size_t n) {
    Bytes b;
    for (std::size_t i = 0; b.size() < n; ++i) {
        // The factor 37 shares no divisor with 1000, so the numbers run 0, 37, 74 and so on, and a
        // line recurs only after 1000 lines.
        std::string line = "line " + std::to_string(i * 37 % 1000) + " of the gzip sample\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(n);
    return b;
}

Bytes gzip_write_bytes(const Bytes& data, std::uint32_t mtime, bool size_known) {
    test::MemoryIo m;
    m.setup_pack(data);
    // Must follow setup_pack, so that the writer sees the size as unknown and has to count the
    // bytes itself for the trailer.
    if (!size_known) m.io.member_unpacked = kUnknownSize;
    EXPECT_EQ(gzip_write(m.io, mtime), Status::ok);
    m.io.flush_output();
    return m.output;
}

struct ReadOutcome {
    GzipReadResult res;
    Bytes out;
    std::string printed;
};

ReadOutcome gzip_read_bytes(const Bytes& member) {
    test::MemoryIo m;
    m.setup_unpack(member, 0);
    testing::internal::CaptureStdout();
    ReadOutcome o{gzip_read(m.io), {}, {}};
    // Pushes text still buffered by C stdio into the capture before it is read back.
    std::fflush(stdout);
    o.printed = testing::internal::GetCapturedStdout();
    // There is no flush_output call here, so this holds only what had reached the output when
    // gzip_read returned.
    o.out = m.output;
    return o;
}

// Appends the lowest byte first, as gzip stores its numbers: 0x12345678 becomes 78 56 34 12.
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A member built by hand: header with the given flags and optional fields, raw DEFLATE
// data, trailer.
Bytes handmade(const Bytes& data, std::uint8_t method, std::uint8_t flags, const Bytes& optional) {
    // After the two magic bytes, method and flags come four bytes of modification time, the extra
    // flags and the operating system, ten bytes in all.
    Bytes b = {0x1F, 0x8B, method, flags, 1, 2, 3, 4, 0, 3};
    // Appended byte by byte: g++ 12 at -O2 warns wrongly about a range insert here.
    for (std::uint8_t x : optional) b.push_back(x);
    // The data is packed as DEFLATE whatever the method byte says, so a refusal can only come from
    // the header.
    for (std::uint8_t x : test::pack_with(deflate_pack, data)) b.push_back(x);
    le32(b, crc32_of(data));
    le32(b, static_cast<std::uint32_t>(data.size()));
    return b;
}

TEST(GzipMember, WrittenHeaderAndTrailerFields) {
    const Bytes data = text(1000);
    for (bool known : {true, false}) {
        Bytes g = gzip_write_bytes(data, 0x12345678, known);
        // 10 header bytes and 8 trailer bytes are the least a member can have; the offsets below
        // rely on it.
        ASSERT_GE(g.size(), 18u);
        const Bytes head(g.begin(), g.begin() + 10);
        EXPECT_EQ(head, (Bytes{0x1F, 0x8B, 8, 0, 0x78, 0x56, 0x34, 0x12, 0, 0}));
        const std::uint8_t* t = g.data() + g.size() - 8;
        // The top byte is widened to unsigned first, since shifting a promoted int by 24 could
        // reach its sign bit.
        EXPECT_EQ(t[0] | t[1] << 8 | t[2] << 16 | std::uint32_t(t[3]) << 24, crc32_of(data));
        EXPECT_EQ(t[4] | t[5] << 8 | t[6] << 16 | std::uint32_t(t[7]) << 24, data.size());
    }
}

TEST(GzipMember, TimeNowIsEvenAndCurrent) {
    std::uint32_t t = gzip_time_now();
    EXPECT_EQ(t % 2, 0u);
    // Signed 64-bit arithmetic keeps a time slightly ahead of the clock from wrapping into a huge
    // difference.
    EXPECT_LE(static_cast<std::int64_t>(std::time(nullptr)) - t, 3);
}

TEST(GzipMember, ReadsOptionalFieldsInGzipOrder) {
    const Bytes data = text(5000);
    // Extra field (2-byte length), name, comment, header CRC.
    Bytes opt = {4, 0, 'a', 'b', 'c', 'd'};
    for (char c : std::string("tar.tar")) opt.push_back(static_cast<std::uint8_t>(c));
    opt.push_back(0);
    for (char c : std::string("a comment")) opt.push_back(static_cast<std::uint8_t>(c));
    opt.push_back(0);
    // These two bytes are not computed from the header, yet the member must still read as
    // undamaged.
    opt.push_back(0x12);
    opt.push_back(0x34);
    ReadOutcome o = gzip_read_bytes(handmade(data, 8, 0x02 | 0x04 | 0x08 | 0x10, opt));
    EXPECT_EQ(o.res.result, GZIP_DONE);
    EXPECT_FALSE(o.res.damaged);
    EXPECT_EQ(o.res.name, "tar.tar");
    EXPECT_EQ(o.out, data);
    EXPECT_EQ(o.res.check, 0u);
    // The optional part is 6 + 8 + 10 + 2 = 26 bytes, counting the length field and the
    // terminating zeros, so the header is 36 bytes.
    EXPECT_EQ(o.res.header_size, 10u + opt.size());
    EXPECT_EQ(o.printed, "");
}

TEST(GzipMember, RefusalsGiveTheirResults) {
    const Bytes data = text(100);
    struct Case {
        const char* name;
        Bytes member;
        int result;
    } cases[] = {
        {"wrong magic", {0x1F, 0x8C, 8, 0, 0, 0, 0, 0, 0, 0}, GZIP_NOT_GZIP},
        {"empty input", {}, GZIP_NOT_GZIP},
        {"method 7", handmade(data, 7, 0, {}), GZIP_BAD_METHOD},
        {"encrypted", handmade(data, 8, 0x20, Bytes(12, 0)), GZIP_ENCRYPTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome o = gzip_read_bytes(c.member);
        EXPECT_EQ(o.res.result, c.result);
        EXPECT_TRUE(o.out.empty());
        EXPECT_EQ(o.printed, "") << "the caller reports the result";
    }
}

TEST(GzipMember, TrailerMismatchIsReportedButDataStillFlows) {
    const Bytes data = text(300);
    Bytes g = gzip_write_bytes(data, 0, true);
    const std::uint32_t crc = crc32_of(data);
    // Stored CRC one less, stored length 7 more.
    std::uint32_t bad_crc = crc - 1;
    for (int i = 0; i < 4; ++i) g[g.size() - 8 + i] = static_cast<std::uint8_t>(bad_crc >> (8 * i));
    // Only the two low bytes need changing: 300 + 7 = 307 is 0x0133, stored as 33 01, and the
    // upper two stay 0.
    g[g.size() - 4] = static_cast<std::uint8_t>(data.size() + 7);
    g[g.size() - 3] = static_cast<std::uint8_t>((data.size() + 7) >> 8);
    ReadOutcome o = gzip_read_bytes(g);
    EXPECT_EQ(o.res.result, GZIP_DONE);
    EXPECT_EQ(o.out, data);
    // One, although both the CRC and the length are wrong: it does not count the mismatching
    // fields.
    EXPECT_EQ(o.res.check, 1u);
    // What the caller reports: found and expected CRC and size.
    EXPECT_FALSE(o.res.trailer_matches());
    EXPECT_EQ(o.res.crc_found, crc);
    EXPECT_EQ(o.res.crc_expected, bad_crc);
    EXPECT_EQ(o.res.size_found, data.size());
    EXPECT_EQ(o.res.size_expected, data.size() + 7);
    EXPECT_EQ(o.printed, "");
}

TEST(GzipMember, TruncatedMemberIsDamaged) {
    const Bytes data = text(20000);
    Bytes g = gzip_write_bytes(data, 0, true);
    // The cuts leave five of the eight trailer bytes, no trailer and one DEFLATE byte less, and
    // half the member.
    for (std::size_t cut : {g.size() - 3, g.size() - 9, g.size() / 2}) {
        SCOPED_TRACE(cut);
        ReadOutcome o = gzip_read_bytes(Bytes(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(cut)));
        // The header was accepted, so the result stays GZIP_DONE and the damage is told by its own
        // flag.
        EXPECT_EQ(o.res.result, GZIP_DONE);
        EXPECT_TRUE(o.res.damaged);
        EXPECT_FALSE(o.res.trailer_matches());
        EXPECT_EQ(o.printed, "");
    }
}

TEST(GzipMember, InteroperatesWithGzipBothWays) {
    if (!test::have_program("gzip")) GTEST_SKIP() << "gzip is not installed";
    test::ScratchDir dir;
    const Bytes data = text(300000);

    // Ours, unpacked by gzip.
    dir.write("ours.gz", gzip_write_bytes(data, gzip_time_now(), false));
    auto r = dir.run({"gzip", "-t", "ours.gz"});
    EXPECT_EQ(r.status, 0) << r.all();
    r = dir.run({"gzip", "-dc", "ours.gz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(data.begin(), data.end()));

    // gzip's, with the original name stored, unpacked by us.
    dir.write("sample.txt", data);
    // gzip replaces sample.txt with sample.txt.gz, so a failure must stop the test before that
    // file is read.
    r = dir.run({"gzip", "-9", "-N", "sample.txt"});
    ASSERT_EQ(r.status, 0) << r.all();
    const Bytes theirs = test::read_bytes(dir / "sample.txt.gz");
    ReadOutcome o = gzip_read_bytes(theirs);
    EXPECT_EQ(o.res.result, GZIP_DONE);
    EXPECT_FALSE(o.res.damaged);
    EXPECT_EQ(o.res.name, "sample.txt");
    EXPECT_EQ(o.out, data);
    EXPECT_EQ(o.res.check, 0u);
    // With a single member, header, DEFLATE data and the 8-byte trailer must account for the whole
    // file.
    EXPECT_EQ(o.res.header_size + o.res.deflate_size + 8, theirs.size());
    EXPECT_EQ(o.printed, "");
}

}  // namespace
}  // namespace q9
