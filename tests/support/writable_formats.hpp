// The archive formats Q9 writes, one row each, with what the format-independent suites need
// to know about them. The round-trip, update and damage suites run once per row (or once per
// add mode of each row), so a new writable container is tested by adding its row here; a
// unit test checks the rows against the format table.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace q9::test {

// One way of adding files that exercises a packing method of the format.
struct AddMode {
    std::string label;     // test-name part, e.g. "Store"
    std::string options;   // option letters written after the command letter, e.g. "M0"
    std::uint16_t method;  // the method this mode stores a file that packs well with
};

struct WritableFormat {
    std::string label;      // test-name part, e.g. "Zip"
    int descriptor;         // number in the format table
    std::string extension;  // archive name extension that selects the format
    std::vector<AddMode> modes;  // the first adds with the format's default method
    // Where the trailing directory begins (its signature), in formats whose rewrite builds
    // that directory anew: a rewritten archive need not match one written afresh from there
    // on. Empty: the whole file must match.
    std::string rewritten_directory_signature;
    // Length of a leading record that names the archive and the time it was written (ARJ's
    // main header), which differs between two archives of the same members; null: none.
    std::size_t (*leading_record)(const std::string& archive) = nullptr;
    // Members are written, stored and deleted one by one. A family written as one stream
    // (TGZ) is not: its content is always packed, adding to an existing archive replaces it
    // after a question, and D and F do not apply; the suites that update, delete or expect
    // stored members skip such rows.
    bool per_member = true;
    // Members keep their whole stored path. HAP keeps only the file name, cut to 8.3 form,
    // and a member whose CRC is 0 (an empty file) tests as "CRC?": the suites that compare
    // whole trees skip such rows (tests/e2e/hap_sqz_test.cpp covers its names).
    bool whole_paths = true;

    std::string archive(const std::string& stem) const { return stem + "." + extension; }
};

const std::vector<WritableFormat>& writable_formats();

// A format with one of its add modes, for suites that run once per way of packing.
struct FormatMode {
    const WritableFormat* format;
    const AddMode* mode;
};
std::vector<FormatMode> writable_format_modes();

// Test-name parts for INSTANTIATE_TEST_SUITE_P.
std::string format_param_name(const WritableFormat& f);
std::string format_mode_param_name(const FormatMode& m);

// How GoogleTest shows a parameter (in CTest's test list too).
inline void PrintTo(const WritableFormat& f, std::ostream* os) { *os << format_param_name(f); }
inline void PrintTo(const FormatMode& m, std::ostream* os) { *os << format_mode_param_name(m); }

}  // namespace q9::test
