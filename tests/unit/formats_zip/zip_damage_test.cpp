#include <gtest/gtest.h>

#include "formats/zip/zip_layout.hpp"
#include "zip_test_util.hpp"

namespace q9 {
namespace {

using test::Bytes;
using namespace zip;
constexpr const char* kMismatch = "\nZIP local/central header structure mismatch";

class ZipDamage : public ::testing::Test {
protected:
    test::ScratchDir dir;

    // Three stored members made by zip, with or without an archive comment.
    Bytes make(bool with_comment) {
        if (!test::have_program("zip")) return {};
        dir.write("one.txt", std::string(300, '1'));
        dir.write("two.txt", std::string(200, '2'));
        dir.write("three.txt", std::string(100, '3'));
        std::string cmd = "zip -q -0 -X ";
        if (with_comment) cmd = "echo note | " + cmd + "-z ";
        auto r = dir.run({"sh", "-c", cmd + "a.zip one.txt two.txt three.txt"});
        EXPECT_EQ(r.status, 0) << r.all();
        return test::read_bytes(dir / "a.zip");
    }
    test::ZipRead read(const Bytes& b) { return test::read_zip(b); }
    static std::size_t find(const Bytes& b, std::uint32_t sig, int nth) {
        for (std::size_t i = 0; i + 4 <= b.size(); ++i)
            if (get32le(b.data() + i) == sig && nth-- == 0) return i;
        return b.size();
    }
};

TEST_F(ZipDamage, BrokenLocalHeaderIsMarkedAndScanResumes) {
    Bytes b = make(true);
    if (b.empty()) GTEST_SKIP() << "zip is not installed";
    b[find(b, kLocalSig, 1)] = 'X';
    test::ZipRead r = read(b);
    EXPECT_EQ(r.status, DirStatus::damaged);
    EXPECT_EQ(r.printed, kMismatch);
    ASSERT_EQ(r.list.size(), 3u);
    EXPECT_EQ(r.list[0].path, "one.txt");
    EXPECT_EQ(r.list[1].path, "");  // the damage mark
    EXPECT_EQ(r.list[1].unpacked_size, 0u);
    EXPECT_EQ(r.list[2].path, "three.txt");
    // The member found after the damage still has its data where the header says.
    test::Unpacked u = test::unpack_member(b, r.list[2]);
    EXPECT_EQ(std::string(u.data.begin(), u.data.end()), std::string(100, '3'));
}

TEST_F(ZipDamage, CentralDirectoryDisagreements) {
    const Bytes plain = make(false);
    if (plain.empty()) GTEST_SKIP() << "zip is not installed";
    const Bytes commented = make(true);
    struct Case {
        const char* name;
        const Bytes& archive;
        std::size_t at;
        std::uint8_t flip;  // XORed into the byte
        DirStatus status;
    } cases[] = {
        // A wrong count sends the reader to the local headers, whose count then
        // disagrees with the end record.
        {"end record count", plain, plain.size() - 22 + end::total, 4, DirStatus::damaged},
        // With a comment the local headers are read first; a central header whose CRC
        // differs from its local header fails the check.
        {"central CRC", commented, find(commented, kCentralSig, 1) + central::crc, 0x55, DirStatus::damaged},
        // The walk stops early at an implausible central header (compressed size above
        // the uncompressed size of a stored member): the local headers are checked
        // against the central directory, which no longer matches.
        {"central packed size", plain, find(plain, kCentralSig, 0) + central::packed + 2, 0x01, DirStatus::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.archive;
        b[c.at] ^= c.flip;
        test::ZipRead r = read(b);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.list.size(), 3u);
        EXPECT_EQ(r.printed, kMismatch);
    }
}

TEST_F(ZipDamage, EmptyAndForeignInput) {
    Bytes only_end(22, 0);
    put32le(only_end.data(), kEndSig);
    test::ZipRead r = read(only_end);
    EXPECT_EQ(r.status, DirStatus::ok);
    EXPECT_TRUE(r.list.empty());
    EXPECT_EQ(r.printed, kMismatch);

    for (const Bytes& junk : {Bytes{}, Bytes(10, 'P'), test::random_bytes(5000, 9)}) {
        r = read(junk);
        EXPECT_EQ(r.status, DirStatus::empty);
        EXPECT_TRUE(r.list.empty());
        EXPECT_EQ(r.printed, kMismatch);
    }
}

// Cutting or flipping any byte may give any status, but never a crash, an endless loop
// or a member whose data lies outside the archive without a damage status.
TEST_F(ZipDamage, TruncationAndFlippedBytesAreSurvived) {
    for (bool comment : {false, true}) {
        const Bytes good = make(comment);
        if (good.empty()) GTEST_SKIP() << "zip is not installed";
        auto check = [&](const Bytes& b) {
            test::ZipRead r = read(b);
            EXPECT_TRUE(r.status == DirStatus::ok || r.status == DirStatus::empty || r.status == DirStatus::damaged);
            EXPECT_LE(r.list.size(), 7u);
            if (r.status == DirStatus::ok) {
                for (const auto& e : r.list) EXPECT_LE(e.data_offset + e.packed_size, b.size()) << e.path;
            }
        };
        for (std::size_t cut = 0; cut < good.size(); cut += 7) check(Bytes(good.begin(), good.begin() + cut));
        for (std::size_t at = 0; at < good.size(); ++at) {
            // Member data is left alone: only header bytes matter to the reader.
            if (good[at] >= '1' && good[at] <= '3') continue;
            Bytes b = good;
            b[at] ^= 0xFF;
            check(b);
        }
    }
}

}  // namespace
}  // namespace q9
