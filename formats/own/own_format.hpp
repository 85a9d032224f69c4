// The own archive type (Q, descriptor 14): a plain run of groups, each the mark "Q9", one or
// more member headers and the group's packed data. There is no archive header, no central
// directory and no trailer. A group with several headers is a solid unit whose packed data
// is one stream holding all its members in header order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/archive_entry.hpp"
#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;
class File;

extern const FormatDescriptor kOwnFormat;

// Header flag bits of the own archive type.
enum OwnHeaderFlag : std::uint8_t {
    OWN_NAME_MODE = 0x03,    // how the name is rebuilt from the previous one (below)
    OWN_HAS_DATE = 0x04,     // date present; else the previous header's date
    OWN_HAS_HOST = 0x08,     // host byte and attributes present; else the previous ones
    OWN_SHORT_SIZES = 0x10,  // unpacked size in 2 bytes (packed size: 2 or 4, see reader)
    OWN_SHORT_NAME = 0x20,   // name length in 1 byte
    OWN_UNIT_MORE = 0x40,    // another header of the same unit follows; no packed CRC,
                             // packed size or method in this header
};

// Name modes (flag bits 0x03). "Directory part" is everything up to and including the
// previous name's last '\', '/' or ':'; "extension" runs from the first '.' after it.
enum OwnNameMode : std::uint8_t {
    OWN_NAME_WHOLE = 0,       // the stored text is the name
    OWN_NAME_DIR = 1,         // previous directory part + text
    OWN_NAME_DIR_EXT = 2,     // previous directory part + text + previous extension
    OWN_NAME_UPDIR_EXT = 3,   // previous directory part less its last directory + text
                              // + previous extension (read only; the writer never makes it)
};

inline constexpr std::uint8_t kOwnMark[2] = {'Q', '9'};
// Leading bytes (a self-extractor stub, say) may precede the first mark: it is looked for
// at offsets 0 .. kOwnSearchSpan - 1.
inline constexpr std::uint64_t kOwnSearchSpan = 3071;
// A group's headers are built in the main buffer; this is the most they may take.
inline constexpr std::size_t kOwnHeaderSpace = 64512;

// The size of the mark and the headers of the group that starts at group[0]. The group is
// group[0] alone, or, when group[0] has ENTRY_UNIT_NEXT, runs on through the entries that
// have it and ends with the first that does not (or at the span's end).
std::size_t own_header_size(std::span<const ArchiveEntry> group);

// Builds the mark and the headers of that group into buf (which must hold
// own_header_size() bytes) and returns their length. From the result of packing:
//  - result.crc: the finished CRC-32 of the unpacked data of a single member;
//  - result.packed_crc: the finished CRC-32 of the bytes stored (for a stored member, the
//    member's own CRC);
//  - result.packed_size: the group's packed size.
// A unit member's entry holds its running CRC uncomplemented; it is complemented here.
// Written back into the entries: each CRC and, for the header that carries them, the packed
// CRC and packed size.
// Sizes beyond 32 bits, stored names of more than 65535 bytes and groups whose headers do
// not fit into kOwnHeaderSpace are refused: a message, then the error exit "Command not
// supported".
std::size_t own_write_headers(std::span<ArchiveEntry> group, const PackResult& result,
                              std::uint8_t* buf);

// Ends solid units before their headers could outgrow kOwnHeaderSpace: a header takes at
// most kOwnHeaderBound bytes besides its name, and a unit's headers are kept within
// kOwnUnitHeaderBudget, so a long list of files added with U becomes several units.
inline constexpr std::size_t kOwnHeaderBound = 31;
inline constexpr std::size_t kOwnUnitHeaderBudget = 60000;
void own_limit_units(EntryList& files);

// Cuts the finished archive into volumes: the first volume holds the first volume_size
// bytes, every later one a 15-byte volume header and up to volume_size - 15 bytes. Every
// volume but the last goes to its own name (archive_name with the extension .q00, .q01,
// ...); the last replaces the content of `archive`, which is renamed to the archive name
// afterwards. An archive that fits into one volume is left as it is.
inline constexpr std::size_t kOwnVolumeHeaderSize = 15;
void own_write_volumes(File& archive, const std::string& archive_name, std::uint64_t volume_size);

// Reads a volume set back: given any volume's name (the last volume, which keeps the
// archive's name, or a numbered one), finds the numbered volumes NAME.q00 up to the highest
// that exists and the last volume, and joins them into `joined` as one archive. A volume
// that is missing, short or of another set leaves a gap of its size and is named in the
// notes. An archive that is no volume gives is_set false and `joined` untouched.
VolumeSetRead own_join_volumes(const std::string& name, File& in, File* joined);

// Reads the directory of the own archive in `in`. A header that fails its check after the
// first one gives a damage mark (an entry with an empty path and all fields 0) and the
// status "damaged", and reading resumes at the next group that passes the check. The
// status is "empty" when no first header lies within the first kOwnSearchSpan offsets.
Directory own_read_directory(ArchiveWindow& in);

// Walks the groups of an archive that starts at `from` with a group, one after another
// without searching, until the walk reaches `limit` or more. Returns where it stopped and
// whether every group on the way was sound (false: no sound group starts at `pos`).
struct OwnChainStop {
    std::uint64_t pos;
    bool sound;
};
OwnChainStop own_walk_groups(ArchiveWindow& in, std::uint64_t from, std::uint64_t limit);

}  // namespace q9
