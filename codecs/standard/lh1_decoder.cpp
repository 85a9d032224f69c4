#include "codecs/standard/lh1_decoder.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "codecs/common/bit_reader.hpp"

namespace q9 {

namespace lh1 {

namespace {

constexpr unsigned kWindow = 4096;
constexpr unsigned kPrefill = kWindow - 60;  // positions filled with spaces before decoding
constexpr unsigned kSymbols = 256 + 58;       // bytes, then match lengths 3..60
constexpr unsigned kNodes = 2 * kSymbols - 1;
constexpr unsigned kRoot = kNodes - 1;
constexpr std::uint16_t kRebuildAt = 0x8000;

// Code lengths of the position prefix by value range: value counts 1, 3, 8, 12, 24, 16
// for lengths 3 to 8, codes given in order of increasing value.
constexpr std::array<PositionCode, 256> build_prefix_table() {
    std::array<PositionCode, 256> t{};
    constexpr unsigned counts[6] = {1, 3, 8, 12, 24, 16};
    unsigned code = 0;  // canonical code, left-aligned in 8 bits as it is assigned
    unsigned value = 0;
    for (unsigned len = 3; len <= 8; ++len) {
        for (unsigned k = 0; k < counts[len - 3]; ++k, ++value) {
            const unsigned span = 1u << (8 - len);
            for (unsigned j = 0; j < span; ++j)
                t[code + j] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(len)};
            code += span;
        }
    }
    return t;
}
constexpr std::array<PositionCode, 256> kPrefix = build_prefix_table();
static_assert(kPrefix[255].value == 63 && kPrefix[255].length == 8);

// The adaptive code tree. Nodes are kept in order of non-decreasing frequency; child[n] is
// the first of an inner node's two children, or kNodes + symbol for a leaf; parent[] has an
// entry per node and, at kNodes + s, the leaf of symbol s.
class Tree {
public:
    Tree() {
        for (unsigned i = 0; i < kSymbols; ++i) {
            freq_[i] = 1;
            child_[i] = static_cast<std::uint16_t>(i + kNodes);
            parent_[i + kNodes] = static_cast<std::uint16_t>(i);
        }
        for (unsigned i = kSymbols, j = 0; i < kNodes; ++i, j += 2) {
            freq_[i] = static_cast<std::uint16_t>(freq_[j] + freq_[j + 1]);
            child_[i] = static_cast<std::uint16_t>(j);
            parent_[j] = parent_[j + 1] = static_cast<std::uint16_t>(i);
        }
        freq_[kNodes] = 0xFFFF;  // stops the scan in update()
        parent_[kRoot] = 0;
    }

    unsigned decode(MsbBitReader& bits) {
        unsigned n = child_[kRoot];
        while (n < kNodes) n = child_[n + bits.get(1)];
        const unsigned symbol = n - kNodes;
        update(symbol);
        return symbol;
    }

private:
    void update(unsigned symbol) {
        if (freq_[kRoot] == kRebuildAt) rebuild();
        unsigned c = parent_[symbol + kNodes];
        do {
            const std::uint16_t k = ++freq_[c];
            if (k > freq_[c + 1]) {
                unsigned l = c + 1;
                while (k > freq_[l + 1]) ++l;
                freq_[c] = freq_[l];
                freq_[l] = k;
                const unsigned a = child_[c];
                set_parents(a, l);
                const unsigned b = child_[l];
                set_parents(b, c);
                child_[l] = static_cast<std::uint16_t>(a);
                child_[c] = static_cast<std::uint16_t>(b);
                c = l;
            }
            c = parent_[c];
        } while (c != 0);
    }

    void set_parents(unsigned child, unsigned node) {
        parent_[child] = static_cast<std::uint16_t>(node);
        if (child < kNodes) parent_[child + 1] = static_cast<std::uint16_t>(node);
    }

    // Halves every leaf's frequency and builds the inner nodes again in frequency order.
    void rebuild() {
        unsigned j = 0;
        for (unsigned i = 0; i < kNodes; ++i) {
            if (child_[i] >= kNodes) {
                freq_[j] = static_cast<std::uint16_t>((freq_[i] + 1) / 2);
                child_[j] = child_[i];
                ++j;
            }
        }
        for (unsigned i = 0; j < kNodes; i += 2, ++j) {
            const std::uint16_t f = static_cast<std::uint16_t>(freq_[i] + freq_[i + 1]);
            unsigned k = j;
            while (k > 0 && f < freq_[k - 1]) --k;
            for (unsigned m = j; m > k; --m) {
                freq_[m] = freq_[m - 1];
                child_[m] = child_[m - 1];
            }
            freq_[k] = f;
            child_[k] = static_cast<std::uint16_t>(i);
        }
        for (unsigned i = 0; i < kNodes; ++i) set_parents(child_[i], i);
    }

    std::array<std::uint16_t, kNodes + 1> freq_{};
    std::array<std::uint16_t, kNodes> child_{};
    std::array<std::uint16_t, kNodes + kSymbols> parent_{};
};

unsigned decode_position(MsbBitReader& bits) {
    const PositionCode p = kPrefix[bits.peek(8)];
    bits.skip(p.length);
    return (unsigned{p.value} << 6) | bits.get(6);
}

}  // namespace

PositionCode decode_position_prefix(std::uint8_t first_eight_bits) { return kPrefix[first_eight_bits]; }

}  // namespace lh1

Status lh1_unpack(CodecIo& io) {
    using namespace lh1;
    io.main_fill = 0;
    std::uint64_t left = io.member_unpacked;
    if (left == 0) return Status::ok;
    auto tree = std::make_unique<Tree>();
    auto window = std::make_unique<std::uint8_t[]>(kWindow);
    std::fill(window.get(), window.get() + kPrefill, std::uint8_t{' '});
    std::fill(window.get() + kPrefill, window.get() + kWindow, std::uint8_t{0});
    unsigned pos = kPrefill;
    MsbBitReader bits(io);
    Status status = Status::ok;
    while (left > 0) {
        // Input used up long ago: the rest would be made of padding bits alone.
        if (bits.padding_bytes() > 8) {
            status = Status::damaged;
            break;
        }
        const unsigned c = tree->decode(bits);
        if (c < 256) {
            const auto b = static_cast<std::uint8_t>(c);
            window[pos] = b;
            pos = (pos + 1) & (kWindow - 1);
            io.put_byte(b);
            --left;
            continue;
        }
        unsigned src = (pos - decode_position(bits) - 1) & (kWindow - 1);
        std::uint64_t n = std::min<std::uint64_t>(c - 253, left);
        left -= n;
        while (n-- > 0) {
            const std::uint8_t b = window[src];
            src = (src + 1) & (kWindow - 1);
            window[pos] = b;
            pos = (pos + 1) & (kWindow - 1);
            io.put_byte(b);
        }
    }
    io.bytes_produced += io.main_fill;
    io.flush_output();
    return status;
}

}  // namespace q9
