/*
 * Checks the DEFLATE packer and unpacker against zlib and against each other, on generated text,
 * random bytes and corpus files held in memory. Packed data goes through zlib_inflate as well as
 * deflate_unpack, so a mistake shared by our two sides cannot hide. The other tests set up the
 * memory I/O by hand to pin how much input is consumed, or feed broken streams and check the
 * status and output size.
 */
#include "codecs/standard/deflate_zlib.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

// Text-like data with long repeats, larger than one 64512-byte chunk.
Bytes repetitive(std::size_t n) {
    Bytes b;
    const std::string words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon "};
    for (std::size_t i = 0; b.size() < n; ++i) {
        // The index runs 0, 2, 4, 2, 4, 1 for the first six words and the pattern repeats after
        // 15, which gives the packer long matches.
        const auto& w = words[(i * 7 + i / 3) % 5];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
    return b;
}

// An inflater independent of the code under test: zlib's raw interface directly.
Bytes zlib_inflate(const Bytes& packed, std::size_t expect) {
    z_stream s{};
    // Negative window bits select a raw stream: a 32 KB window, no zlib header and no trailer.
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    // The spare byte lets a stream that yields one byte too many show up as a size mismatch, and
    // leaves inflate some room when expect is 0.
    Bytes out(expect + 1);
    s.next_in = const_cast<Bytef*>(packed.data());
    s.avail_in = static_cast<uInt>(packed.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "the stream must end at the last packed byte";
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> samples() {
    std::vector<Sample> v{
        {"empty", {}},
        {"one byte", {0x41}},
        {"zeros over two chunks", Bytes(150000, 0)},
        {"repetitive text", repetitive(200000)},
        {"random", random_bytes(100000, 7)},
    };
    auto corpus = test::shared_path("corpus");
    for (const auto& f : std::filesystem::directory_iterator(corpus)) {
        // Five fixed samples plus at most three corpus files; which three depends on the order the
        // directory is listed in.
        if (v.size() >= 8) break;
        if (f.is_regular_file()) v.push_back({"corpus file", test::read_bytes(f.path())});
    }
    return v;
}

TEST(DeflateCodec, RoundTripsThroughZlibAndOurInflater) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        Bytes packed = test::pack_with(deflate_pack, s.data);
        EXPECT_EQ(zlib_inflate(packed, s.data.size()), s.data);
        // Starts as damaged so that the ok below has to come from the unpacker.
        Status st = Status::damaged;
        Bytes back = test::unpack_with(deflate_unpack, packed, s.data.size(), &st);
        EXPECT_EQ(st, Status::ok);
        EXPECT_EQ(back, s.data);
    }
    // Redundant data must actually shrink.
    EXPECT_LT(test::pack_with(deflate_pack, repetitive(200000)).size(), 5000u);
}

TEST(DeflateCodec, PackKeepsStagedHeaderAndReadsOnlyTheMember) {
    const Bytes data = repetitive(70000);
    test::MemoryIo m;
    Bytes input = data;
    input.insert(input.end(), 5000, 'X');  // bytes behind the member must not be read
    m.setup_pack(input);
    m.io.member_unpacked = data.size();
    const Bytes header = {'H', 'D', 'R'};
    std::copy(header.begin(), header.end(), m.io.main_buf());
    // main_fill counts the three bytes already staged in the buffer; they must come out first, so
    // the DEFLATE stream starts at offset 3.
    m.io.main_fill = header.size();
    ASSERT_EQ(deflate_pack(m.io), Status::ok);
    m.io.flush_output();
    EXPECT_EQ(m.io.bytes_read, data.size());
    ASSERT_GT(m.output.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), m.output.begin()));
    EXPECT_EQ(zlib_inflate(Bytes(m.output.begin() + 3, m.output.end()), data.size()), data);
}

TEST(DeflateCodec, UnpackReadsNoFurtherThanThePackedSize) {
    const Bytes data = repetitive(100000);
    Bytes packed = test::pack_with(deflate_pack, data);
    const std::size_t packed_size = packed.size();
    packed.insert(packed.end(), 1000, 0xAA);
    test::MemoryIo m;
    m.setup_unpack(packed, data.size());
    // The limit excludes the 1000 filler bytes that follow the stream in the input.
    m.io.member_packed = packed_size;
    ASSERT_EQ(deflate_unpack(m.io), Status::ok);
    EXPECT_LE(m.input_pos, packed_size);
    EXPECT_EQ(m.output, data);
    EXPECT_EQ(m.io.bytes_produced, data.size());
}

TEST(DeflateCodec, DamagedStreamsAreReportedAndBounded) {
    const Bytes data = repetitive(50000);
    const Bytes packed = test::pack_with(deflate_pack, data);
    // The short streams are built from header bits, lowest first: 0x07 is a final block of type 3,
    // which is reserved, and 0x01 is a final stored block whose length 5 needs the complement
    // 0xFFFA, not 0. The last two cases use an intact stream with a wrong member size, which must
    // also count as damage.
    struct Case {
        const char* name;
        Bytes packed;
        std::uint64_t size;
        std::size_t max_out;
    } cases[] = {
        {"cut in half", Bytes(packed.begin(), packed.begin() + packed.size() / 2), data.size(), data.size()},
        {"no input", {}, data.size(), 0},
        {"reserved block type", {0x07, 0x00, 0x00}, 10, 10},
        {"stored block length check fails", {0x01, 0x05, 0x00, 0x00, 0x00, 'a'}, 5, 5},
        {"member size smaller than the stream", packed, 1000, 1000},
        {"member size larger than the stream", packed, data.size() + 1, data.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = Status::ok;
        Bytes out = test::unpack_with(deflate_unpack, c.packed, c.size, &st);
        EXPECT_EQ(st, Status::damaged);
        EXPECT_LE(out.size(), c.max_out);
    }
}

TEST(DeflateCodec, FlippedBitsNeverOverrunOrHang) {
    const Bytes data = random_bytes(3000, 3);
    Bytes text = repetitive(20000);
    text.insert(text.end(), data.begin(), data.end());
    const Bytes packed = test::pack_with(deflate_pack, text);
    std::mt19937 rng(11);
    int damaged = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes bad = packed;
        bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        Status st = Status::ok;
        Bytes out = test::unpack_with(deflate_unpack, bad, text.size(), &st);
        EXPECT_LE(out.size(), text.size());
        // A raw stream has no checksum, so a flip that only changes a literal can pass as ok; then
        // just the length is certain.
        if (st == Status::damaged) ++damaged;
        else EXPECT_EQ(out.size(), text.size());
    }
    EXPECT_GT(damaged, 0);
}

}  // namespace
}  // namespace q9
