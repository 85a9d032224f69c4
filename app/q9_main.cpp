#include "app/q9_main.hpp"
namespace q9 {
int q9_main(int, char**) { return 0; }
}  // namespace q9
