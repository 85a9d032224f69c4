#include "ecc/ecc.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "engine/temp_archive.hpp"

namespace q9::ecc {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', '9', 'P', 'r'};
constexpr std::size_t kChunk = 1 << 20;

using u8 = std::uint8_t;

// Calls fn(offset, data, n) for the bytes of `f` in [from, to), read in large chunks.
template <typename Fn>
bool for_each_chunk(File& f, std::uint64_t from, std::uint64_t to, Fn&& fn) {
    std::vector<u8> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to > from ? to - from : 0)));
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - at));
        if (!f.read_at(at, buf.data(), n)) return false;
        fn(at, buf.data(), n);
        at += n;
    }
    return true;
}

// Folds bytes into per-position XOR and sum arrays of `period` entries; `pos` is where the
// next byte lands. The inner loop works on 16 bytes at a time (byte lanes wrap modulo 256,
// as the sums must).
struct Fold {
    std::vector<u8> x, s;
    std::size_t pos = 0;
    explicit Fold(std::size_t period) : x(period, 0), s(period, 0) {}
    void add(const u8* p, std::size_t n) {
        using Lanes = u8 __attribute__((vector_size(16)));
        const std::size_t period = x.size();
        while (n > 0) {
            const std::size_t take = std::min(n, period - pos);
            u8* xp = x.data() + pos;
            u8* sp = s.data() + pos;
            std::size_t i = 0;
            for (; i + 16 <= take; i += 16) {
                Lanes v, xv, sv;
                std::memcpy(&v, p + i, 16);
                std::memcpy(&xv, xp + i, 16);
                std::memcpy(&sv, sp + i, 16);
                xv ^= v;
                sv += v;
                std::memcpy(xp + i, &xv, 16);
                std::memcpy(sp + i, &sv, 16);
            }
            for (; i < take; ++i) {
                xp[i] ^= p[i];
                sp[i] = static_cast<u8>(sp[i] + p[i]);
            }
            p += take;
            n -= take;
            pos = (pos + take) % period;
        }
    }
};

// The 16 slice sums of a group of g bytes given as per-position sums.
std::array<u8, kSlices> slice_sums(std::span<const u8> per_position) {
    std::array<u8, kSlices> out{};
    const std::size_t w = per_position.size() / kSlices;
    for (std::size_t i = 0; i < per_position.size(); ++i)
        out[i / w] = static_cast<u8>(out[i / w] + per_position[i]);
    return out;
}

// A fold over `period` taken down to a divisor g of it.
std::vector<u8> narrow_xor(std::span<const u8> v, std::size_t g) {
    std::vector<u8> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(g));
    for (std::size_t i = g; i < v.size(); ++i) out[i % g] ^= v[i];
    return out;
}
std::vector<u8> narrow_sum(std::span<const u8> v, std::size_t g) {
    std::vector<u8> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(g));
    for (std::size_t i = g; i < v.size(); ++i) out[i % g] = static_cast<u8>(out[i % g] + v[i]);
    return out;
}

}  // namespace

unsigned factor_for_method(std::uint32_t method) {
    if (method <= 1) return 1;
    if (method == 2) return 2;
    if (method <= 4) return 4;
    if (method <= 8) return 8;
    if (method <= 16) return 16;
    if (method <= 32) return 32;
    return 1;
}

HeaderBytes encode_header(const Header& h) {
    HeaderBytes b{};
    std::memcpy(b.data(), kMagic, 4);
    b[4] = static_cast<u8>(h.factor - 1);
    put32le(&b[8], h.crc32);
    put32le(&b[12], h.length);
    std::copy(h.data_sums.begin(), h.data_sums.end(), b.begin() + 16);
    std::copy(h.parity_sums.begin(), h.parity_sums.end(), b.begin() + 32);
    put16le(&b[6], crc16_of(b));
    return b;
}

bool header_valid(std::span<const u8> bytes) {
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
    HeaderBytes b{};
    std::copy_n(bytes.begin(), kHeaderSize, b.begin());
    b[6] = b[7] = 0;
    return crc16_of(b) == get16le(&bytes[6]);
}

Header decode_header(std::span<const u8> bytes) {
    Header h;
    h.factor = static_cast<unsigned>(bytes[4]) + 1;
    h.crc32 = get32le(&bytes[8]);
    h.length = get32le(&bytes[12]);
    std::copy_n(bytes.begin() + 16, kSlices, h.data_sums.begin());
    std::copy_n(bytes.begin() + 32, kSlices, h.parity_sums.begin());
    return h;
}

std::uint64_t protected_content_offset(File& f) {
    const std::uint64_t size = f.size();
    for (unsigned factor : kFactors) {
        const std::uint64_t g = kUnit * factor;
        if (size < g + kHeaderSize) break;
        HeaderBytes b{};
        if (!f.read_at(g, b.data(), b.size()) || !header_valid(b)) continue;
        const Header h = decode_header(b);
        if (h.factor == factor && h.length == size - g - kHeaderSize) return g + kHeaderSize;
    }
    return 0;
}

unsigned protection_factor(File& f) {
    const std::uint64_t content = protected_content_offset(f);
    return content == 0 ? 0 : static_cast<unsigned>((content - kHeaderSize) / kUnit);
}

ProtectStatus protect(File& in, File& out, unsigned factor) {
    const std::size_t g = kUnit * factor;
    const std::uint64_t n = in.size();
    if (n > 0xFFFFFFFFu) return ProtectStatus::too_large;
    if (protected_content_offset(in) != 0) return ProtectStatus::already_present;

    std::vector<u8> placeholder(g + kHeaderSize, 0);
    if (!out.seek(0) || !out.write_all(placeholder.data(), placeholder.size()))
        return ProtectStatus::write_failed;
    Fold fold(g);
    fold.pos = kHeaderSize;  // the header takes the first 48 bytes of group 1
    std::uint32_t crc = 0xFFFFFFFFu;
    bool written = true;
    const bool read = for_each_chunk(in, 0, n, [&](std::uint64_t, const u8* p, std::size_t len) {
        crc = crc32_update(p, len, crc);
        fold.add(p, len);
        if (written) written = out.write_all(p, len);
    });
    if (!read) return ProtectStatus::read_failed;
    if (!written) return ProtectStatus::write_failed;

    Header h;
    h.factor = factor;
    h.crc32 = ~crc;
    h.length = static_cast<std::uint32_t>(n);
    h.data_sums = slice_sums(fold.s);
    h.parity_sums = slice_sums(fold.x);
    const HeaderBytes hb = encode_header(h);
    std::vector<u8>& block = fold.x;
    for (std::size_t i = 0; i < kHeaderSize; ++i) block[i] ^= hb[i];
    for (u8& b : block) b ^= kParityMask;
    if (!out.seek(0) || !out.write_all(block.data(), block.size()) ||
        !out.write_all(hb.data(), hb.size()) || !out.seek(g + kHeaderSize + n))
        return ProtectStatus::write_failed;
    return ProtectStatus::added;
}

namespace {

// What the header search finds, given the XOR of a file's bytes by position modulo
// kMaxGroup and its first kMaxGroup + 48 bytes (zero-padded).
struct Located {
    unsigned factor = 0;  // 0: no usable header
    std::vector<u8> e;    // the error pattern for the factor's group size
    HeaderBytes hb{};     // the header, repaired by the pattern when it was damaged
};

Located locate_header(std::span<const u8> x, std::span<const u8> head, std::uint64_t size) {
    // A header found for one group size may be bytes of the protected content that look like
    // one (a protected file stored inside the archive, or a crafted file). A header whose
    // length fits the file wins; otherwise the first one found for a group size that fits its
    // place is taken (a file cut short or grown still shows as protected, but uncorrectable).
    Located first;
    for (unsigned factor : kFactors) {
        const std::size_t g = kUnit * factor;
        if (size < g + kHeaderSize) break;
        // The stored block unmasked XOR every group after it leaves the XOR of the damage;
        // the fold already holds the stored block itself, so only the mask remains to add.
        std::vector<u8> e = narrow_xor(x, g);
        for (u8& b : e) b ^= kParityMask;
        Located l;
        std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(g), kHeaderSize, l.hb.begin());
        bool ok = header_valid(l.hb);
        if (!ok) {
            for (std::size_t i = 0; i < kHeaderSize; ++i) l.hb[i] ^= e[i];
            ok = header_valid(l.hb);
        }
        // A header whose factor does not fit its place is no protection.
        if (!ok || l.hb[4] != factor - 1) continue;
        l.factor = factor;
        l.e = std::move(e);
        if (decode_header(l.hb).length == size - g - kHeaderSize) return l;
        if (first.factor == 0) first = std::move(l);
    }
    return first;
}

}  // namespace

CheckResult check(File& f) {
    CheckResult r;
    const std::uint64_t size = f.size();
    if (size < kUnit + kHeaderSize) return r;

    // One pass: the XOR and the sum of every byte by its position modulo the largest group
    // size, from which the error pattern and the slice sums of every smaller size follow;
    // the first bytes as they stand; the CRC-32 of everything behind them, which the CRC of
    // the content joins once the group size is known.
    Fold all(kMaxGroup);
    std::vector<u8> head(kMaxGroup + kHeaderSize, 0);
    const std::uint64_t head_end = head.size();
    uLong tail_crc = ::crc32(0L, Z_NULL, 0);
    const bool read = for_each_chunk(f, 0, size, [&](std::uint64_t at, const u8* p, std::size_t n) {
        all.add(p, n);
        const std::size_t in_head =
            at < head_end ? static_cast<std::size_t>(std::min<std::uint64_t>(n, head_end - at)) : 0;
        if (in_head > 0) std::memcpy(head.data() + at, p, in_head);
        if (in_head < n) tail_crc = ::crc32(tail_crc, p + in_head, static_cast<uInt>(n - in_head));
    });
    if (!read) {
        r.outcome = Outcome::read_failed;
        return r;
    }

    const Located loc = locate_header(all.x, head, size);
    if (loc.factor == 0) return r;
    const std::size_t g = kUnit * loc.factor;
    const std::vector<u8>& e = loc.e;
    const Header h = decode_header(loc.hb);
    r.factor = loc.factor;
    r.content_offset = g + kHeaderSize;
    r.outcome = Outcome::uncorrectable;
    // Repair replaces one group; a file cut short or grown cannot be mended that way.
    if (h.length != size - g - kHeaderSize) return r;

    // Running data slice sums: every byte from g on, the header's bytes (as they stand in
    // the file) counted as zero.
    std::vector<u8> sums = narrow_sum(all.s, g);
    for (std::size_t i = 0; i < g; ++i) sums[i] = static_cast<u8>(sums[i] - head[i]);
    for (std::size_t i = 0; i < kHeaderSize; ++i) sums[i] = static_cast<u8>(sums[i] - head[g + i]);
    const std::array<u8, kSlices> running = slice_sums(sums);

    const std::uint64_t content_head_end = std::min(size, head_end);
    uLong content_crc =
        ::crc32(0L, head.data() + r.content_offset, static_cast<uInt>(content_head_end - r.content_offset));
    if (size > head_end)
        content_crc = crc32_combine64(content_crc, tail_crc, static_cast<z_off64_t>(size - head_end));
    const auto crc = static_cast<std::uint32_t>(content_crc);

    std::vector<std::size_t> nonzero;
    for (std::size_t i = 0; i < g; ++i)
        if (e[i] != 0) nonzero.push_back(i);
    if (nonzero.empty()) {
        if (running == h.data_sums && crc == h.crc32) r.outcome = Outcome::intact;
        return r;
    }
    r.corrected = nonzero.size();

    // A repair is taken only when the file it gives checks intact: the header search run
    // again over the repaired bytes must find this header as stored, with no damage left.
    // This keeps a repair from mending the header's bytes when the header was found intact,
    // or from leaving them damaged when the pattern was needed to read it.
    auto confirmed = [&](std::uint64_t start, const std::vector<u8>& fixed) {
        std::vector<u8> x = all.x;
        std::vector<u8> hd = head;
        for (std::size_t i : nonzero) {
            x[(start + i) % kMaxGroup] ^= e[i];
            if (start + i < head_end) hd[start + i] = fixed[i];
        }
        const Located again = locate_header(x, hd, size);
        return again.factor == loc.factor && again.hb == loc.hb &&
               std::all_of(again.e.begin(), again.e.end(), [](u8 b) { return b == 0; });
    };
    auto take = [&](std::uint64_t start, std::size_t len, const u8* group) {
        std::vector<u8> fixed(group, group + len);
        for (std::size_t i : nonzero) fixed[i] ^= e[i];
        if (!confirmed(start, fixed)) return false;
        r.outcome = Outcome::repaired;
        r.group_start = start;
        r.group_end = start + len;
        r.repaired = std::move(fixed);
        return true;
    };

    // The parity block: damaged when removing the pattern gives the stored parity sums. Its
    // repair leaves the protected content as it is, so that must check already.
    if (running == h.data_sums && crc == h.crc32) {
        std::vector<u8> p(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(g));
        for (std::size_t i = 0; i < g; ++i) p[i] = static_cast<u8>(p[i] ^ kParityMask ^ e[i]);
        for (std::size_t i = 0; i < kHeaderSize; ++i) p[i] ^= loc.hb[i];
        if (slice_sums(p) == h.parity_sums && take(0, g, head.data())) return r;
    }

    // A data group k matches when the pattern, applied to it, brings every slice sum to the
    // stored one and the CRC-32 of the content to the stored one. The CRC-32 is affine in
    // the data: the change the pattern makes is its CRC (no start value, no final
    // complement) carried through the zero bytes that follow it to the end of the content.
    const std::size_t w = g / kSlices;
    std::array<u8, kSlices> need{};
    for (std::size_t s = 0; s < kSlices; ++s) need[s] = static_cast<u8>(h.data_sums[s] - running[s]);
    std::vector<u8> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - g)));
    for (std::uint64_t at = g; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
        if (!f.read_at(at, buf.data(), n)) {
            r.outcome = Outcome::read_failed;
            return r;
        }
        for (std::size_t off = 0; off < n; off += g) {
            const std::uint64_t start = at + off;
            const std::size_t len = std::min(g, n - off);
            if (nonzero.back() >= len) continue;  // the pattern would change the padding
            const u8* group = buf.data() + off;
            const std::size_t first = start == g ? kHeaderSize : 0;  // the header is not in the sums
            std::array<u8, kSlices> change{};
            for (std::size_t i : nonzero) {
                if (i < first) continue;
                const u8 b = group[i];
                change[i / w] = static_cast<u8>(change[i / w] + static_cast<u8>(b ^ e[i]) - b);
            }
            if (change != need) continue;
            std::uint32_t fixed = crc;
            if (len > first) {
                const std::uint32_t lin = crc32_update(e.data() + first, len - first, 0);
                const auto after = static_cast<z_off64_t>(size - start - len);
                fixed ^= static_cast<std::uint32_t>(crc32_combine64(lin, 0, after));
            }
            if (fixed == h.crc32 && take(start, len, group)) return r;
        }
        at += n;
    }
    return r;
}

bool copy_repaired(File& in, File& out, const CheckResult& r, std::uint64_t from) {
    const bool patch = r.outcome == Outcome::repaired;
    bool written = true;
    const bool read = for_each_chunk(in, from, in.size(), [&](std::uint64_t at, const u8* p, std::size_t n) {
        if (patch && at < r.group_end && r.group_start < at + n) {
            std::vector<u8> copy(p, p + n);
            const std::uint64_t lo = std::max(at, r.group_start);
            const std::uint64_t hi = std::min(at + n, r.group_end);
            std::memcpy(copy.data() + (lo - at), r.repaired.data() + (lo - r.group_start), hi - lo);
            if (written) written = out.write_all(copy.data(), n);
        } else if (written) {
            written = out.write_all(p, n);
        }
    });
    return read && written;
}

bool protect_in_place(File& f, unsigned factor, const std::string& archive_name) {
    File scratch = make_scratch_file(archive_name);
    if (!scratch.is_open() || protect(f, scratch, factor) != ProtectStatus::added) return false;
    return f.truncate(0) && f.seek(0) && copy_repaired(scratch, f, CheckResult{}, 0);
}

}  // namespace q9::ecc
