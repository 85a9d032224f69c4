// The tar member layout shared by TAR and TGZ: 512-byte header blocks with octal (or
// base-256) number fields and a byte-sum checksum, the long-name and pax records other tar
// programs write in front of a member, and a streaming reader that takes a tar stream in
// pieces of any size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/archive_entry.hpp"

namespace q9::tar {

inline constexpr std::size_t kBlock = 512;
// The most bytes a long-name or pax record may hold; a longer one is taken for damage.
inline constexpr std::uint64_t kMaxMetaSize = 1u << 20;
// The largest size 11 octal digits hold: a bigger file cannot be written.
inline constexpr std::uint64_t kMaxWrittenSize = (std::uint64_t{1} << 33) - 1;

// Field offsets and widths of a header block.
inline constexpr std::size_t kNameOff = 0, kNameLen = 100;
inline constexpr std::size_t kModeOff = 100, kUidOff = 108, kGidOff = 116;
inline constexpr std::size_t kSizeOff = 124, kTimeOff = 136, kSumOff = 148;
inline constexpr std::size_t kTypeOff = 156, kLinkOff = 157, kLinkLen = 100;
inline constexpr std::size_t kMagicOff = 257, kVersionOff = 263;
inline constexpr std::size_t kPrefixOff = 345, kPrefixLen = 155;

// A number field: octal digits after optional spaces (leading NULs are tolerated), ended by
// a space, a NUL or the field's end; or the base-256 form (first byte with bit 7 set, the
// rest big-endian). nullopt for garbage, a negative base-256 value or one above 2^63 - 1. A
// field without digits reads as 0 unless `need_digits`.
std::optional<std::uint64_t> read_number(std::span<const std::uint8_t> field, bool need_digits = false);

// Writes `value` into a field of width w: octal digits right-aligned after spaces, the
// first character always a space; when the digits are fewer than w - 1 and w - 1 is more
// than 5, the character at w - 1 is a space and the digits end at w - 2. A zero byte
// follows the field (at field[w]), which the next field's write may cover.
void write_octal(std::uint8_t* field, std::size_t w, std::uint64_t value);

// The sum of the block's bytes with the checksum field counted as eight spaces.
std::uint32_t header_sum(const std::uint8_t* block);
// The checksum field holds octal digits equal to the sum (the signed sum of old writers is
// accepted too).
bool checksum_ok(const std::uint8_t* block);
// Fills the checksum field: six octal digits after spaces, a zero byte and a space.
void write_checksum(std::uint8_t* block);
bool is_zero_block(const std::uint8_t* block);

// One member of a tar stream, with what the records before it said.
struct Member {
    std::string name;  // whole, '/' separators
    std::string link;  // link target of a link entry
    std::uint64_t size = 0;  // bytes of data behind the header
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;  // seconds since 1970, UTC
    char type = '0';

    bool regular() const { return type == '0' || type == '\0' || type == '7'; }
    bool directory() const {
        return type == '5' || type == 'D' || (regular() && !name.empty() && name.back() == '/');
    }
    // Regular files are the only members whose data is written out.
    bool has_file_data() const { return regular() && !directory(); }
};

// Turns header blocks into members, keeping the long names and pax values that the records
// in front of a member give it.
class HeaderDecoder {
public:
    enum class Kind {
        member,  // member() is ready; data_size() bytes of data follow
        meta,    // a long-name or pax record: data_size() bytes follow for meta_payload()
        bad,     // not a valid header (wrong checksum, garbage in a number field)
    };
    Kind decode(const std::uint8_t* block);
    std::uint64_t data_size() const { return data_size_; }
    // The payload of the record decode() called meta; false when it cannot be read (a pax
    // record whose length lies).
    bool meta_payload(std::string_view bytes);
    const Member& member() const { return member_; }
    // A long-name or pax record was read whose member has not come yet.
    bool pending() const { return pending_; }

private:
    bool parse_pax(std::string_view bytes);
    Member member_;
    std::uint64_t data_size_ = 0;
    char meta_type_ = 0;
    bool pending_ = false;
    std::optional<std::string> long_name_, long_link_, pax_path_, pax_link_;
    std::optional<std::uint64_t> pax_size_;
    std::optional<std::int64_t> pax_mtime_;
};

// Reads a tar stream given in pieces of any size. For each member it calls on_member, then
// on_data with its data in pieces (regular files only; the data of other entries is
// skipped), then on_member_end. It stops at the end block, or at a block that is not a
// header (damaged()). After the last piece, finish() says whether the stream was cut.
class StreamReader {
public:
    std::function<void(const Member&, std::uint64_t header_offset)> on_member;
    std::function<void(const std::uint8_t*, std::size_t)> on_data;
    std::function<void()> on_member_end;

    void feed(const std::uint8_t* data, std::size_t len);
    // Call once the stream has ended: marks it cut when it ended inside a header, a member
    // or a record, or after a record whose member never came.
    void finish();

    bool ended() const { return state_ == State::done; }  // the end block or damage was met
    bool damaged() const { return damaged_; }  // a block that is no header, a bad record
    bool cut() const { return cut_; }          // the stream ended early
    std::uint64_t position() const { return pos_; }

private:
    enum class State { header, data, meta, padding, done };
    void header_complete();
    void finish_member();
    State state_ = State::header;
    HeaderDecoder decoder_;
    std::uint8_t block_[kBlock] = {};
    std::size_t block_fill_ = 0;
    std::uint64_t left_ = 0;     // bytes of data, record or padding still to come
    std::uint64_t padding_ = 0;  // padding after the current data
    std::uint64_t pos_ = 0;      // stream offset of the next byte
    std::string meta_;
    bool emit_ = false;
    bool damaged_ = false;
    bool cut_ = false;
};

// Appends the entry of a member: path ('\' separators; a directory's ends in one), mode as
// attributes, host 3, method 0, size as both sizes (0 for all but regular files), DOS date
// and time of the local time, a link's target as the comment, and ENTRY_NOT_FILE for
// links, devices and FIFOs.
ArchiveEntry& add_entry(EntryList& list, const Member& m);

// The 512-byte header for a regular file: the stored name ('\' turned into '/'), mode,
// size and time (seconds since 1970). A name of 100 bytes or more is split into the ustar
// prefix and name at a '/'; false (nothing built) when it cannot be.
bool build_header(std::uint8_t* block, std::string_view name, std::uint32_t mode, std::uint64_t size,
                  std::int64_t mtime);

// The mode written for an entry: its attributes for a Unix entry (host 3); for an MS-DOS
// entry 0444 when read-only or system, else 0777 for a directory, else 0666; 0666 otherwise.
std::uint32_t mode_for_entry(const ArchiveEntry& e);

}  // namespace q9::tar
