/*
 * Turns intervals of a total into bits and back, and codes the 65-symbol side stream on top of
 * that. The encoder narrows low_ and range_ and doubles them until the range is above 32768,
 * holding back bits a carry could still flip; the decoder makes the same steps on a code value
 * kept relative to the encoder's low end. Each decoder count() must be followed by remove() with
 * the interval the encoder used, or the two drift apart.
 */
#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {

void RangeEncoder::put_held(unsigned first) {
    // The held bits: `first`, then pending - 1 copies of its opposite.
    if (pending_ == 0) return;
    out_.put(first);
    for (std::uint32_t k = 1; k < pending_; ++k) out_.put(first ^ 1u);
}

void RangeEncoder::encode(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
    if (lo >= hi || hi > total) throw CodingStop{"PPMcoder_EncodeArray failed!"};
    // The range is at most 65536 and totals stay below 32768, so the products fit in 32 bits.
    const std::uint32_t a = range_ * lo / total;
    const std::uint32_t b = range_ * hi / total;
    if (b <= a) throw CodingStop{"PPMcoder_EncodeArray failed!"};
    std::uint32_t low = low_ + a;
    range_ = b - a;
    if (low & 0x10000) {
        // The carry turns the held 0 1 1 ... 1 into 1 0 0 ... 0.
        low &= 0xFFFF;
        out_.put(1);
        for (std::uint32_t k = 1; k < pending_; ++k) out_.put(0);
        pending_ = 0;
    }
    // Coding [0, 1) of 4 from the start gives range 16384 and low 0: the first round holds a 0,
    // the second writes it and holds another, and the range is 65536 again.
    while (range_ <= 0x8000) {
        if (low >= 0x8000) {
            if (pending_ > 0) ++pending_;
            else out_.put(1);
            low -= 0x8000;
        } else {
            put_held(0);
            pending_ = 1;
        }
        low *= 2;
        range_ *= 2;
    }
    low_ = low & 0xFFFF;
}

void RangeEncoder::finish() {
    if (pending_ >= 32) {
        put_held(0);
        for (int bit = 15; bit >= 0; --bit) out_.put((low_ >> bit) & 1u);
        return;
    }
    std::uint32_t x = low_ + range_ - 1;
    if (x & 0x10000) {
        out_.put(1);
        return;
    }
    put_held(0);
    if (low_ == 0) return;
    // The shortest value inside the interval: clear low bits while it stays >= low.
    std::uint32_t v = x;
    // With low_ 0x5000 and range_ 0x9000, x is 0xDFFF and clearing stops at 0x8000, so a single 1
    // is written. The zeros after it can be left out because the reader supplies them past the
    // end.
    for (std::uint32_t mask = 1; mask < 0x10000; mask = mask * 2 + 1) {
        if ((x & ~mask) < low_) break;
        v = x & ~mask;
    }
    for (int bit = 15; bit >= 0; --bit) {
        if ((v & ((2u << bit) - 1)) == 0) break;
        out_.put((v >> bit) & 1u);
    }
}

RangeDecoder::RangeDecoder(BitReader& in) : in_(in) {
    for (int k = 0; k < 16; ++k) low_ = low_ * 2 + in_.get();
}

void RangeDecoder::remove(std::uint32_t lo, std::uint32_t hi, std::uint32_t total) {
    if (lo >= hi || hi > total) throw CodingStop{"PPMcoder_DecodeArray failed!"};
    const std::uint32_t a = range_ * lo / total;
    const std::uint32_t b = range_ * hi / total;
    if (b <= a) throw CodingStop{"PPMcoder_DecodeArray failed!"};
    low_ = (low_ - a) & 0xFFFF;
    range_ = b - a;
    while (range_ <= 0x8000) {
        range_ *= 2;
        low_ = (low_ * 2 + in_.get()) & 0xFFFF;
    }
}

unsigned SideModel::unseen_below(unsigned s) const {
    unsigned z = 0;
    for (unsigned k = 0; k < s; ++k) z += counts_[k] == 0;
    return z;
}

// The escape weight grows with a new symbol and shrinks when one is seen a second time, but not
// below 1. Halving can bring a count of 1 back to 0, which makes that symbol unseen again.
void SideModel::update(unsigned s) {
    if (counts_[s] == 0) ++escape_;
    else if (counts_[s] == 1 && escape_ > 1) --escape_;
    ++counts_[s];
    if (++total_ > kLimit) {
        total_ = 0;
        for (auto& c : counts_) total_ += (c >>= 1);
    }
}

void SideModel::encode(RangeEncoder& c, unsigned s) {
    if (counts_[s] > 0) {
        std::uint32_t cum = escape_;
        for (unsigned k = 0; k < s; ++k) cum += counts_[k];
        c.encode(cum, cum + counts_[s], total_ + escape_);
    } else {
        // On a fresh model symbol 5 is coded as [0, 1) of 1, which costs nothing, and then as [5,
        // 6) of 65.
        c.encode(0, escape_, total_ + escape_);
        c.encode(unseen_below(s), unseen_below(s) + 1, unseen_below(kSymbols));
    }
    update(s);
}

unsigned SideModel::decode(RangeDecoder& c) {
    const std::uint32_t all = total_ + escape_;
    std::uint32_t t = c.count(all);
    unsigned s = kSymbols;
    if (t < escape_) {
        c.remove(0, escape_, all);
        const unsigned zeros = unseen_below(kSymbols);
        if (zeros == 0) throw CodingStop{"\nOrder0coder major error : char not found in decode\n"};
        const std::uint32_t t2 = c.count(zeros);
        for (unsigned k = 0, z = 0; k < kSymbols; ++k) {
            if (counts_[k] != 0) continue;
            if (z++ == t2) {
                s = k;
                break;
            }
        }
        c.remove(t2, t2 + 1, zeros);
    } else {
        std::uint32_t cum = escape_;
        for (unsigned k = 0; k < kSymbols; ++k) {
            if (t < cum + counts_[k]) {
                s = k;
                break;
            }
            cum += counts_[k];
        }
        if (s == kSymbols) throw CodingStop{"Error : Char not found in Order0!"};
        c.remove(cum, cum + counts_[s], all);
    }
    update(s);
    return s;
}

}  // namespace q9::ppm
