// Our -lh5- streams are the real format: wrapped in a minimal LZH archive, other LZH
// readers must test and extract them byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/crc.hpp"
#include "memory_io.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct File {
    std::string name;
    Bytes data;
};

void put_le(Bytes& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Level-0 LZH archive of -lh5- members, closed by a 0 byte.
Bytes lzh_archive(const std::vector<File>& files) {
    Bytes a;
    for (const File& f : files) {
        Bytes packed = test::pack_with(lh5_pack, f.data);
        Bytes h;
        for (char c : std::string("-lh5-")) h.push_back(static_cast<std::uint8_t>(c));
        put_le(h, static_cast<std::uint32_t>(packed.size()), 4);
        put_le(h, static_cast<std::uint32_t>(f.data.size()), 4);
        put_le(h, 0x5A2C6000, 4);  // 2025-01-12 12:00:00, MS-DOS time then date
        h.push_back(0x20);
        h.push_back(0);
        h.push_back(static_cast<std::uint8_t>(f.name.size()));
        h.insert(h.end(), f.name.begin(), f.name.end());
        put_le(h, crc16_of(f.data), 2);
        std::uint8_t sum = 0;
        for (std::uint8_t b : h) sum = static_cast<std::uint8_t>(sum + b);
        a.push_back(static_cast<std::uint8_t>(h.size()));
        a.push_back(sum);
        a.insert(a.end(), h.begin(), h.end());
        a.insert(a.end(), packed.begin(), packed.end());
    }
    a.push_back(0);
    return a;
}

std::vector<File> sample_files() {
    std::vector<File> files;
    for (const char* name : {"alice29.txt", "fireworks.jpeg", "kppkn.gtb"})
        files.push_back({name, test::read_bytes(test::shared_path(std::string("corpus/") + name))});
    // Their streams end inside the last byte's zero padding, which must stay.
    files.push_back({"one.bin", {'Q'}});
    files.push_back({"two.bin", {'Q', 'Q'}});
    files.push_back({"zeros.bin", Bytes(100000, 0)});
    return files;
}

TEST(LhaPeer, OtherReadersTestAndExtractOurMembers) {
    const std::vector<File> all = sample_files();
    // libarchive 3.6 rejects blocks in the single-code literal/length form, which the
    // 1- and 2-byte members use; it gets the others.
    std::vector<File> multi_code;
    std::copy_if(all.begin(), all.end(), std::back_inserter(multi_code),
                 [](const File& f) { return f.data.size() > 2; });
    struct Peer {
        const char* program;
        std::vector<std::string> test;  // empty: the peer has no test command
        std::vector<std::string> extract;
        const std::vector<File>* files;
    } peers[] = {
        {"lhasa", {"lhasa", "t", "t.lzh"}, {"lhasa", "xf", "t.lzh"}, &all},
        {"7zz", {"7zz", "t", "t.lzh"}, {"7zz", "x", "-y", "t.lzh"}, &all},
        {"bsdtar", {}, {"bsdtar", "-xf", "t.lzh"}, &multi_code},
    };
    int ran = 0;
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.program);
        if (!test::have_program(p.program)) continue;
        ++ran;
        test::ScratchDir dir;
        dir.write("t.lzh", lzh_archive(*p.files));
        if (!p.test.empty()) {
            auto r = dir.run(p.test);
            EXPECT_EQ(r.status, 0) << r.all();
        }
        auto r = dir.run(p.extract);
        EXPECT_EQ(r.status, 0) << r.all();
        for (const File& f : *p.files) {
            ASSERT_TRUE(dir.exists(f.name)) << f.name;
            EXPECT_TRUE(test::read_bytes(dir / f.name) == f.data) << f.name;
        }
    }
    if (ran == 0) GTEST_SKIP() << "no LZH peer installed (packages lhasa, 7zip, libarchive-tools)";
}

}  // namespace
}  // namespace q9
