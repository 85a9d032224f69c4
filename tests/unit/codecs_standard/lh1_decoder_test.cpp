// The -lh1- decoder: the fixed position code, streams made by a small encoder kept here
// (literals and matches, long enough for the tree to be rebuilt several times, matches into
// the window pre-filled with spaces, matches cut at the unpacked size), and real members.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "archive_in_memory.hpp"
#include "codecs/standard/lh1_decoder.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The table takes bytes from the edges of each length's range. For example, 0x90 to 0xBF hold the
// twelve 6-bit codes for values 12 to 23, each covering four byte values, because the bits after
// the prefix are ignored.
TEST(Lh1PositionCode, PrefixesOfThreeToEightBits) {
    struct Case {
        std::uint8_t bits;
        unsigned value, length;
    } cases[] = {
        {0x00, 0, 3},  {0x1F, 0, 3},  {0x20, 1, 4},  {0x3F, 2, 4},  {0x4F, 3, 4},  {0x50, 4, 5},
        {0x8F, 11, 5}, {0x90, 12, 6}, {0xBF, 23, 6}, {0xC0, 24, 7}, {0xEF, 47, 7}, {0xF0, 48, 8},
        {0xFF, 63, 8},
    };
    for (const auto& c : cases) {
        const lh1::PositionCode p = lh1::decode_position_prefix(c.bits);
        EXPECT_EQ(p.value, c.value) << int{c.bits};
        EXPECT_EQ(p.length, c.length) << int{c.bits};
    }
}

// An encoder written from the description of the format: the same adaptive tree, kept in
// the encoder's way (codes read from leaf to root), and the position code built by counting.
class Lh1Encoder {
public:
    Lh1Encoder() {
        // Leaves come first, one per symbol with frequency 1. A son of kT or more marks a leaf and
        // holds symbol + kT; the same number indexes prnt, which leads from a symbol to its leaf.
        for (int i = 0; i < kN; ++i) {
            freq[i] = 1;
            son[i] = i + kT;
            prnt[i + kT] = i;
        }
        // Pairs of neighbours get a parent behind them until the root at kR. Nodes thus lie in
        // order of rising frequency with siblings side by side, and update and rebuild must keep
        // it so.
        for (int i = 0, j = kN; j <= kR; i += 2, ++j) {
            freq[j] = freq[i] + freq[i + 1];
            son[j] = i;
            prnt[i] = prnt[i + 1] = j;
        }
        // A sentinel above any frequency the tree reaches; it ends the search in update at the
        // root. The root's parent 0 ends that function's climb.
        freq[kT] = 0xFFFF;
        prnt[kR] = 0;
    }
    void literal(std::uint8_t b) { symbol(b); }
    void match(unsigned length, unsigned position) {  // length 3..60, position 0..4095
        // Lengths 3 to 60 become symbols 256 to 313, right after the 256 literals, which makes up
        // the 314 symbols of kN.
        symbol(253 + length);
        // The upper six bits by the canonical code of lengths 3..8, then the lower six.
        static constexpr unsigned counts[6] = {1, 3, 8, 12, 24, 16};
        unsigned upper = position >> 6, code = 0, first = 0;
        // Position 2999 has upper bits 46 and lower bits 55. Lengths 3 to 6 cover the values below
        // 24, so at length 7 code is 96 and first is 24, and 96 + 22 = 118 goes out in 7 bits.
        for (unsigned len = 3; len <= 8; ++len) {
            if (upper < first + counts[len - 3]) {
                put(code + (upper - first), len);
                break;
            }
            code = (code + counts[len - 3]) << 1;
            first += counts[len - 3];
        }
        put(position & 63, 6);
    }
    // Pads with zero bits to a whole byte and packs the first bit into the top of each byte. The
    // padding stays in the bit list, so nothing may be encoded afterwards.
    Bytes finish() {
        while (out_bits_.size() % 8) out_bits_.push_back(false);
        Bytes out(out_bits_.size() / 8, 0);
        for (std::size_t i = 0; i < out_bits_.size(); ++i)
            if (out_bits_[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
        return out;
    }
    int rebuilds = 0;

private:
    static constexpr int kN = 314, kT = 2 * kN - 1, kR = kT - 1;
    std::array<unsigned, kT + 1> freq{};
    std::array<int, kT> son{};
    std::array<int, kT + kN> prnt{};
    std::vector<bool> out_bits_;
    std::size_t nbits_ = 0;

    void put(unsigned v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            out_bits_.push_back((v >> i) & 1);
            ++nbits_;
        }
    }
    void symbol(int s) {
        std::vector<bool> path;
        // The walk up from the leaf notes a 1 where the node is the second of its pair. The bits
        // are then sent in reverse, because a decoder starts at the root.
        for (int k = prnt[s + kT]; k != kR; k = prnt[k]) path.push_back(k != son[prnt[k]]);
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            out_bits_.push_back(*it);
            ++nbits_;
        }
        // The tree changes only after the code is out; a decoder can update only once it knows the
        // symbol.
        update(s);
    }
    void rebuild() {
        ++rebuilds;
        int j = 0;
        for (int i = 0; i < kT; ++i)
            if (son[i] >= kT) {
                // Moves the leaves to the front in their old order and halves their frequencies,
                // rounding up so that none becomes 0: 1 stays 1 and 5 becomes 3.
                freq[j] = (freq[i] + 1) / 2;
                son[j] = son[i];
                ++j;
            }
        for (int i = 0, jj = kN; jj < kT; i += 2, ++jj) {
            unsigned f = freq[i] + freq[i + 1];
            // Finds the new parent's place from the back, behind nodes of equal frequency. Its sum
            // is at least that of its second child, so the search stops there at the latest and a
            // parent always lies after its children.
            int k = jj - 1;
            while (f < freq[k]) --k;
            ++k;
            for (int m = jj; m > k; --m) {
                freq[m] = freq[m - 1];
                son[m] = son[m - 1];
            }
            freq[k] = f;
            son[k] = i;
        }
        // The moves above left the parent links stale. Both children of an inner node get the
        // link, while the root is nobody's child and keeps its 0.
        for (int i = 0; i < kT; ++i) {
            if (son[i] >= kT) {
                prnt[son[i]] = i;
            } else {
                prnt[son[i]] = prnt[son[i] + 1] = i;
            }
        }
    }
    void update(int s) {
        // The root counts the symbols, starting at 314, so the first rebuild comes after 32768 -
        // 314 = 32454 of them. Halving leaves the root slightly above or at 16384, so later
        // rebuilds come about twice as often.
        if (freq[kR] == 0x8000) rebuild();
        int c = prnt[s + kT];
        do {
            unsigned k = ++freq[c];
            // The raised frequency now breaks the order. The node trades places with the last one
            // whose frequency is still below k, which restores the order with a single swap.
            if (k > freq[c + 1]) {
                int l = c + 1;
                while (k > freq[l + 1]) ++l;
                freq[c] = freq[l];
                freq[l] = k;
                int i = son[c];
                prnt[i] = l;
                // An inner node has two children to relink; a leaf has only its symbol's entry.
                if (i < kT) prnt[i + 1] = l;
                int j = son[l];
                son[l] = i;
                prnt[j] = c;
                if (j < kT) prnt[j + 1] = c;
                son[c] = j;
                // The climb goes on from the new place, whose parent is the one that gained the
                // count.
                c = l;
            }
        } while ((c = prnt[c]) != 0);
    }
};

Bytes decode(const Bytes& packed, std::uint64_t size, Status* status = nullptr) {
    Bytes out;
    // The unpacker hands over its output in pieces, which are joined here.
    const test::UnpackRun r = test::run_unpacker(lh1_unpack, packed, size, CheckKind::none, 0, 0,
                                                 [&](const std::uint8_t* b, std::size_t n) { out.insert(out.end(), b, b + n); });
    if (status) *status = r.status;
    return out;
}

TEST(Lh1Decoder, LongStreamRebuildsTheTreeAndIsWrittenInPieces) {
    // Skewed bytes and repeats, 200,000 bytes: more than 0x8000 symbols several times over.
    std::mt19937 gen(7);
    // The expected bytes are worked out next to the encoder in a window of the test's own. That
    // matters because std::geometric_distribution may give other values with another standard
    // library.
    Lh1Encoder enc;
    Bytes expect;
    std::array<std::uint8_t, 4096> window{};
    window.fill(' ');
    unsigned pos = 4036;
    while (expect.size() < 200000) {
        if (expect.size() > 100 && gen() % 4 == 0) {
            const auto length = static_cast<unsigned>(3 + gen() % 8), distance = static_cast<unsigned>(1 + gen() % 4000);
            enc.match(length, distance - 1);
            unsigned src = (pos - distance) & 4095;
            // Copying byte by byte lets a match overlap its own output: at distance 1 it repeats
            // the last byte.
            for (unsigned i = 0; i < length; ++i) {
                std::uint8_t b = window[src];
                src = (src + 1) & 4095;
                window[pos] = b;
                pos = (pos + 1) & 4095;
                expect.push_back(b);
            }
        } else {
            auto b = static_cast<std::uint8_t>('a' + std::min(25u, static_cast<unsigned>(std::geometric_distribution<>(0.3)(gen))));
            enc.literal(b);
            window[pos] = b;
            pos = (pos + 1) & 4095;
            expect.push_back(b);
        }
    }
    Bytes packed = enc.finish();
    // Without several rebuilds the stream would not exercise the halving, so the test stops here.
    ASSERT_GE(enc.rebuilds, 3);
    Status s;
    EXPECT_EQ(decode(packed, expect.size(), &s), expect);
    EXPECT_EQ(s, Status::ok);
}

TEST(Lh1Decoder, MatchesReachIntoThePrefilledSpacesAndAreCutAtTheSize) {
    Lh1Encoder enc;
    enc.match(60, 0);     // the byte before the write position: a space
    enc.match(10, 3000);  // far back in the pre-filled window
    enc.literal('x');
    enc.match(3, 0);
    Bytes packed = enc.finish();
    // 60 and 10 spaces from the window, then the literal x and three copies of it. Cut to 72
    // bytes, the last match gives only one of its three.
    Bytes expect(70, ' ');
    expect.insert(expect.end(), 4, 'x');
    EXPECT_EQ(decode(packed, expect.size()), expect);
    // The same stream for fewer bytes: the last match is cut, not completed.
    EXPECT_EQ(decode(packed, 72), Bytes(expect.begin(), expect.begin() + 72));
    // Nothing at all for an empty member.
    EXPECT_TRUE(decode(packed, 0).empty());
}

TEST(Lh1Decoder, InputThatEndsLongBeforeTheOutputIsDamaged) {
    Status s;
    (void)decode(Bytes{0x12, 0x34}, 100000, &s);
    EXPECT_EQ(s, Status::damaged);
}

TEST(Lh1Decoder, RealMembers) {
    struct Case {
        const char* file;
        std::size_t size;
    } cases[] = {{"lhasa_lharc113_lh1.lzh", 18092}, {"lhasa_lengths_lh1-64k.lzh", 65536},
                 {"lhasa_lhmelt_16536_h0_lh1.lzh", 18092}};
    for (const auto& c : cases) {
        const Bytes a = test::read_bytes(test::shared_path(std::string("fixtures/lzh/") + c.file));
        // Offsets of the LZH header: byte 0 is its size without the first two bytes, so the data
        // starts at hs + 2. The packed size is at 7 to 10, and the CRC of the unpacked data
        // follows the name, whose length is at 21.
        const std::size_t hs = a[0], n = a[21];
        const std::uint32_t packed = a[7] | a[8] << 8 | a[9] << 16 | static_cast<std::uint32_t>(a[10]) << 24;
        const std::uint16_t crc = static_cast<std::uint16_t>(a[22 + n] | a[23 + n] << 8);
        const Bytes data(a.begin() + static_cast<std::ptrdiff_t>(hs + 2),
                         a.begin() + static_cast<std::ptrdiff_t>(hs + 2 + packed));
        Status s;
        const Bytes out = decode(data, c.size, &s);
        EXPECT_EQ(s, Status::ok) << c.file;
        // The CRC is compared only when the size is right, so a short output is reported as such.
        ASSERT_EQ(out.size(), c.size) << c.file;
        EXPECT_EQ(crc16_of(out), crc) << c.file;
    }
}

}  // namespace
}  // namespace q9
