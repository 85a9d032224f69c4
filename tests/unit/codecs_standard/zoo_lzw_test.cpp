// ZOO method 1 (LZW) unpacking: streams from the test's own packer come back byte for byte
// (with table clears, a full table, codes naming the string being defined); streams with
// codes not yet defined, without an end code or with more bytes than the member holds are
// damaged and never produce more than the member's size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/standard/zoo_lzw.hpp"
#include "support/archive_in_memory.hpp"
#include "support/q9_run.hpp"
#include "support/zoo_builder.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// LSB-first codes of the given widths, as a hand-made stream.
Bytes codes(const std::vector<std::pair<unsigned, unsigned>>& code_width) {
    Bytes out;
    std::uint32_t acc = 0;
    unsigned n = 0;
    for (auto [code, width] : code_width) {
        acc |= code << n;
        n += width;
        while (n >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    if (n > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return out;
}

Bytes unpack(const Bytes& packed, std::uint64_t size, Status* status) {
    Bytes out;
    auto run = test::run_unpacker(zoo_lzw_unpack, packed, size, CheckKind::none, 0, 0,
                                  [&](const std::uint8_t* b, std::size_t n) { out.insert(out.end(), b, b + n); });
    *status = run.status;
    EXPECT_LE(run.produced, size);
    return out;
}

TEST(ZooLzw, StreamsOfTheTestPackerComeBackWhole) {
    std::mt19937 gen(1);
    Bytes noise(50000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(gen() % 97);
    const Bytes alice = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    const struct {
        const char* what;
        Bytes data;
        int codes_when_full;
    } cases[] = {
        {"empty", {}, 100},
        {"one byte", {'x'}, 100},
        {"runs: codes naming the string being defined", Bytes(3000, 'a'), 100},
        {"text, clears after a full table", alice, 200},
        {"text, clear as soon as the table is full", alice, 0},
        {"noise, a full table kept to the end", noise, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Status status;
        const Bytes packed = test::zoo_build::lzw_pack(c.data, c.codes_when_full);
        EXPECT_TRUE(unpack(packed, c.data.size(), &status) == c.data);
        EXPECT_EQ(status, Status::ok);
    }
}

TEST(ZooLzw, DamagedStreams) {
    const Bytes text = test::zoo_build::bytes_of("abcabcabcabcabcabcabc");
    const Bytes good = test::zoo_build::lzw_pack(text);
    const struct {
        const char* what;
        Bytes packed;
        std::uint64_t size;
    } cases[] = {
        {"first code after a clear names a string", codes({{256, 9}, {300, 9}, {257, 9}}), 4},
        {"code beyond the next string", codes({{256, 9}, {'a', 9}, {'b', 9}, {262, 9}, {257, 9}}), 10},
        {"the end code right after a clear", codes({{256, 9}, {257, 9}}), 1},
        {"no end code", Bytes(good.begin(), good.end() - 2), text.size()},
        {"nothing at all", {}, 5},
        {"more bytes than the member holds", good, text.size() - 3},
        {"fewer bytes than the member holds", good, text.size() + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Status status;
        (void)unpack(c.packed, c.size, &status);
        EXPECT_EQ(status, Status::damaged);
    }
}

}  // namespace
}  // namespace q9
