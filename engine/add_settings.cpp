/*
 * Settles what an add or freshen run writes: the type is chosen first, because the method and the
 * solid setting are then checked against that type's descriptor.
 */
#include "engine/add_settings.hpp"

#include "engine/console.hpp"
#include "engine/fatal.hpp"

namespace q9 {

AddSettings settle_add(const Options& opts) {
    int type = opts.archive_type != kTypeNotGiven ? opts.archive_type : type_by_extension(opts.archive_name);
    AddSettings s;
    s.desc = format_descriptor(type);
    // A family that is recognised but cannot even be read here is an unsupported type.
    if (s.desc != nullptr && !s.desc->can_read()) {
        print_out("\n");
        print_name_prefix(opts.archive_name);
        fatal_exit(Exit::type_not_supported);
    }
    // A null descriptor passes the check above, so a type without one ends here along with those
    // that cannot be written.
    if (s.desc == nullptr || !s.desc->can_write()) fatal_exit(Exit::command_not_supported);
    const std::uint16_t m = opts.method;
    if (m != kMethodNotGiven && m != kMethodTryList) {
        if (!find_method(s.desc->packers, m)) {
            print_out("\nM%u - ", static_cast<unsigned>(m));
            fatal_exit(Exit::command_not_supported);
        }
        s.method = m;
    } else if (m == kMethodTryList && !s.desc->try_list.empty()) {
        s.method = kMethodTryList;
    } else {
        // Needs a non-empty packers list, since front() has nothing to return otherwise.
        s.method = s.desc->packers.front().method;
    }
    s.solid = opts.flag_test(FLAG_U) && s.desc->traits.solid_units;
    return s;
}

}  // namespace q9
