/*
 * Converts between tar header blocks and archive entries, and takes a tar stream apart as it
 * arrives in pieces. StreamReader::feed collects 512 bytes, and header_complete has HeaderDecoder
 * check and decode them; the size found decides how many bytes count as data, record payload or
 * padding before the next header. Payloads of long-name and pax records go back to the decoder,
 * which holds their values until the next member header and applies them there. For writing,
 * build_header fills the number fields in rising order and the checksum last.
 */
#include "formats/tar_tgz/tar_header.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/dos_time.hpp"

namespace q9::tar {

namespace {

constexpr std::uint64_t kMaxNumber = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string field_text(const std::uint8_t* p, std::size_t len) {
    std::size_t n = 0;
    while (n < len && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A decimal number of a pax record; nullopt for anything else or a value above 2^63 - 1.
// The fraction of a time ("1700000000.5") is dropped.
std::optional<std::uint64_t> pax_decimal(std::string_view v, bool allow_fraction) {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        // Tested before multiplying: with n at or below this limit, ten times n plus a digit of 9
        // still fits in 63 bits.
        if (n > (kMaxNumber - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    }
    if (i == 0) return std::nullopt;
    if (i < v.size() && !(allow_fraction && v[i] == '.')) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::uint64_t> read_number(std::span<const std::uint8_t> f, bool need_digits) {
    if (!f.empty() && (f[0] & 0x80)) {
        // Base-256: a set bit 6 in the first byte is a negative number.
        if (f[0] & 0x40) return std::nullopt;
        std::uint64_t v = f[0] & 0x3F;
        for (std::size_t i = 1; i < f.size(); ++i) {
            // The limit is 2^55 - 1, so shifting in eight more bits cannot pass 2^63 - 1. Bytes
            // 0x80, 0, 1, 0 read as 256.
            if (v > (kMaxNumber >> 8)) return std::nullopt;
            v = (v << 8) | f[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == 0)) ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        if (v > (kMaxNumber >> 3)) return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
    if (i < f.size() && f[i] != ' ' && f[i] != 0) return std::nullopt;
    // A field of only spaces and NULs reads as 0 where that is allowed.
    if (digits == 0 && need_digits) return std::nullopt;
    return v;
}

// Writes w + 1 bytes, so fields that touch have to be written in rising order. For w = 8 and value
// 0644 the result is four spaces, 644, a space, then a zero at field[8].
void write_octal(std::uint8_t* field, std::size_t w, std::uint64_t value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    } while (value != 0);
    std::memset(field, ' ', w);
    std::size_t end = w;  // the digits end before this position
    if (n < w - 1 && w - 1 > 5) end = w - 1;
    // The first character stays a space; digits that would reach it are cut from the left
    // (the callers never write values that wide).
    std::size_t room = end - 1;
    std::size_t count = std::min(n, room);
    for (std::size_t k = 0; k < count; ++k) field[end - 1 - k] = static_cast<std::uint8_t>(digits[k]);
    field[w] = 0;
}

// Counting the field as spaces gives the same sum before and after it is filled in, so writer and
// reader can share this function.
std::uint32_t header_sum(const std::uint8_t* block) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= kSumOff && i < kSumOff + 8) ? std::uint32_t{' '} : block[i];
    return sum;
}

bool checksum_ok(const std::uint8_t* block) {
    // Digits are required, since a blank field would otherwise read as a stored sum of 0.
    auto stored = read_number({block + kSumOff, 8}, true);
    if (!stored) return false;
    if (*stored == header_sum(block)) return true;
    // The second sum takes bytes from 0x80 up as negative; a negative total is refused before the
    // cast, which would turn it into a huge number.
    std::int32_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        signed_sum += (i >= kSumOff && i < kSumOff + 8) ? ' ' : static_cast<std::int8_t>(block[i]);
    return signed_sum >= 0 && *stored == static_cast<std::uint64_t>(signed_sum);
}

void write_checksum(std::uint8_t* block) {
    std::uint32_t sum = header_sum(block);
    std::uint8_t* f = block + kSumOff;
    std::memset(f, ' ', 6);
    // Six digits are enough: 504 bytes of 255 and eight spaces add up to 128776, octal 373410.
    // Places left of the highest digit stay spaces.
    for (int k = 5; k >= 0 && sum != 0; --k) {
        f[k] = static_cast<std::uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    f[6] = 0;
    f[7] = ' ';
}

bool is_zero_block(const std::uint8_t* block) {
    return std::all_of(block, block + kBlock, [](std::uint8_t b) { return b == 0; });
}

// ---- HeaderDecoder ---------------------------------------------------------------------

HeaderDecoder::Kind HeaderDecoder::decode(const std::uint8_t* b) {
    if (!checksum_ok(b)) return Kind::bad;
    auto size = read_number({b + kSizeOff, 12});
    auto mode = read_number({b + kModeOff, 8});
    auto mtime = read_number({b + kTimeOff, 12});
    // An unreadable time is no reason to refuse the block; it becomes 0 below.
    if (!size || !mode) return Kind::bad;
    const char type = static_cast<char>(b[kTypeOff]);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g' || type == 'X') {
        meta_type_ = type;
        data_size_ = *size;
        // The cap matters because StreamReader reserves this many bytes for the record up front.
        if (data_size_ > kMaxMetaSize) return Kind::bad;
        // A global record belongs to no single member, so it does not make one due.
        if (type != 'g') pending_ = true;
        return Kind::meta;
    }
    Member m;
    m.type = type;
    m.mode = static_cast<std::uint32_t>(*mode & 07777);
    m.mtime = mtime ? static_cast<std::int64_t>(*mtime) : 0;
    m.size = *size;
    // The POSIX ustar magic ("ustar" and a NUL) carries a prefix that goes before the name.
    const bool posix = std::memcmp(b + kMagicOff, "ustar", 6) == 0;
    std::string name = field_text(b + kNameOff, kNameLen);
    // The magic comparison includes the NUL, so in the GNU form, which has a space after "ustar",
    // these bytes are not read as a prefix.
    if (posix && b[kPrefixOff] != 0) name = field_text(b + kPrefixOff, kPrefixLen) + "/" + name;
    // Later assignments win: a pax value replaces a long-name record, which replaces the header's
    // own field.
    m.name = long_name_ ? *long_name_ : name;
    m.link = long_link_ ? *long_link_ : field_text(b + kLinkOff, kLinkLen);
    if (pax_path_) m.name = *pax_path_;
    if (pax_link_) m.link = *pax_link_;
    if (pax_size_) m.size = *pax_size_;
    if (pax_mtime_) m.mtime = *pax_mtime_;
    // The records apply to this member alone; left in place they would rename or resize the next
    // one.
    long_name_.reset();
    long_link_.reset();
    pax_path_.reset();
    pax_link_.reset();
    pax_size_.reset();
    pax_mtime_.reset();
    pending_ = false;
    member_ = std::move(m);
    // Taken from the member, not the header, since a pax size also decides where the next header
    // lies.
    data_size_ = member_.size;
    return Kind::member;
}

// Works on the type that decode stored, so it has to be called after decode returned meta and
// before the next block is decoded.
bool HeaderDecoder::meta_payload(std::string_view bytes) {
    switch (meta_type_) {
        case 'L':
        case 'K': {
            std::string text(bytes.substr(0, bytes.find('\0')));
            (meta_type_ == 'L' ? long_name_ : long_link_) = std::move(text);
            return true;
        }
        case 'x':
        case 'X': return parse_pax(bytes);
        default: return true;  // a global pax header is read and ignored
    }
}

// Records "LEN KEY=VALUE\n", LEN counting the whole record in decimal.
bool HeaderDecoder::parse_pax(std::string_view rest) {
    while (!rest.empty() && rest.front() != '\0') {
        std::size_t sp = rest.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20) return false;
        auto len = pax_decimal(rest.substr(0, sp), false);
        // For "12 path=a/b" and its newline, sp is 2 and the record is all 12 bytes, leaving the 8
        // bytes of path=a/b as kv. A length above sp + 1 keeps the subtraction below from
        // wrapping.
        if (!len || *len <= sp + 1 || *len > rest.size()) return false;
        std::string_view record = rest.substr(0, static_cast<std::size_t>(*len));
        if (record.back() != '\n') return false;
        std::string_view kv = record.substr(sp + 1, record.size() - sp - 2);
        std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
        if (key == "path") {
            pax_path_ = std::string(value);
        } else if (key == "linkpath") {
            pax_link_ = std::string(value);
        } else if (key == "size") {
            pax_size_ = pax_decimal(value, false);
            // An unreadable size fails the record because the position of the next header depends
            // on it; an unreadable time below just leaves the header's time in force.
            if (!pax_size_) return false;
        } else if (key == "mtime") {
            if (auto t = pax_decimal(value, true)) pax_mtime_ = static_cast<std::int64_t>(*t);
        }
        rest.remove_prefix(record.size());
    }
    return true;
}

// ---- StreamReader ----------------------------------------------------------------------

void StreamReader::feed(const std::uint8_t* data, std::size_t len) {
    // The data, meta and padding states are left with left_ above 0 between passes, so each pass
    // uses at least one byte and the loop ends.
    while (len > 0 && state_ != State::done) {
        switch (state_) {
            case State::header: {
                std::size_t n = std::min(len, kBlock - block_fill_);
                std::memcpy(block_ + block_fill_, data, n);
                block_fill_ += n;
                data += n;
                len -= n;
                pos_ += n;
                if (block_fill_ == kBlock) {
                    block_fill_ = 0;
                    header_complete();
                }
                break;
            }
            case State::data:
            case State::meta:
            case State::padding: {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
                if (state_ == State::data && emit_ && on_data && n > 0) on_data(data, n);
                if (state_ == State::meta) meta_.append(reinterpret_cast<const char*>(data), n);
                data += n;
                len -= n;
                pos_ += n;
                left_ -= n;
                if (left_ == 0) {
                    if (state_ == State::data) {
                        finish_member();
                    } else if (state_ == State::meta) {
                        if (!decoder_.meta_payload(meta_)) {
                            damaged_ = true;
                            state_ = State::done;
                            break;
                        }
                        meta_.clear();
                        left_ = padding_;
                        state_ = left_ ? State::padding : State::header;
                    } else {
                        state_ = State::header;
                    }
                }
                break;
            }
            case State::done: break;
        }
    }
}

void StreamReader::header_complete() {
    if (is_zero_block(block_)) {
        if (decoder_.pending()) damaged_ = true;  // a long name with no member behind it
        state_ = State::done;
        return;
    }
    const std::uint64_t header_offset = pos_ - kBlock;
    HeaderDecoder::Kind kind = decoder_.decode(block_);
    if (kind == HeaderDecoder::Kind::bad) {
        damaged_ = true;
        state_ = State::done;
        return;
    }
    const std::uint64_t size = decoder_.data_size();
    // A size of 1000 leaves 488 bytes in the last block, so 24 follow; the outer remainder turns
    // 512 into 0 for a size of 1024.
    padding_ = (kBlock - size % kBlock) % kBlock;
    left_ = size;
    if (kind == HeaderDecoder::Kind::meta) {
        meta_.clear();
        meta_.reserve(static_cast<std::size_t>(size));
        state_ = State::meta;
        if (left_ == 0) {
            if (!decoder_.meta_payload(meta_)) {
                damaged_ = true;
                state_ = State::done;
                return;
            }
            state_ = State::header;
        }
        return;
    }
    const Member& m = decoder_.member();
    emit_ = m.has_file_data();
    if (on_member) on_member(m, header_offset);
    state_ = State::data;
    // Without this, an empty member at the end of the stream would stay open and finish would call
    // it cut.
    if (left_ == 0) finish_member();
}

void StreamReader::finish_member() {
    if (on_member_end) on_member_end();
    left_ = padding_;
    state_ = left_ ? State::padding : State::header;
}

void StreamReader::finish() {
    if (state_ == State::done) return;
    // Ending between members without an end block, or inside the padding after the last
    // member's data, loses nothing; ending inside a header, data or a record does.
    cut_ = (state_ == State::header && block_fill_ != 0) || state_ == State::data ||
           state_ == State::meta || decoder_.pending();
    state_ = State::done;
}

// ---- entries and headers -----------------------------------------------------------------

ArchiveEntry& add_entry(EntryList& list, const Member& m) {
    std::string path = m.name;
    if (m.directory() && !path.empty() && path.back() != '/') path += '/';
    ArchiveEntry& e = new_entry(list, path);
    e.host = 3;
    e.attributes = static_cast<std::uint16_t>(m.mode);
    e.method = 0;
    e.crc = 0;
    const bool plain = m.has_file_data();
    // Links and devices show size 0 even if their header gives one; StreamReader still skips by
    // the decoded size.
    e.unpacked_size = plain ? m.size : 0;
    e.packed_size = e.unpacked_size;
    if (!plain && !m.directory()) e.entry_flags |= ENTRY_NOT_FILE;
    if (!m.link.empty() && (m.type == '1' || m.type == '2')) e.comment = "-> " + m.link;
    dos_datetime_from_unix(static_cast<std::time_t>(m.mtime), e.date, e.time);
    return e;
}

std::uint32_t mode_for_entry(const ArchiveEntry& e) {
    if (e.host == 3) return e.attributes & 07777u;
    if (e.host == 0) {
        // Tested before the directory bit, so a read-only directory also gets 0444.
        if (e.attributes & (kAttrReadOnly | 0x04)) return 0444;
        if (e.attributes & kAttrDirectory) return 0777;
    }
    return 0666;
}

bool build_header(std::uint8_t* b, std::string_view name, std::uint32_t mode, std::uint64_t size,
                  std::int64_t mtime) {
    std::memset(b, 0, kBlock);
    std::string stored(name);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    if (stored.size() < kNameLen) {
        std::memcpy(b + kNameOff, stored.data(), stored.size());
    } else {
        // ustar form: a prefix of at most 155 bytes, a '/', and a name of at most 100.
        std::size_t split = std::string::npos;
        // Scans from the right, which favours the longest prefix. In a 200-byte path with slashes
        // at 90, 120 and 170, 170 is too long for the prefix, and 120 fits with 79 bytes of name.
        for (std::size_t k = stored.size(); k-- > 0;) {
            if (stored[k] != '/') continue;
            // Further left the name part only grows, so the search can stop.
            if (stored.size() - k - 1 > kNameLen) break;
            if (k <= kPrefixLen && k > 0 && k + 1 < stored.size()) {
                split = k;
                break;
            }
        }
        if (split == std::string::npos) return false;
        std::memcpy(b + kPrefixOff, stored.data(), split);
        std::memcpy(b + kNameOff, stored.data() + split + 1, stored.size() - split - 1);
        std::memcpy(b + kMagicOff, "ustar", 6);
        std::memcpy(b + kVersionOff, "00", 2);
        b[kTypeOff] = '0';
    }
    // The user and group fields are written as zero; each write's trailing zero byte is
    // covered by the next field, as the layout expects.
    write_octal(b + kModeOff, 8, mode);
    write_octal(b + kUidOff, 8, 0);
    write_octal(b + kGidOff, 8, 0);
    // The caller has to keep size at or below kMaxWrittenSize: 11 digits are all that fit beside
    // the leading space.
    write_octal(b + kSizeOff, 12, size);
    write_octal(b + kTimeOff, 12, mtime < 0 ? 0 : static_cast<std::uint64_t>(mtime));
    // A short name gets the older form without magic, with a NUL as its type; Member::regular
    // accepts both values.
    b[kTypeOff] = stored.size() < kNameLen ? 0 : '0';
    // Has to be the last write: the sum covers the whole block, and the zero byte after the time
    // field lands on the checksum's first byte.
    write_checksum(b);
    return true;
}

}  // namespace q9::tar
