// The temporary archive: a new or changed archive is always built completely in a file
// "Q" + seven hexadecimal digits + ".SWP" beside the archive, and only a complete one
// replaces the archive, in one atomic rename.
#pragma once
#include <string>

#include "engine/file.hpp"

namespace q9 {

// The file an archive name stands for: the name itself or, when it is a symbolic link, the
// file the link leads to (through further links), whether or not that file exists yet. The
// new archive replaces that file, so that a link to an archive stays a link.
std::string archive_target(const std::string& archive_name);

// The temporary name for an archive: the directory part of its target + "Q" + seven
// hexadecimal digits (least significant first) of a value drawn once per run + ".SWP". On
// the first call, new values are drawn while a file of that name exists.
std::string make_temporary_name(const std::string& archive_name);

// A scratch file without a name, in the directory of the archive's target (where there is
// room for the new archive as well), for data a run needs to read back: it vanishes when
// it is closed, however the program ends. Not open when it cannot be made.
File make_scratch_file(const std::string& archive_name);

// NAME.q00, NAME.q01, ... NAME.q99, then NAME.q100, NAME.q101: no two volumes of a set
// share a name.
std::string volume_name(const std::string& archive_name, unsigned long index);

// Owns a temporary file: deleted when the object goes away unless it was committed.
class TempArchive {
public:
    TempArchive() = default;
    ~TempArchive();
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;

    // Creates the file with O_EXCL and opens it as `out`; false when that fails.
    bool create(const std::string& path, File& out);
    const std::string& path() const { return path_; }

    // Flushes to disk, gives the file `mode_from`'s permission bits (when that file exists)
    // and renames it over the target of `final_name` (archive_target) in one step. The file must be closed by the caller's
    // File first or be passed here.
    bool commit(File& out, const std::string& final_name, const std::string& mode_from);
    // Deletes the file now.
    void discard();

private:
    std::string path_;
};

}  // namespace q9
