// The option settings that the command-line parser fills and the commands read. They are
// not changed after parsing: what a run changes as it goes lives in the engine's run state.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace q9 {

// OptionFlags bits.
enum OptionFlag : std::uint16_t {
    FLAG_E = 0x0001,           // leave paths out of names
    FLAG_X = 0x0002,           // leave out the command-line path when storing names
    FLAG_R = 0x0004,           // recurse into subdirectories
    FLAG_Y = 0x0008,           // answer Yes to every question
    FLAG_N = 0x0010,           // answer No to every question
    FLAG_TEST = 0x0020,        // test only, write no files
    FLAG_PACKED_CRC = 0x0040,  // T with F: test by the CRC of the packed data
    FLAG_UNPACKING = 0x0100,   // the command extracts members to files (X, E)
    FLAG_U = 0x0200,           // solid unit compression
    FLAG_O = 0x0400,           // order files by the sort keys
    FLAG_V = 0x0800,           // multi-volume archive
    FLAG_I = 0x1000,           // not accepted: the bit is kept free
    FLAG_F = 0x2000,           // move files into / members out of the archive
    FLAG_T = 0x4000,           // accepted, no effect
    FLAG_DOLLAR = 0x8000,      // store and restore the disk volume label
};

inline constexpr std::uint16_t kMethodNotGiven = 0xFFFE;
inline constexpr std::uint16_t kMethodTryList = 0xFFFF;
inline constexpr std::uint8_t kTypeNotGiven = 255;

enum class SortKey : std::uint8_t { name, path, extension, size, date, time };

struct Options {
    char command = 0;
    std::uint16_t flags = 0;
    std::string archive_name;
    std::uint8_t archive_type = kTypeNotGiven;  // descriptor number, 255 when not given
    bool type_from_g = false;                   // the type came from the G option
    std::uint16_t method = kMethodNotGiven;
    std::int32_t level = -1;
    std::int32_t model = -1;
    std::uint32_t volume_size = 0;
    std::uint16_t page_length = 0;
    std::uint16_t exclusion_count = 0;
    char exclusion_prefix = 0;
    std::vector<SortKey> sort_keys;  // at most six
    bool sort_ascending = false;
    std::string program_path;             // argv[0]
    std::vector<std::string> file_args;   // the arguments from the fourth on

    bool flag_test(std::uint16_t mask) const { return (flags & mask) != 0; }
    // Parsing only.
    void flag_set(std::uint16_t mask) { flags = static_cast<std::uint16_t>(flags | mask); }
    void flag_clear(std::uint16_t mask) { flags = static_cast<std::uint16_t>(flags & ~mask); }
};

}  // namespace q9
