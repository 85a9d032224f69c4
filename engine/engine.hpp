// The state that the commands share: the options as parsed (never changed afterwards), the
// run's standing answers, the terminal routines, the codec I/O, and the open archive and
// output.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/archive_entry.hpp"
#include "engine/dos_time.hpp"
#include "engine/fatal.hpp"
#include "engine/file.hpp"
#include "engine/io.hpp"
#include "engine/options.hpp"

namespace q9 {

// Standing answers to the overwrite and create-directory questions: Y or N on the command
// line, or an Always or Never answer given during the run.
struct Answers {
    bool always_yes = false;
    bool always_no = false;
};

// What the engine needs of the terminal; app/ installs the real routines. The defaults
// answer No and show no progress, so an engine made in a test never waits for a key.
struct Terminal {
    // Asks the Yes/No/Always/Never/Abort question (the caller has printed what is asked);
    // true for Yes. Always and Never set the standing answer; Abort ends the program.
    std::function<bool(Answers&)> ask = [](Answers&) { return false; };
    // Shows the running percentage beside the padded name of the member being processed.
    std::function<void(unsigned percent, std::string_view name)> progress =
        [](unsigned, std::string_view) {};
};

struct Engine {
    explicit Engine(Options options = {});

    const Options opts;
    Answers answers;
    Terminal terminal;
    CodecIo io;

    File in;   // the archive being read
    File out;  // the temporary archive or the file being extracted
    std::string archive_name;
    // The group factor of the error-correction data in front of the archive opened for
    // reading (`in` then holds the archive behind it); 0 when it has none.
    unsigned protection_factor = 0;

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
    // The times given to extracted files.
    UnixFromDos file_times;

    void show_progress(unsigned percent, std::string_view name) { terminal.progress(percent, name); }

    // Installs the sink that writes to `out` in pieces of at most 65520 bytes, nothing while
    // testing; a failed write ends the program with "Disk full".
    void sink_to_output();
};

}  // namespace q9
