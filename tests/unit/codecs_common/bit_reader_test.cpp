#include "codecs/common/bit_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_io.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Order { msb, lsb };

// The input as the string of bits in the order the reader takes them.
std::string bit_string(const Bytes& bytes, Order order) {
    std::string s;
    for (std::uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) s += ((b >> (order == Order::msb ? 7 - i : i)) & 1) ? '1' : '0';
    return s;
}

// The value of n bits of the string from `at` (zeros past its end), as each reader forms it:
// MSB-first the first bit is the most significant, LSB-first the least significant.
std::uint32_t expected_value(const std::string& bits, std::size_t at, unsigned n, Order order) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t bit = at + i < bits.size() && bits[at + i] == '1';
        if (order == Order::msb)
            v = (v << 1) | bit;
        else
            v |= bit << i;
    }
    return v;
}

// One reader of either order behind one interface, so a table of cases runs both.
class AnyReader {
public:
    AnyReader(Order order, CodecIo& io) : order_(order), msb_(io), lsb_(io) {}
    std::uint32_t peek(unsigned n) { return order_ == Order::msb ? msb_.peek(n) : lsb_.peek(n); }
    void skip(unsigned n) { order_ == Order::msb ? msb_.skip(n) : lsb_.skip(n); }
    void consume(unsigned n) { order_ == Order::msb ? msb_.consume(n) : lsb_.consume(n); }
    std::uint32_t get(unsigned n) { return order_ == Order::msb ? msb_.get(n) : lsb_.get(n); }
    void align_to_byte() { order_ == Order::msb ? msb_.align_to_byte() : lsb_.align_to_byte(); }
    bool past_end() const { return order_ == Order::msb ? msb_.past_end() : lsb_.past_end(); }
    std::uint64_t padding_bytes() const {
        return order_ == Order::msb ? msb_.padding_bytes() : lsb_.padding_bytes();
    }

private:
    Order order_;
    MsbBitReader msb_;
    LsbBitReader lsb_;
};

const char* name(Order o) { return o == Order::msb ? "MSB first" : "LSB first"; }

Bytes pattern(std::size_t n) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + (i >> 7) + 11);
    return v;
}

TEST(BitReader, KnownValuesInBothOrders) {
    const Bytes input = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
    struct Step {
        unsigned n;
        std::uint32_t msb;
        std::uint32_t lsb;
    };
    // 0xA5 = 1010 0101, 0x3C = 0011 1100, 0xFF, 0x01, 0x80
    const Step steps[] = {
        {1, 0x1, 0x1},       // MSB: 1; LSB: bit 0 of A5
        {3, 0x2, 0x2},       // MSB: 010; LSB: bits 1..3 of A5 (0, 1, 0)
        {0, 0x0, 0x0},       // nothing
        {8, 0x53, 0xCA},     // MSB: 0101 0011; LSB: A5 >> 4 (low), 3C & 0xF (high)
        {12, 0xCFF, 0xFF3},  // MSB: 1100 1111 1111; LSB: 3C >> 4 (low), FF (high)
        {4, 0x0, 0x1},       // MSB: 0000; LSB: the low four bits of 01
        {9, 0x30, 0x0},      // MSB: 0001 then 1000 0 of 80; LSB: 0000, then the low five bits of 80
        {3, 0x0, 0x4},       // the last three bits of 80
    };
    for (Order order : {Order::msb, Order::lsb}) {
        SCOPED_TRACE(name(order));
        test::MemoryIo m;
        m.setup_unpack(input, 0);
        AnyReader r(order, m.io);
        for (const Step& s : steps) {
            const std::uint32_t want = order == Order::msb ? s.msb : s.lsb;
            EXPECT_EQ(r.peek(s.n), want) << s.n;
            EXPECT_EQ(r.get(s.n), want) << s.n;
        }
        EXPECT_FALSE(r.past_end()) << "exactly the 40 bits of the input";
    }
}

// Long inputs read in many widths, across the 64512-byte chunks of the byte reader.
TEST(BitReader, WidthsUpTo32AcrossChunks) {
    const Bytes input = pattern(140000);
    struct Case {
        const char* what;
        std::vector<unsigned> widths;  // repeated until the input is used up
    } cases[] = {
        {"single bits", {1}},
        {"widths 0 to 32", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                            22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
        {"32 bits", {32}},
        {"24 then 7", {24, 7}},
        {"16 bits", {16}},
    };
    for (Order order : {Order::msb, Order::lsb}) {
        const std::string bits = bit_string(input, order);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(order)) + ", " + c.what);
            test::MemoryIo m;
            m.setup_unpack(input, 0);
            AnyReader r(order, m.io);
            std::size_t at = 0, k = 0;
            bool ok = true;
            while (at + 32 <= bits.size() && ok) {
                const unsigned n = c.widths[k++ % c.widths.size()];
                const std::uint32_t want = expected_value(bits, at, n, order);
                if (k % 3 == 0) {
                    ok = r.peek(n) == want;
                    r.skip(n);
                } else if (k % 3 == 1) {
                    ok = r.peek(n) == want;
                    r.consume(n);
                } else {
                    ok = r.get(n) == want;
                }
                EXPECT_TRUE(ok) << "at bit " << at << ", width " << n;
                at += n;
            }
            EXPECT_FALSE(r.past_end());
        }
    }
}

// Reading past the end: the bits read as zeros; the reader's flag is set once a used bit
// lies beyond the end (peeking alone does not set it), and the byte reader's end flag too.
TEST(BitReader, ReadsAcrossTheEndOfInput) {
    struct Case {
        const char* what;
        Bytes input;
        std::vector<unsigned> widths;  // read one after another
        unsigned past_from;            // the first read (index) that goes beyond the end
    } cases[] = {
        {"empty input", {}, {1, 8}, 0},
        {"one byte, exactly", {0xFF}, {8, 1, 16}, 1},
        {"one byte, one bit over", {0xFF}, {9, 32}, 0},
        {"three bytes then 32 zeros", {0xFF, 0xFF, 0xFF}, {20, 4, 32, 32}, 2},
        {"across at 16 bits", {0x12, 0x34, 0x56}, {16, 16}, 1},
    };
    for (Order order : {Order::msb, Order::lsb}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(order)) + ", " + c.what);
            const std::string bits = bit_string(c.input, order);
            test::MemoryIo m;
            m.setup_unpack(c.input, 0);
            AnyReader r(order, m.io);
            std::size_t at = 0;
            for (unsigned i = 0; i < c.widths.size(); ++i) {
                const unsigned n = c.widths[i];
                EXPECT_EQ(r.peek(n), expected_value(bits, at, n, order)) << "read " << i;
                EXPECT_EQ(r.past_end(), i > c.past_from) << "peek " << i << " uses nothing";
                EXPECT_EQ(r.get(n), expected_value(bits, at, n, order)) << "read " << i;
                at += n;
                EXPECT_EQ(r.past_end(), i >= c.past_from) << "after read " << i;
            }
            EXPECT_TRUE(m.io.end_of_input);
            // Bytes are taken only when one of their bits is needed.
            EXPECT_EQ(r.padding_bytes(), (at + 7) / 8 - c.input.size());
        }
    }
}

TEST(BitReader, AlignToByteAndReset) {
    const Bytes input = {0xF0, 0x81, 0x42, 0x24, 0x18};
    for (Order order : {Order::msb, Order::lsb}) {
        SCOPED_TRACE(name(order));
        const std::string bits = bit_string(input, order);
        test::MemoryIo m;
        m.setup_unpack(input, 0);
        AnyReader r(order, m.io);
        r.align_to_byte();
        EXPECT_EQ(r.get(3), expected_value(bits, 0, 3, order)) << "already aligned: nothing skipped";
        r.align_to_byte();
        EXPECT_EQ(r.get(8), 0x81u) << "the second byte, whole";
        (void)r.peek(20);  // buffers the third byte and part of the fourth
        r.align_to_byte();
        EXPECT_EQ(r.get(8), 0x42u) << "buffered whole bytes are kept";
    }
    test::MemoryIo m;
    m.setup_unpack(input, 0);
    MsbBitReader r(m.io);
    EXPECT_EQ(r.get(4), 0xFu);
    r.reset();  // the rest of the first byte is dropped
    EXPECT_EQ(r.get(8), 0x81u);
}

}  // namespace
}  // namespace q9
