// The LZ77 + static Huffman engine of the LHA family: -lh5- (LZH, LHA, PUT, ARX), ARJ
// methods 1 to 4 and ZOO method 2.
//
// Three reusable pieces, each parameterised by the dictionary size / position-code count:
//   * parse()        - the lazy LZ77 parser; it reads the member through io.read() and hands
//                      every token to a TokenSink (literal byte, or match length + position
//                      value = distance - 1).
//   * BlockEncoder   - a TokenSink that writes the tokens as static-Huffman blocks of up to
//                      16,376 items into io's main buffer (MSB-first bit stream).
//   * BlockDecoder   - reads that block stream back through io's byte reader, item by item.
// The method routines at the bottom wire them together for each archive format. Other
// methods reuse the pieces: HA method 3 feeds parse() into its arithmetic coder, and the
// ranked-context method feeds its own parser into BlockEncoder / reads with BlockDecoder.
// The Huffman codes come from codecs/common/huffman.hpp and the bits are read with
// codecs/common/bit_reader.hpp. A code-length set that is not a complete code leaves
// CodecReason::bad_table in io.reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/io.hpp"

namespace q9::lha {

inline constexpr unsigned kMinMatch = 3;       // shortest match
inline constexpr unsigned kMaxMatch = 256;     // longest match of the block format
inline constexpr unsigned kNC = 510;           // literal/length codes: 256 literals + 254 lengths
inline constexpr unsigned kNT = 19;            // code-length codes
inline constexpr unsigned kTBits = 5;          // width of the code-length tree count
inline constexpr unsigned kCBits = 9;          // width of the literal/length tree count
inline constexpr std::size_t kBlockItems = 16376;
inline constexpr std::size_t kLookahead = 804;  // the parser refills below this many bytes ahead

// Number of significant bits: 0 -> 0, 1 -> 1, 2..3 -> 2, 8192 -> 14, 26624 -> 15.
constexpr unsigned bit_length(std::uint32_t x) {
    unsigned n = 0;
    while (x) {
        ++n;
        x >>= 1;
    }
    return n;
}

// The position-code alphabet of a block stream: `np` codes, the tree count written in
// `pbit` bits.
struct BlockParams {
    unsigned np;
    unsigned pbit;

    static constexpr BlockParams for_dictionary(std::uint32_t dict_size) {
        unsigned np = bit_length(dict_size) + 1;
        return {np, bit_length(np)};
    }
};

inline constexpr std::uint32_t kLh5Dictionary = 8192;    // -lh5- and ZOO
inline constexpr std::uint32_t kArjDictionary = 26624;   // ARJ method 1
inline constexpr BlockParams kLh5Params = BlockParams::for_dictionary(kLh5Dictionary);  // 15, 4
inline constexpr BlockParams kArjParams = BlockParams::for_dictionary(kArjDictionary);  // 16, 5

// ---- parser ---------------------------------------------------------------------------

// Receives the parser's tokens. `position` is the match distance minus one.
class TokenSink {
public:
    virtual void literal(std::uint8_t byte) = 0;
    virtual void match(unsigned length, unsigned position) = 0;

protected:
    ~TokenSink() = default;
};

struct ParserParams {
    std::uint32_t dict_size;  // a candidate at distance dict_size or more is never taken
    unsigned max_match;       // longest match handed out; at most kLookahead - 20
    // Candidates walked per position at most, and fewer when the previous match was 32
    // bytes or longer.
    unsigned max_candidates = 4096;
    unsigned long_match_candidates = 1024;
};

// Parses the whole member: reads it with io.read() (the window holds
// min(io.member_unpacked + 804, 65535) bytes; 65535 when the size is unknown) and hands
// every literal and match to `sink`, in order. dict_size may be at most 31,962.
void parse(CodecIo& io, ParserParams params, TokenSink& sink);

// ---- block coder ----------------------------------------------------------------------

// How the packed stream ends after the last block. The -lh5- and ARJ packers keep the
// zero bytes: other readers of those formats fail when the stream stops short of the
// last code's padding. Streams that only our decoder reads may drop them.
enum class StreamEnd : std::uint8_t {
    trim_zeros,   // drop trailing zero bytes still in the main buffer (the unpacker reads zeros)
    keep_zeros,   // leave every byte
    zoo_marker,   // 16 zero bits (an empty block header) follow; no bytes are dropped
};

// Collects tokens into blocks of up to kBlockItems items and writes each block (item
// count, code-length tree, literal/length tree, position tree, items) into the main buffer
// of `io` with io.put_byte(). finish() must be called once after the last token.
class BlockEncoder final : public TokenSink {
public:
    BlockEncoder(CodecIo& io, BlockParams params);
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder&) = delete;
    BlockEncoder& operator=(const BlockEncoder&) = delete;

    void literal(std::uint8_t byte) override;
    void match(unsigned length, unsigned position) override;  // length 3..256
    void finish(StreamEnd end);

    struct State;

private:
    std::unique_ptr<State> s_;
};

// One decoded item: code < 256 is a literal byte; otherwise a match of code - 253 bytes
// (3..256) whose source lies position + 1 bytes back.
struct Item {
    unsigned code;
    std::uint32_t position;
};

// Reads the block stream through the byte reader of `io`.
class BlockDecoder {
public:
    enum class Result : std::uint8_t {
        item,     // `item` is filled
        end,      // a block header with an item count of 0 (ZOO's end of stream)
        damaged,  // a tree count or code length out of range, or a table that could never be built
    };

    BlockDecoder(CodecIo& io, BlockParams params);
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    Result next(Item& item);

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace q9::lha

namespace q9 {

// -lh5- (LZH, LHA, PUT; ARX unpacks): dictionary 8,192, 4-bit position-tree count.
Status lh5_pack(CodecIo& io);
Status lh5_unpack(CodecIo& io);
// ARJ: packs method 1 (dictionary 26,624, 5-bit count); unpacks methods 1 to 3 (method 4
// has a coding of its own, codecs/standard/arj_fastest.hpp).
Status arj_pack(CodecIo& io);
Status arj_unpack(CodecIo& io);
// ZOO method 2: as -lh5-, the stream closed by an empty block header.
Status zoo_lh_pack(CodecIo& io);
Status zoo_lh_unpack(CodecIo& io);

}  // namespace q9
