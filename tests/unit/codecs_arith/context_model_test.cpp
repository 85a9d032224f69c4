#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "codecs/arith/context_model.hpp"
#include "support/memory_io.hpp"

#include "q9_run.hpp"

namespace q9 {
namespace {

using test::MemoryIo;
using test::pack_with;
using test::unpack_with;
using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;
using Step = ContextModel::Step;

struct Coder {
    const char* name;
    MethodFn pack;
    MethodFn unpack;
    int level;  // the level setting handed to the pack routine
};
const Coder kCoders[] = {{"hsc", hsc_pack, hsc_unpack, -1},  {"xsc", xsc_pack, xsc_unpack, -1},
                         {"gsc", gsc_pack, gsc_unpack, -1},  {"fsc0", fsc_pack, fsc_unpack, 0},
                         {"fsc1", fsc_pack, fsc_unpack, 1},  {"fsc2", fsc_pack, fsc_unpack, 2},
                         {"fsc3", fsc_pack, fsc_unpack, 3}};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Words drawn at random from a large made-up vocabulary: many distinct contexts of every
// order, so the slot pool is recycled and order-4 contexts are dropped.
Bytes many_words(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        const int len = 2 + static_cast<int>(rng() % 7);
        for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
        vocab.push_back(w + (rng() % 9 == 0 ? ".\n" : " "));
    }
    Bytes b;
    while (b.size() < n) {
        const std::string& w = vocab[rng() % vocab.size()];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
    return b;
}

void expect_round_trip(const Coder& c, const Bytes& data) {
    const Bytes packed = pack_with(c.pack, data, c.level);
    Status st = Status::damaged;
    const Bytes out = unpack_with(c.unpack, packed, data.size(), &st);
    EXPECT_EQ(st, Status::ok) << c.name << " size " << data.size();
    ASSERT_EQ(out.size(), data.size()) << c.name;
    EXPECT_TRUE(out == data) << c.name << " size " << data.size();
}

// Drives one model directly through an encoder, recording every coding step.
struct Traced {
    explicit Traced(const ContextModelShape& shape) : coder(mem.io), model(shape, coder) {
        coder.arith_encode_start();
        model.trace = &steps;
    }
    // Codes the bytes and returns, per byte, the steps it took.
    std::vector<std::vector<Step>> code(const std::string& s) {
        std::vector<std::vector<Step>> per_byte;
        for (unsigned char ch : s) {
            const std::size_t before = steps.size();
            model.code(ch);
            per_byte.emplace_back(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end());
        }
        return per_byte;
    }
    MemoryIo mem;
    ArithCoder coder;
    ContextModel model;
    std::vector<Step> steps;
};


// ---- fixed streams -----------------------------------------------------------------------

TEST(ContextModel, EmptyMemberPacksToTheEndSymbolAlone) {
    const struct {
        const char* name;
        MethodFn pack;
        int level;
        Bytes expected;
    } cases[] = {{"hsc", hsc_pack, -1, {0xFF, 0x40}}, {"xsc", xsc_pack, -1, {0xFF, 0x40}},
                 {"gsc", gsc_pack, -1, {0xFF, 0x40}}, {"fsc0", fsc_pack, 0, {0x3F, 0xD0}},
                 {"fsc1", fsc_pack, 1, {0x7F, 0xD0}}, {"fsc2", fsc_pack, 2, {0xBF, 0xD0}},
                 {"fsc3", fsc_pack, 3, {0xFF, 0xD0}}};
    for (const auto& c : cases) EXPECT_EQ(pack_with(c.pack, Bytes{}, c.level), c.expected) << c.name;
}

TEST(ContextModel, FscLevelSettingIsMappedStoredInTheStreamAndWrittenBack) {
    const Bytes data = bytes_of("levels travel in the first two bits");
    const struct {
        int setting;
        int level;
    } cases[] = {{-1, 1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {99, 3}};
    for (const auto& c : cases) {
        MemoryIo m;
        m.setup_pack(data);
        m.io.level = c.setting;
        ASSERT_EQ(fsc_pack(m.io), Status::ok);
        EXPECT_EQ(m.io.level, c.level) << c.setting;
        ASSERT_FALSE(m.output.empty());
        EXPECT_EQ(m.output[0] >> 6, c.level) << c.setting;
        // The unpacker takes the level from the stream, whatever the setting says.
        MemoryIo u;
        u.setup_unpack(m.output, data.size());
        u.io.level = c.level == 3 ? 0 : 3;
        ASSERT_EQ(fsc_unpack(u.io), Status::ok);
        u.io.flush_output();
        EXPECT_EQ(u.io.level, c.level) << c.setting;
        EXPECT_EQ(u.output, data);
    }
}

// ---- one mechanism at a time, on states worked out by hand ----------------------------

// "aaa": the first byte at order -1 over 257 symbols; the second in the order-0 context seen
// once, whose escape weighs 2 while new_ctx_escapes[0] is 16; the hit lowers it to 15. The
// third in the order-1 context seen once, whose escape weighs 1 (new_ctx_escapes[1] = 15).
TEST(ContextModel, ContextSeenOnceEscapesByNewContextCounter) {
    Traced t(hsc_shape());
    const auto steps = t.code("aaa");
    EXPECT_EQ(steps[0], (std::vector<Step>{{97, 98, 257}}));
    EXPECT_EQ(steps[1], (std::vector<Step>{{0, 1, 3}}));
    EXPECT_EQ(steps[2], (std::vector<Step>{{0, 1, 2}}));
    EXPECT_EQ(t.model.new_ctx_escapes(0), 15);
    EXPECT_EQ(t.model.new_ctx_escapes(1), 14);
}

// "ab": 'b' escapes from the order-0 context seen once (escape weight 2, counter up to 17),
// then order -1 codes it without the excluded 'a': rank 97 of 256.
TEST(ContextModel, EscapeExcludesAndShrinksOrderMinusOne) {
    Traced t(hsc_shape());
    const auto steps = t.code("ab");
    EXPECT_EQ(steps[1], (std::vector<Step>{{1, 3, 3}, {97, 98, 256}}));
    EXPECT_EQ(t.model.new_ctx_escapes(0), 17);
    // The end symbol after "abc" escapes from the order-0 context (a, b, c) and is coded at
    // order -1 with three values excluded.
    Traced u(hsc_shape());
    u.code("abc");
    const std::size_t before = u.steps.size();
    u.model.code(ContextModel::kEnd);
    ASSERT_EQ(u.steps.size(), before + 2);
    EXPECT_EQ(u.steps.back(), (Step{253, 254, 254}));
}

// Escapes from order-1 contexts seen once push new_ctx_escapes[1] up to 32 and no further;
// hits on order-4 contexts seen once pull new_ctx_escapes[4] down to 0 and no further.
TEST(ContextModel, NewContextCounterStaysWithinItsRange) {
    Traced up(hsc_shape());
    std::string s;
    for (int pass = 0; pass < 2; ++pass)
        for (int c = 1; c <= 100; ++c) {
            s += static_cast<char>(c);
            s += static_cast<char>(0xF0 + pass);
        }
    up.code(s);
    EXPECT_EQ(up.model.new_ctx_escapes(1), 32);
    Traced down(hsc_shape());
    std::string period;
    for (int c = 0; c < 40; ++c) period += static_cast<char>('0' + c);
    down.code(period + period);
    EXPECT_EQ(down.model.new_ctx_escapes(4), 0);
}

// A period of 16 distinct bytes, twice. In the second period 'a' is a hit in the order-0
// context (hit_run 0 -> 1), 'b' .. 'd' hit contexts of order 1 .. 3 seen once and from 'e'
// on the order-4 contexts seen once are hit: from hit_run 5 on their single count is
// doubled against an escape of 1, at hit_run 10 (symbol 'k', total 1) quadrupled.
TEST(ContextModel, HitRunDoublesFromFiveAndQuadruplesAtTen) {
    Traced t(hsc_shape());
    const std::string period = "abcdefghijklmnop";
    t.code(period);
    const auto steps = t.code(period);
    EXPECT_EQ(steps[4], (std::vector<Step>{{0, 1, 2}}));   // 'e', hit_run 4
    EXPECT_EQ(steps[5], (std::vector<Step>{{0, 2, 3}}));   // 'f', hit_run 5
    EXPECT_EQ(steps[9], (std::vector<Step>{{0, 2, 3}}));   // 'j', hit_run 9
    EXPECT_EQ(steps[10], (std::vector<Step>{{0, 4, 5}}));  // 'k', hit_run 10
    EXPECT_EQ(steps[15], (std::vector<Step>{{0, 4, 5}}));  // 'p', hit_run stays 10
    EXPECT_EQ(t.model.hit_run(), 10);
}

// Once the drop countdown has run out, no order-4 context is created any more, while
// order 3 still is.
TEST(ContextModel, DropCountdownStopsOrderFourCreation) {
    Traced t(hsc_shape());
    const Bytes words = many_words(200000, 7);
    std::string s(words.begin(), words.end());
    t.code(s);
    ASSERT_EQ(t.model.max_order(), 3);
    t.code("QWERTY");
    const std::uint32_t h = t.model.history();
    t.code("!");
    EXPECT_EQ(t.model.find(4, h), ContextModel::kNil);
    EXPECT_NE(t.model.find(3, h), ContextModel::kNil);
}

// Pruning keeps a context's first symbol even at frequency 1 and leaves ctx_count alone;
// halving keeps every symbol.
TEST(ContextModel, PruningRescaleKeepsFirstSymbolAndCount) {
    const struct {
        const char* input;
        bool pruning;
        std::vector<std::pair<std::uint8_t, std::uint16_t>> before, after;
        std::uint16_t total_after;
    } cases[] = {
        {"ab", true, {{'a', 1}, {'b', 1}}, {{'a', 1}}, 1},
        {"aab", true, {{'a', 2}, {'b', 1}}, {{'a', 1}}, 1},
        {"aab", false, {{'a', 2}, {'b', 1}}, {{'a', 1}, {'b', 1}}, 2},
    };
    for (const auto& c : cases) {
        Traced t(xsc_shape());
        t.code(c.input);
        const std::uint32_t x = t.model.find(0, 0);
        ASSERT_NE(x, ContextModel::kNil);
        ASSERT_EQ(t.model.symbols(x), c.before) << c.input;
        const std::uint8_t count = t.model.ctx_count(x);
        const std::uint32_t free_before = t.model.free_blocks();
        t.model.rescale_for_test(x, c.pruning);
        EXPECT_EQ(t.model.symbols(x), c.after) << c.input;
        EXPECT_EQ(t.model.ctx_total(x), c.total_after) << c.input;
        EXPECT_EQ(t.model.ctx_count(x), count) << c.input;
        if (c.pruning) {
            EXPECT_NE(t.model.free_blocks(), free_before) << "the dropped block goes to the pool";
        }
    }
}

// New contexts enter after slot 0 until the creation count passes the threshold; the
// middle is first recomputed by creation threshold + 1, which restarts its countdown.
TEST(ContextModel, MiddleIsFirstRecomputedAfterItsThreshold) {
    const struct {
        ContextModelShape shape;
        std::uint32_t threshold, every;
    } cases[] = {{xsc_shape(), 5000, 1000}, {gsc_shape(), 25000, 5000}, {fsc_shape(0), 5000, 1000},
                 {fsc_shape(1), 25000, 5000}};
    const Bytes words = many_words(30000, 3);
    for (const auto& c : cases) {
        Traced t(c.shape);
        std::size_t i = 0;
        for (; i < words.size() && t.model.age_middle() == 0; ++i) {
            EXPECT_LE(t.model.creations(), c.threshold) << c.shape.name;
            t.model.code(words[i]);
        }
        ASSERT_LT(i, words.size()) << c.shape.name << " never recomputed its middle";
        const std::uint64_t beyond = t.model.creations() - (c.threshold + 1);
        EXPECT_EQ(t.model.middle_countdown(), c.every - beyond) << c.shape.name;
    }
}

// Random bytes exhaust the block pool, which then gives blocks back from other contexts.
TEST(ContextModel, BlockReleaseRefillsThePool) {
    Traced t(hsc_shape());
    const Bytes data = random_bytes(300000, 11);
    t.code(std::string(data.begin(), data.end()));
    EXPECT_GT(t.model.releases(), 0u);
}

// ---- round trips ---------------------------------------------------------------------------

class ContextModelRoundTrip : public ::testing::TestWithParam<Coder> {};

TEST_P(ContextModelRoundTrip, EdgeInputs) {
    const Bytes zeros(1 << 20, 0);
    // Random bytes exhaust every model's block pool well before 300 KB; a whole megabyte
    // (slow: every context's chain is long) only for the smallest model.
    const Bytes random = random_bytes(std::strcmp(GetParam().name, "hsc") == 0 ? 1 << 20 : 300000, 5);
    const Bytes words = many_words(600000, 9);
    std::vector<Bytes> inputs = {{}, {0x41}, {0x41, 0x42}, {0, 0, 0}, zeros, random, words};
    for (std::size_t n : {64511u, 64512u, 64513u, 64514u}) inputs.push_back(many_words(n, static_cast<std::uint32_t>(n)));
    for (const Bytes& d : inputs) expect_round_trip(GetParam(), d);
}

// Size and CRC-32 of each corpus file's packed form, per coder in the order of kCoders. The
// streams are the format: a change that still round-trips but alters them shows up here.
struct Pinned {
    const char* file;
    struct {
        std::size_t size;
        std::uint32_t crc;
    } packed[std::size(kCoders)];
};
const Pinned kPinned[] = {
    {"alice29.txt", {{41839, 0x5FDE2156}, {42148, 0xFAF53D97}, {41320, 0xA9056725}, {41881, 0xE320ED98}, {41287, 0x6BF2449D}, {41287, 0x79C83725}, {41287, 0xC10EE472}}},
    {"asyoulik.txt", {{38329, 0xB1AC5DC7}, {38557, 0xC7A68504}, {37998, 0x678AD659}, {38339, 0x82EB1E68}, {38007, 0x36CB09F6}, {38007, 0x09964CD5}, {38007, 0xAA72720B}}},
    {"fireworks.jpeg", {{124145, 0x60505999}, {123470, 0x2872067A}, {125210, 0xF72469CD}, {125234, 0x8651C5D6}, {125907, 0x15B09BDE}, {126858, 0xD7F5C72B}, {127560, 0x60294A23}}},
    {"geo.protodata", {{14133, 0x035B0B35}, {13979, 0x2AB7297F}, {13844, 0xF15E1997}, {14038, 0x6AA6D1E9}, {13887, 0x910582D9}, {13887, 0x3E9FF7D3}, {13887, 0xED3926EA}}},
    {"html", {{13289, 0x63806401}, {13375, 0x404AD49D}, {13232, 0x4C407FB0}, {13258, 0x1DECBF80}, {13177, 0x38703F43}, {13177, 0x39EBA2CC}, {13177, 0x3962D649}}},
    {"kppkn.gtb", {{37097, 0xF4855D93}, {37293, 0xAD26E5EC}, {37099, 0x4B2688BC}, {37127, 0xB1D42456}, {37127, 0x994A1305}, {37127, 0xE0E84AF0}, {37127, 0xC8767DA3}}},
    {"lcet10.txt", {{108650, 0xFCB3EED9}, {108817, 0x34EA0C56}, {103388, 0x41F6D17D}, {109064, 0x62903CD3}, {103375, 0x7D723F97}, {103375, 0xAD6059BB}, {103375, 0xE291845F}}},
    {"paper-100k.pdf", {{82507, 0x892FD4EA}, {81881, 0xBA5845CA}, {82506, 0xBFD3F7BE}, {83236, 0xF0821ED7}, {83179, 0xA09EDE0F}, {83658, 0xECFC08AB}, {84041, 0x9B557630}}},
    {"plrabn12.txt", {{143399, 0x4251DB00}, {144260, 0x9FC380BF}, {137629, 0x05D19796}, {145041, 0x6E40C651}, {137762, 0xB213B553}, {137762, 0x2BC9FF39}, {137762, 0x5C80391F}}},
    {"urls.10K", {{204153, 0xA931D566}, {198716, 0xD68300C6}, {171001, 0xCD3A6AAC}, {199526, 0xCE82FDE1}, {170958, 0xA128E44D}, {164976, 0x332EF7AF}, {163817, 0x6B3B46B2}}},
};

TEST_P(ContextModelRoundTrip, CorpusPackedFormsArePinned) {
    const std::filesystem::path dir = std::filesystem::path(Q9_SHARED_DIR) / "corpus";
    const Coder& c = GetParam();
    std::size_t k = 0;
    while (std::strcmp(kCoders[k].name, c.name) != 0) ++k;
    for (const Pinned& p : kPinned) {
        const Bytes data = test::read_bytes(dir / p.file);
        ASSERT_FALSE(data.empty()) << p.file;
        const Bytes packed = pack_with(c.pack, data, c.level);
        EXPECT_EQ(packed.size(), p.packed[k].size) << c.name << " " << p.file;
        EXPECT_EQ(crc32(0, packed.data(), static_cast<uInt>(packed.size())), p.packed[k].crc) << c.name << " " << p.file;
        Status st = Status::damaged;
        const Bytes out = unpack_with(c.unpack, packed, data.size(), &st);
        EXPECT_EQ(st, Status::ok) << c.name << " " << p.file;
        EXPECT_TRUE(out == data) << c.name << " " << p.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ContextModelRoundTrip, ::testing::ValuesIn(kCoders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- damaged streams -------------------------------------------------------------------

TEST(ContextModel, DamagedStreamsStopAtTheMemberSize) {
    const Bytes data = many_words(20000, 4);
    for (const Coder& c : kCoders) {
        const Bytes packed = pack_with(c.pack, data, c.level);
        Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
        Bytes flipped = packed;
        flipped[packed.size() / 3] ^= 0x10;
        for (const Bytes& bad : {truncated, flipped}) {
            Status st = Status::ok;
            const Bytes out = unpack_with(c.unpack, bad, data.size(), &st);
            EXPECT_LE(out.size(), data.size()) << c.name;
            EXPECT_FALSE(st == Status::ok && out == data) << c.name;
        }
        // A size larger than the stream holds: the end symbol comes first.
        Status st = Status::ok;
        const Bytes out = unpack_with(c.unpack, packed, data.size() + 10, &st);
        EXPECT_EQ(st, Status::damaged) << c.name;
        EXPECT_EQ(out, data) << c.name;
    }
}

}  // namespace
}  // namespace q9
