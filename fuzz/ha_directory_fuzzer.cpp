// Reads arbitrary bytes as an HA archive (the scan for "HA" and a plausible header, the file
// headers with their path, name and machine fields) and tests every member found, as `q9 t`
// would. The reader must stay inside its window and end; a damage mark always comes with the
// status `damaged`; a directory read as sound has its members' data inside the input; the
// unpackers of every HA method must stop cleanly on whatever the members hold.
#include <cstddef>
#include <cstdint>

#include "formats/ha/ha_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::fuzz::check_directory_and_members(q9::kHaFormat, {data, size});
    return 0;
}
