// The HAP method: the packed bytes of an empty and a one-byte member worked out by hand,
// round trips over the corpus and edge inputs (model resets, counts reaching 255, totals
// that make a context halve), encoder and decoder resetting at the same bytes, and damaged
// streams that end cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/arith/arith_coder.hpp"
#include "codecs/standard/hap_method.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

void expect_round_trip(const Bytes& data, const std::string& what) {
    const Bytes packed = test::pack_with(hap_pack, data);
    Status status = Status::damaged;
    const Bytes back = test::unpack_with(hap_unpack, packed, data.size(), &status);
    EXPECT_EQ(status, Status::ok) << what;
    EXPECT_TRUE(back == data) << what << ": " << data.size() << " bytes";
}

// Nothing coded: bit 14 of low (0), sixteen 1 bits, the dropped partial byte, a zero byte.
// 'A' is coded in the uniform context (the order-0 counts are all 0) as [190, 191) of 256:
// the settled byte BE, then the same ending.
TEST(HapMethod, EmptyAndOneByteMembersPackAsWorkedOutByHand) {
    EXPECT_EQ(test::pack_with(hap_pack, Bytes{}), (Bytes{0x7F, 0xFF, 0x00}));
    EXPECT_EQ(test::pack_with(hap_pack, Bytes{'A'}), (Bytes{0xBE, 0x7F, 0xFF, 0x00}));
    Status status = Status::damaged;
    EXPECT_EQ(test::unpack_with(hap_unpack, Bytes{0xBE, 0x7F, 0xFF, 0x00}, 1, &status), Bytes{'A'});
    EXPECT_EQ(status, Status::ok);
}

TEST(HapMethod, EdgeInputsRoundTrip) {
    Bytes run_a(5000, 'a');  // one count climbs past 255 many times
    Bytes two_runs(3000, 'x');
    two_runs.insert(two_runs.end(), 3000, 'y');
    Bytes cycle;  // all 256 bytes over and over: full contexts, totals that halve
    for (int i = 0; i < 40000; ++i) cycle.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"one byte", {0}},
        {"two bytes", {0xFF, 0x00}},
        {"seeded letters", {'t', 'h', 'e', ' ', 't', 'h', 'e'}},
        {"one byte repeated", run_a},
        {"two runs", two_runs},
        {"all bytes cycling", cycle},
        {"random, many resets", random_bytes(300000, 7)},
    };
    for (const auto& [what, data] : cases) expect_round_trip(data, what);
}

TEST(HapMethod, CorpusRoundTripsAndTextPacksWell) {
    for (const auto& f : std::filesystem::directory_iterator(test::shared_path("corpus"))) {
        if (!f.is_regular_file()) continue;
        const Bytes data = test::read_bytes(f.path());
        expect_round_trip(data, f.path().filename().string());
        if (f.path().extension() == ".txt") {  // text packs smaller than with DEFLATE at level 9
            const Bytes packed = test::pack_with(hap_pack, data);
            uLongf deflated = compressBound(static_cast<uLong>(data.size()));
            Bytes out(deflated);
            ASSERT_EQ(compress2(out.data(), &deflated, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
            EXPECT_LT(packed.size(), deflated) << f.path().filename();
        }
    }
}

// Encoder and decoder fill the pool and start again at the same bytes.
TEST(HapMethod, PackerAndUnpackerResetAtTheSameBytes) {
    const Bytes data = random_bytes(120000, 3);
    test::MemoryIo m;
    m.setup_pack({});
    std::vector<std::size_t> pack_resets, unpack_resets;
    {
        auto model = std::make_unique<HapModel>();
        model->reset();
        ArithCoder coder(m.io);
        coder.arith_encode_start();
        for (std::size_t i = 0; i < data.size(); ++i) {
            const unsigned before = model->resets();
            model->encode(coder, data[i]);
            if (model->resets() != before) pack_resets.push_back(i);
        }
        coder.arith_encode_finish_zero_byte();
    }
    const Bytes packed = m.output;
    test::MemoryIo u;
    u.setup_unpack(packed, data.size());
    auto model = std::make_unique<HapModel>();
    model->reset();
    ArithCoder coder(u.io);
    coder.arith_decode_start();
    for (std::size_t i = 0; i < data.size(); ++i) {
        const unsigned before = model->resets();
        const int b = model->decode(coder);
        ASSERT_EQ(b, data[i]) << "byte " << i;
        if (model->resets() != before) unpack_resets.push_back(i);
    }
    EXPECT_GE(pack_resets.size(), 3u);
    EXPECT_EQ(pack_resets, unpack_resets);
}

// Cut, flipped and random streams: the unpacker stops by itself, never gives more than the
// member's size, and a stream that is not the member's is reported or differs.
TEST(HapMethod, DamagedStreamsEndCleanly) {
    const Bytes text = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    const Bytes data(text.begin(), text.begin() + 20000);
    const Bytes packed = test::pack_with(hap_pack, data);
    Bytes flipped = packed;
    flipped[packed.size() / 2] ^= 0x10;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"cut in half", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2))},
        {"byte flipped", flipped},
        {"nothing", {}},
    };
    for (const auto& [what, stream] : cases) {
        Status status = Status::ok;
        const Bytes out = test::unpack_with(hap_unpack, stream, data.size(), &status);
        EXPECT_LE(out.size(), data.size()) << what;
        EXPECT_TRUE(status == Status::damaged || out != data) << what;
    }
    // Random bytes decode to random bytes that fill and reset the pool again and again; a
    // huge member size ends at the stream's end.
    Status status = Status::ok;
    const Bytes out = test::unpack_with(hap_unpack, random_bytes(50000, 9), 1u << 30, &status);
    EXPECT_EQ(status, Status::damaged);
    EXPECT_LT(out.size(), 1u << 30);
}

}  // namespace
}  // namespace q9
