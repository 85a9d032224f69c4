#include "writable_formats.hpp"

#include "engine/format_descriptor.hpp"

namespace q9::test {

// A container that Q9 learns to write gets a row here: its label, descriptor number and
// extension, one add mode per packing method (the default method first, then store and any
// other method, each with the option letters that select it), and the signature of a trailing
// directory that a rewrite builds anew, if it has one.
const std::vector<WritableFormat>& writable_formats() {
    static const std::vector<WritableFormat> rows = {
        {"Own", FMT_OWN, "q", {{"Method1", "", 1}, {"Store", "M0", 0}, {"SolidUnit", "U", 1}}, ""},
        {"Zip", FMT_ZIP, "zip", {{"Deflate", "", 8}, {"Shrink", "M1", 1}, {"Store", "M0", 0}}, "PK\x01\x02"},
    };
    return rows;
}

std::vector<FormatMode> writable_format_modes() {
    std::vector<FormatMode> out;
    for (const auto& f : writable_formats())
        for (const auto& m : f.modes) out.push_back({&f, &m});
    return out;
}

std::string format_param_name(const WritableFormat& f) { return f.label; }

std::string format_mode_param_name(const FormatMode& m) { return m.format->label + m.mode->label; }

}  // namespace q9::test
