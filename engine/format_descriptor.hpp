// One record per archive family: what the family can do (its traits), its header writer,
// begin and trailer routines, directory reader, check routine and method tables.
// engine/format_table.cpp lists them by number; a new container is one folder under
// formats/ and one row there. The command drivers, the listing and the command line ask
// the descriptor what a family can do; they never test a family's number.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_entry.hpp"
#include "engine/crc.hpp"
#include "engine/file.hpp"
#include "engine/io.hpp"

namespace q9 {

class ArchiveWindow;
class File;

enum FormatNumber : std::uint8_t {
    FMT_ZIP = 0, FMT_ARJ = 1, FMT_LZH = 2, FMT_ZOO = 3, FMT_HA = 4, FMT_RAR = 5, FMT_ARX = 6,
    FMT_PUT = 7, FMT_SQZ = 8, FMT_HAP = 9, FMT_TAR = 10, FMT_TGZ = 11, FMT_PAK = 12,
    FMT_ARC = 13, FMT_OWN = 14, FMT_EXE = 15, FMT_NONE = 255,
};
inline constexpr int kFormatCount = 15;

struct MethodEntry {
    std::uint16_t method;
    MethodFn run;
};

// ---- reading ---------------------------------------------------------------------------

// What a directory reader found. A damaged directory has one signal, `status`; the entry
// list may also hold damage marks (entries with an empty path) where a stretch of the
// directory could not be read, so that the listing shows where the damage lies.
enum class DirStatus : std::uint8_t {
    ok,       // a directory was read; it may still hold no members
    empty,    // no archive of this family was found
    damaged,  // an archive was found but (part of) its directory is damaged
};

struct Directory {
    EntryList entries;     // one per member, in archive order, plus any damage marks
    std::string comment;   // the archive comment; empty for none
    DirStatus status = DirStatus::empty;
    std::string notice;    // what the reader has to say about the damage; empty for nothing
    // Each member's data continues the decoder state of the member before it, though every
    // member has its own packed data (a solid RAR archive): such an archive is never
    // rewritten, since a rewrite could not keep the chain.
    bool chained = false;

    bool damaged() const { return status == DirStatus::damaged; }
};

// What joining a volume set found: whether the archive named is one volume of a set, and
// whether every volume was there whole. `notes` holds one line per volume that is missing
// or short, naming it.
struct VolumeSetRead {
    bool is_set = false;
    bool complete = true;
    std::vector<std::string> notes;
};

// ---- writing ---------------------------------------------------------------------------

// What packing one member or solid unit produced: the values the header carries.
struct PackResult {
    std::uint16_t method = 0;        // the method the data was packed with
    std::uint32_t crc = 0;           // finished check value of the unpacked data (a single
                                     // member; a unit's members carry their own in the entries)
    std::uint32_t packed_crc = 0;    // finished check value of the bytes stored
    std::uint64_t packed_size = 0;   // bytes of packed data behind the header
};

// What a trailer writes: the members of the finished archive in order (their offsets are
// those in the new archive), the archive comment and name (for messages).
struct TrailerInput {
    std::span<const ArchiveEntry> entries;
    std::string_view comment;
    std::string_view archive_name;
};

// What a stream writer gets: the files to pack in order, and how to open one for reading.
struct StreamWriteInput {
    std::span<const ArchiveEntry> files;
    std::function<File(const ArchiveEntry&)> open;
};

// What a stream writer did: the entries written and how many files it had to report
// (left out, or changed while they were read).
struct StreamWriteResult {
    EntryList written;
    unsigned failures = 0;
    std::uint64_t unpacked = 0;  // bytes of the stream before packing
    Status status = Status::ok;
};

// What a stream family hands out while its archive is read once from the start (TGZ): each
// member's entry as the stream reaches it, then the member's data in pieces (regular files
// only), then its end. `whole` is false when the stream ended or broke inside the member;
// `percent` is how much of the archive file has been read by then.
struct MemberStreamSink {
    std::function<void(const ArchiveEntry&)> begin;
    std::function<void(const std::uint8_t*, std::size_t)> data;
    std::function<void(bool whole, unsigned percent)> end;
};

// How reading a member stream ended.
struct MemberStreamResult {
    bool found = false;    // the file is an archive of the family (else nothing was handed out)
    bool damaged = false;  // a header, the stream or its end is damaged or cut short
    std::string notice;    // what the reader has to say about the damage; empty for nothing
};

// How the listing shows a member's check value.
enum class CheckColumn : std::uint8_t {
    crc32,           // eight hex digits
    crc16,           // four hex digits
    crc16_if_set,    // four hex digits, blank when the archive keeps none (0)
    none,            // the family keeps no check value: the column and its title are blank
};

// What a family can do, so that the drivers never test its number.
struct FormatTraits {
    bool deletable = false;      // D rewrites the archive without members
    bool solid_units = false;    // U packs files into solid units
    bool packed_check = false;   // members keep a check value of their packed bytes (TF)
    bool signature = true;       // an archive starts with a signature that identifies it
    CheckColumn check_column = CheckColumn::crc32;
    // The family that identification by content names for a sound archive of this family,
    // when the signature is another family's (PAK archives begin as ARC archives do);
    // FMT_NONE when it is the family itself.
    std::uint8_t signature_family = FMT_NONE;
    // The most members an archive can hold; 0 for no limit. An add that would write more is
    // refused before anything is packed.
    std::uint32_t max_members = 0;
    // Extraction gives a Unix member (host 3) its permission bits (mode & 0777, less the
    // umask); other families set no attributes.
    bool unix_modes = false;
    // The longest stored name a header can hold, in bytes; 0 for no limit. A file whose
    // stored name is longer is named and left out of an add.
    std::size_t max_name_bytes = 0;
};

struct FormatDescriptor {
    std::uint8_t number;
    FormatTraits traits{};
    // Bytes the header of a member (for a solid unit: the mark and all headers of the unit
    // starting at group[0]) will take. `group` starts at the first entry of the member or
    // unit and runs to the end of the list; it is not changed.
    std::size_t (*header_size)(std::span<const ArchiveEntry> group) = nullptr;
    // Builds that header into buf (which holds at least header_size() bytes) from the result
    // of packing, writes the values it stores back into the entries, and returns its length.
    // Called after the data was packed; group[k].header_offset is the header's offset.
    std::size_t (*write_header)(std::span<ArchiveEntry> group, const PackResult& result,
                                std::uint8_t* buf) = nullptr;
    // Writes the format's leading records through io's main buffer; may be null. `comment`
    // is the archive comment of the old archive (empty for a new one or none).
    void (*begin_archive)(CodecIo& io, std::span<const ArchiveEntry> new_files,
                          std::string_view archive_name, std::string_view comment) = nullptr;
    // Writes what follows the last member (central directory, end mark) through io's main
    // buffer, which begins at archive offset `at`; may be null.
    void (*write_trailer)(CodecIo& io, std::uint64_t at, const TrailerInput& input) = nullptr;
    // Reads the directory of the archive in `in`.
    Directory (*read_directory)(ArchiveWindow& in) = nullptr;
    CheckKind check = CheckKind::none;
    std::span<const MethodEntry> packers{};    // first row = the default method
    std::span<const MethodEntry> unpackers{};
    std::span<const std::uint16_t> try_list{};  // methods tried by M#
    std::uint16_t stored_method = 0;
    // Where the bytes of the member (or unit) whose last entry is list[last] end in the
    // archive, for raw copies; null: at its data offset plus packed size.
    std::uint64_t (*member_end)(const EntryList& list, std::size_t last,
                                std::uint64_t archive_size) = nullptr;
    // Solid units: ends units early where their headers would outgrow what the header
    // writer can build (the list's ENTRY_UNIT_NEXT marks are cleared where a unit must end).
    void (*limit_units)(EntryList& files) = nullptr;
    // Volumes: cuts the finished archive in `archive` into volumes of `volume_size` bytes;
    // every volume but the last goes to its own file, the last stays in `archive`. Null:
    // the family has no volumes.
    void (*write_volumes)(File& archive, const std::string& archive_name,
                          std::uint64_t volume_size) = nullptr;
    // Stream families (a compressed stream around another family's archive, as TGZ is
    // around TAR): unpacks the whole stream in `in` into `out`, which is then read as an
    // archive of family `inner`; false when the stream is damaged. Null for containers.
    bool (*unwrap_stream)(ArchiveWindow& in, File& out) = nullptr;
    // Reading volume sets: when the archive `name` (open in `in`) is one volume of a set,
    // writes the whole set as one archive into `joined` (when not null): the volumes in
    // order, each without its volume header, with a missing or short volume's place kept
    // (zero bytes) so that the members after it stay where they are. Null: no volumes.
    VolumeSetRead (*join_volumes)(const std::string& name, File& in, File* joined) = nullptr;
    std::uint8_t inner = FMT_NONE;
    // Families written as one stream of all files (TGZ): the add command calls this instead
    // of packing member by member; such an archive is never updated, only replaced (after
    // a question) by a new one.
    StreamWriteResult (*write_stream)(CodecIo& io, const StreamWriteInput& input) = nullptr;
    // Families whose members can only be reached by unpacking one stream from its start
    // (TGZ): testing and extraction read the archive once through this, handling each member
    // as it comes, instead of reading the directory and then unpacking the stream again.
    // Memory stays bounded: no member is held whole. Null: members are unpacked one by one.
    MemberStreamResult (*read_members)(ArchiveWindow& in, MemberStreamSink& sink) = nullptr;
    // Families whose headers cannot keep a stored path whole (HAP keeps an 8.3 form of the
    // file name): the name a header holds for `stored_path`. Updates match files to members
    // by it, and an add leaves out a file whose held name another file of the run takes.
    // Null: headers hold the stored path as it is.
    std::string (*held_name)(std::string_view stored_path) = nullptr;

    bool can_read() const { return read_directory != nullptr; }
    bool can_write() const {
        return !packers.empty() && ((header_size && write_header) || write_stream);
    }
    bool can_unpack() const { return read_directory != nullptr && !unpackers.empty(); }
    bool has_volumes() const { return write_volumes != nullptr; }
};

// The end of the bytes of the member or unit ending at list[last].
std::uint64_t member_end(const FormatDescriptor& d, const EntryList& list, std::size_t last,
                         std::uint64_t archive_size);

// The descriptor of a family number; every family has one, with null routines where its
// container is not built. Null for a number that names no family (EXE, 255).
const FormatDescriptor* format_descriptor(int number);

const MethodEntry* find_method(std::span<const MethodEntry> table, std::uint16_t method);

// ---- archive types -----------------------------------------------------------------------

// Archive-type lookups give a family number, kNoType when nothing matches, or
// kTypeByContent for a name whose family is found from the file's first bytes (a
// self-extracting program).
inline constexpr int kNoType = FMT_NONE;
inline constexpr int kTypeByContent = FMT_EXE;
inline bool is_known_type(int t) { return t != kNoType; }

// Descriptor number for an extension or G letter; kNoType when none (the search stops at
// the end marker).
int type_by_name(std::string_view ext);
int type_by_letter(char letter);
// The name of a descriptor number's first type row ("ZIP", "Q", ...), "???" for none.
const char* type_name(int descriptor);
// The extension (after the last '.', when the last of '.', '\', '/', ':' is a '.') looked up.
int type_by_extension(std::string_view archive_name);

// Descriptor number from the first bytes of a file, kNoType when unknown.
int identify_archive(std::span<const std::uint8_t> head);

}  // namespace q9
