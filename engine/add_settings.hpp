// The archive type and method of an add or freshen run, settled from the options in one
// place for both commands.
#pragma once
#include <cstdint>

#include "engine/format_descriptor.hpp"
#include "engine/options.hpp"

namespace q9 {

struct AddSettings {
    const FormatDescriptor* desc = nullptr;
    std::uint16_t method = 0;  // a method of desc->packers, or kMethodTryList
    bool solid = false;        // U given and the family has solid units
};

// The type is the G type or, without one, the archive name's extension; a type without a
// writer ends the program with "Command not supported", and so does a method M that the
// type cannot pack (after printing "M<n> - "). Without M (or with M# for a type that has
// nothing to try) the method is the type's default.
AddSettings settle_add(const Options& opts);

}  // namespace q9
