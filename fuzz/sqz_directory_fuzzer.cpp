// Reads arbitrary bytes as a SQZ archive (the archive header search, the comment block, damaged headers and the search for the next one) and tests every member found, as `q9 t` would. The
// reader must stay inside its window and end; a damage mark always comes with the status
// `damaged`; a directory read as sound has its members' data inside the input; the
// unpackers must stop cleanly on whatever the members hold.
#include <cstddef>
#include <cstdint>

#include "formats/sqz/sqz_format.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    q9::fuzz::check_directory_and_members(q9::kSqzFormat, {data, size});
    return 0;
}
