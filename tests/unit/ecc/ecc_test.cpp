// Error-correction data: the layout written by protect, and the damage that check finds and
// repairs (or refuses) for every group size.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ecc/ecc.hpp"
#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The low eight bits of each draw are kept. The mt19937 sequence is fixed by the standard, so the
// same size and seed give the same data on each run and platform.
Bytes noise_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}

// Files for the routines, which work on descriptors.
struct Files {
    ScratchDir dir;
    // Shared by put, protect and repaired, so files in the directory get different names even when
    // the same bytes are stored twice.
    int count = 0;
    std::string put(const Bytes& b) {
        const std::string name = "f" + std::to_string(count++);
        dir.write(name, b);
        return (dir / name).string();
    }
    // Returns the bytes of the output file whatever the status was; a caller that expects a
    // refusal passes `status` and ignores the bytes.
    Bytes protect(const Bytes& data, unsigned factor, ecc::ProtectStatus* status = nullptr) {
        File in = File::open_read(put(data));
        const std::string out_name = (dir / ("p" + std::to_string(count++))).string();
        ecc::ProtectStatus s;
        {
            // The inner scope ends the output's lifetime, so the read below does not meet a file
            // still open for writing.
            File out = File::create(out_name, true);
            s = ecc::protect(in, out, factor);
        }
        if (status) *status = s;
        return read_bytes(out_name);
    }
    ecc::CheckResult check(const Bytes& file) {
        File f = File::open_read(put(file));
        return ecc::check(f);
    }
    // What the file becomes after the repair, from `from` on.
    Bytes repaired(const Bytes& file, const ecc::CheckResult& r, std::uint64_t from = 0) {
        // `r` must come from check on these same bytes, since its offsets refer to them. With
        // `from` at r.content_offset the parity and header are left out and the plain data comes
        // back.
        File in = File::open_read(put(file));
        const std::string out_name = (dir / ("r" + std::to_string(count++))).string();
        {
            File out = File::create(out_name, true);
            EXPECT_TRUE(ecc::copy_repaired(in, out, r, from));
        }
        return read_bytes(out_name);
    }
};

// The protected form built straight from the layout: parity, sums and header over the
// file's bytes placed behind a zeroed header.
Bytes reference_protect(const Bytes& data, unsigned factor) {
    // A group is summed in 16 slices: factor 1 gives g = 512 and w = 32, factor 32 gives g = 16384
    // and w = 1024.
    const std::size_t g = 512 * factor, w = g / 16;
    Bytes content(48, 0);
    content.insert(content.end(), data.begin(), data.end());
    Bytes parity(g, 0);
    std::uint8_t data_sums[16] = {}, parity_sums[16] = {};
    // The 48 zero bytes add nothing but shift the data: at g = 512, data byte 0 lands in column 48
    // and data byte 464 in column 0. These are also the columns in the finished file, where the
    // header starts at offset g. The slice sums wrap modulo 256.
    for (std::size_t i = 0; i < content.size(); ++i) {
        parity[i % g] ^= content[i];
        data_sums[(i % g) / w] = static_cast<std::uint8_t>(data_sums[(i % g) / w] + content[i]);
    }
    // Taken before the header and the mask go into the parity: the header stores these sums, so
    // they cannot depend on it.
    for (std::size_t i = 0; i < g; ++i) parity_sums[i / w] = static_cast<std::uint8_t>(parity_sums[i / w] + parity[i]);
    Bytes header(48, 0);
    header[0] = 'Q', header[1] = '9', header[2] = 'P', header[3] = 'r';
    header[4] = static_cast<std::uint8_t>(factor - 1);
    put32le(&header[8], crc32_of(data));
    put32le(&header[12], static_cast<std::uint32_t>(data.size()));
    std::copy(data_sums, data_sums + 16, header.begin() + 16);
    std::copy(parity_sums, parity_sums + 16, header.begin() + 32);
    // The CRC-16 comes after the other fields are filled and while bytes 6 and 7 are still zero,
    // then takes their place.
    put16le(&header[6], crc16_of(header));
    // Only now is the header complete. Folding it into the first 48 columns makes the parity cover
    // header and data alike, so a damaged header can be rebuilt too; the mask follows over the
    // whole block.
    for (std::size_t i = 0; i < 48; ++i) parity[i] ^= header[i];
    for (auto& b : parity) b ^= ecc::kParityMask;
    Bytes out = parity;
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Values round up to the next power of two: 3 gives 4, 9 gives 16. Zero shares factor 1, and 33 to
// 40 fall back to 1 instead of stopping at 32.
TEST(Ecc, MethodSettingChoosesGroupSize) {
    for (std::uint32_t m = 0; m <= 40; ++m) {
        const unsigned expected = m <= 1 ? 1 : m == 2 ? 2 : m <= 4 ? 4 : m <= 8 ? 8 : m <= 16 ? 16 : m <= 32 ? 32 : 1;
        EXPECT_EQ(ecc::factor_for_method(m), expected) << m;
    }
    EXPECT_EQ(ecc::factor_for_method(0xFFFE), 1u);  // no M option
}

// Compares with literal bytes, not with reference_protect, which shares the CRC and byte-order
// routines with the code under test and would follow a change in them.
TEST(Ecc, EmptyFileLayoutIsPinned) {
    Files fs;
    const Bytes p = fs.protect({}, 1);
    ASSERT_EQ(p.size(), 512u + 48u);
    // All parity is zero: the stored block is the header, then the mask throughout.
    const Bytes header{p.begin() + 512, p.end()};
    // Byte 4 is the factor minus one; 0xB9, 0xD7 is the header's CRC-16, low byte first.
    const std::uint8_t expected_header[48] = {'Q', '9', 'P', 'r', 0, 0, 0xB9, 0xD7};
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 8, expected_header))
        << std::hex << int(header[6]) << " " << int(header[7]);
    EXPECT_TRUE(std::all_of(header.begin() + 8, header.end(), [](std::uint8_t b) { return b == 0; }));
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(p[i], (i < 48 ? header[i] : 0) ^ ecc::kParityMask) << i;
    EXPECT_EQ(fs.check(p).outcome, ecc::Outcome::intact);
}

TEST(Ecc, ProtectMatchesTheLayoutForEveryGroupSize) {
    Files fs;
    for (unsigned f : ecc::kFactors) {
        const std::size_t g = 512 * f;
        // With the 48 header bytes, the three middle sizes end one byte short of a group, exactly
        // at its end and one byte into the next; at g = 512 they are 463, 464 and 465.
        for (std::size_t n : {std::size_t{1}, g - 49, g - 48, g - 47, 3 * g + 5}) {
            SCOPED_TRACE(testing::Message() << "g=" << g << " n=" << n);
            const Bytes data = noise_bytes(n, static_cast<unsigned>(n + f));
            ecc::ProtectStatus s;
            const Bytes p = fs.protect(data, f, &s);
            EXPECT_EQ(s, ecc::ProtectStatus::added);
            EXPECT_EQ(p, reference_protect(data, f));
            const ecc::CheckResult r = fs.check(p);
            EXPECT_EQ(r.outcome, ecc::Outcome::intact);
            EXPECT_EQ(r.factor, f);
            EXPECT_EQ(fs.repaired(p, r, r.content_offset), data);
        }
    }
}

TEST(Ecc, ProtectRefusesProtectedFile) {
    Files fs;
    const Bytes once = fs.protect(noise_bytes(3000, 1), 4);
    ecc::ProtectStatus s;
    // The second call asks for factor 1 on a file protected with factor 4: the refusal depends on
    // what the file holds, not on the factor requested.
    fs.protect(once, 1, &s);
    EXPECT_EQ(s, ecc::ProtectStatus::already_present);
    // A protected file inside another file is only data: it is protected.
    Bytes inside(512, 'x');
    // The header moves from offset 2048 to 2560 while its factor byte still stands for 4, so it no
    // longer lies one group from the start.
    inside.insert(inside.end(), once.begin(), once.end());
    fs.protect(inside, 1, &s);
    EXPECT_EQ(s, ecc::ProtectStatus::added);
}

// The range must lie inside the protected file, as overwrite does not check it.
struct Damage {
    const char* what;
    std::uint64_t at;   // file offset
    std::size_t len;
};

void overwrite(Bytes& b, const Damage& d, unsigned seed) {
    std::mt19937 gen(seed);
    // The XOR value is 1 to 255, never 0, so each byte in the range really changes.
    for (std::size_t i = 0; i < d.len; ++i) b[d.at + i] = static_cast<std::uint8_t>(b[d.at + i] ^ (1 + gen() % 255));
}

TEST(Ecc, RepairsDamageConfinedToOneGroup) {
    Files fs;
    for (unsigned f : ecc::kFactors) {
        const std::size_t g = 512 * f;
        // At g = 512, n = 0 gives 560 bytes in two groups; 10 * g + 7 gives 11 * g + 55 bytes,
        // which is 12 groups with a last one of 55 bytes.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, g - 1, g, g + 1, 10 * g + 7}) {
            const Bytes data = noise_bytes(n, static_cast<unsigned>(7 * n + f));
            const Bytes p = fs.protect(data, f);
            const std::uint64_t size = p.size(), groups = (size + g - 1) / g;
            // With 12 groups `mid` starts group 6; with two or three it starts group 1, the one
            // holding the header.
            const std::uint64_t last = (groups - 1) * g, mid = (groups / 2) * g;
            std::vector<Damage> cases = {
                {"parity block whole", 0, g},
                {"parity block some", 100, 7},
                {"header only", g + 3, 40},
                {"header and data", g + 40, std::min<std::size_t>(g - 40, size - g - 40)},
                {"last group whole", last, static_cast<std::size_t>(size - last)},
                {"last byte", size - 1, 1},
                {"middle group start", mid, std::min<std::size_t>(g / 3, size - mid)},
            };
            // With only two groups, group 1 is the short last one and g bytes would run past the
            // end; group 2 is likewise sure to be full only when another group follows it.
            if (groups > 2) cases.push_back({"first data group whole", g, g});
            if (groups > 3) cases.push_back({"group 2 whole", 2 * g, g});
            for (const Damage& d : cases) {
                SCOPED_TRACE(testing::Message() << "g=" << g << " n=" << n << " " << d.what);
                Bytes bad = p;
                overwrite(bad, d, static_cast<unsigned>(d.at + d.len));
                const ecc::CheckResult r = fs.check(bad);
                ASSERT_EQ(r.outcome, ecc::Outcome::repaired);
                std::size_t differing = 0;
                for (std::size_t i = 0; i < p.size(); ++i) differing += p[i] != bad[i];
                EXPECT_EQ(r.corrected, differing);
                // Rounds down to the group: offset 100 belongs to group 0, the parity block, and g
                // + 40 to group 1.
                EXPECT_EQ(r.group_start, d.at / g * g);
                EXPECT_EQ(r.group_end, std::min<std::uint64_t>(r.group_start + g, size));
                EXPECT_EQ(fs.repaired(bad, r), p);
            }
        }
    }
}

TEST(Ecc, RepairsInLargeFile) {
    Files fs;
    const Bytes data = noise_bytes(3 << 20, 99);
    for (unsigned f : {1u, 32u}) {
        const std::size_t g = 512 * f;
        const Bytes p = fs.protect(data, f);
        Bytes bad = p;
        // The damage starts five bytes into a middle group and runs exactly to its end. At g = 512
        // the file has 6145 full groups, so group 3072 is hit.
        const std::uint64_t at = (p.size() / g / 2) * g + 5;
        overwrite(bad, {"", at, g - 5}, 3);
        const ecc::CheckResult r = fs.check(bad);
        ASSERT_EQ(r.outcome, ecc::Outcome::repaired) << g;
        EXPECT_EQ(r.group_start, at - 5);
        EXPECT_EQ(fs.repaired(bad, r), p);
    }
}

// One flipped low bit can be undone in many groups with the same slice sums; only the
// CRC-32 tells the damaged one.
TEST(Ecc, RepairPicksTheGroupTheChecksumConfirms) {
    Files fs;
    Bytes data(20 * 512, 0x01);
    // The parity block and header take 512 + 48 = 560 bytes, so this data byte sits in column 100
    // of group 15 in the file.
    data[15 * 512 + 100 - 560] = 0x00;  // damaged into the value every other group holds there
    const Bytes p = fs.protect(data, 1);
    Bytes bad = p;
    // Groups 1 to 20 now all hold 0x01 in column 100; putting 0x00 there in any one of them would
    // restore the parity and the sum of slice 3 (100 / 32).
    bad[15 * 512 + 100] ^= 0x01;
    const ecc::CheckResult r = fs.check(bad);
    ASSERT_EQ(r.outcome, ecc::Outcome::repaired);
    EXPECT_EQ(r.group_start, 15u * 512);
    EXPECT_EQ(fs.repaired(bad, r), p);
}

// Two header bytes changed by 0x01 and 0xFF leave the parity slice sums of an empty file's
// parity (all zero) as stored once the pattern is applied there too, so the parity block
// looked like the damaged group; mending it would have left the header broken.
TEST(Ecc, DamagedHeaderIsNotMistakenForDamagedParity) {
    Files fs;
    const Bytes p = fs.protect({}, 1);
    Bytes bad = p;
    // Both bytes fall in slice 0 and were zero, so their sum becomes 1 + 255 = 256, which wraps
    // back to 0.
    bad[512 + 16] ^= 0x01;
    bad[512 + 17] ^= 0xFF;
    const ecc::CheckResult r = fs.check(bad);
    ASSERT_EQ(r.outcome, ecc::Outcome::repaired);
    EXPECT_EQ(r.group_start, 512u);
    EXPECT_EQ(r.group_end, 560u);
    const Bytes fixed = fs.repaired(bad, r);
    EXPECT_EQ(fixed, p);
    EXPECT_EQ(fs.check(fixed).outcome, ecc::Outcome::intact);
}

TEST(Ecc, RefusesDamageBeyondOneGroupAndFilesThatOnlyLookProtected) {
    Files fs;
    for (unsigned f : {1u, 8u}) {
        const std::size_t g = 512 * f;
        const Bytes p = fs.protect(noise_bytes(10 * g + 7, f), f);
        struct Case {
            const char* what;
            std::function<void(Bytes&)> spoil;
            ecc::Outcome outcome;
        } cases[] = {
            {"two groups", [&](Bytes& b) { b[2 * g + 1] ^= 1; b[5 * g + 9] ^= 0x40; }, ecc::Outcome::uncorrectable},
            {"across a boundary", [&](Bytes& b) { for (std::size_t i = 4 * g - 2; i < 4 * g + 2; ++i) b[i] ^= 0x55; },
             ecc::Outcome::uncorrectable},
            {"parity and data", [&](Bytes& b) { b[7] ^= 1; b[3 * g] ^= 2; }, ecc::Outcome::uncorrectable},
            {"truncated", [&](Bytes& b) { b.erase(b.end() - 3, b.end()); }, ecc::Outcome::uncorrectable},
            {"grown", [&](Bytes& b) { b.push_back(0); }, ecc::Outcome::uncorrectable},
            {"header and parity", [&](Bytes& b) { b[g + 5] ^= 1; b[5] ^= 1; }, ecc::Outcome::no_protection},
            {"cut to the parity", [&](Bytes& b) { b.erase(b.begin() + static_cast<std::ptrdiff_t>(g), b.end()); },
             ecc::Outcome::no_protection},
        };
        // Truncated and grown files keep their header, so they still count as protected. In
        // "header and parity" the same bit flips twice in column 5, the XOR cancels, and the
        // parity cannot reveal the broken header.
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "g=" << g << " " << c.what);
            Bytes bad = p;
            c.spoil(bad);
            EXPECT_EQ(fs.check(bad).outcome, c.outcome);
        }
    }
    // Plain data with the magic where a header would be, and a stray valid header whose
    // factor does not fit its place.
    Bytes plain = noise_bytes(5000, 4);
    std::copy_n("Q9Pr", 4, plain.begin() + 512);
    EXPECT_EQ(fs.check(plain).outcome, ecc::Outcome::no_protection);
    Bytes misplaced = fs.protect(noise_bytes(4000, 5), 2);
    // With factor 2 the header starts at 1024; the cut moves it to 512, the place for factor 1,
    // while its factor byte still stands for 2.
    misplaced.erase(misplaced.begin(), misplaced.begin() + 512);
    EXPECT_EQ(fs.check(misplaced).outcome, ecc::Outcome::no_protection);
    EXPECT_EQ(fs.check({}).outcome, ecc::Outcome::no_protection);
}

}  // namespace
}  // namespace q9::test
