#include "engine/fatal.hpp"

namespace q9 {

void fatal_exit(int code) { throw FatalError{code}; }

}  // namespace q9
