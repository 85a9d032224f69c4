// ARJ method 4: the fixture's members decode to their CRCs, and streams built here by a
// small encoder of the same bit format (greedy matches, every prefix length used) decode
// back to edge inputs; offsets before the first byte and cut streams are damage.
#include <gtest/gtest.h>

#include <random>

#include "codecs/standard/arj_fastest.hpp"
#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "memory_io.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

class BitWriter {
public:
    void put(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> i) & 1));
            if (++count_ == 8) flush_byte();
        }
    }
    // The unary-prefixed value: k ones (ended by a 0 below max_ones), then base + k bits.
    void prefixed(std::uint32_t v, unsigned base, unsigned max_ones) {
        unsigned k = 0;
        while (k < max_ones && v >= (1u << (base + k + 1)) - (1u << base)) ++k;
        for (unsigned i = 0; i < k; ++i) put(1, 1);
        if (k < max_ones) put(0, 1);
        put(v - ((1u << (base + k)) - (1u << base)), base + k);
    }
    Bytes finish() {
        while (count_ != 0) put(0, 1);
        return out_;
    }

private:
    void flush_byte() {
        out_.push_back(acc_);
        acc_ = 0;
        count_ = 0;
    }
    Bytes out_;
    std::uint8_t acc_ = 0;
    unsigned count_ = 0;
};

// Greedy LZ77 over the whole reach of method 4: matches of 3 to 256 bytes, offsets up to
// 15,872 bytes back (a short search keeps it quick).
Bytes encode(const Bytes& data) {
    BitWriter w;
    for (std::size_t p = 0; p < data.size();) {
        std::size_t best = 0, best_dist = 0;
        const std::size_t reach = std::min<std::size_t>(p, kArjFastestWindow);
        for (std::size_t d = 1; d <= reach; d = d < 64 ? d + 1 : d * 2 + 1) {
            std::size_t n = 0;
            while (n < 256 && p + n < data.size() && data[p + n] == data[p + n - d]) ++n;
            if (n > best) best = n, best_dist = d;
        }
        if (reach > 64 && best < 3) {
            // Far matches: try the farthest offset too, so the widest offset codes are used.
            std::size_t n = 0, d = reach;
            while (n < 256 && p + n < data.size() && data[p + n] == data[p + n - d]) ++n;
            if (n > best) best = n, best_dist = d;
        }
        if (best >= 3) {
            w.prefixed(static_cast<std::uint32_t>(best - 2), 0, 7);
            w.prefixed(static_cast<std::uint32_t>(best_dist - 1), 9, 4);
            p += best;
        } else {
            w.prefixed(0, 0, 7);
            w.put(data[p], 8);
            ++p;
        }
    }
    return w.finish();
}

TEST(ArjFastest, EdgeInputsRoundTrip) {
    Bytes text;
    for (int i = 0; text.size() < 100000; ++i) {
        std::string line = "line " + std::to_string(i % 977) + " of method four\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    Bytes far = random_bytes(16000, 2);
    far.insert(far.end(), far.begin(), far.begin() + 300);  // a match 16,000 back: too far
    Bytes reach = random_bytes(15872, 3);
    reach.insert(reach.end(), reach.begin(), reach.begin() + 300);  // exactly the farthest offset
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"one byte", {'a'}},
        {"two bytes", {'a', 'b'}},
        {"long run", Bytes(5000, 'z')},
        {"text over 64 KiB", text},
        {"random", random_bytes(70000, 1)},
        {"beyond reach", far},
        {"farthest offset", reach},
    };
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        const Bytes packed = encode(data);
        Status st = Status::damaged;
        const Bytes out = test::unpack_with(arj_fastest_unpack, packed, data.size(), &st);
        EXPECT_EQ(st, Status::ok);
        EXPECT_EQ(out, data);
    }
}

TEST(ArjFastest, FixtureMembersDecode) {
    const Bytes a = test::read_bytes(test::shared_path("fixtures/arj/sharpcompress_Arj.method4.arj"));
    int decoded = 0;
    std::size_t pos = 0;
    bool main_header = true;
    while (pos + 4 <= a.size()) {
        const std::size_t basic = get16le(&a[pos + 2]);
        if (basic == 0) break;
        const std::size_t h = pos + 4;
        std::size_t next = h + basic + 4;
        for (std::size_t ext = get16le(&a[next]); ext != 0; ext = get16le(&a[next])) next += 2 + ext + 4;
        next += 2;
        const std::uint32_t packed = main_header ? 0 : get32le(&a[h + 12]);
        if (!main_header && a[h + 5] == 4) {
            const Bytes data(a.begin() + static_cast<std::ptrdiff_t>(next),
                             a.begin() + static_cast<std::ptrdiff_t>(next + packed));
            Status st = Status::damaged;
            const Bytes out = test::unpack_with(arj_fastest_unpack, data, get32le(&a[h + 16]), &st);
            EXPECT_EQ(st, Status::ok);
            EXPECT_EQ(crc32_of(out), get32le(&a[h + 20]));
            ++decoded;
        }
        main_header = false;
        pos = next + packed;
    }
    EXPECT_EQ(decoded, 2);
}

TEST(ArjFastest, DamageIsReported) {
    // A match as the first item reaches before the first byte.
    BitWriter w;
    w.prefixed(1, 0, 7);
    w.prefixed(0, 9, 4);
    Status st = Status::ok;
    EXPECT_TRUE(test::unpack_with(arj_fastest_unpack, w.finish(), 10, &st).empty());
    EXPECT_EQ(st, Status::damaged);

    // A stream cut short: the rest would be read as zero bits (literals of 0) for ever.
    const Bytes data = random_bytes(5000, 4);
    Bytes packed = encode(data);
    packed.resize(packed.size() / 2);
    st = Status::ok;
    const Bytes out = test::unpack_with(arj_fastest_unpack, packed, data.size(), &st);
    EXPECT_EQ(st, Status::damaged);
    EXPECT_LT(out.size(), data.size());
}

}  // namespace
}  // namespace q9
