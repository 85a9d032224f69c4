// The tar layer: number fields, checksums, headers written and read back, the header walk
// over images with long names, pax records and damage, and the streaming reader fed in
// pieces of every size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "formats/tar_tgz/tar_header.hpp"
#include "formats/tar_tgz/tar_tgz_format.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tar::kBlock;

// The span only points into the string, so the string must outlive the call that reads it. Its
// length comes from size(), which lets zero bytes inside the text count as part of the field.
std::span<const std::uint8_t> field(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TarNumbers, ReadsOctalBase256AndRefusesGarbage) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // Explicit lengths keep zero bytes that a string built from a bare literal would end at. In
    // the 12-byte binary rows the top bit of the first byte marks base 256 and the number sits in
    // the low bytes: ending in 2, 0, 0, 0, 1 gives 2 * 2^32 + 1. The largest value accepted is
    // 2^63 - 1; one more is refused.
    const Case cases[] = {
        {"0000644\0", 0644},
        {"    644 ", 0644},
        {"77777777777", 077777777777},
        {std::string("\0\0\0\0\0\0\0\0", 8), 0},
        {"        ", 0},
        {"12x4    ", std::nullopt},
        {"9       ", std::nullopt},
        {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\x01", 12), (std::uint64_t{2} << 32) | 1},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), std::nullopt},  // negative
        {std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), std::nullopt},  // 2^63: too large
        {std::string("\x80\0\0\0\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12), 0x7FFFFFFFFFFFFFFFull},
    };
    for (const auto& c : cases) EXPECT_EQ(tar::read_number(field(c.text)), c.value) << c.text;
    // The same blank field that reads as 0 in the table has no value when the second argument is
    // true.
    EXPECT_EQ(tar::read_number(field("        "), true), std::nullopt);
}

TEST(TarNumbers, WritesTheFixedFieldLayout) {
    std::uint8_t buf[16];
    // The filler shows how far each write reaches. The comparisons below take one byte more than
    // the width, so a zero must replace the 'x' just behind the field: buf[8] for width 8, buf[12]
    // for width 12. Whoever writes neighbouring fields must allow for that extra byte.
    std::memset(buf, 'x', sizeof buf);
    tar::write_octal(buf, 8, 0644);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), std::string("    644 \0", 9));
    // 513 is 1001 in octal: seven spaces, four digits and a closing space fill the 12 bytes.
    tar::write_octal(buf, 12, 513);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 13), std::string("       1001 \0", 13));
    tar::write_octal(buf, 12, 017777777777);  // eleven digits: no space at the end
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), " 17777777777");
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0777}, std::uint64_t{1700000000}, tar::kMaxWrittenSize}) {
        tar::write_octal(buf, 12, v);
        // Exactly 12 bytes are read back, so the number has to be readable without the zero that
        // may follow the field.
        EXPECT_EQ(tar::read_number({buf, 12}), v);
    }
}

// Builds one header block, then patches in what build_header is not asked for: the type, the link
// target and a name of 100 bytes or more. Such a name is replaced by "x" for the build, and its
// first 100 bytes then fill the name field with no terminator.
Bytes header(const std::string& name, std::uint64_t size, char type = '0', std::uint32_t mode = 0644,
             const std::string& link = "") {
    Bytes b(kBlock);
    EXPECT_TRUE(tar::build_header(b.data(), name.size() < 100 ? name : "x", mode, size, 1600000000));
    if (name.size() >= 100) {
        std::memset(b.data(), 0, 100);
        std::memcpy(b.data(), name.data(), 100);
    }
    b[tar::kTypeOff] = static_cast<std::uint8_t>(type);
    std::memcpy(b.data() + tar::kLinkOff, link.data(), std::min<std::size_t>(link.size(), 100));
    // The checksum covers the whole block, so it must be written after the patches above;
    // otherwise the header would be refused as damage.
    tar::write_checksum(b.data());
    return b;
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
void append_data(Bytes& out, const std::string& data) {
    out.insert(out.end(), data.begin(), data.end());
    // Pads to the next block boundary. With 512-byte blocks, 513 bytes of data get 511 zeros; the
    // outer remainder makes 512 bytes get none instead of a whole extra block.
    out.resize(out.size() + (kBlock - data.size() % kBlock) % kBlock, 0);
}
// Writes a record that describes the member after it, such as a long name or pax data. The caller
// has to append that member's own header next.
void append_record(Bytes& out, const std::string& name, char type, const std::string& payload) {
    append(out, header(name, payload.size(), type));
    append_data(out, payload);
}
// A pax record starts with its total length in decimal, and that length includes its own digits.
// The search therefore raises the guess until digits plus body match it: " size=2\n" is 8 bytes,
// giving "9 size=2\n", while a 9-byte body needs 11, because 10 already takes two digits.
std::string pax(const std::string& key, const std::string& value) {
    std::string body = " " + key + "=" + value + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

TEST(TarChecksum, RefusesABlockOfSpacesAndAcceptsWrittenHeaders) {
    // A header's sum counts its checksum field as spaces, so this block adds up to 512 * 32 =
    // 16384, a number its blank field does not state.
    Bytes spaces(kBlock, ' ');
    EXPECT_FALSE(tar::checksum_ok(spaces.data()));
    Bytes h = header("a.txt", 3);
    EXPECT_TRUE(tar::checksum_ok(h.data()));
    // Flipping the lowest bit of one name byte shifts the sum by one, which is enough to be
    // refused.
    h[0] ^= 1;
    EXPECT_FALSE(tar::checksum_ok(h.data()));
}

TEST(TarHeaderWrite, SplitsLongNamesIntoThePrefixOrRefusesThem) {
    Bytes b(kBlock);
    const std::string dir(130, 'd'), leaf = "file name.txt";
    // The 144-byte path exceeds the 100-byte name field, so it is split at the separator into a
    // 130-byte prefix and a 13-byte name. The backslash counts as a separator and comes back as
    // '/' when the decoder joins the two.
    ASSERT_TRUE(tar::build_header(b.data(), dir + "\\" + leaf, 0444, 5, 1600000000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + tar::kMagicOff)), "ustar");
    tar::HeaderDecoder d;
    ASSERT_EQ(d.decode(b.data()), tar::HeaderDecoder::Kind::member);
    EXPECT_EQ(d.member().name, dir + "/" + leaf);
    EXPECT_EQ(d.member().mode, 0444u);
    EXPECT_EQ(d.member().mtime, 1600000000);
    EXPECT_FALSE(tar::build_header(b.data(), std::string(120, 'n'), 0666, 0, 0));  // no '/'
    EXPECT_FALSE(tar::build_header(b.data(), std::string(200, 'p') + "/x", 0666, 0, 0));  // prefix > 155
    // A short name keeps the plain header: no magic, no type.
    ASSERT_TRUE(tar::build_header(b.data(), "short", 0666, 0, 0));
    EXPECT_EQ(b[tar::kMagicOff], 0);
    EXPECT_EQ(b[tar::kTypeOff], 0);
}

Directory walk(const Bytes& image) { return test::read_directory(kTarFormat, image); }

TEST(TarHeaderWalk, ReadsLongNamesPaxAndEntryTypes) {
    const std::string gnu_name = std::string(150, 'g') + "/long.txt";
    const std::string pax_name = std::string(300, 'p') + "/pax.txt";
    Bytes img;
    append(img, header("plain.txt", 513));
    append_data(img, std::string(513, 'a'));
    // The payload ends in a zero byte that must not become part of the name. The name replaces
    // "trunc" in the header that follows.
    append_record(img, "././@LongLink", 'L', gnu_name + '\0');
    append(img, header("trunc", 1));
    append_data(img, "b");
    append_record(img, "pax", 'x', pax("path", pax_name) + pax("size", "2"));
    // The header claims no data, yet one data block follows. A walk that trusted the header would
    // take the "cc" block for the next header and report damage.
    append(img, header("short", 0));  // the pax size of 2 wins
    append_data(img, "cc");
    append_record(img, "global", 'g', pax("comment", "ignored"));
    append(img, header("dir/", 0, '5', 0755));
    append(img, header("link", 0, '2', 0777, "/etc"));
    append(img, header("fifo", 0, '6'));
    img.resize(img.size() + kBlock, 0);  // one end block only
    Directory d = walk(img);
    ASSERT_EQ(d.status, DirStatus::ok);
    // The long-name, pax and global records yield no entries of their own; six real members
    // remain.
    ASSERT_EQ(d.entries.size(), 6u);
    EXPECT_EQ(d.entries[0].path, "plain.txt");
    EXPECT_EQ(d.entries[0].packed_size, 513u);
    EXPECT_EQ(d.entries[0].data_offset, kBlock);
    std::string gnu_dos = gnu_name, pax_dos = pax_name;
    // Entry paths use backslashes, whereas the names in the tar image use '/'.
    std::replace(gnu_dos.begin(), gnu_dos.end(), '/', '\\');
    std::replace(pax_dos.begin(), pax_dos.end(), '/', '\\');
    EXPECT_EQ(d.entries[1].path, gnu_dos);
    EXPECT_EQ(d.entries[2].path, pax_dos);
    EXPECT_EQ(d.entries[2].unpacked_size, 2u);
    EXPECT_TRUE(is_directory_entry(d.entries[3]));
    EXPECT_EQ(d.entries[3].attributes, 0755u);
    EXPECT_TRUE(d.entries[4].has(ENTRY_NOT_FILE));
    EXPECT_EQ(d.entries[4].comment, "-> /etc");
    EXPECT_TRUE(d.entries[5].has(ENTRY_NOT_FILE));
    for (const auto& e : d.entries) EXPECT_EQ(e.host, 3u);
}

// In each case the members read before the damage stay listed, and one entry with an empty path is
// added at the end as the mark.
TEST(TarHeaderWalk, MarksDamageWithoutLosingWhatCameBefore) {
    Bytes good;
    append(good, header("a", 600));
    append_data(good, std::string(600, 'a'));
    struct Case {
        const char* what;
        Bytes image;
        std::size_t members;
        std::uint64_t first_packed;
    };
    Bytes cut = good;
    // Leaves the header and 100 of the 600 data bytes, and the packed size is expected to shrink
    // to those 100.
    cut.resize(kBlock + 100);
    Bytes garbage = good;
    append(garbage, Bytes(kBlock, 'Z'));
    Bytes orphan = good;
    append_record(orphan, "././@LongLink", 'L', "name-without-member");
    orphan.resize(orphan.size() + 2 * kBlock, 0);
    Bytes lying = good;
    // The record claims 99 bytes but holds 10. The member "b" behind it must not be listed, since
    // its description cannot be relied on.
    append_record(lying, "pax", 'x', "99 path=x\n");
    append(lying, header("b", 0));
    Bytes huge = good;
    Bytes h = header("big", 0);
    // The size is 2^63 - 1, the largest that read_number accepts, so the header itself is valid
    // and "big" is listed. Rounding it up to whole blocks or adding it to an offset must not wrap
    // around; the missing data is what counts as damage.
    std::memcpy(h.data() + tar::kSizeOff, "\x80\0\0\0\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12);
    tar::write_checksum(h.data());
    append(huge, h);
    const Case cases[] = {
        {"member cut", cut, 1, 100},
        {"garbage block", garbage, 1, 600},
        {"long name without member", orphan, 1, 600},
        {"pax length lies", lying, 1, 600},
        {"size near 2^63", huge, 2, 600},
    };
    for (const auto& c : cases) {
        Directory d = walk(c.image);
        EXPECT_EQ(d.status, DirStatus::damaged) << c.what;
        ASSERT_EQ(d.entries.size(), c.members + 1) << c.what;
        EXPECT_EQ(d.entries[0].packed_size, c.first_packed) << c.what;
        EXPECT_TRUE(d.entries.back().path.empty()) << c.what;
    }
    // Input without one valid header is empty rather than damaged, whether it is a full block or
    // shorter than one.
    EXPECT_EQ(walk(Bytes(kBlock, ' ')).status, DirStatus::empty);
    EXPECT_EQ(walk(Bytes(10, 0)).status, DirStatus::empty);
}

// The streaming reader gives the same members and data however the stream is cut up.
TEST(TarStreamReader, PiecesOfAnySizeGiveTheSameResult) {
    Bytes img;
    append_record(img, "././@LongLink", 'L', std::string(200, 'L') + '\0');
    append(img, header("one", 512));
    append_data(img, std::string(512, '1'));
    append(img, header("empty", 0));
    append(img, header("link", 0, '1', 0644, "one"));
    append(img, header("three", 1000));
    append_data(img, std::string(1000, '3'));
    img.resize(img.size() + 2 * kBlock, 0);
    // Feeds the image in random pieces of 1 to max_piece bytes and logs the callbacks as text, so
    // that comparing two strings checks members, offsets, data and their order at once. The fixed
    // seed keeps a failure repeatable.
    auto run = [&](std::size_t max_piece, unsigned seed) {
        std::string log;
        tar::StreamReader r;
        r.on_member = [&](const tar::Member& m, std::uint64_t off) {
            log += "[" + m.name.substr(0, 3) + ":" + std::to_string(m.size) + "@" + std::to_string(off) + "]";
        };
        r.on_data = [&](const std::uint8_t* p, std::size_t n) { log.append(reinterpret_cast<const char*>(p), n); };
        r.on_member_end = [&] { log += "|"; };
        std::mt19937 gen(seed);
        for (std::size_t at = 0; at < img.size();) {
            std::size_t n = std::min<std::size_t>(img.size() - at, 1 + gen() % max_piece);
            r.feed(img.data() + at, n);
            at += n;
        }
        r.finish();
        EXPECT_TRUE(r.ended());
        EXPECT_FALSE(r.damaged() || r.cut());
        return log;
    };
    const std::string whole = run(img.size(), 1);
    // The offset is that of the member's own header: the long-name header takes bytes 0 to 511 and
    // its padded payload 512 to 1023, so "one" starts at 1024.
    EXPECT_NE(whole.find("[LLL:512@1024]"), std::string::npos) << whole;
    // Size 1 splits every field, while limits of 511 and 513 let pieces fall just short of a block
    // or run over its edge.
    for (std::size_t piece : {1u, 7u, 511u, 513u, 4096u})
        EXPECT_EQ(run(piece, static_cast<unsigned>(piece)), whole) << piece;

    tar::StreamReader cut;
    // No callbacks are set on this reader, so it also has to work without them.
    cut.feed(img.data(), 1024 + kBlock + 100);  // inside the data of "one"
    cut.finish();
    EXPECT_TRUE(cut.cut());
}

}  // namespace
}  // namespace q9

namespace q9 {
namespace {

// The tarball writer hands out exactly the size in each header: a file that ends early is
// padded with zeros, one that has grown is cut, and both are reported; a name that cannot
// be stored is left out. The result reads back as a sound tarball.
TEST(TgzWriter, FilesThatChangeKeepTheirHeaderSizes) {
    char pattern[] = "/tmp/q9tarXXXXXX";
    // mkstemp is used for a unique name; the descriptor is closed because File::create opens the
    // path again.
    int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        File f = File::create(pattern, false);
        ASSERT_TRUE(f.write_all("0123456789", 10));
    }
    EntryList files;
    // All three entries read the same 10-byte file, so the size given here decides the case: 100
    // is too much, 4 too little, 10 right.
    for (auto [name, size] : {std::pair{"shrunk", 100}, std::pair{"grown", 4}, std::pair{"exact", 10}}) {
        ArchiveEntry& e = new_entry(files, name);
        e.unpacked_size = static_cast<std::uint64_t>(size);
        e.disk_path = pattern;
        e.date = (41 << 9) | (1 << 5) | 1;
    }
    new_entry(files, std::string(120, 'x')).disk_path = pattern;  // no '/' to split at
    CodecIo io;
    Bytes out;
    io.sink = [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    StreamWriteInput input{files, [](const ArchiveEntry& e) { return File::open_read(e.disk_path); }};
    // The writer opens the files through the callback during this call, so the temporary file can
    // be removed only afterwards.
    StreamWriteResult r = tgz_write_stream(io, input);
    ::unlink(pattern);
    // The three failures are the shrunk file, the grown one and the name that cannot be stored.
    // The first two are still written, so failures and written members overlap.
    EXPECT_EQ(r.failures, 3u);
    ASSERT_EQ(r.written.size(), 3u);
    // Three headers, one padded data block for each member (100, 4 and 10 bytes) and two end
    // blocks: 8 blocks, or 4096 bytes.
    EXPECT_EQ(r.unpacked, 3 * kBlock + 512 + 512 + 512 + 2 * kBlock);

    Directory d = test::read_directory(kTgzFormat, out);
    ASSERT_EQ(d.status, DirStatus::ok) << d.notice;
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].unpacked_size, 100u);
    EXPECT_EQ(d.entries[1].unpacked_size, 4u);
    // The flag is set on a member that another one follows in the same compressed stream, so the
    // last entry lacks it.
    EXPECT_TRUE(d.entries[0].has(ENTRY_UNIT_NEXT));
    EXPECT_FALSE(d.entries[2].has(ENTRY_UNIT_NEXT));
    // The checksum covers the bytes as stored: 10 from the file and 90 zeros of padding for the
    // first member, and just "0123" for the one that was cut.
    std::string shrunk = "0123456789" + std::string(90, '\0');
    EXPECT_EQ(d.entries[0].crc, crc32_of({reinterpret_cast<const std::uint8_t*>(shrunk.data()), shrunk.size()}));
    EXPECT_EQ(d.entries[1].crc, crc32_of({reinterpret_cast<const std::uint8_t*>("0123"), 4}));
    for (const auto& m : test::test_members(kTgzFormat, out, d.entries)) EXPECT_EQ(m.outcome, test::MemberOutcome::ok);
}

}  // namespace
}  // namespace q9
