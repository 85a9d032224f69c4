// Speed of the LHA-family engine.
//
//   lha_bench FILE...               packs and unpacks each file in memory with -lh5- and ARJ
//                                   method 1; prints sizes and MB/s of unpacked data (best of 3)
//   lha_bench pack-lzh OUT FILE...  writes a level-0 LZH archive of -lh5- members (to time
//                                   against another LZH packer as a whole process)
//   lha_bench test-lzh ARCHIVE      unpacks every -lh5- member of a level-0 archive and checks
//                                   its CRC-16 (to time against another LZH tester)
//
// Build (not part of the CMake build):
//   g++ -std=c++20 -O2 -I. -Itests bench/lha_bench.cpp codecs/standard/lha_engine.cpp
//       codecs/common/*.cpp engine/io.cpp engine/crc.cpp engine/fatal.cpp engine/console.cpp
//       -o /tmp/lha_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/crc.hpp"
#include "support/memory_io.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file into memory; one that cannot be opened gives an empty vector.
Bytes read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

// Returns the shortest wall-clock time of the runs, since other load on the machine can only make
// a run longer.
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

// The result points into path and lives only as long as it does; a path ending in '/' gives an
// empty name.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Writes the low n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12. n may be at most 4,
// the width of v.
void put_le(Bytes& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Goes from the highest byte down so that each shift makes room for the next lower one; the n
// bytes must lie inside b.
std::uint32_t get_le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Builds the whole archive in memory. Each header is first assembled in h without its two leading
// bytes, the size and the checksum, because both are computed from the finished h.
int pack_lzh(const char* out, int count, char** files) {
    Bytes a;
    for (int i = 0; i < count; ++i) {
        Bytes data = read_file(files[i]);
        Bytes packed = q9::test::pack_with(q9::lh5_pack, data);
        std::string name = base_name(files[i]);
        Bytes h = {'-', 'l', 'h', '5', '-'};
        put_le(h, static_cast<std::uint32_t>(packed.size()), 4);
        put_le(h, static_cast<std::uint32_t>(data.size()), 4);
        put_le(h, 0x5A2C6000, 4);
        h.push_back(0x20);
        h.push_back(0);
        h.push_back(static_cast<std::uint8_t>(name.size()));
        h.insert(h.end(), name.begin(), name.end());
        // The CRC is that of the unpacked data, which is what test_lzh compares after unpacking.
        put_le(h, q9::crc16_of(data), 2);
        std::uint8_t sum = 0;
        for (std::uint8_t b : h) sum = static_cast<std::uint8_t>(sum + b);
        // h holds 22 bytes plus the name, so an 8-letter name gives 30. The size must fit in this
        // one byte, which limits the name to 233 bytes.
        a.push_back(static_cast<std::uint8_t>(h.size()));
        a.push_back(sum);
        a.insert(a.end(), h.begin(), h.end());
        a.insert(a.end(), packed.begin(), packed.end());
    }
    // A zero where the next header size would stand marks the end of the archive; test_lzh stops
    // on it.
    a.push_back(0);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(a.data()),
                                               static_cast<std::streamsize>(a.size()));
    return 0;
}

int test_lzh(const char* path) {
    Bytes a = read_file(path);
    int bad = 0;
    for (std::size_t pos = 0; pos < a.size() && a[pos] != 0;) {
        // The size byte counts neither itself nor the checksum, hence the 2: a stored 30 means the
        // packed data starts 32 bytes after pos. The offsets below include these two bytes too, so
        // the packed size, at 5 in h, is read at 7.
        std::size_t header = 2 + a[pos];
        std::uint32_t packed = get_le(a, pos + 7, 4);
        std::uint32_t size = get_le(a, pos + 11, 4);
        std::size_t name_len = a[pos + 21];
        std::uint32_t crc = get_le(a, pos + 22 + name_len, 2);
        Bytes data(a.begin() + static_cast<std::ptrdiff_t>(pos + header),
                   a.begin() + static_cast<std::ptrdiff_t>(pos + header + packed));
        q9::test::MemoryIo m;
        m.setup_unpack(data, size);
        std::uint32_t value = 0;
        // The CRC is carried from one piece of output to the next, so the unpacked data need not
        // be kept.
        m.io.sink = [&](const std::uint8_t* buf, std::size_t len) { value = q9::crc16_update(buf, len, value); };
        q9::Status st = q9::lh5_unpack(m.io);
        // Output still in the buffer must reach the sink before the CRC is compared.
        m.io.flush_output();
        if (st != q9::Status::ok || value != crc) ++bad;
        pos += header + packed;
    }
    std::printf("%s\n", bad ? "errors" : "ok");
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The file names start at argv[3]; with none given, the archive consists of the end byte
    // alone.
    if (argc >= 3 && std::strcmp(argv[1], "pack-lzh") == 0) return pack_lzh(argv[2], argc - 3, argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "test-lzh") == 0) return test_lzh(argv[2]);

    struct Method {
        const char* name;
        q9::MethodFn pack, unpack;
    } methods[] = {{"lh5", q9::lh5_pack, q9::lh5_unpack}, {"arj", q9::arj_pack, q9::arj_unpack}};
    std::printf("%-16s %-6s %9s %9s %7s %9s %9s\n", "file", "method", "size", "packed", "ratio", "pack MB/s",
                "unp MB/s");
    double total_in = 0, pack_time[2] = {}, unpack_time[2] = {};
    for (int a = 1; a < argc; ++a) {
        Bytes data = read_file(argv[a]);
        total_in += static_cast<double>(data.size());
        for (int k = 0; k < 2; ++k) {
            const Method& m = methods[k];
            Bytes packed, out;
            // Each run replaces packed, and the last result is the input for the unpacking below.
            double tp = best_seconds(3, [&] { packed = q9::test::pack_with(m.pack, data); });
            // An untimed round trip compares the contents, as the timed runs below check only the
            // length.
            out = q9::test::unpack_with(m.unpack, packed, data.size());
            if (out != data) std::printf("ROUND TRIP FAILED\n");
            // Timed with a sink that only counts, so that only the decoder is measured.
            double tu = best_seconds(3, [&] {
                q9::test::MemoryIo u;
                u.setup_unpack(packed, data.size());
                std::size_t n = 0;
                u.io.sink = [&n](const std::uint8_t*, std::size_t len) { n += len; };
                (void)m.unpack(u.io);
                // Part of the timed work: without it the last piece would be missing from n.
                u.io.flush_output();
                if (n != data.size()) std::printf("SHORT OUTPUT\n");
            });
            pack_time[k] += tp;
            unpack_time[k] += tu;
            // Both speeds are based on the unpacked size, in units of 1,000,000 bytes: 2,000,000
            // bytes in 0.5 s is 4.0 MB/s.
            double mb = static_cast<double>(data.size()) / 1e6;
            std::printf("%-16s %-6s %9zu %9zu %6.1f%% %9.1f %9.1f\n", base_name(argv[a]), m.name, data.size(),
                        packed.size(), 100.0 * static_cast<double>(packed.size()) / static_cast<double>(data.size()),
                        mb / tp, mb / tu);
        }
    }
    // Divides the total size by the summed best times, so large files weigh more than in an
    // average of the rows.
    for (int k = 0; k < 2; ++k)
        std::printf("%-16s %-6s %37.1f %9.1f\n", "all", methods[k].name, total_in / 1e6 / pack_time[k],
                    total_in / 1e6 / unpack_time[k]);
    return 0;
}
