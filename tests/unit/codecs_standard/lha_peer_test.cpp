// Our -lh5- and ARJ method-1 streams are the real formats: wrapped in minimal LZH and ARJ
// archives, other readers must test and extract them byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/crc.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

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

// ARJ archive of method-1 members: main header, one local header per member, end mark.
Bytes arj_archive(const std::vector<File>& files) {
    auto block = [](Bytes& out, const Bytes& basic) {
        put_le(out, 0xEA60, 2);
        put_le(out, static_cast<std::uint32_t>(basic.size()), 2);
        out.insert(out.end(), basic.begin(), basic.end());
        put_le(out, crc32_of(basic), 4);
        put_le(out, 0, 2);  // no extended header
    };
    // first header size 30, archiver version 11, needs version 1, MS-DOS, then flags,
    // security version or method, file type and a reserved byte
    auto fixed = [](std::uint8_t method, std::uint8_t type) {
        return Bytes{30, 11, 1, 0, 0, method, type, 0};
    };
    Bytes a;
    Bytes main = fixed(0, 2);
    put_le(main, 0x5A2C6000, 4);  // created
    put_le(main, 0x5A2C6000, 4);  // modified
    main.resize(30, 0);
    for (char c : std::string("T.ARJ")) main.push_back(static_cast<std::uint8_t>(c));
    main.insert(main.end(), {0, 0});  // name end, empty comment
    block(a, main);
    for (const File& f : files) {
        Bytes packed = test::pack_with(arj_pack, f.data);
        Bytes h = fixed(1, 0);
        put_le(h, 0x5A2C6000, 4);
        put_le(h, static_cast<std::uint32_t>(packed.size()), 4);
        put_le(h, static_cast<std::uint32_t>(f.data.size()), 4);
        put_le(h, crc32_of(f.data), 4);
        put_le(h, 0, 2);     // file name starts at offset 0
        put_le(h, 0x20, 2);  // attributes
        put_le(h, 0, 2);     // host data
        h.insert(h.end(), f.name.begin(), f.name.end());
        h.insert(h.end(), {0, 0});
        block(a, h);
        a.insert(a.end(), packed.begin(), packed.end());
    }
    put_le(a, 0xEA60, 2);
    put_le(a, 0, 2);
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
    const Bytes lzh = lzh_archive(all);
    const Bytes lzh_multi = lzh_archive(multi_code);
    const Bytes arj = arj_archive(all);
    struct Peer {
        const char* program;
        const char* archive_name;
        const Bytes* archive;
        const std::vector<File>* files;
        std::vector<std::string> test;  // empty: the peer has no test command
        std::vector<std::string> extract;
    } peers[] = {
        {"lhasa", "t.lzh", &lzh, &all, {"lhasa", "t", "t.lzh"}, {"lhasa", "xf", "t.lzh"}},
        {"7zz", "t.lzh", &lzh, &all, {"7zz", "t", "t.lzh"}, {"7zz", "x", "-y", "t.lzh"}},
        {"bsdtar", "t.lzh", &lzh_multi, &multi_code, {}, {"bsdtar", "-xf", "t.lzh"}},
        {"arj", "t.arj", &arj, &all, {"arj", "t", "t.arj"}, {"arj", "e", "-y", "t.arj"}},
        {"7zz", "t.arj", &arj, &all, {"7zz", "t", "t.arj"}, {"7zz", "x", "-y", "t.arj"}},
    };
    int ran = 0;
    for (const Peer& p : peers) {
        SCOPED_TRACE(std::string(p.program) + " on " + p.archive_name);
        if (!test::have_program(p.program)) continue;
        ++ran;
        test::ScratchDir dir;
        dir.write(p.archive_name, *p.archive);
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
    if (ran == 0) GTEST_SKIP() << "no peer installed (packages lhasa, 7zip, libarchive-tools, arj)";
}

}  // namespace
}  // namespace q9
