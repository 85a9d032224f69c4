/*
 * Round-trips generated data through the packer and unpacker, and feeds the unpacker code streams
 * written by hand, valid and damaged. CodeStream builds the streams that need an exact string
 * table, while one test walks the packer's own codes and counts the control codes. Both keep the
 * same layout: codes start at 9 bits, and 256 announces an argument, 1 to widen by one bit or 2
 * for a partial clear.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/standard/shrink.hpp"
#include "support/memory_io.hpp"

#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::pack_with;
using test::unpack_with;
using test::random_bytes;

// Text from a small vocabulary with numbers mixed in: new strings keep appearing, so the
// table fills and is partly cleared many times.
Bytes words(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"shrink ", "table ", "code ", "prefix ", "clear ", "byte ",
                                         "string ", "\n", "member ", "the "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = kWords[rng() % std::size(kWords)];
        b.insert(b.end(), w, w + std::strlen(w));
        if (rng() % 3 == 0) {
            const std::string num = std::to_string(rng() % 100000);
            b.insert(b.end(), num.begin(), num.end());
        }
    }
    // The last insertion can overshoot n, so the text may end inside a word or number.
    b.resize(n);
    return b;
}

// Codes written least significant bit first, as the unpacker reads them.
class CodeStream {
public:
    // Codes are not masked, so each must fit in bits_ or it would spill into the next. Fewer than
    // 8 bits stay pending between calls: 'a' (0x61) at 9 bits gives the byte 0x61 and leaves one
    // zero bit, so 'b' (0x62) is shifted by one and gives 0xC4, leaving two.
    CodeStream& put(unsigned code) {
        acc_ |= std::uint64_t{code} << count_;
        count_ += bits_;
        while (count_ >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            count_ -= 8;
        }
        return *this;
    }
    // Both control codes go out at the old width; the code after them is the first wider one.
    CodeStream& widen() {
        put(256).put(1);
        ++bits_;
        return *this;
    }
    CodeStream& clear() { return put(256).put(2); }
    // Pads the last partial byte with zero bits. Call it last, since acc_ is not emptied.
    Bytes finish() {
        if (count_ > 0) bytes.push_back(static_cast<std::uint8_t>(acc_));
        count_ = 0;
        return bytes;
    }
    Bytes bytes;

private:
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
    unsigned bits_ = 9;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct RoundTrip {
    const char* name;
    Bytes data;
};

class ShrinkRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ShrinkRoundTrip, UnshrinkGivesBackTheInput) {
    const Bytes& data = GetParam().data;
    const Bytes packed = pack_with(shrink_pack, data);
    // Starts as damaged, so the check below needs the unpacker to report success itself.
    Status s = Status::damaged;
    const Bytes back = unpack_with(unshrink, packed, data.size(), &s);
    EXPECT_EQ(s, Status::ok);
    EXPECT_TRUE(back == data) << "sizes " << back.size() << " / " << data.size();
}

INSTANTIATE_TEST_SUITE_P(
    Shrink, ShrinkRoundTrip,
    ::testing::Values(RoundTrip{"empty", {}}, RoundTrip{"one_byte", {0x41}},
                      RoundTrip{"short_text", bytes_of("abababababab hello hello hello")},
                      RoundTrip{"run_of_one_byte", Bytes(300000, 0x20)},
                      RoundTrip{"random", random_bytes(150000, 7)},
                      RoundTrip{"text_with_many_partial_clears", words(1500000, 3)},
                      RoundTrip{"all_byte_values_then_text", [] {
                                    Bytes b(256);
                                    for (unsigned i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
                                    Bytes w = words(200000, 5);
                                    b.insert(b.end(), w.begin(), w.end());
                                    return b;
                                }()}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

TEST(Shrink, WidensAndClearsAsTheTableFills) {
    const Bytes data = words(400000, 11);
    const Bytes packed = pack_with(shrink_pack, data);
    // Walk the stream's codes, following the control codes, and count them.
    unsigned bits = 9, widen = 0, clears = 0;
    std::uint64_t acc = 0;
    unsigned count = 0;
    std::size_t pos = 0;
    // Near the end fewer than a code's bits may be left: the missing high bits read as zero, and
    // std::min keeps the unsigned count from wrapping.
    auto next = [&]() {
        while (count < bits && pos < packed.size()) {
            acc |= std::uint64_t{packed[pos++]} << count;
            count += 8;
        }
        const unsigned c = static_cast<unsigned>(acc & ((1u << bits) - 1));
        acc >>= bits;
        count -= std::min(count, bits);
        return c;
    };
    // Once the last byte is loaded, fewer than 8 bits remain after the code just read, too few for
    // another.
    while (pos < packed.size()) {
        if (next() != 256) continue;
        const unsigned what = next();
        ASSERT_TRUE(what == 1 || what == 2) << what;
        // The width grows after the argument has been read, since the argument still has the old
        // width.
        if (what == 1) ++widen, ++bits;
        else ++clears;
    }
    EXPECT_EQ(widen, 4u);  // 9 to 13 bits
    EXPECT_GE(clears, 3u);
    EXPECT_LT(packed.size(), data.size() / 2);
}

// Before the clear the table holds 257 "ab" (a+b), 258 "ba", 259 "aba" (257+a) and 260 "aa".
// The partial clear keeps 257 alone (the prefix of 259) and frees 258 to 260, so the first
// code after it, 258, names the string being defined there: the previous string "ab" plus
// its own first byte. Named again, 258 is an ordinary defined code.
TEST(Unshrink, CodeForTheStringBeingDefinedRightAfterAPartialClear) {
    CodeStream s;
    // Each code after the first defines an entry: 'b' makes 257, 257 makes 258, 'a' makes 259 and
    // the second 257 makes 260.
    s.put('a').put('b').put(257).put('a').put(257);
    s.clear();
    s.put(258).put(258);
    const Bytes packed = s.finish();
    // One piece per data code, 13 bytes in all; the clear's two codes give no output.
    const std::string expected = "a" "b" "ab" "a" "ab" "aba" "aba";
    Status st = Status::damaged;
    const Bytes out = unpack_with(unshrink, packed, expected.size(), &st);
    EXPECT_EQ(st, Status::ok);
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

struct Damage {
    const char* name;
    Bytes packed;
    // Larger than what the valid codes of each stream yield, so reaching it cannot end the
    // decoding before the damage is met.
    std::size_t size;
};

class UnshrinkDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(UnshrinkDamage, EndsAsDamagedWithoutOverrunningTheMember) {
    const Damage& d = GetParam();
    Status s = Status::ok;
    const Bytes out = unpack_with(unshrink, d.packed, d.size, &s);
    EXPECT_EQ(s, Status::damaged);
    EXPECT_LE(out.size(), d.size);
}

// After 'a' alone the code being defined is 257, so 258 names nothing. In the last case the clear
// frees 257 ("ab") and 258 ("bc"), and the next code defines 257 again, so 258 is still undefined.
INSTANTIATE_TEST_SUITE_P(
    Shrink, UnshrinkDamage,
    ::testing::Values(
        Damage{"undefined_code", CodeStream().put('a').put(300).finish(), 10},
        Damage{"code_two_ahead_of_the_one_being_defined", CodeStream().put('a').put(258).finish(), 10},
        Damage{"first_code_not_a_byte", CodeStream().put(257).finish(), 10},
        Damage{"control_code_first", CodeStream().put(256).put(1).finish(), 10},
        Damage{"unknown_control_argument", CodeStream().put('a').put(256).put(3).finish(), 10},
        Damage{"widening_past_13_bits", [] {
                   CodeStream s;
                   s.put('a');
                   // Four calls go from 9 to 13 bits; the fifth asks for 14.
                   for (int i = 0; i < 5; ++i) s.widen();
                   return s.put('b').finish();
               }(), 10},
        Damage{"data_ends_early", CodeStream().put('a').put('b').finish(), 100},
        // The clear frees 257 ("ab", the previous code) and hands it straight out again
        // as its own extension: a code whose prefix is itself.
        Damage{"code_defined_as_its_own_prefix",
               CodeStream().put('a').put('b').put(257).clear().put('c').put(257).finish(), 10},
        Damage{"freed_code_named_after_a_partial_clear",
               CodeStream().put('a').put('b').put('c').clear().put(258).finish(), 10}),
    [](const ::testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

TEST(Unshrink, StopsAtTheMemberSize) {
    const Bytes data = words(50000, 2);
    const Bytes packed = pack_with(shrink_pack, data);
    // Codes left unread beyond the member size are not damage, and a string that crosses byte 1000
    // has to be cut there.
    Status s = Status::damaged;
    const Bytes out = unpack_with(unshrink, packed, 1000, &s);
    EXPECT_EQ(s, Status::ok);
    EXPECT_TRUE(out == Bytes(data.begin(), data.begin() + 1000));
}

}  // namespace
}  // namespace q9
