#include "codecs/standard/zoo_lzw.hpp"

#include <array>
#include <memory>
#include <vector>

#include "codecs/common/bit_reader.hpp"

namespace q9 {

using namespace zoo_lzw;

namespace {

// The string table: each string is its prefix string's code plus one last byte; its length
// and first byte are kept so that a string can be written out back to front in one pass.
struct Table {
    std::array<std::uint16_t, kTableSize> prefix{};
    std::array<std::uint8_t, kTableSize> last{};
    std::array<std::uint8_t, kTableSize> first{};
    std::array<std::uint16_t, kTableSize> length{};

    Table() {
        for (unsigned c = 0; c < 256; ++c) {
            last[c] = first[c] = static_cast<std::uint8_t>(c);
            length[c] = 1;
        }
    }
};

}  // namespace

Status zoo_lzw_unpack(CodecIo& io) {
    auto table = std::make_unique<Table>();
    std::vector<std::uint8_t> out(kChunk + kTableSize);
    std::size_t fill = 0;
    LsbBitReader bits(io);
    const std::uint64_t limit = io.member_unpacked;
    std::uint64_t produced = 0;
    auto finish = [&](Status status) {
        if (fill > 0) io.emit(out.data(), fill);
        return status;
    };

    unsigned next = kFirstFree;  // number of the next string this decoder defines
    int prev = -1;               // previous code since the last clear; -1 after a clear
    // The width grows when the number this decoder gives its next string reaches 2^width
    // (the packer, one string ahead, has then given out the number 2^width itself).
    unsigned width = kMinBits;
    for (;;) {
        const unsigned code = bits.get(width);
        if (bits.past_end()) return finish(Status::damaged);  // no end code
        if (code == kClear) {
            next = kFirstFree;
            prev = -1;
            width = kMinBits;
            continue;
        }
        if (code == kEnd) break;

        std::uint8_t head;  // first byte of the string the code names
        if (prev < 0) {
            if (code >= 256) return finish(Status::damaged);  // only bytes are defined
            head = static_cast<std::uint8_t>(code);
        } else if (code < next) {
            head = table->first[code];
        } else if (code == next && next < kTableSize) {
            head = table->first[static_cast<unsigned>(prev)];  // the string being defined
        } else {
            return finish(Status::damaged);  // a code not defined yet
        }
        if (prev >= 0 && next < kTableSize) {
            const auto p = static_cast<unsigned>(prev);
            table->prefix[next] = static_cast<std::uint16_t>(p);
            table->last[next] = head;
            table->first[next] = table->first[p];
            table->length[next] = static_cast<std::uint16_t>(table->length[p] + 1u);
            ++next;
            if (next == (1u << width) && width < kMaxBits) ++width;
        }
        const unsigned len = table->length[code];
        if (len > limit - produced) return finish(Status::damaged);  // more than the member holds
        // Written back to front by walking the prefixes.
        unsigned c = code;
        for (std::size_t k = fill + len; k-- > fill;) {
            out[k] = table->last[c];
            c = table->prefix[c];
        }
        fill += len;
        produced += len;
        if (fill >= kChunk) {
            io.emit(out.data(), fill);
            fill = 0;
        }
        prev = static_cast<int>(code);
    }
    return finish(produced == limit ? Status::ok : Status::damaged);
}

}  // namespace q9
