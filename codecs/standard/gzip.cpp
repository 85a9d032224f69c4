/*
 * Wraps a raw DEFLATE stream in a gzip member and takes such a member apart again. Writing puts a
 * fixed header into the main buffer, lets deflate_pack append the stream, then adds a trailer made
 * from the CRC and byte count gathered while the input is read. Reading goes the same way: a
 * counting reader steps through the header, inflate_stream unpacks and emits the data, and the
 * trailer is pieced together from its read-ahead and the input.
 */
#include "codecs/standard/gzip.hpp"

#include <algorithm>
#include <ctime>

#include "codecs/standard/deflate_zlib.hpp"
#include "engine/byte_order.hpp"

namespace q9 {

namespace {

constexpr std::uint8_t kMagic0 = 0x1F;
constexpr std::uint8_t kMagic1 = 0x8B;
constexpr std::uint8_t kMethodDeflate = 8;
// The ZIP host code of the running system (MS-DOS).
constexpr std::uint8_t kOsCode = 0;

enum : std::uint8_t {
    FLAG_HEADER_CRC = 0x02,
    FLAG_EXTRA = 0x04,
    FLAG_NAME = 0x08,
    FLAG_COMMENT = 0x10,
    FLAG_ENCRYPTED = 0x20,
};
constexpr std::size_t kEncryptionHeader = 12;

// Header reading through the read routine, counting what it took.
class HeaderReader {
public:
    explicit HeaderReader(CodecIo& io) : io_(io) {}
    bool take(std::uint8_t* buf, std::size_t n) {
        std::size_t got = io_.read(buf, n);
        count_ += got;
        return got == n;
    }
    bool skip(std::size_t n) {
        std::uint8_t tmp[256];
        while (n > 0) {
            std::size_t piece = n < sizeof tmp ? n : sizeof tmp;
            if (!take(tmp, piece)) return false;
            n -= piece;
        }
        return true;
    }
    // A NUL-terminated string; false when the input ends first.
    bool zstring(std::string* out) {
        std::uint8_t c;
        while (take(&c, 1)) {
            if (c == 0) return true;
            if (out) out->push_back(static_cast<char>(c));
        }
        return false;
    }
    std::uint64_t count() const { return count_; }

private:
    CodecIo& io_;
    std::uint64_t count_ = 0;
};

}  // namespace

std::uint32_t gzip_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds are rounded down to an even value, so 12:30:37 becomes 12:30:36.
    local.tm_sec &= ~1;
    local.tm_isdst = -1;
    std::time_t t = std::mktime(&local);
    // mktime gives -1 on failure, and times before 1970 are negative too; both become 0.
    return t < 0 ? 0u : static_cast<std::uint32_t>(t);
}

Status gzip_write(CodecIo& io, std::uint32_t mtime) {
    std::uint8_t header[10] = {kMagic0, kMagic1, kMethodDeflate, 0, 0, 0, 0, 0, 0, kOsCode};
    put32le(header + 4, mtime);
    io.put_bytes(header, sizeof header);

    // Checksum and count start afresh right before packing, so that the trailer covers just the
    // bytes deflate_pack reads.
    io.input_check = crc32_update;
    io.input_crc = 0xFFFFFFFFu;
    io.bytes_read = 0;
    Status s = deflate_pack(io);

    std::uint8_t trailer[8];
    put32le(trailer, ~io.input_crc);
    // Only the low 32 bits are kept: an input of 2^32 + 5 bytes is recorded as 5.
    put32le(trailer + 4, static_cast<std::uint32_t>(io.bytes_read));
    io.put_bytes(trailer, sizeof trailer);
    return s;
}

GzipReadResult gzip_read(CodecIo& io) {
    GzipReadResult res;
    // The gzip header gives neither size, so the inflater reads whole chunks and stops at the
    // stream's own end.
    io.member_packed = kUnknownSize;
    io.member_unpacked = kUnknownSize;

    HeaderReader hr(io);
    std::uint8_t fixed[10];
    if (!hr.take(fixed, 2) || fixed[0] != kMagic0 || fixed[1] != kMagic1) {
        res.result = GZIP_NOT_GZIP;
        return res;
    }
    // A plain return from here on keeps the initial GZIP_NOT_GZIP, which is how a truncated header
    // gets reported.
    if (!hr.take(fixed + 2, 1)) return res;
    if (fixed[2] != kMethodDeflate) {
        res.result = GZIP_BAD_METHOD;
        return res;
    }
    // Flags, then time, extra flags and OS code, which are not needed.
    if (!hr.take(fixed + 3, 7)) return res;
    const std::uint8_t flags = fixed[3];

    // Optional fields in the order gzip writes them: extra, name, comment, header CRC.
    if (flags & FLAG_EXTRA) {
        std::uint8_t len[2];
        if (!hr.take(len, 2) || !hr.skip(get16le(len))) return res;
    }
    if ((flags & FLAG_NAME) && !hr.zstring(&res.name)) return res;
    if ((flags & FLAG_COMMENT) && !hr.zstring(nullptr)) return res;
    if ((flags & FLAG_HEADER_CRC) && !hr.skip(2)) return res;
    if (flags & FLAG_ENCRYPTED) {
        (void)hr.skip(kEncryptionHeader);
        res.result = GZIP_ENCRYPTED;
        return res;
    }
    res.header_size = hr.count();
    // Set before unpacking: a broken stream or trailer still yields GZIP_DONE, and only the
    // damaged flag tells the difference.
    res.result = GZIP_DONE;

    InflateResult inf = inflate_stream(io, kUnknownSize, true);
    res.damaged = inf.status != Status::ok;
    res.deflate_size = inf.consumed;
    res.crc_found = inf.crc;
    res.size_found = inf.produced;

    // The trailer follows the stream's last byte: first from what the inflater read
    // ahead, then from the input.
    std::uint8_t trailer[8] = {};
    // With 3 bytes read ahead, those fill the front of the trailer and 5 more come from the input;
    // of a longer read-ahead the first 8 are used.
    std::size_t have = std::min<std::size_t>(inf.unused.size(), sizeof trailer);
    std::copy_n(inf.unused.begin(), have, trailer);
    if (have < sizeof trailer && !res.damaged)
        have += io.read(trailer + have, sizeof trailer - have);
    if (have < sizeof trailer) res.damaged = true;
    res.crc_expected = get32le(trailer);
    res.size_expected = get32le(trailer + 4);

    res.check = res.crc_found - res.crc_expected;
    return res;
}

}  // namespace q9
