// Own method 6: a whole member packed as one block, an optional run-length pass whose run
// lengths go to a side stream, then the PPM model of ppm_model.hpp over what is left.
//
// Block: byte 0 = model number (0..16) + 0x80 when the pass was used; byte 1 = memory level
// (bits 0-4 read); byte 2 = 0; with the pass, bytes 3-6 the length the PPM stream decodes
// to, 7-10 the side stream's length S, 11-14 its symbol count (all big-endian); then the
// side stream (15 .. 15+S) and the PPM stream to the end of the member.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/io.hpp"

namespace q9 {

namespace ppm {

inline constexpr std::size_t kPrefix = 1781;   // history bytes placed before the data
inline constexpr std::size_t kHeader = 15;
inline constexpr unsigned kRunKept = 11;       // equal bytes kept before a run is cut
inline constexpr unsigned kRunStep = 64;       // side symbol 64: 64 more bytes, go on

// Model number, pass and level from the D and L values (-1: not given).
struct Settings {
    unsigned model;
    bool pass;
    unsigned level;
};
Settings settings_from_options(int d, int l);
std::size_t arena_size(unsigned level);
void fill_history_prefix(std::uint8_t* dst);

// The run-length pass over data[0..n), in place; the side stream goes to `side` (at most
// side_cap bytes). Returns false when the side stream does not fit.
struct RunResult {
    std::size_t length = 0;   // bytes left in data
    std::size_t side = 0;     // side stream bytes
    std::uint32_t symbols = 0;
};
bool run_transform(std::uint8_t* data, std::size_t n, std::uint8_t* side, std::size_t side_cap, RunResult& r);
// Restores `out_len` bytes into out from in[0..in_len) and the side stream; false when the
// input or the side stream is not sound.
bool un_run_transform(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* side, const std::uint8_t* side_end);

// The PPM stream of the `count` bytes at x + kPrefix (x: prefix then data) into dst (at
// most cap bytes); below 8 bytes the stream is the bytes themselves. Returns false when
// the model cannot code the data or the stream outgrows cap (the member is then stored).
bool encode_array(const std::uint8_t* x, std::size_t count, unsigned model, std::size_t arena, std::uint8_t* dst,
                  std::size_t cap, std::size_t& written);
// Decodes `count` bytes to x + kPrefix; on failure returns the text to show, else nullptr.
const char* decode_array(std::uint8_t* x, std::size_t count, unsigned model, std::size_t arena,
                         const std::uint8_t* src, const std::uint8_t* src_end);

// A whole block from the member's bytes; empty when method 6 cannot pack them.
std::vector<std::uint8_t> pack_block(std::vector<std::uint8_t>& x, std::size_t n, const Settings& s);
// Bytes in an area whose pages the system gives only when they are written: a block that
// claims a large size but stops early costs only what was decoded.
struct Unpacked {
    std::unique_ptr<std::uint8_t[]> area;
    std::size_t offset = 0, size = 0;
    const std::uint8_t* data() const { return area.get() + offset; }
};
// The member's bytes from a block; on failure `error` gets the text to show.
bool unpack_block(const std::uint8_t* block, std::size_t size, std::size_t unpacked, Unpacked& out,
                  const char*& error);
bool unpack_block(const std::uint8_t* block, std::size_t size, std::size_t unpacked, std::vector<std::uint8_t>& out,
                  const char*& error);

}  // namespace ppm

// Method routines, called through the method tables.
Status own_m6_pack(CodecIo& io);
Status own_m6_unpack(CodecIo& io);

}  // namespace q9
