/*
 * Turns a CodecReason into its catalogue text and prints it after a line break; a reason without a
 * text yields an empty string.
 */
#include "engine/codec_reason.hpp"

#include "engine/console.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

std::string reason_text(CodecReason reason) {
    switch (reason) {
        case CodecReason::none: break;
        case CodecReason::bad_table: return message_text(Msg::bad_huffman_table);
    }
    return {};
}

void report_reason(CodecReason reason) {
    if (reason == CodecReason::none) return;
    print_out("\n");
    put_out(reason_text(reason));
}

}  // namespace q9
