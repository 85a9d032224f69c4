#include <gtest/gtest.h>

#include <numeric>

#include "engine/fatal.hpp"
#include "engine/io.hpp"
#include "engine/temp_archive.hpp"
#include "memory_io.hpp"

namespace q9 {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return v;
}

TEST(ByteReader, DeliversEveryByteAcrossChunkBoundaries) {
    for (std::size_t n : {0ul, 1ul, 2ul, 64511ul, 64512ul, 64513ul, 129024ul, 130000ul}) {
        test::MemoryIo m;
        auto data = pattern(n);
        m.setup_unpack(data, n);
        EXPECT_EQ(m.io.refill_byte(), 0) << "priming returns no data byte";
        std::vector<std::uint8_t> got;
        for (std::size_t i = 0; i < n; ++i) got.push_back(m.io.get_byte());
        EXPECT_EQ(got, data) << n;
        EXPECT_EQ(m.io.bytes_read, n);
        // Past the end: zeros, and the end-of-input flag.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.io.get_byte(), 0) << n;
        EXPECT_TRUE(m.io.end_of_input) << n;
    }
}

TEST(ByteReader, NeverReadsBeyondThePackedSize) {
    test::MemoryIo m;
    auto data = pattern(100000);
    m.setup_unpack(data, 100000);
    m.io.member_packed = 70000;  // the member's packed data ends here
    (void)m.io.refill_byte();
    std::size_t count = 0;
    while (!m.io.end_of_input && count < 200000) {
        (void)m.io.get_byte();
        ++count;
    }
    EXPECT_EQ(m.input_pos, 70000u);
    EXPECT_EQ(count, 70000u);  // the call that found the end still returned the last data byte
}

TEST(StorePack, BoundarySizesWithAStagedHeader) {
    const std::size_t header = 30;
    for (std::size_t n : {0ul, 1ul, kChunk - header - 1, kChunk - header, kChunk - header + 1, kChunk,
                          2 * kChunk + 5, 300000ul}) {
        test::MemoryIo m;
        auto data = pattern(n);
        m.setup_pack(data);
        std::fill_n(m.io.main_buf(), header, 0xEE);
        m.io.main_fill = header;
        std::size_t writes = 0;
        auto inner = m.io.sink;
        m.io.sink = [&](const std::uint8_t* b, std::size_t l) {
            ++writes;
            inner(b, l);
        };
        ASSERT_EQ(store_pack(m.io), Status::ok);
        EXPECT_TRUE(m.io.stored_ran);
        if (n <= kChunk - header) {
            EXPECT_EQ(writes, 0u) << n << ": read in one piece, left in the buffer";
        }
        m.io.flush_output();
        ASSERT_EQ(m.output.size(), header + n) << n;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), m.output.begin() + header)) << n;
    }
}

TEST(StorePack, ShortInputIsAFileError) {
    test::MemoryIo m;
    auto data = pattern(1000);
    m.setup_pack(data);
    m.io.member_unpacked = 2000;  // the file ended before its recorded size
    try {
        (void)store_pack(m.io);
        FAIL() << "no error";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.code, Exit::file_error);
    }
}

TEST(StoreUnpack, CopiesAndChecks) {
    test::MemoryIo m;
    auto data = pattern(150000);
    m.setup_unpack(data, data.size());
    run_check(m.io, CheckKind::crc32, 0);
    ASSERT_EQ(store_unpack(m.io), Status::ok);
    run_check(m.io, CheckKind::crc32, 1);
    EXPECT_EQ(m.output, data);
    EXPECT_EQ(m.io.output_crc, crc32_of(data));
    EXPECT_EQ(m.io.input_crc, crc32_of(data));
}

TEST(ByteWriter, HandsOverAtTheLimits) {
    test::MemoryIo m;
    std::vector<std::size_t> sizes;
    m.io.sink = [&](const std::uint8_t*, std::size_t l) { sizes.push_back(l); };
    auto data = pattern(kWriterLimit + 10);
    m.io.put_bytes(data.data(), data.size());
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], kWriterLimit);
    EXPECT_EQ(m.io.main_fill, 10u);
    for (std::size_t i = m.io.main_fill; i < kChunk; ++i) m.io.put_byte(1);
    EXPECT_EQ(sizes.size(), 1u) << "put_byte hands over only when the fill is 64512 before a byte";
    m.io.put_byte(2);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1], kChunk);
    EXPECT_EQ(m.io.bytes_produced, kChunk);
}

TEST(WriteRoutine, HeaderSkipStaysOutOfTheCheckValue) {
    test::MemoryIo m;
    m.io.sink = [](const std::uint8_t*, std::size_t) {};
    run_check(m.io, CheckKind::crc32, 0);
    std::vector<std::uint8_t> block = pattern(100);
    m.io.header_skip = 20;
    m.io.write(block.data(), block.size());
    EXPECT_EQ(m.io.header_skip, 0u);
    run_check(m.io, CheckKind::crc32, 1);
    EXPECT_EQ(m.io.output_crc, crc32_of(std::span(block).subspan(20)));
}

TEST(VolumeNames, TwoDigitsThenMore) {
    struct Case {
        const char* archive;
        unsigned long index;
        const char* expect;
    } cases[] = {
        {"NAME.Q", 0, "NAME.q00"},     {"NAME.Q", 9, "NAME.q09"},     {"NAME.Q", 99, "NAME.q99"},
        {"NAME.Q", 100, "NAME.q100"},  {"NAME.Q", 101, "NAME.q101"},  {"name", 3, "name.q03"},
        {"dir.x/arc.q", 1, "dir.x/arc.q01"}, {"dir.x/arc", 1, "dir.x/arc.q01"},
    };
    for (const auto& c : cases) EXPECT_EQ(volume_name(c.archive, c.index), c.expect);
}

TEST(TemporaryNames, SameNameAllRunInTheArchiveDirectory) {
    std::string a = make_temporary_name("some/dir/arc.q");
    ASSERT_EQ(a.size(), std::string("some/dir/Q1234567.SWP").size()) << a;
    EXPECT_EQ(a.rfind("some/dir/Q", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.size() - 4), ".SWP") << a;
    for (char c : a.substr(10, 7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    EXPECT_EQ(make_temporary_name("some/dir/other.zip"), a);
    std::string b = make_temporary_name("arc.q");
    EXPECT_EQ(b, a.substr(std::string("some/dir/").size()));
}

}  // namespace
}  // namespace q9
