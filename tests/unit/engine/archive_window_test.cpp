// ArchiveWindow over a file and over memory: the same reads must give the same bytes, and
// sub-windows, reads past the end and windows reaching past the bytes behind them must
// behave alike, since readers cannot tell which kind they were given.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "archive_in_memory.hpp"
#include "engine/archive_window.hpp"
#include "engine/file.hpp"
#include "formats/own/own_format.hpp"
#include "formats/zip/zip_format.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

enum class Storage { file, memory };

void PrintTo(Storage s, std::ostream* os) { *os << (s == Storage::file ? "File" : "Memory"); }

// Holds the bytes (and, for a file window, the file) behind a window.
class Backing {
public:
    Backing(Storage storage, Bytes bytes) : bytes_(std::move(bytes)) {
        if (storage == Storage::file) {
            path_ = dir_.write("window.bin", bytes_);
            file_ = File::open_read(path_.string());
            EXPECT_TRUE(file_.is_open());
        }
    }
    ArchiveWindow window() { return file_.is_open() ? ArchiveWindow(file_) : ArchiveWindow(bytes_); }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    test::ScratchDir dir_;
    std::filesystem::path path_;
    File file_;
};

class ArchiveWindowTest : public ::testing::TestWithParam<Storage> {
protected:
    Backing backing(Bytes b) { return Backing(GetParam(), std::move(b)); }
};

Bytes read(ArchiveWindow w, std::uint64_t offset, std::size_t len) {
    Bytes out(len, 0xEE);
    out.resize(w.read_some(offset, out.data(), len));
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST_P(ArchiveWindowTest, ReadsStopAtTheEndOfTheWindow) {
    Backing b = backing(counting_bytes(1000));
    ArchiveWindow w = b.window();
    EXPECT_EQ(w.in_memory(), GetParam() == Storage::memory);
    EXPECT_EQ(w.size(), 1000u);
    EXPECT_EQ(w.start(), 0u);
    EXPECT_EQ(read(w, 0, 16), slice(b.bytes(), 0, 16));
    EXPECT_EQ(read(w, 990, 20), slice(b.bytes(), 990, 1000));
    EXPECT_TRUE(read(w, 1000, 1).empty());
    EXPECT_TRUE(read(w, 5000, 8).empty());
    EXPECT_TRUE(read(w, 3, 0).empty());
    std::uint8_t buf[16];
    EXPECT_TRUE(w.read_at(990, buf, 10));
    EXPECT_FALSE(w.read_at(990, buf, 11));
    EXPECT_FALSE(w.read_at(std::numeric_limits<std::uint64_t>::max(), buf, 1));
}

// Reads longer than the pieces a file window reads in come back whole.
TEST_P(ArchiveWindowTest, LongReadsComeBackWhole) {
    Backing b = backing(counting_bytes(200003));
    ArchiveWindow w = b.window();
    EXPECT_EQ(read(w, 1, 300000), slice(b.bytes(), 1, 200003));
}

TEST_P(ArchiveWindowTest, SubWindowsAreRelativeToTheirParent) {
    Backing b = backing(counting_bytes(1000));
    ArchiveWindow w = b.window();
    ArchiveWindow s = w.sub(100, 50);
    EXPECT_EQ(s.start(), 100u);
    EXPECT_EQ(s.size(), 50u);
    EXPECT_EQ(s.in_memory(), w.in_memory());
    EXPECT_EQ(read(s, 0, 8), slice(b.bytes(), 100, 108));
    EXPECT_EQ(read(s, 40, 20), slice(b.bytes(), 140, 150)) << "nothing beyond the sub-window";
    EXPECT_TRUE(read(s, 50, 1).empty());
    ArchiveWindow inner = s.sub(10, 20);
    EXPECT_EQ(inner.start(), 110u);
    EXPECT_EQ(read(inner, 0, 100), slice(b.bytes(), 110, 130));
    EXPECT_EQ(read(w, 0, 4), slice(b.bytes(), 0, 4)) << "the parent is unchanged";
}

// A window may claim more bytes than exist behind it (a damaged size); reads then give
// what is there, and nothing at offsets that wrap around.
TEST_P(ArchiveWindowTest, WindowsReachingPastTheDataReadWhatExists) {
    Backing b = backing(counting_bytes(1000));
    ArchiveWindow w = b.window();
    ArchiveWindow s = w.sub(900, 500);
    EXPECT_EQ(s.size(), 500u);
    EXPECT_EQ(read(s, 50, 200), slice(b.bytes(), 950, 1000));
    EXPECT_TRUE(read(s, 150, 10).empty());
    std::uint8_t buf[4];
    EXPECT_FALSE(s.read_at(98, buf, 4));
    ArchiveWindow far = w.sub(std::numeric_limits<std::uint64_t>::max() - 5, 100);
    EXPECT_TRUE(read(far, 10, 4).empty());
    EXPECT_TRUE(read(w.sub(2000, 10), 0, 4).empty());
}

// A ZIP archive holding an own archive as a stored member: both readers work on the window
// and on the sub-window of the member's data, as the nested listing reads them.
TEST_P(ArchiveWindowTest, NestedArchiveReadsThroughASubWindow) {
    test::ScratchDir dir;
    dir.write("a.txt", "inner member, inner member, inner member\n");
    ASSERT_EQ(dir.q9({"a", "inner.q", "a.txt"}).status, 0);
    ASSERT_EQ(dir.q9({"aM0", "outer.zip", "inner.q"}).status, 0);
    Backing b = backing(test::read_bytes(dir / "outer.zip"));
    ArchiveWindow w = b.window();
    const test::DirectoryRead outer = test::read_directory(kZipFormat, w);
    ASSERT_EQ(outer.status, DirStatus::ok);
    ASSERT_EQ(outer.entries.size(), 1u);
    const ArchiveEntry& member = outer.entries[0];
    ArchiveWindow nested = w.sub(member.data_offset, member.packed_size);
    const test::DirectoryRead inner = test::read_directory(kOwnFormat, nested);
    ASSERT_EQ(inner.status, DirStatus::ok);
    ASSERT_EQ(inner.entries.size(), 1u);
    EXPECT_EQ(inner.entries[0].path, "a.txt");
    const Bytes inner_bytes = slice(b.bytes(), member.data_offset, member.data_offset + member.packed_size);
    const auto results = test::test_members(kOwnFormat, inner_bytes, inner.entries, 100);
    EXPECT_EQ(results[0].outcome, test::MemberOutcome::ok);
    EXPECT_EQ(std::string(results[0].data.begin(), results[0].data.end()), dir.read("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Storages, ArchiveWindowTest, ::testing::Values(Storage::file, Storage::memory),
                         [](const auto& param_info) { return ::testing::PrintToString(param_info.param); });

}  // namespace
}  // namespace q9
