// The member packer against files that change under it: a file rewritten between the pack
// and the stored fallback, and a file that ends before the size it was found with. The
// files are opened through the packer's opener, which rewrites them at a chosen open.
#include "engine/member_packer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/fatal.hpp"
#include "formats/own/own_format.hpp"
#include "formats/zip/zip_format.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}

struct Family {
    const char* name;
    const FormatDescriptor* desc;
    std::uint16_t method;
};
const Family kFamilies[] = {{"zip", &kZipFormat, 8}, {"own", &kOwnFormat, 1}};

// A packer writing to out.bin in a scratch directory. The file of an entry holds the
// versions given for it, one per open (the last one stays).
class Packing {
public:
    explicit Packing(const Family& f) : settings_{f.desc, f.method, false} {
        eng_.out = File::create((dir_ / "out.bin").string(), false);
        EXPECT_TRUE(eng_.out.is_open());
        eng_.sink_to_output();
        packer_ = std::make_unique<MemberPacker>(eng_, settings_, [this](const ArchiveEntry& e) {
            auto& v = versions_[e.disk_path];
            const std::size_t k = std::min(opens_[e.disk_path]++, v.size() - 1);
            dir_.write(std::filesystem::path(e.disk_path).filename().string(), v[k]);
            return open_source(e);
        });
    }

    // An entry for `name` whose file will hold `versions` in turn; found with `size` bytes.
    ArchiveEntry& add(const std::string& name, std::vector<Bytes> versions, std::uint64_t size) {
        ArchiveEntry& e = new_entry(list_, name);
        e.disk_path = (dir_ / name).string();
        e.unpacked_size = size;
        versions_[e.disk_path] = std::move(versions);
        return e;
    }
    EntryList& list() { return list_; }
    Engine& eng() { return eng_; }
    MemberPacker& packer() { return *packer_; }
    std::size_t opens(const ArchiveEntry& e) { return opens_[e.disk_path]; }
    Bytes output() {
        eng_.io.flush_output();
        return test::read_bytes(dir_ / "out.bin");
    }

private:
    test::ScratchDir dir_;
    Engine eng_;
    AddSettings settings_;
    EntryList list_;
    std::map<std::string, std::vector<Bytes>> versions_;
    std::map<std::string, std::size_t> opens_;
    std::unique_ptr<MemberPacker> packer_;
};

Bytes stored_data(const Bytes& out, const ArchiveEntry& e, std::uint64_t size) {
    EXPECT_LE(e.data_offset + size, out.size());
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(e.data_offset),
                 out.begin() + static_cast<std::ptrdiff_t>(e.data_offset + size));
}

// Noise does not shrink, so the packer reads the file a second time to store it. The file
// was rewritten in between: the member holds the second version with its own check value,
// and the change is reported by name.
TEST(MemberPacker, FileChangedBeforeTheStoredFallbackGivesASoundMember) {
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const Bytes first = noise(100000, 1), second = noise(100000, 2);
        Packing p(family);
        p.list().reserve(2);
        ArchiveEntry& e = p.add("a.bin", {first, second}, first.size());
        testing::internal::CaptureStdout();
        const bool packed = p.packer().pack_single(e);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(packed) << printed;
        EXPECT_EQ(p.opens(e), 2u) << "packed, then read again to be stored";
        EXPECT_EQ(e.method, family.desc->stored_method);
        EXPECT_EQ(e.crc, crc32_of(second));
        EXPECT_EQ(stored_data(p.output(), e, second.size()), second);
        EXPECT_NE(printed.find("a.bin - changed while it was packed"), std::string::npos) << printed;
        EXPECT_EQ(p.eng().failures, 0);
    }
}

TEST(MemberPacker, UnitMemberChangedBeforeTheStoredFallbackGetsTheCheckValueOfWhatIsStored) {
    const Bytes a = noise(30000, 3), b1 = noise(30000, 4), b2 = noise(30000, 5);
    Packing p(kFamilies[1]);
    p.list().reserve(2);
    p.add("a.bin", {a}, a.size());
    p.add("b.bin", {b1, b2}, b1.size());
    testing::internal::CaptureStdout();
    const bool packed = p.packer().pack_unit(p.list());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(packed) << printed;
    const EntryList& unit = p.list();
    ASSERT_EQ(unit.size(), 2u);
    EXPECT_EQ(unit[0].crc, crc32_of(a));
    EXPECT_EQ(unit[1].crc, crc32_of(b2));
    Bytes both = a;
    both.insert(both.end(), b2.begin(), b2.end());
    EXPECT_EQ(stored_data(p.output(), unit[1], both.size()), both);
    EXPECT_NE(printed.find("b.bin - changed while it was packed"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("a.bin - changed"), std::string::npos) << printed;
}

// A file shorter than when it was found: a single member is left out (nothing of it in
// the output, which goes on with the next member there), a unit cannot be written.
TEST(MemberPacker, FileEndingEarly) {
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        const Bytes text(5000, 'x');
        for (std::size_t shrink_at : {0u, 1u}) {  // ends at the first read, or at the second
            SCOPED_TRACE(shrink_at);
            const Bytes whole = noise(5000, 6), cut(whole.begin(), whole.begin() + 1000);
            Packing p(family);
            p.list().reserve(2);
            ArchiveEntry& shrinking = p.add("s.bin", shrink_at == 0 ? std::vector<Bytes>{cut}
                                                                   : std::vector<Bytes>{whole, cut},
                                            whole.size());
            ArchiveEntry& next = p.add("t.txt", {text}, text.size());
            testing::internal::CaptureStdout();
            const bool left_out = !p.packer().pack_single(shrinking);
            const bool packed = p.packer().pack_single(next);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(left_out) << printed;
            EXPECT_TRUE(packed) << printed;
            EXPECT_NE(printed.find("s.bin - File error (ended after 1000 of 5000 bytes)"), std::string::npos)
                << printed;
            EXPECT_EQ(p.eng().failures, 1);
            EXPECT_EQ(next.header_offset, 0u) << "the member left out left nothing behind";
            EXPECT_LT(p.output().size(), text.size());
        }

    }
    const Bytes text(5000, 'x');
    Packing unit(kFamilies[1]);
    unit.list().reserve(2);
    unit.add("a.txt", {text}, text.size());
    unit.add("s.bin", {Bytes(10, 's')}, 20);
    testing::internal::CaptureStdout();
    int status = 0;
    try {
        unit.packer().pack_unit(unit.list());
    } catch (const FatalError& f) {
        status = status_of(f.code);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, status_of(Exit::file_error));
    EXPECT_NE(printed.find("s.bin (ended after 10 of 20 bytes) - "), std::string::npos) << printed;
}

}  // namespace
}  // namespace q9
