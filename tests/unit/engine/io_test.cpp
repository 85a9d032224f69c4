/*
 * Checks the byte-level input and output that the packing methods run on, with memory in place of
 * files. The reader tests cover chunk edges, the end-of-input flag and the zeros that follow it;
 * the store and writer tests cover when buffered output reaches the sink and which bytes enter the
 * check value. State kept on the io object has two lifetimes, one reset per member and one per
 * archive. The last two tests cover volume names and temporary file names.
 */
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
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so byte 0 is 0 and
    // byte 256 is 1. A block delivered from the wrong place then shows up in the comparison.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return v;
}

TEST(ByteReader, DeliversEveryByteAcrossChunkBoundaries) {
    // The sizes lie just below, at and just above one chunk of 64512 bytes, then at two chunks
    // (129024) and beyond.
    for (std::size_t n : {0ul, 1ul, 2ul, 64511ul, 64512ul, 64513ul, 129024ul, 130000ul}) {
        test::MemoryIo m;
        auto data = pattern(n);
        m.setup_unpack(data, n);
        std::vector<std::uint8_t> got;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_FALSE(m.io.end_of_input) << n << ": before byte " << i;
            got.push_back(m.io.get_byte());
        }
        EXPECT_EQ(got, data) << n << ": the first call returns the first byte";
        EXPECT_EQ(m.io.bytes_read, n);
        EXPECT_EQ(m.io.padding_delivered(), 0u) << n;
        // The call that returned the last byte already set the flag (no byte: the first
        // call sets it).
        if (n > 0) {
            EXPECT_TRUE(m.io.end_of_input) << n;
        }
        // Past the end: zeros, and the end-of-input flag.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.io.get_byte(), 0) << n;
        EXPECT_TRUE(m.io.end_of_input) << n;
        EXPECT_EQ(m.io.padding_delivered(), 3u) << n;
    }
}

TEST(ByteReader, NeverReadsBeyondThePackedSize) {
    test::MemoryIo m;
    auto data = pattern(100000);
    m.setup_unpack(data, 100000);
    m.io.member_packed = 70000;  // the member's packed data ends here
    std::size_t count = 0;
    // The count limit ends the loop if the flag is never set, so a broken reader fails the test
    // instead of hanging it.
    while (!m.io.end_of_input && count < 200000) {
        (void)m.io.get_byte();
        ++count;
    }
    EXPECT_EQ(m.input_pos, 70000u);
    EXPECT_EQ(count, 70000u);  // the call that found the end still returned the last data byte
}

// A source that ends before the packed size (a cut archive), or a packed size that is not
// known: every byte that came is delivered, then zeros.
TEST(ByteReader, ShortSourceDeliversEveryByteThenZeros) {
    struct Case {
        std::size_t have;
        std::uint64_t packed;
    } cases[] = {{1, 10}, {100, 200}, {64513, 100000}, {70000, kUnknownSize}, {0, kUnknownSize}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.have);
        test::MemoryIo m;
        auto data = pattern(c.have);
        m.setup_unpack(data, c.have);
        m.io.member_packed = c.packed;
        std::vector<std::uint8_t> got;
        while (!m.io.end_of_input && got.size() < 200000) got.push_back(m.io.get_byte());
        // With no data the end is found only by the first call, which has to return something: one
        // zero, counted as padding.
        if (c.have == 0) {
            EXPECT_EQ(got, std::vector<std::uint8_t>{0});
            EXPECT_EQ(m.io.padding_delivered(), 1u);
        } else {
            EXPECT_EQ(got, data);
            EXPECT_EQ(m.io.padding_delivered(), 0u);
        }
        EXPECT_EQ(m.io.get_byte(), 0);
    }
}

TEST(ByteReader, ResetStartsAgainFromTheSource) {
    test::MemoryIo m;
    auto data = pattern(10);
    m.setup_unpack(data, 10);
    // Ten data bytes and two zeros, so the flag and the padding count are both set before the
    // reset has to clear them.
    for (int i = 0; i < 12; ++i) (void)m.io.get_byte();
    ASSERT_TRUE(m.io.end_of_input);
    m.input_pos = 3;  // the source now delivers from byte 3
    m.io.member_packed = 7;
    m.io.begin_member_counters();
    EXPECT_FALSE(m.io.end_of_input);
    EXPECT_EQ(m.io.padding_delivered(), 0u);
    EXPECT_EQ(m.io.get_byte(), data[3]);
    // One byte was taken but seven are counted: bytes_read follows what was fetched from the
    // source, not what was handed out.
    EXPECT_EQ(m.io.bytes_read, 7u);
}

// What a method leaves for the engine: the reason lasts one member, the persistent state
// the whole archive.
TEST(CodecIoSlots, ReasonPerMemberPersistentStatePerArchive) {
    struct Window final : CodecState {
        int members = 0;
    };
    test::MemoryIo m;
    m.io.persistent = std::make_unique<Window>();
    for (int member = 0; member < 3; ++member) {
        m.io.begin_member_counters();
        EXPECT_EQ(m.io.reason, CodecReason::none);
        auto* w = dynamic_cast<Window*>(m.io.persistent.get());
        ASSERT_NE(w, nullptr) << "the state survives the member reset";
        EXPECT_EQ(w->members, member);
        ++w->members;
        // Left set on purpose, so that the reset at the top of the next round, or the one after
        // the loop, has something to clear.
        m.io.reason = CodecReason::bad_table;
    }
    m.io.begin_archive();
    EXPECT_EQ(m.io.persistent, nullptr) << "a new archive starts without state";
    m.io.begin_member_counters();
    EXPECT_EQ(m.io.reason, CodecReason::none);
}

TEST(StorePack, BoundarySizesWithAStagedHeader) {
    const std::size_t header = 30;
    // With 30 header bytes already in the buffer, kChunk - header is the largest member that still
    // fits beside them; the sizes around it test both sides of that edge.
    for (std::size_t n : {0ul, 1ul, kChunk - header - 1, kChunk - header, kChunk - header + 1, kChunk,
                          2 * kChunk + 5, 300000ul}) {
        test::MemoryIo m;
        auto data = pattern(n);
        m.setup_pack(data);
        std::fill_n(m.io.main_buf(), header, 0xEE);
        m.io.main_fill = header;
        std::size_t writes = 0;
        // The copy keeps the original sink reachable. The counting wrapper passes each block on to
        // it, so the output can still be compared.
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
        // Whatever is still in the buffer reaches the output only here; for the small sizes that
        // is the header and the whole member.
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
    // The check is opened with 0 before the copy and closed with 1 after it; the CRC fields are
    // compared only once it is closed. Stored data is the same on both sides, so input and output
    // must give the same value.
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
    // Ten bytes more than the limit: one block of kWriterLimit goes out and ten bytes stay in the
    // buffer.
    m.io.put_bytes(data.data(), data.size());
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], kWriterLimit);
    EXPECT_EQ(m.io.main_fill, 10u);
    for (std::size_t i = m.io.main_fill; i < kChunk; ++i) m.io.put_byte(1);
    EXPECT_EQ(sizes.size(), 1u) << "put_byte hands over only when the fill is 64512 before a byte";
    // The buffer is exactly full, so this call first hands over kChunk bytes and then stores its
    // own.
    m.io.put_byte(2);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[1], kChunk);
    // The expected count is the size of the second block alone, not the sum of both.
    EXPECT_EQ(m.io.bytes_produced, kChunk);
}

TEST(WriteRoutine, HeaderSkipStaysOutOfTheCheckValue) {
    test::MemoryIo m;
    m.io.sink = [](const std::uint8_t*, std::size_t) {};
    run_check(m.io, CheckKind::crc32, 0);
    std::vector<std::uint8_t> block = pattern(100);
    // The first 20 of the 100 bytes are left out, so the CRC covers the last 80. The skip falls
    // back to 0 after the write and does not touch later blocks.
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
    // An existing extension is replaced, and one is added if there is none; the dot in "dir.x/arc"
    // belongs to the directory. The index has at least two digits and grows to three from 100 on.
    for (const auto& c : cases) EXPECT_EQ(volume_name(c.archive, c.index), c.expect);
}

TEST(TemporaryNames, SameNameAllRunInTheArchiveDirectory) {
    std::string a = make_temporary_name("some/dir/arc.q");
    ASSERT_EQ(a.size(), std::string("some/dir/Q1234567.SWP").size()) << a;
    EXPECT_EQ(a.rfind("some/dir/Q", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.size() - 4), ".SWP") << a;
    // "some/dir/Q" is ten characters long, so the seven hexadecimal digits start at index 10.
    for (char c : a.substr(10, 7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    // The name depends on the archive's directory but not on its file name: another archive there
    // gets the same one, and the same final part is used with no directory.
    EXPECT_EQ(make_temporary_name("some/dir/other.zip"), a);
    std::string b = make_temporary_name("arc.q");
    EXPECT_EQ(b, a.substr(std::string("some/dir/").size()));
}

}  // namespace
}  // namespace q9
