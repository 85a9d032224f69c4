// Method 6 blocks: header fields from the options, the history prefix, the run-length pass
// and its side stream, the raw short arrays, refused headers and round trips of every model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codecs/own/ppm_coder.hpp"
#include "codecs/own/run_length_ppm.hpp"
#include "q9_run.hpp"

namespace q9::ppm {
namespace {
using test::random_bytes;

// Puts the history prefix in front of the data because the model takes the bytes before the
// current one as context, and the first data byte has none of its own. The result is kPrefix bytes
// longer than the member, so callers pass the member's size separately.
std::vector<std::uint8_t> with_prefix(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> x(kPrefix);
    fill_history_prefix(x.data());
    x.insert(x.end(), data.begin(), data.end());
    return x;
}

// A d or l of -1 stands for an option not given, which settings_from_options turns into model 9
// with the run-length pass at level 3.
std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& data, int d = -1, int l = -1) {
    std::vector<std::uint8_t> x = with_prefix(data);
    return pack_block(x, data.size(), settings_from_options(d, l));
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The side stream's symbols, decoded from a block.
std::vector<unsigned> side_symbols(const std::vector<std::uint8_t>& block) {
    // Header numbers are big-endian: bytes 7-10 hold the side stream's size in bytes and bytes
    // 11-14 its symbol count. Each byte is widened before the shift, since a value of 128 or more
    // shifted by 24 would not fit a signed int.
    const std::uint32_t s = (std::uint32_t{block[7]} << 24) | (std::uint32_t{block[8]} << 16) |
                            (std::uint32_t{block[9]} << 8) | block[10];
    const std::uint32_t count = (std::uint32_t{block[11]} << 24) | (std::uint32_t{block[12]} << 16) |
                                (std::uint32_t{block[13]} << 8) | block[14];
    // The side stream starts right after the 15-byte header and the PPM stream follows it, so the
    // reader is bounded by s.
    BitReader bits(block.data() + kHeader, block.data() + kHeader + s);
    RangeDecoder dec(bits);
    SideModel m;
    std::vector<unsigned> out;
    // The count has to come from the header: the reader supplies zeros past its end, so the
    // decoder would go on producing symbols. SideModel adapts with each symbol, so decoding must
    // start from a new model and keep the order.
    for (std::uint32_t k = 0; k < count; ++k) out.push_back(m.decode(dec));
    return out;
}

void expect_round_trip(const std::vector<std::uint8_t>& data, int d, int l = -1) {
    const std::vector<std::uint8_t> block = pack(data, d, l);
    // Even a member of no bytes packs to a full header, so an empty vector cannot be a valid
    // block.
    ASSERT_FALSE(block.empty()) << "D" << d;
    std::vector<std::uint8_t> out;
    const char* error = nullptr;
    ASSERT_TRUE(unpack_block(block.data(), block.size(), data.size(), out, error)) << "D" << d << ": " << error;
    ASSERT_EQ(out, data) << "D" << d;
}

TEST(Method6Block, HeaderByteZeroAndLevelFromTheOptions) {
    const std::vector<std::uint8_t> data = bytes_of("header test data, long enough");
    const struct {
        int d, l;
        std::uint8_t byte0, byte1;
    } cases[] = {
        {20, -1, 0x03, 3},  // 17..33: model v - 17 without the pass
        {5, -1, 0x85, 3},   // 0..16: model v with the pass
        {-1, -1, 0x89, 3},  // not given: model 9 with the pass, level 3
        {34, 0, 0x89, 0},
        {9, 12, 0x89, 3},   // level 12 is written as 3
        {9, 10, 0x89, 10},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> block = pack(data, c.d, c.l);
        ASSERT_GE(block.size(), kHeader);
        // The top bit of byte 0 says whether the run-length pass ran and the low seven bits hold
        // the model: 5 gives 0x80 | 5 = 0x85, while 20 gives plain 20 - 17 = 3.
        EXPECT_EQ(block[0], c.byte0) << "D" << c.d;
        EXPECT_EQ(block[1], c.byte1) << "L" << c.l;
        EXPECT_EQ(block[2], 0);
    }
    EXPECT_EQ(settings_from_options(-1, 12).level, 3u);
    EXPECT_EQ(arena_size(12), std::size_t{16} << 20);
    EXPECT_EQ(arena_size(0), std::size_t{1} << 20);
    EXPECT_EQ(arena_size(1), std::size_t{4} << 20);
    // 2048 MiB is 2^31 bytes, one more than a signed 32-bit int holds, hence the size_t operand.
    EXPECT_EQ(arena_size(10), std::size_t{2048} << 20);
    EXPECT_EQ(arena_size(31), std::size_t{16} << 20);
}

TEST(Method6Block, HistoryPrefix) {
    std::vector<std::uint8_t> p(kPrefix);
    fill_history_prefix(p.data());
    const std::vector<std::uint8_t> head = {0x71, 0x65, 0x55, 0x49, 0x39, 0x35, 0x25, 0x11, 0x01, 0xF5, 0xE5, 0xE9};
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 12), head);
    EXPECT_EQ(p.back(), 0xF9);
}

TEST(Method6Block, EmptyAndShortMembers) {
    const std::vector<std::uint8_t> empty = pack({});
    // After the model, level and zero bytes come three big-endian words, all 0 here: PPM length,
    // side stream size and symbol count.
    EXPECT_EQ(empty, (std::vector<std::uint8_t>{0x89, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Below 8 bytes the PPM stream is the bytes themselves.
    const std::vector<std::uint8_t> seven = bytes_of("abcdefg");
    // 26 is 9 + 17, model 9 without the pass, so no side stream bytes are added to the size.
    const std::vector<std::uint8_t> block = pack(seven, 26);
    ASSERT_EQ(block.size(), kHeader + 7);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + kHeader, block.end()), seven);
    // Sizes 0 to 8 cross the limit for raw storage: 7 is the last size stored as is, 8 the first
    // that is arithmetic coded.
    for (std::size_t n = 0; n <= 8; ++n) expect_round_trip(std::vector<std::uint8_t>(n, 'q'), 9);
    for (std::size_t n = 0; n <= 8; ++n) expect_round_trip(random_bytes(n, 3), 26);
}

// The first 11 bytes of a run stay in the PPM stream. The rest is counted in side symbols: 64 for
// each full 64 bytes, then a closing symbol for the remainder. The closing symbol is written even
// when it is 0, so a run of exactly 11 costs one symbol and a run of 10 none.
TEST(Method6Block, RunsBecomeSideSymbols) {
    const struct {
        std::vector<std::uint8_t> data;
        std::size_t length;  // what the PPM stream codes
        std::vector<unsigned> symbols;
    } cases[] = {
        {std::vector<std::uint8_t>(11, 'r'), 11, {0}},
        {std::vector<std::uint8_t>(10, 'r'), 10, {}},
        {std::vector<std::uint8_t>(12, 'r'), 11, {1}},
        {[] {
             std::vector<std::uint8_t> v(11 + 64, 'r');
             v.push_back('s');
             return v;
         }(),
         12, {64, 0}},
        // 10000 = 11 + 156 * 64 + 5
        {std::vector<std::uint8_t>(10000, 0), 11, [] {
             std::vector<unsigned> v(156, 64);
             v.push_back(5);
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        const std::vector<std::uint8_t> block = pack(c.data, 9);
        ASSERT_GE(block.size(), kHeader);
        // Bytes 3-6 hold the number of bytes left after the pass, not the size of the packed PPM
        // stream.
        const std::uint32_t length = (std::uint32_t{block[3]} << 24) | (std::uint32_t{block[4]} << 16) |
                                     (std::uint32_t{block[5]} << 8) | block[6];
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(side_symbols(block), c.symbols);
        expect_round_trip(c.data, 9);
    }
}

TEST(Method6Block, RefusedHeadersAndLyingLengths) {
    // The 300 equal bytes give this block a side stream to damage: 11 stay, and the other 289
    // become 64 four times and then 33.
    const std::vector<std::uint8_t> data = bytes_of(std::string(300, 'x') + "some text after the run, some text");
    const std::vector<std::uint8_t> good = pack(data, 9, 0);
    ASSERT_FALSE(good.empty());
    // The block is taken by value and a successful unpack must also restore the data, so a header
    // change that is accepted but alters the output still fails the test.
    auto unpack = [&](std::vector<std::uint8_t> b, std::size_t unpacked, const char*& error) {
        std::vector<std::uint8_t> out;
        const bool ok = unpack_block(b.data(), b.size(), unpacked, out, error);
        if (ok) {
            EXPECT_EQ(out, data);
        }
        return ok;
    };
    const char* error = nullptr;
    // Bits 5-7 of the level byte are not read: 0x20 is level 0.
    std::vector<std::uint8_t> b = good;
    b[1] = 0x20;
    EXPECT_TRUE(unpack(b, data.size(), error));
    b = good;
    b[2] = 1;
    EXPECT_FALSE(unpack(b, data.size(), error));
    EXPECT_STREQ(error, "CoderNum out of valid range");
    // Models end at 16, so 17 is the first refused value and 127 the largest that seven bits hold.
    for (int model : {17, 100, 127}) {
        b = good;
        b[0] = static_cast<std::uint8_t>(0x80 | model);
        EXPECT_FALSE(unpack(b, data.size(), error)) << model;
        EXPECT_STREQ(error, "CoderNum out of valid range");
    }
    b = good;
    // This is the top byte of the length, so the header now claims over 2.1 billion bytes.
    b[3] = 0x7F;  // PPM length beyond the member
    EXPECT_FALSE(unpack(b, data.size(), error));
    b = good;
    b[7] = 0x7F;  // side stream beyond the block
    EXPECT_FALSE(unpack(b, data.size(), error));
    EXPECT_FALSE(unpack(std::vector<std::uint8_t>(good.begin(), good.begin() + 14), data.size(), error));
    // A truncated PPM stream decodes to something else, or stops; never more than asked.
    for (std::size_t cut = kHeader; cut < good.size(); cut += 7) {
        std::vector<std::uint8_t> out;
        // Success is allowed here because missing bits read as zeros; only the output size can be
        // relied on, not the content.
        if (unpack_block(good.data(), cut, data.size(), out, error)) {
            EXPECT_EQ(out.size(), data.size());
        }
    }
}

// Only bits 0-4 of the level byte are read. At level 0 asyoulik.txt outgrows the 1 MiB arena,
// so an unpacker that took 0xE0 for a larger level would model it differently.
TEST(Method6Block, LevelByteKeepsOnlyFiveBits) {
    const struct {
        const char* file;
        std::size_t length;
        int level;
        std::uint8_t byte1;
    } cases[] = {
        {"alice29.txt", 20000, 3, 0x23},
        {"asyoulik.txt", std::string::npos, 0, 0xE0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<std::uint8_t> data =
            bytes_of(test::read_file(test::shared_path(std::string("corpus/") + c.file)).substr(0, c.length));
        std::vector<std::uint8_t> block = pack(data, 9, c.level);
        ASSERT_EQ(block[1], c.level);
        block[1] = c.byte1;
        std::vector<std::uint8_t> out;
        const char* error = nullptr;
        ASSERT_TRUE(unpack_block(block.data(), block.size(), data.size(), out, error)) << error;
        EXPECT_TRUE(out == data);
    }
}

TEST(Method6RoundTrip, EveryModelWithAndWithoutThePass) {
    std::string text = test::read_file(test::shared_path("corpus/asyoulik.txt")).substr(0, 12000);
    text += std::string(300, ' ') + text.substr(0, 3000);  // a run and a long repeat for the match stage
    const std::vector<std::uint8_t> data = bytes_of(text);
    for (int model = 0; model <= 16; ++model) {
        expect_round_trip(data, model);
        // Without the pass the model itself has to code the run of spaces byte by byte.
        expect_round_trip(data, model + 17);
    }
}

TEST(Method6RoundTrip, EdgeInputsAndLevels) {
    std::vector<std::vector<std::uint8_t>> inputs;
    // Lengths around the run threshold: 10 makes no side symbol, 11 makes 0, 12 makes 1, and 75
    // makes 64 and then 0.
    for (std::size_t n : {10u, 11u, 12u, 75u, 10000u}) inputs.push_back(std::vector<std::uint8_t>(n, 'z'));
    inputs.push_back(random_bytes(30000, 1));
    std::vector<std::uint8_t> mixed = random_bytes(2000, 2);
    for (int k = 0; k < 5; ++k) mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 1500);
    inputs.push_back(mixed);
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        for (int level : {0, 1, 2, 3, 10}) expect_round_trip(in, 9, level);
        expect_round_trip(in, 16);
        // Model 6 codes with order 0 alone, and 6 + 17 also leaves out the pass.
        expect_round_trip(in, 6 + 17);
    }
}

// More than a level-0 arena holds: contexts, symbols and matches are recycled, and the
// unpacker must recycle exactly alike.
TEST(Method6RoundTrip, DataThatFillsTheSmallestArena) {
    // A level-0 arena is 1 MiB and a context entry takes 28 bytes, so at most 37449 entries fit,
    // far fewer than these 300000 bytes. The text comes last, so it is coded after the noise has
    // used up the arena.
    std::vector<std::uint8_t> data = random_bytes(300000, 9);
    const std::string text = test::read_file(test::shared_path("corpus/alice29.txt"));
    data.insert(data.end(), text.begin(), text.end());
    for (int model : {0, 9, 3}) expect_round_trip(data, model, 0);
}

// Eight bytes are the shortest array the model codes; seven are copied as they are.
TEST(Method6Block, ArraysOfEightBytesAreCoded) {
    for (const std::string text : {"abcdefg", "abcdefgh"}) {
        SCOPED_TRACE(text);
        const std::vector<std::uint8_t> data = bytes_of(text);
        const std::vector<std::uint8_t> block = pack(data, 26);
        ASSERT_GT(block.size(), kHeader);
        const std::vector<std::uint8_t> stream(block.begin() + kHeader, block.end());
        EXPECT_EQ(stream == data, data.size() < 8);
        expect_round_trip(data, 26);
    }
}

// A stream that needs n bytes is written with n bytes of room and refused with n - 1, and
// nothing lands past the room it was given: the packer then stores the member instead.
TEST(Method6Block, StreamsThatOutgrowTheirAreaAreRefused) {
    constexpr std::uint8_t kGuard = 0xA7;
    auto untouched_from = [](const std::vector<std::uint8_t>& v, std::size_t from) {
        return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), [](std::uint8_t b) { return b == kGuard; });
    };
    const std::vector<std::uint8_t> text = bytes_of(test::read_file(test::shared_path("corpus/alice29.txt")).substr(0, 5000));
    for (const auto& data : {text, bytes_of("seven b")}) {
        SCOPED_TRACE(data.size());
        const std::vector<std::uint8_t> x = with_prefix(data);
        std::vector<std::uint8_t> room(data.size() + 64, kGuard);
        std::size_t need = 0;
        ASSERT_TRUE(encode_array(x.data(), data.size(), 9, arena_size(0), room.data(), room.size(), need));
        const std::vector<std::uint8_t> stream(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(need));
        for (std::size_t cap : {need, need - 1}) {
            std::vector<std::uint8_t> dst(need + 8, kGuard);
            std::size_t written = 0;
            const bool ok = encode_array(x.data(), data.size(), 9, arena_size(0), dst.data(), cap, written);
            EXPECT_EQ(ok, cap == need) << cap;
            if (ok) {
                EXPECT_TRUE(std::equal(stream.begin(), stream.end(), dst.begin()));
            }
            EXPECT_TRUE(untouched_from(dst, cap)) << cap;
        }
    }
    // The side stream of the run-length pass: 300 runs of 11 to 74 bytes.
    std::vector<std::uint8_t> runs;
    for (unsigned k = 0; k < 300; ++k) runs.insert(runs.end(), 11 + (k * 37) % 64, static_cast<std::uint8_t>(k));
    std::vector<std::uint8_t> side(4096, kGuard);
    std::vector<std::uint8_t> copy = runs;
    RunResult r;
    ASSERT_TRUE(run_transform(copy.data(), copy.size(), side.data(), side.size(), r));
    ASSERT_EQ(r.symbols, 300u);
    for (std::size_t cap : {r.side, r.side - 1}) {
        std::vector<std::uint8_t> dst(r.side + 8, kGuard);
        copy = runs;
        RunResult again;
        EXPECT_EQ(run_transform(copy.data(), copy.size(), dst.data(), cap, again), cap == r.side) << cap;
        EXPECT_TRUE(untouched_from(dst, cap)) << cap;
    }
}

// Side streams written by hand. 0xFF bytes read as symbol 64 ("64 more, go on") for as long as
// they last: the copies stop at the member's size, and so does the decoding. A side stream
// that would run one byte past the block is refused before anything is read from it.
TEST(Method6Block, CraftedSideStreamsStayInsideTheMember) {
    const std::vector<std::uint8_t> eleven = pack(std::vector<std::uint8_t>(11, 'r'), 9);
    const std::uint32_t s0 = (std::uint32_t{eleven[7]} << 24) | (std::uint32_t{eleven[8]} << 16) |
                             (std::uint32_t{eleven[9]} << 8) | eleven[10];
    const std::vector<std::uint8_t> ppm(eleven.begin() + kHeader + s0, eleven.end());
    constexpr std::uint32_t kSide = 1u << 16;
    std::vector<std::uint8_t> block = {0x89, 3, 0, 0, 0, 0, 11, 0, 1, 0, 0, 0, 0, 0, 0};
    block.insert(block.end(), kSide, 0xFF);
    block.insert(block.end(), ppm.begin(), ppm.end());
    std::vector<std::uint8_t> out;
    const char* error = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(unpack_block(block.data(), block.size(), 5000, out, error)) << error;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(out == std::vector<std::uint8_t>(5000, 'r'));
    EXPECT_LT(seconds, 5.0) << "the side stream was decoded past the member's size";

    // Seven bytes: no side stream, the PPM stream is the bytes themselves (block of 22 bytes).
    const std::vector<std::uint8_t> seven = bytes_of("abcdefg");
    const std::vector<std::uint8_t> good = pack(seven, 9);
    ASSERT_EQ(good.size(), kHeader + 7);
    for (int side : {7, 8}) {  // to the block's end (nothing left for the bytes), one past
        std::vector<std::uint8_t> b = good;
        b[10] = static_cast<std::uint8_t>(side);
        EXPECT_FALSE(unpack_block(b.data(), b.size(), seven.size(), out, error)) << side;
    }
}

// The peak resident memory of this process, in bytes, after `work`; the peak is reset first
// where the system allows it.
template <typename F>
std::uint64_t peak_growth(F&& work) {
    auto peak = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::uint64_t>(std::stoull(line.substr(6))) * 1024;
        return std::uint64_t{0};
    };
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const std::uint64_t before = peak();
    work();
    const std::uint64_t after = peak();
    return after > before ? after - before : 0;
}

// The level-10 arena is 2 GiB, but only the pages a member touches are taken; and a block
// claiming a PPM length beyond the member is refused before any area is sized from it.
TEST(Method6Memory, FollowsTheMemberNotTheLevelOrTheHeader) {
    constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
    const std::vector<std::uint8_t> data = bytes_of(test::read_file(test::shared_path("corpus/alice29.txt")).substr(0, 30000));
    std::vector<std::uint8_t> block;
    EXPECT_LT(peak_growth([&] {
                  block = pack(data, 9, 10);
                  ASSERT_EQ(block[1], 10);
                  std::vector<std::uint8_t> out;
                  const char* error = nullptr;
                  ASSERT_TRUE(unpack_block(block.data(), block.size(), data.size(), out, error)) << error;
                  EXPECT_TRUE(out == data);
              }),
              kLimit);
    block[3] = 0x7F;  // a PPM length of about 2 GiB for a member of 30000 bytes
    EXPECT_LT(peak_growth([&] {
                  std::vector<std::uint8_t> out;
                  const char* error = nullptr;
                  EXPECT_FALSE(unpack_block(block.data(), block.size(), data.size(), out, error));
              }),
              kLimit);
}

// A member header that claims far more than its block holds: the unpacker stops where the
// stream runs out, instead of decoding zeros up to the claimed size, and takes memory only for
// what it decoded (the areas were once cleared whole, 1 GiB for this claim).
TEST(Method6Memory, AClaimedSizeBeyondTheStreamStopsEarlyAndCostsLittle) {
    // A quarter of the claim: room for AddressSanitizer's shadow of the areas (an eighth).
    constexpr std::uint64_t kLimit = std::uint64_t{256} << 20;
    constexpr std::size_t kClaimed = std::size_t{1} << 30;
    const std::vector<std::uint8_t> data = bytes_of(test::read_file(test::shared_path("corpus/alice29.txt")).substr(0, 30000));
    for (int d : {20, -1}) {  // without the run-length pass, and with it
        SCOPED_TRACE(d);
        const std::vector<std::uint8_t> block = pack(data, d);
        ASSERT_EQ((block[0] & 0x80) != 0, d == -1);
        EXPECT_LT(peak_growth([&] {
                      Unpacked out;
                      const char* error = nullptr;
                      EXPECT_FALSE(unpack_block(block.data(), block.size(), kClaimed, out, error));
                      EXPECT_STREQ(error, "PPMcoder_DecodeArray failed!");
                  }),
                  kLimit);
    }
}

}  // namespace
}  // namespace q9::ppm
