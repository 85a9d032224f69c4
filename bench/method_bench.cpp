// Packs and unpacks files with the LZ77 arithmetic methods in memory and prints the packed
// sizes and speeds (MB/s of unpacked data, processor time of this thread, best of several
// runs; the output goes nowhere, so only the codec is timed).
//
// Build (not part of the CMake build):
//   g++ -std=c++20 -O2 -I. -Itests bench/method_bench.cpp codecs/arith/*.cpp codecs/common/*.cpp
//       codecs/standard/lha_engine.cpp engine/io.cpp engine/crc.cpp engine/fatal.cpp
//       engine/console.cpp -o /tmp/method_bench      (one command line)
// Run: /tmp/method_bench FILE...
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/arith/lz77_arith.hpp"
#include "support/memory_io.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

// Runs a method over `in` with the output counted and dropped.
std::size_t run_method(q9::MethodFn fn, const Bytes& in, std::uint64_t unpacked, Bytes* keep = nullptr) {
    q9::test::MemoryIo m;
    m.setup_unpack(in, unpacked);
    m.io.member_packed = in.size();
    std::size_t count = 0;
    m.io.sink = [&](const std::uint8_t* buf, std::size_t len) {
        count += len;
        if (keep) keep->insert(keep->end(), buf, buf + len);
    };
    (void)fn(m.io);
    m.io.flush_output();
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    struct Method {
        const char* name;
        q9::MethodFn pack, unpack;
    } methods[] = {{"own_m1", q9::own_m1_pack, q9::own_m1_unpack},
                   {"ha_m1", q9::ha_m1_pack, q9::ha_lz_unpack},
                   {"ha_m3", q9::ha_m3_pack, q9::ha_lz_unpack}};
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
            run_method(m.pack, data, data.size(), &packed);
            double tp = best_seconds(3, [&] { run_method(m.pack, data, data.size()); });
            q9::Status st = q9::Status::damaged;
            Bytes out = q9::test::unpack_with(m.unpack, packed, data.size(), &st);
            double tu = best_seconds(5, [&] { run_method(m.unpack, packed, data.size()); });
            const double mb = static_cast<double>(data.size()) / 1e6;
            std::printf("%-16s %-7s %9zu %9zu %6.2f%% %9.1f %9.1f%s\n", base, m.name, data.size(), packed.size(),
                        100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size()), mb / tp,
                        mb / tu, (out == data && st == q9::Status::ok) ? "" : "  MISMATCH");
        }
    }
    return 0;
}
