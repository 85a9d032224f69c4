/*
 * Checks that an archive whose descriptor has an unwrap routine is unpacked first and then read by
 * its inner family's reader. The test puts a four-byte marker before a real archive and passes a
 * descriptor of its own. The unwrapped bytes then replace the engine's input, so header offsets
 * count from the start of the inner archive. A stream the routine refuses must give a damaged
 * directory without entries.
 */
#include "engine/archive_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

// A stream family for the test: the stream is "WRAP" followed by the inner archive as is.
bool unwrap_test_stream(ArchiveWindow& in, File& out) {
    // Shorter input would make the marker comparison read past the buffer and the length below,
    // size minus 4, wrap around.
    if (in.size() < 4) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.size()));
    if (!in.read_at(0, bytes.data(), bytes.size()) || std::string(bytes.begin(), bytes.begin() + 4) != "WRAP")
        return false;
    return out.write_all(bytes.data() + 4, bytes.size() - 4);
}

constexpr FormatDescriptor kTestStream{.number = FMT_TGZ, .unwrap_stream = unwrap_test_stream,
                                       .inner = FMT_OWN};

TEST(ArchiveSet, StreamFamilyIsReadAsItsInnerFamily) {
    test::ScratchDir dir;
    dir.write("a.txt", "first member\n");
    dir.write("b.txt", "second member, second member\n");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt", "b.txt"}).status, 0);
    const std::string inner = dir.read("x.q");
    dir.write("good.w", "WRAP" + inner);
    dir.write("bad.w", "JUNK" + inner);

    Engine eng;
    ASSERT_TRUE(open_archive_for_reading(eng, (dir / "good.w").string()));
    ArchiveRead r = read_archive_directory(eng, kTestStream);
    ASSERT_EQ(r.desc, format_descriptor(FMT_OWN));
    EXPECT_EQ(r.dir.status, DirStatus::ok);
    ASSERT_EQ(r.dir.entries.size(), 2u);
    EXPECT_EQ(r.dir.entries[1].path, "b.txt");
    // The members are read from the unpacked stream, which took the archive's place.
    EXPECT_EQ(eng.in.size(), inner.size());
    std::string at(4, '\0');
    ASSERT_TRUE(eng.in.read_at(r.dir.entries[0].header_offset, at.data(), 2));
    EXPECT_EQ(at.substr(0, 2), "Q9");

    // A fresh engine, because the first one's input has been replaced by the unpacked stream.
    Engine other;
    ASSERT_TRUE(open_archive_for_reading(other, (dir / "bad.w").string()));
    ArchiveRead bad = read_archive_directory(other, kTestStream);
    EXPECT_TRUE(bad.dir.damaged());
    EXPECT_TRUE(bad.dir.entries.empty());
}

}  // namespace
}  // namespace q9
