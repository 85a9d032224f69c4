// Packs and unpacks files with the LZ77 arithmetic methods in memory and prints the packed
// sizes and speeds (MB/s of unpacked data, best of several runs).
//
// Build (not part of the CMake build):
//   g++ -std=c++20 -O2 -I. -Itests bench/method_bench.cpp codecs/arith/*.cpp engine/io.cpp \
//       engine/crc.cpp engine/fatal.cpp engine/console.cpp -o /tmp/method_bench
// Run: /tmp/method_bench FILE...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/arith/lz77_arith.hpp"
#include "support/memory_io.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename F>
double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        if (d.count() < best) best = d.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    struct Method {
        const char* name;
        q9::MethodFn pack, unpack;
    } methods[] = {{"own_m1", q9::own_m1_pack, q9::own_m1_unpack},
                   {"ha_m1", q9::ha_m1_pack, q9::ha_lz_unpack}};
    std::printf("%-16s %-7s %9s %9s %7s %9s %9s\n", "file", "method", "size", "packed", "ratio",
                "pack MB/s", "unp MB/s");
    for (int a = 1; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(f)), {});
        const char* base = argv[a];
        for (const char* p = argv[a]; *p; ++p)
            if (*p == '/') base = p + 1;
        for (const Method& m : methods) {
            Bytes packed;
            double tp = best_seconds(3, [&] { packed = q9::test::pack_with(m.pack, data); });
            Bytes out;
            q9::Status st = q9::Status::damaged;
            double tu = best_seconds(3, [&] { out = q9::test::unpack_with(m.unpack, packed, data.size(), &st); });
            const double mb = static_cast<double>(data.size()) / 1e6;
            std::printf("%-16s %-7s %9zu %9zu %6.2f%% %9.1f %9.1f%s\n", base, m.name, data.size(), packed.size(),
                        100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size()), mb / tp,
                        mb / tu, (out == data && st == q9::Status::ok) ? "" : "  MISMATCH");
        }
    }
    return 0;
}
