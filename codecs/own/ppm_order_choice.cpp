// The starting-order choice of models 9 to 16. The scores are computed in long double and
// rounded to double before they are compared, so that the packer and the unpacker choose
// alike; this file is built without contraction of multiply-adds (see CMakeLists.txt).
#include <cmath>
#include <cstring>

#include "codecs/own/ppm_model.hpp"

namespace q9::ppm {

namespace {

std::uint64_t bits_of(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

LogCache::LogCache() {
    // Every entry starts as the logarithm of 1, so that a hit is always right.
    keys_.fill(bits_of(1.0));
    values_.fill(std::log(1.0L));
}

long double LogCache::log(double v) {
    const std::uint64_t b = bits_of(v);
    const std::size_t slot = static_cast<std::size_t>((b * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    if (keys_[slot] != b) {
        keys_[slot] = b;
        values_[slot] = std::log(static_cast<long double>(v));
    }
    return values_[slot];
}

double order_score(unsigned model, double p_in, double e_in, LogCache& logs) {
    const long double p = p_in, e = e_in;
    if (model == 9) return p_in;
    const long double k = std::log(1.0L / 256.0L);
    const long double lp = logs.log(p_in), le = logs.log(e_in);
    long double s = 0;
    switch (model) {
    case 10: s = 20 * lp + le; break;
    case 11: s = 12 * lp + le; break;
    case 12: s = p * lp + (1 - p) * (le + k); break;
    case 13: s = p * lp + (1 - p + e) * k; break;
    case 14: s = p * lp + e * le + (1 - p) * k; break;
    case 15: s = p * lp + (1 - p) * (p * lp + e * le + (1 - p) * k); break;
    default: s = p * lp + (1 - p) * (lp + le + k); break;
    }
    return static_cast<double>(s);
}

std::size_t choose_order(unsigned model, const double* p, const double* e, std::size_t count, LogCache& logs) {
    double score[16];
    const double* sc = p;  // model 9 scores P itself
    if (model != 9) {
        for (std::size_t k = 0; k < count; ++k) score[k] = order_score(model, p[k], e[k], logs);
        sc = score;
    }
    return first_winner(sc, count);
}

}  // namespace q9::ppm
