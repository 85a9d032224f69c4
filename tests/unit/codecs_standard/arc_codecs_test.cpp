// The ARC decoders on small streams built by hand: the repeat expansion, squeeze trees
// (sound, looping, out of range) and the LZW codes (a string defined by its own code,
// codes not yet defined). Whole members written by ARC's own programs are decoded in
// tests/e2e/arc_peer_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "codecs/standard/arc_crunched.hpp"
#include "codecs/standard/arc_packed.hpp"
#include "codecs/standard/arc_squashed.hpp"
#include "codecs/standard/arc_squeezed.hpp"
#include "engine/byte_order.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Status status;
    std::string text;
};

Decoded decode(MethodFn fn, const Bytes& packed, std::uint64_t size) {
    std::string text;
    auto r = test::run_unpacker(fn, packed, size, CheckKind::crc16, 0, 0,
                                [&](const std::uint8_t* b, std::size_t n) { text.append(b, b + n); });
    EXPECT_LE(r.produced, size);
    return {r.status, text};
}

// LSB-first packing of codes of the given widths.
Bytes pack_codes(const std::vector<std::pair<unsigned, unsigned>>& codes) {
    Bytes out;
    std::uint64_t acc = 0;
    unsigned n = 0;
    for (auto [code, width] : codes) {
        acc |= std::uint64_t{code} << n;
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

struct RepeatCase {
    const char* what;
    Bytes packed;
    std::string expect;  // with the member size its length
    bool sound;
};

TEST(ArcRepeatExpansion, Cases) {
    const RepeatCase cases[] = {
        {"plain bytes", {'a', 'b', 'c'}, "abc", true},
        {"a run", {'x', 0x90, 5, 'y'}, "xxxxxy", true},
        {"count 1 adds nothing", {'x', 0x90, 1, 'y'}, "xy", true},
        {"marker then 0 is one 0x90", {'q', 0x90, 0}, "q\x90", true},
        // The literal 0x90 is not what the next run repeats: the byte before it is.
        {"run after a literal marker", {'A', 0x90, 0, 0x90, 4, 'B'}, "A\x90" "AAAB", true},
        {"data ends after a marker", {'a', 0x90}, "a", false},
    };
    for (const auto& c : cases) {
        Decoded d = decode(arc_packed_unpack, c.packed, c.expect.size());
        EXPECT_EQ(d.text, c.expect) << c.what;
        EXPECT_EQ(d.status == Status::ok, c.sound) << c.what;
    }
    // A run longer than the member's size is cut at the size and reported.
    Decoded over = decode(arc_packed_unpack, {'z', 0x90, 200}, 10);
    EXPECT_EQ(over.text, std::string(10, 'z'));
    EXPECT_EQ(over.status, Status::damaged);
    // Data that ends early is damaged, not a fatal short read.
    EXPECT_EQ(decode(arc_stored_unpack, {'a', 'b'}, 5).status, Status::damaged);
    EXPECT_EQ(decode(arc_stored_unpack, {'a', 'b'}, 2).text, "ab");
}

// A squeeze tree: node count, then pairs of signed children.
Bytes tree(const std::vector<std::pair<int, int>>& nodes) {
    Bytes out;
    append16le(out, static_cast<std::uint32_t>(nodes.size()));
    for (auto [a, b] : nodes) {
        append16le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(a)));
        append16le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(b)));
    }
    return out;
}
int leaf(int v) { return -(v + 1); }

TEST(ArcSqueeze, DecodesATreeAndEndsAtLeaf256) {
    // Node 0: 0 -> 'a', 1 -> node 1; node 1: 0 -> 0x90, 1 -> node 2; node 2: 0 -> 'b', 1 -> end.
    Bytes packed = tree({{leaf('a'), 1}, {leaf(0x90), 2}, {leaf('b'), leaf(256)}});
    // Codes, bits in the order read: a = 0, 0x90 = 10, b = 110, end = 111.
    Bytes data = pack_codes({{0b0, 1}, {0b011, 3}, {0b0, 1}, {0b111, 3}});
    packed.insert(packed.end(), data.begin(), data.end());
    Decoded d = decode(arc_squeezed_unpack, packed, 3);
    EXPECT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.text, "aba");
    // Without the end code the data is damaged even though the size is reached.
    Bytes cut = tree({{leaf('a'), 1}, {leaf(0x90), 2}, {leaf('b'), leaf(256)}});
    Bytes no_end = pack_codes({{0b0, 1}, {0b011, 3}, {0b0, 1}});
    cut.insert(cut.end(), no_end.begin(), no_end.end());
    EXPECT_EQ(decode(arc_squeezed_unpack, cut, 3).status, Status::damaged);
    // An empty tree is the tree of an empty member.
    EXPECT_EQ(decode(arc_squeezed_unpack, tree({}), 0).status, Status::ok);
}

TEST(ArcSqueeze, BadTreesEndCleanly) {
    const std::pair<const char*, Bytes> cases[] = {
        {"child names no node", tree({{leaf('a'), 7}})},
        {"leaf above 256", tree({{leaf('a'), leaf(300)}})},
        {"more than 256 nodes", Bytes{0x01, 0x01}},
        {"tree cut short", Bytes{0x03, 0x00, 0xFE, 0xFF}},
        // Node 0 leads to itself on both bits: the walk never meets a leaf and must end
        // with the data.
        {"a loop", [] {
             Bytes b = tree({{0, 0}});
             b.insert(b.end(), 100, 0xA5);
             return b;
         }()},
        {"a loop through two nodes", [] {
             Bytes b = tree({{1, leaf('a')}, {0, 0}});
             b.insert(b.end(), 50, 0x00);
             return b;
         }()},
    };
    for (const auto& [what, packed] : cases)
        EXPECT_EQ(decode(arc_squeezed_unpack, packed, 1000).status, Status::damaged) << what;
}

TEST(ArcLzw, DecodesAStringDefinedByItsOwnCode) {
    // A B <257 = AB> <259: defined by this very code, AB + A> -> ABABABA
    Bytes squashed = pack_codes({{'A', 9}, {'B', 9}, {257, 9}, {259, 9}});
    Decoded d = decode(arc_squashed_unpack, squashed, 7);
    EXPECT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.text, "ABABABA");
    // Crunched: the width byte in front and the repeat expansion after.
    Bytes crunched = {12};
    Bytes codes = pack_codes({{'x', 9}, {0x90, 9}, {6, 9}, {'y', 9}});
    crunched.insert(crunched.end(), codes.begin(), codes.end());
    d = decode(arc_crunched_unpack, crunched, 7);
    EXPECT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.text, "xxxxxxy");
}

TEST(ArcLzw, AClearStartsAFreshGroupAtNineBits) {
    // After the clear code the rest of its group of eight 9-bit codes is skipped: the next
    // code starts nine bytes after the group's first byte.
    std::vector<std::pair<unsigned, unsigned>> group = {{'a', 9}, {'b', 9}, {256, 9}};
    for (int k = 0; k < 5; ++k) group.push_back({0x1FF, 9});  // the skipped rest
    group.push_back({'c', 9});
    group.push_back({'d', 9});
    Decoded d = decode(arc_squashed_unpack, pack_codes(group), 4);
    EXPECT_EQ(d.status, Status::ok);
    EXPECT_EQ(d.text, "abcd");
}

TEST(ArcLzw, BadCodesEndCleanly) {
    const std::pair<const char*, Bytes> squashed[] = {
        {"a code not yet defined", pack_codes({{'A', 9}, {300, 9}})},
        {"a first code that is no byte", pack_codes({{258, 9}})},
        {"a string code right after a clear", pack_codes({{'A', 9}, {256, 9}, {0, 54}, {257, 9}})},
    };
    for (const auto& [what, packed] : squashed)
        EXPECT_EQ(decode(arc_squashed_unpack, packed, 100).status, Status::damaged) << what;
    for (std::uint8_t width : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{17}, std::uint8_t{255}}) {
        Bytes crunched = {width, 'a', 0};
        EXPECT_EQ(decode(arc_crunched_unpack, crunched, 1).status, Status::damaged) << int{width};
    }
    // More output than the member's size.
    EXPECT_EQ(decode(arc_squashed_unpack, pack_codes({{'A', 9}, {'B', 9}, {'C', 9}}), 2).status, Status::damaged);
}

}  // namespace
}  // namespace q9
