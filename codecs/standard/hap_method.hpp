// HAP method 1: a context model over up to three preceding bytes driving the 16-bit
// arithmetic coder of codecs/arith/arith_coder.hpp.
//
// The model keeps a pool of 32,768 symbol slots (byte, 8-bit count, child context) and up
// to 32,768 context nodes, each a run of consecutive slots in the order its bytes were first
// seen. Five levels are tried for every byte, from the longest context down: levels 4, 3 and
// 2 are the order-3, order-2 and order-1 contexts of the bytes just coded, level 1 the
// order-0 context (all 256 bytes, counts starting at 0) and level 0 a uniform context that
// codes any byte. A byte missing from a context (or present with count 0) is sent as an
// escape when the context has any byte with a count; the bytes seen there are then excluded
// from the shorter contexts. After each byte the contexts from the coding level up learn it
// (count + 1, the byte added, or a new context made), and when the pool or the node table
// is full the whole model starts again from its seeded initial state.
//
// The packed data is the arithmetic code closed by bit 14 of low, (pending + 16) opposite
// bits and a zero byte; an empty member packs to 7F FF 00.
#pragma once
#include <array>
#include <cstdint>

#include "engine/io.hpp"

namespace q9 {

class ArithCoder;

namespace hap {
inline constexpr unsigned kSlots = 32768;
inline constexpr unsigned kNodes = 32768;
inline constexpr std::uint16_t kNone = 0xFFFF;
inline constexpr unsigned kLevels = 5;
inline constexpr std::uint32_t kTotalLimit = 0x3FFF;  // a context whose total reaches this is halved
}  // namespace hap

// The model both directions share, step by step.
class HapModel {
public:
    // The seeded initial state (also the state after a reset).
    void reset();
    void encode(ArithCoder& coder, std::uint8_t s);
    // The next byte, or -1 for data that cannot come from the packer.
    int decode(ArithCoder& coder);
    // Resets made so far, the first (initial) one included.
    unsigned resets() const { return resets_; }

private:
    struct Totals {
        std::uint32_t sum = 0;    // usable counts
        std::uint32_t kinds = 0;  // slots with a usable count
        std::uint32_t total = 0;  // sum plus the escape weight
    };
    Totals totals(std::uint16_t node, bool uniform);
    void exclude_seen(std::uint16_t node);
    std::uint32_t usable(unsigned slot) const { return excluded_[sym_[slot]] ? 0u : cnt_[slot]; }
    int find(std::uint16_t node, std::uint8_t s) const;
    void halve(std::uint16_t node);
    void clear_exclusions();
    void learn(std::uint8_t s, unsigned coded_level);
    // A free block of at least `size` slots taken from its list, split when larger; kNone
    // when there is none.
    std::uint16_t take_block(unsigned size);
    void free_block(std::uint16_t start, unsigned size);

    std::array<std::uint8_t, hap::kSlots> sym_{};
    std::array<std::uint8_t, hap::kSlots> cnt_{};
    std::array<std::uint16_t, hap::kSlots> child_{};
    std::array<std::uint16_t, hap::kNodes> start_{};
    std::array<std::uint8_t, hap::kNodes> last_{};  // symbols minus one
    std::array<std::uint16_t, 257> free_{};         // free lists by block size 1..256
    unsigned nodes_ = 0;
    std::array<std::uint16_t, hap::kLevels> level_{};
    // Where a context made at levels 2..4 is linked: a node and the index of a slot in it.
    std::array<std::uint16_t, hap::kLevels> parent_{};
    std::array<std::uint16_t, hap::kLevels> parent_index_{};
    std::array<bool, 256> excluded_{};
    std::array<std::uint8_t, 256> excluded_list_{};
    unsigned excluded_count_ = 0;
    unsigned resets_ = 0;
};

// Packs io.member_unpacked bytes read through io.read().
Status hap_pack(CodecIo& io);
// Unpacks io.member_unpacked bytes; damaged when the code leads nowhere or the data ends
// long before the member does.
Status hap_unpack(CodecIo& io);

}  // namespace q9
