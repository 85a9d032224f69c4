// Error-correction data: the header search and the repair engine. The first input byte
// chooses the run:
//  - even: the rest of the input is taken as a protected file as it stands. Checking it must
//    end in a defined outcome, and a repair it offers must give a file that checks intact.
//  - odd: the rest from byte 6 on is protected with the group size that bits 1..3 choose,
//    then the bytes from the offset in bytes 1..4 (modulo the protected size) are damaged
//    with byte 5 (as many as fit in the group). The check must find and undo exactly that
//    damage.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ecc/ecc.hpp"
#include "engine/byte_order.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

q9::File memory_file(const Bytes& b) {
    q9::File f(memfd_create("ecc", MFD_CLOEXEC));
    if (!f.is_open() || !f.write_all(b.data(), b.size())) std::abort();
    return f;
}

Bytes contents(q9::File& f) {
    Bytes b(f.size());
    if (!f.read_at(0, b.data(), b.size())) std::abort();
    return b;
}

Bytes repaired(q9::File& f, const q9::ecc::CheckResult& r) {
    q9::File out(memfd_create("ecc", MFD_CLOEXEC));
    if (!out.is_open() || !q9::ecc::copy_repaired(f, out, r, 0)) std::abort();
    return contents(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    using q9::ecc::Outcome;
    if ((data[0] & 1) == 0) {
        q9::File f = memory_file(Bytes(data + 1, data + size));
        const q9::ecc::CheckResult r = q9::ecc::check(f);
        if (r.outcome == Outcome::read_failed) std::abort();
        if (r.outcome == Outcome::repaired) {
            q9::File fixed = memory_file(repaired(f, r));
            if (q9::ecc::check(fixed).outcome != Outcome::intact) std::abort();
        }
        return 0;
    }
    if (size < 6) return 0;
    const unsigned factor = q9::ecc::kFactors[(data[0] >> 1) % q9::ecc::kFactors.size()];
    q9::File in = memory_file(Bytes(data + 6, data + size));
    q9::File out(memfd_create("ecc", MFD_CLOEXEC));
    if (q9::ecc::protect(in, out, factor) != q9::ecc::ProtectStatus::added) return 0;  // already protected
    const Bytes p = contents(out);
    const std::uint64_t g = q9::ecc::kUnit * factor;
    const std::uint64_t at = q9::get32le(data + 1) % p.size();
    const std::uint64_t end = std::min<std::uint64_t>({at + 1 + data[5] * factor, (at / g + 1) * g, p.size()});
    Bytes bad = p;
    for (std::uint64_t i = at; i < end; ++i) bad[i] = static_cast<std::uint8_t>(bad[i] ^ ((0x5A + i) | 1));
    q9::File damaged = memory_file(bad);
    const q9::ecc::CheckResult r = q9::ecc::check(damaged);
    if (r.outcome != Outcome::repaired || r.group_start != at / g * g) std::abort();
    if (repaired(damaged, r) != p) std::abort();
    return 0;
}
