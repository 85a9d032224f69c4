// The state that the commands share: options, the codec I/O, the open archive and output,
// the archive comment and the entry list for the trailer writer.
#pragma once
#include <cstdint>
#include <string>

#include "app/options.hpp"
#include "engine/archive_entry.hpp"
#include "engine/fatal.hpp"
#include "engine/file.hpp"
#include "engine/io.hpp"

namespace q9 {

struct Engine {
    Options opts;
    CodecIo io;

    File in;   // the archive being read
    File out;  // the temporary archive or the file being extracted
    std::string archive_name;
    std::string temp_name;

    std::string archive_comment;  // set by readers of formats that have one
    int archive_type = 255;       // descriptor number of the archive being processed
    EntryList* entries = nullptr; // the members of the archive being finished (trailer)
    bool rewrite_count = false;   // an existing archive with members is being rewritten

    // Members that failed (CRC error, damaged data, unknown method or encryption while
    // testing or extracting); the run then ends with status 41.
    int failures = 0;
    // A run that goes on to the other archives but will not have done all it was asked
    // (an archive that cannot be opened or whose type this build cannot read, no member
    // matching the masks) ends with this status; the first one recorded stands.
    Exit shortfall = Exit::ok;
    void fall_short(Exit status) {
        if (shortfall == Exit::ok) shortfall = status;
    }

    // Totals of the current operation.
    std::size_t name_width = 0;
    std::uint64_t total_size = 0;

    // Installs the sink that writes to `out` in pieces of at most 65520 bytes; a failed
    // write ends the program with "Disk full".
    void sink_to_output();
    // Installs the source that reads from `in`.
    void source_from_input();
};

}  // namespace q9
