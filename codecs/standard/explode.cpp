#include "codecs/standard/explode.hpp"

#include <array>
#include <memory>
#include <vector>

#include "codecs/common/bit_reader.hpp"
#include "codecs/common/huffman.hpp"

namespace q9 {

namespace {

constexpr unsigned kLiterals = 256;
constexpr unsigned kLengths = 64;
constexpr unsigned kDistances = 64;
constexpr unsigned kLongLength = 63;  // a length code of 63 is followed by an extra byte
constexpr std::size_t kRingSize = std::size_t{1} << 16;  // more than the largest dictionary
constexpr std::size_t kRingMask = kRingSize - 1;

constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) v |= 0x80u >> b;
        r[i] = static_cast<std::uint8_t>(v);
    }
    return r;
}();

// The trees' codes are those of a canonical code over the same lengths with every bit
// inverted, sent first bit first in a least-significant-first stream. This view of the
// bit reader turns the next 16 bits into the canonical form the decode tables expect.
class TreeBits {
public:
    explicit TreeBits(LsbBitReader& in) : in_(&in) {}
    std::uint32_t peek(unsigned n) {
        const std::uint32_t v = in_->peek(16);
        const std::uint32_t reversed = (std::uint32_t{kReversedBytes[v & 0xFF]} << 8) | kReversedBytes[v >> 8];
        return (~reversed & 0xFFFFu) >> (16 - n);
    }
    void consume(unsigned n) { in_->skip(n); }

private:
    LsbBitReader* in_;
};

template <unsigned Symbols>
using Tree = huffman::DecodeTable<Symbols, 10>;

class Exploder {
public:
    explicit Exploder(CodecIo& io)
        : io_(io),
          dict8k_((io.method_flags & kImplode8kDictionary) != 0),
          literal_tree_((io.method_flags & kImplodeLiteralTree) != 0),
          left_(io.member_unpacked) {}

    Status run() {
        const Status s = decode();
        flush();
        return s;
    }

private:
    template <unsigned Symbols>
    bool read_tree(Tree<Symbols>& tree) {
        std::array<std::uint8_t, Symbols> lengths{};
        if (!expand_tree([this] { return io_.get_byte(); }, lengths)) return false;
        if (io_.padding_delivered() > 0) return false;
        return tree.build(lengths) == huffman::LengthCheck::complete;
    }

    void put(std::uint8_t b) {
        ring_[pos_++ & kRingMask] = b;
        --left_;
        if ((pos_ & kRingMask) == 0) flush();
    }
    void flush() {
        const std::size_t start = flushed_ & kRingMask;
        const std::size_t n = static_cast<std::size_t>(pos_ - flushed_);
        if (n > 0) io_.emit(ring_.data() + start, n);
        flushed_ = pos_;
    }

    Status decode() {
        if (left_ == 0) return Status::ok;
        if (literal_tree_ && !read_tree(literals_)) return Status::damaged;
        if (!read_tree(lengths_) || !read_tree(distances_)) return Status::damaged;

        LsbBitReader in(io_);
        TreeBits tree_bits(in);
        const unsigned low_bits = dict8k_ ? 7 : 6;
        const unsigned min_match = literal_tree_ ? 3 : 2;
        while (left_ > 0) {
            if (in.get(1)) {
                const unsigned lit = literal_tree_ ? literals_.decode(tree_bits) : in.get(8);
                if (in.past_end()) return Status::damaged;
                put(static_cast<std::uint8_t>(lit));
                continue;
            }
            const unsigned low = in.get(low_bits);
            const unsigned high = distances_.decode(tree_bits);
            const std::size_t distance = ((std::size_t{high} << low_bits) | low) + 1;
            std::uint64_t length = lengths_.decode(tree_bits);
            if (length == kLongLength) length += in.get(8);
            length += min_match;
            if (in.past_end()) return Status::damaged;
            // The ring starts out zeroed and is larger than any distance, so a distance that
            // reaches before the first byte copies zeros.
            for (std::uint64_t n = std::min(length, left_); n > 0; --n)
                put(ring_[(pos_ - distance) & kRingMask]);
        }
        return Status::ok;
    }

    CodecIo& io_;
    const bool dict8k_;
    const bool literal_tree_;
    std::uint64_t left_;
    Tree<kLiterals> literals_{kLiterals};
    Tree<kLengths> lengths_{kLengths};
    Tree<kDistances> distances_{kDistances};
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(kRingSize);
    std::uint64_t pos_ = 0;
    std::uint64_t flushed_ = 0;
};

}  // namespace

Status explode(CodecIo& io) {
    auto e = std::make_unique<Exploder>(io);
    return e->run();
}

}  // namespace q9
