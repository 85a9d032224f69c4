// HA archives built here from the layout: the MS-DOS, Unix and unknown machine blocks, FF
// separators in paths, a directory record, the header time as plain seconds since 1970,
// members that unpack with their CRC-32; and the ways a directory goes wrong (a count that
// disagrees, bytes after the last member, data or machine block cut short, a path of
// separators only). Also the path and name fields the writer makes of a stored name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "codecs/arith/context_model.hpp"
#include "engine/byte_order.hpp"
#include "engine/crc.hpp"
#include "engine/dos_time.hpp"
#include "formats/ha/ha_format.hpp"
#include "support/memory_io.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTime = 1300000000;  // 2011-03-13 07:06:40 UTC

struct Member {
    std::uint8_t type;    // 0x20 + method
    std::string path;     // the path field's bytes, without the zero byte
    std::string name;
    Bytes machine;        // the machine information, without its length byte
    Bytes packed;
    std::uint32_t unpacked;
    std::uint32_t crc;
};

Bytes archive_header(std::uint16_t count) { return {'H', 'A', static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)}; }

void add_member(Bytes& out, const Member& m) {
    out.push_back(m.type);
    append32le(out, static_cast<std::uint32_t>(m.packed.size()));
    append32le(out, m.unpacked);
    append32le(out, m.crc);
    append32le(out, kTime);
    out.insert(out.end(), m.path.begin(), m.path.end());
    out.push_back(0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(m.machine.size()));
    out.insert(out.end(), m.machine.begin(), m.machine.end());
    out.insert(out.end(), m.packed.begin(), m.packed.end());
}

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

Member stored(const std::string& path, const std::string& name, const std::string& data, Bytes machine = {1, 0x20}) {
    const Bytes b = bytes_of(data);
    return {0x20, path, name, std::move(machine), b, static_cast<std::uint32_t>(b.size()), crc32_of(b)};
}

TEST(HaReader, ReadsBothMachineBlocksPathsAndDirectories) {
    const std::string text = "the theme of the thesis: the the the, packed by context\n";
    const Bytes packed = test::pack_with(hsc_pack, bytes_of(text));
    const std::vector<Member> members = {
        stored("SUB\xFF", "DOS.TXT", "stored bytes", {1, 0x21}),
        // HA on Unix: type 2, the mode, four more bytes; the data starts behind all seven.
        {0x22, "a\xFF" "b\xFF", "unix.txt", {2, 0xA4, 0x81, 9, 9, 9, 9}, packed,
         static_cast<std::uint32_t>(text.size()), crc32_of(bytes_of(text))},
        {0x2E, "", "EMPTYDIR", {1, 0x10}, {}, 0, 0},
        stored("x/y", "OTHER.BIN", "from elsewhere", {7, 1, 2}),
        stored("", "TOP.TXT", "top"),
    };
    struct Want {
        const char* path;
        std::uint16_t method, host, attributes;
    };
    const Want want[] = {
        {"SUB\\DOS.TXT", 0, 0, 0x21},
        {"a\\b\\unix.txt", 2, 3, 0x81A4},
        {"EMPTYDIR\\", 14, 0, 0x10},
        {"x\\y\\OTHER.BIN", 0, 255, 0},
        {"TOP.TXT", 0, 0, 0x20},
    };
    Bytes image = archive_header(static_cast<std::uint16_t>(members.size()));
    std::vector<std::uint64_t> offsets;
    for (const Member& m : members) {
        offsets.push_back(image.size());
        add_member(image, m);
    }
    std::uint16_t date = 0, time = 0;
    dos_datetime_from_unix(kTime, date, time);

    const Directory dir = test::read_directory(kHaFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok) << dir.notice;
    EXPECT_EQ(dir.notice, "");
    ASSERT_EQ(dir.entries.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ArchiveEntry& e = dir.entries[i];
        const Member& m = members[i];
        EXPECT_EQ(e.path, want[i].path);
        EXPECT_EQ(e.method, want[i].method) << e.path;
        EXPECT_EQ(e.host, want[i].host) << e.path;
        EXPECT_EQ(e.attributes, want[i].attributes) << e.path;
        EXPECT_EQ(e.crc, m.crc) << e.path;
        EXPECT_EQ(e.packed_size, m.packed.size()) << e.path;
        EXPECT_EQ(e.unpacked_size, m.unpacked) << e.path;
        EXPECT_EQ(e.date, date) << e.path;
        EXPECT_EQ(e.time, time) << e.path;
        EXPECT_EQ(e.header_offset, offsets[i]) << e.path;
        EXPECT_EQ(e.data_offset + e.packed_size, i + 1 < offsets.size() ? offsets[i + 1] : image.size()) << e.path;
    }
    EXPECT_TRUE(is_directory_entry(dir.entries[2]));
    const auto results = test::test_members(kHaFormat, image, dir.entries);
    ASSERT_EQ(results.size(), members.size());
    for (std::size_t i = 0; i < results.size(); ++i)
        if (i != 2) {  // 2: the directory, which holds no data
            EXPECT_EQ(results[i].outcome, test::MemberOutcome::ok) << want[i].path;
        }
}

TEST(HaReader, FindsTheArchiveBehindLeadingBytesAndNotesWhatFollows) {
    Bytes image(700, 'H');  // leading bytes past the first 512-byte piece, full of H
    const std::size_t first = image.size() + 4;
    const Bytes head = archive_header(1);
    image.insert(image.end(), head.begin(), head.end());
    add_member(image, stored("", "A.TXT", "alpha"));
    const std::size_t end = image.size();
    image.insert(image.end(), {'t', 'r', 'a', 'i', 'l'});
    const Directory dir = test::read_directory(kHaFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok);
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].header_offset, first);
    EXPECT_EQ(dir.notice, "Data follows the last HA member");

    image.resize(end);
    EXPECT_EQ(test::read_directory(kHaFormat, image).notice, "");
}

// Each image is damaged in one way; the members before the damage stay listed and a damage
// mark (an empty path) closes the list.
TEST(HaReader, DamagedDirectoriesKeepTheMembersReadAndAreMarked) {
    const Member a = stored("", "A.TXT", "alpha"), b = stored("D\xFF", "B.TXT", std::string(300, 'b'));
    auto image_of = [](std::uint16_t count, const std::vector<Member>& ms) {
        Bytes img = archive_header(count);
        for (const Member& m : ms) add_member(img, m);
        return img;
    };
    const std::size_t a_end = image_of(1, {a}).size();
    struct Case {
        const char* what;
        Bytes image;
        std::size_t kept;  // members listed before the mark
    };
    std::vector<Case> cases;
    cases.push_back({"count too high", image_of(3, {a, b}), 2});
    cases.push_back({"count too low", image_of(1, {a, b}), 2});
    Bytes cut = image_of(2, {a, b});
    cut.erase(cut.end() - 100, cut.end());
    cases.push_back({"data cut short", cut, 1});
    Bytes machine_cut = image_of(2, {a, a});
    machine_cut.resize(a_end + 17 + 1 + 6 + 1 + 1);  // ends inside the second machine block
    cases.push_back({"machine block past the end", machine_cut, 1});
    Member only_separators = stored("\xFF\xFF\xFF", "", "x");
    cases.push_back({"path of separators only", image_of(2, {a, only_separators}), 1});
    Bytes no_end = image_of(2, {a});
    no_end.insert(no_end.end(), {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'N', 'A', 'M', 'E'});
    cases.push_back({"name without its end", no_end, 1});

    for (const Case& c : cases) {
        const Directory dir = test::read_directory(kHaFormat, c.image);
        EXPECT_EQ(dir.status, DirStatus::damaged) << c.what;
        EXPECT_NE(dir.notice, "") << c.what;
        ASSERT_EQ(dir.entries.size(), c.kept + 1) << c.what;
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_NE(dir.entries[i].path, "") << c.what;
        EXPECT_EQ(dir.entries.back().path, "") << c.what;
    }
}

TEST(HaReader, ImplausibleHeadersAreNoArchive) {
    EXPECT_EQ(test::read_directory(kHaFormat, archive_header(0)).status, DirStatus::empty);
    Member lying = stored("", "A.TXT", "alpha");
    lying.unpacked = 2;  // packed size above the unpacked size
    Bytes image = archive_header(1);
    add_member(image, lying);
    EXPECT_EQ(test::read_directory(kHaFormat, image).status, DirStatus::empty);
    Member half_empty = stored("", "A.TXT", "");
    half_empty.unpacked = 5;  // no packed bytes for five unpacked ones
    image = archive_header(1);
    add_member(image, half_empty);
    EXPECT_EQ(test::read_directory(kHaFormat, image).status, DirStatus::empty);
}

TEST(HaWriter, PathFieldsUseFfSeparatorsAndEndWithOne) {
    const struct {
        const char* stored;
        Bytes path, name;
    } cases[] = {
        {"SUB\\ASYOU.TXT", {'S', 'U', 'B', 0xFF, 0}, {'A', 'S', 'Y', 'O', 'U', '.', 'T', 'X', 'T', 0}},
        {"A.TXT", {0}, {'A', '.', 'T', 'X', 'T', 0}},
        {"a\\b/c.d", {'a', 0xFF, 'b', 0xFF, 0}, {'c', '.', 'd', 0}},
    };
    for (const auto& c : cases) {
        const HaNameFields f = ha_name_fields(c.stored);
        EXPECT_EQ(f.path, c.path) << c.stored;
        EXPECT_EQ(f.name, c.name) << c.stored;
    }
}

// A header written here reads back with the same name, sizes, CRC, date and time, and with
// the MS-DOS machine block's archive attribute whatever the file's attributes were.
TEST(HaWriter, HeaderReadsBack) {
    EntryList files;
    ArchiveEntry& e = new_entry(files, "SUB\\ASYOU.TXT");
    dos_datetime_from_unix(kTime, e.date, e.time);
    e.attributes = 0x01;
    const std::string data = "stored data";
    e.unpacked_size = data.size();
    e.header_offset = 4;
    PackResult r;
    r.method = 0;
    r.crc = crc32_of(bytes_of(data));
    r.packed_size = data.size();
    const std::size_t size = ha_header_size(files);
    EXPECT_EQ(size, 17u + 5 + 10 + 3);
    Bytes image = archive_header(1);
    image.resize(4 + size);
    EXPECT_EQ(ha_write_header(files, r, image.data() + 4), size);
    EXPECT_EQ(get32le(&image[4 + 13]), kTime);
    image.insert(image.end(), data.begin(), data.end());

    const Directory dir = test::read_directory(kHaFormat, image);
    ASSERT_EQ(dir.status, DirStatus::ok) << dir.notice;
    ASSERT_EQ(dir.entries.size(), 1u);
    const ArchiveEntry& back = dir.entries[0];
    EXPECT_EQ(back.path, "SUB\\ASYOU.TXT");
    EXPECT_EQ(back.date, e.date);
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.crc, r.crc);
    EXPECT_EQ(back.attributes, 0x20);
    EXPECT_EQ(back.host, 0);
    EXPECT_EQ(back.data_offset, e.data_offset);
    EXPECT_EQ(test::test_members(kHaFormat, image, dir.entries)[0].outcome, test::MemberOutcome::ok);
}

// The HA method table: 2 first (the default), and the end codes an empty input packs to
// through it (FD for the LZ77 methods 1 and 3, FF 40 for the context model).
TEST(HaMethods, TableAndEmptyInputVectors) {
    ASSERT_FALSE(kHaFormat.packers.empty());
    EXPECT_EQ(kHaFormat.packers[0].method, 2);
    EXPECT_EQ(std::vector<std::uint16_t>(kHaFormat.try_list.begin(), kHaFormat.try_list.end()),
              (std::vector<std::uint16_t>{2, 1}));
    const struct {
        std::uint16_t method;
        Bytes packed;
    } cases[] = {{1, {0xFD}}, {3, {0xFD}}, {2, {0xFF, 0x40}}};
    for (const auto& c : cases) {
        const MethodEntry* m = find_method(kHaFormat.packers, c.method);
        ASSERT_NE(m, nullptr) << c.method;
        EXPECT_EQ(test::pack_with(m->run, Bytes{}), c.packed) << c.method;
    }
    for (const std::uint16_t method : std::initializer_list<std::uint16_t>{0, 1, 2, 3, 6, 7}) EXPECT_NE(find_method(kHaFormat.unpackers, method), nullptr) << method;
}

}  // namespace
}  // namespace q9
