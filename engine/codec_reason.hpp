// The texts of the reasons a method gives for damaged data (CodecReason, engine/io.hpp):
// the engine, not the codec, shows them, in the user's language.
#pragma once
#include <string>

#include "engine/io.hpp"

namespace q9 {

// The catalogue's text for a reason, in the chosen language and character set ("" for none).
std::string reason_text(CodecReason reason);

// What the engine shows after a method returned: the reason's text on a line of its own
// (nothing for none).
void report_reason(CodecReason reason);

}  // namespace q9
