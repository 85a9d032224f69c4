/*
 * Turns a whole member into one block and back. An optional pass first shortens long runs of equal
 * bytes and moves their counts into a side stream, then a PpmModel codes the bytes that remain.
 * Unpacking goes the other way round, because the side stream can only be read once the kept bytes
 * show where a run reached its limit. Both directions must build the model with the same number,
 * arena size, length and history prefix, or the decoder loses step with the encoder. Output is
 * handed on only after the whole block has been coded or decoded.
 */
#include "codecs/own/run_length_ppm.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/own/ppm_coder.hpp"
#include "codecs/own/ppm_model.hpp"
#include "engine/byte_order.hpp"
#include "engine/console.hpp"

namespace q9 {
namespace ppm {

namespace {

constexpr unsigned kMaxModel = 16;
constexpr std::size_t kRawBelow = 8;  // shorter arrays are stored as they are

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
// The first byte lands on top: 1, 2, 3, 4 give 0x01020304. When this reads a context, the latest
// byte is therefore the lowest one.
std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Key (the four bytes before position c) and extra (the four before those).
inline std::uint32_t word_before(const std::uint8_t* c) { return get_be32(c - 4); }

}  // namespace

// The option d picks model and pass together: 0 to 16 is that model with the run pass, 17 to 33 is
// model d - 17 without it, so 20 means model 3 and no pass. Other values keep model 9 with the
// pass, and a level outside 0 to 10 keeps 3.
Settings settings_from_options(int d, int l) {
    Settings s{9, true, 3};
    const unsigned v = static_cast<unsigned>(d);  // not given (-1) reads as a large number
    if (v <= kMaxModel) {
        s.model = v;
    } else if (v <= 2 * kMaxModel + 1) {
        s.model = v - (kMaxModel + 1);
        s.pass = false;
    }
    if (l >= 0 && l <= 10) s.level = static_cast<unsigned>(l);
    return s;
}

// Levels 1 to 10 double from 4 MiB to 2 GiB; level 3 gives 1 MiB << 4 = 16 MiB. Values above 10,
// which the five bits read by unpack_block can hold, fall back to that same size.
std::size_t arena_size(unsigned level) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (level == 0) return kMiB;
    if (level <= 10) return kMiB << (level + 1);
    return 16 * kMiB;
}

// The first bytes of a member have no history of their own, so their contexts reach into this
// prefix. Packer and unpacker must fill it alike. The bytes begin 113, then 100 ^ 1 = 101; the
// mask also takes care of the difference wrapping below zero.
void fill_history_prefix(std::uint8_t* dst) {
    for (std::size_t k = 0; k < kPrefix; ++k)
        dst[k] = static_cast<std::uint8_t>(((113 - 13 * k) & 0xFF) ^ (k & 0xFF));
}

// Works in place: a byte is written only after it has been read, so out never overtakes in. The
// data is changed even when the result is false.
bool run_transform(std::uint8_t* data, std::size_t n, std::uint8_t* side, std::size_t side_cap, RunResult& r) {
    BitWriter bits(side, side_cap);
    RangeEncoder coder(bits);
    SideModel model;
    std::size_t in = 0, out = 0;
    int previous = -1;
    unsigned run = 0;
    r.symbols = 0;
    auto code = [&](unsigned s) {
        model.encode(coder, s);
        ++r.symbols;
    };
    while (in < n) {
        const std::uint8_t b = data[in++];
        data[out++] = b;
        if (b != previous) {
            run = 1;
            previous = b;
            continue;
        }
        if (++run < kRunKept) continue;
        // Eleven equal bytes are out: the rest of the run goes to the side stream.
        unsigned k = 0;
        // The surplus k is sent as full steps and a closing remainder below kRunStep. A surplus of
        // 2 * kRunStep + 1 codes kRunStep, kRunStep, 1; one of exactly kRunStep codes kRunStep, 0,
        // as the decoder reads on after a full step.
        for (;;) {
            // A run cut off by the end of the data still gets its closing symbol, 0 if nothing
            // followed the kept bytes, because the decoder reads one after every kept run.
            if (in == n) {
                code(k);
                break;
            }
            const std::uint8_t d = data[in++];
            if (d == previous) {
                if (++k == kRunStep) {
                    code(kRunStep);
                    k = 0;
                }
                continue;
            }
            code(k);
            data[out++] = d;
            previous = d;
            run = 1;
            break;
        }
    }
    coder.finish();
    r.side = bits.close();
    r.length = out;
    return !bits.overflow();
}

bool un_run_transform(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* side, const std::uint8_t* side_end) {
    BitReader bits(side, side_end);
    RangeDecoder coder(bits);
    SideModel model;
    std::size_t o = 0, i = 0;
    int previous = -1;
    unsigned run = 0;
    // Clamped to the room left, so that a damaged count cannot write beyond out_len.
    auto copies = [&](std::size_t k) {
        const std::size_t n = std::min(k, out_len - o);
        std::memset(out + o, previous, n);
        o += n;
    };
    while (o < out_len) {
        if (i >= in_len) return false;
        const std::uint8_t b = in[i++];
        out[o++] = b;
        if (b != previous) {
            run = 1;
            previous = b;
            continue;
        }
        if (++run < kRunKept) continue;
        for (;;) {
            const unsigned s = model.decode(coder);
            copies(s);
            // A full output also ends the run, so a closing 0 after a last full step stays unread.
            if (s < kRunStep || o >= out_len) break;
        }
        // No byte equals -1, so the next one starts a new run of one, just as the byte that broke
        // the run does in run_transform.
        previous = -1;
        run = 0;
    }
    return true;
}

// x points at the prefix, not at the data, and count excludes the prefix. On failure written stays
// 0, though dst may already hold bytes.
bool encode_array(const std::uint8_t* x, std::size_t count, unsigned model, std::size_t arena, std::uint8_t* dst,
                  std::size_t cap, std::size_t& written) {
    written = 0;
    const std::uint8_t* data = x + kPrefix;
    if (count < kRawBelow) {
        if (count > cap) return false;
        std::memcpy(dst, data, count);
        written = count;
        return true;
    }
    BitWriter bits(dst, cap);
    RangeEncoder coder(bits);
    try {
        PpmModel m(model, arena, &coder, nullptr, count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* c = data + i;
            // The contexts are bytes c-4 to c-1 and c-8 to c-5, so the prefix must hold at least
            // eight bytes for i = 0.
            m.encode(*c, word_before(c), word_before(c - 4), x, kPrefix + i - 5);
            if (bits.overflow()) return false;
        }
        if (m.error() != 0) return false;
    } catch (const CodingStop&) {
        return false;
    }
    coder.finish();
    written = bits.close();
    return !bits.overflow();
}

// Returns nullptr on success, otherwise the error text. Model, arena and count must equal those
// given to encode_array.
const char* decode_array(std::uint8_t* x, std::size_t count, unsigned model, std::size_t arena,
                         const std::uint8_t* src, const std::uint8_t* src_end) {
    std::uint8_t* data = x + kPrefix;
    if (count < kRawBelow) {
        if (static_cast<std::size_t>(src_end - src) < count) return "PPMcoder_DecodeArray failed!";
        std::memcpy(data, src, count);
        return nullptr;
    }
    BitReader bits(src, src_end);
    RangeDecoder coder(bits);
    try {
        PpmModel m(model, arena, nullptr, &coder, count);
        // Each byte is stored before the next is decoded, since it becomes part of the next
        // context.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t* c = data + i;
            *c = static_cast<std::uint8_t>(m.decode(word_before(c), word_before(c - 4), x, kPrefix + i - 5));
        }
        if (m.error() != 0) return "PPMcoder_DecodeArray failed!";
    } catch (const CodingStop& stop) {
        return stop.text;
    }
    return nullptr;
}

// An empty result means failure; x may have been rewritten by the run pass by then. The layout is
// header, side stream, model bytes.
std::vector<std::uint8_t> pack_block(std::vector<std::uint8_t>& x, std::size_t n, const Settings& s) {
    const std::size_t cap = n * 9 / 8 + 10015;
    std::vector<std::uint8_t> block(cap);
    RunResult r{n, 0, 0};
    if (s.pass && !run_transform(x.data() + kPrefix, n, block.data() + kHeader, cap - kHeader, r)) return {};
    std::size_t ppm = 0;
    if (!encode_array(x.data(), r.length, s.model, arena_size(s.level), block.data() + kHeader + r.side,
                      cap - kHeader - r.side, ppm))
        return {};
    block[0] = static_cast<std::uint8_t>(s.model | (s.pass ? 0x80 : 0));
    // A level above 10 got 16 MiB from arena_size, and 3 makes the unpacker choose the same.
    block[1] = static_cast<std::uint8_t>(s.level <= 10 ? s.level : 3);
    // Without the pass these fields stay zero, and the unpacker takes the length from the member's
    // unpacked size.
    if (s.pass) {
        put_be32(&block[3], static_cast<std::uint32_t>(r.length));
        put_be32(&block[7], static_cast<std::uint32_t>(r.side));
        put_be32(&block[11], r.symbols);
    }
    block.resize(kHeader + r.side + ppm);
    return block;
}

// The error text is set on entry and not cleared on success, so it means something only when the
// result is false.
bool unpack_block(const std::uint8_t* block, std::size_t size, std::size_t unpacked, Unpacked& out,
                  const char*& error) {
    error = "PPMcoder_DecodeArray failed!";
    if (size < kHeader) return false;
    const bool pass = (block[0] & 0x80) != 0;
    const unsigned model = block[0] & 0x7F;
    if (block[2] != 0 || model > kMaxModel) {
        error = "CoderNum out of valid range";
        return false;
    }
    const std::size_t arena = arena_size(block[1] & 0x1F);
    std::size_t length = unpacked, side = 0;
    if (pass) {
        length = get_be32(block + 3);
        side = get_be32(block + 7);
    }
    // Lengths from the block are checked before anything is sized from them. The areas are
    // left uncleared: the decoders write every byte they hand on, in order.
    if (length > unpacked || side > size - kHeader) return false;
    auto x = std::make_unique_for_overwrite<std::uint8_t[]>(kPrefix + length);
    fill_history_prefix(x.get());
    if (const char* text = decode_array(x.get(), length, model, arena, block + kHeader + side, block + size)) {
        error = text;
        return false;
    }
    // The decoded buffer is handed over whole, with kPrefix as the offset that skips the history.
    if (!pass) {
        out = Unpacked{std::move(x), kPrefix, length};
        return true;
    }
    auto area = std::make_unique_for_overwrite<std::uint8_t[]>(unpacked);
    try {
        if (!un_run_transform(area.get(), unpacked, x.get() + kPrefix, length, block + kHeader, block + kHeader + side))
            return false;
    } catch (const CodingStop& stop) {
        error = stop.text;
        return false;
    }
    out = Unpacked{std::move(area), 0, unpacked};
    return true;
}

bool unpack_block(const std::uint8_t* block, std::size_t size, std::size_t unpacked, std::vector<std::uint8_t>& out,
                  const char*& error) {
    Unpacked u;
    if (!unpack_block(block, size, unpacked, u, error)) return false;
    out.assign(u.data(), u.data() + u.size);
    return true;
}

}  // namespace ppm

Status own_m6_pack(CodecIo& io) {
    const ppm::Settings s = ppm::settings_from_options(io.model, io.level);
    std::vector<std::uint8_t> x(ppm::kPrefix);
    ppm::fill_history_prefix(x.data());
    // The whole member, however it arrives (a unit's size is the sum of its members).
    std::size_t n = 0;
    const std::uint64_t want = io.member_unpacked;
    for (;;) {
        // With a known size, 40 MiB is asked for as 16, 16 and 8 if each read is filled; otherwise
        // the buffer grows by 1 MiB beyond what has arrived.
        const std::size_t ask = want != kUnknownSize && n < want
                                    ? static_cast<std::size_t>(std::min<std::uint64_t>(want - n, 1u << 24))
                                    : std::size_t{1} << 20;
        x.resize(ppm::kPrefix + n + ask);
        const std::size_t got = io.read(x.data() + ppm::kPrefix + n, ask);
        n += got;
        if (got == 0 || (want != kUnknownSize && n >= want)) break;
    }
    x.resize(ppm::kPrefix + n);
    // Sizes are 32-bit in the block; a larger member, or data the model cannot code, is
    // left unwritten and the engine stores the member instead.
    if (n > 0xFFFFFFF0u) return Status::ok;
    const std::vector<std::uint8_t> block = ppm::pack_block(x, n, s);
    io.put_bytes(block.data(), block.size());
    return Status::ok;
}

Status own_m6_unpack(CodecIo& io) {
    const std::uint64_t packed = io.member_packed;
    const std::uint64_t unpacked = io.member_unpacked;
    const char* error = "PPMcoder_DecodeArray failed!";
    if (packed <= 0xFFFFFFFFu + std::uint64_t{ppm::kHeader} && unpacked <= 0xFFFFFFFFu) {
        // The block is read in growing steps, so that a packed size the archive does not
        // hold costs no more than the bytes that are there.
        std::vector<std::uint8_t> block;
        const auto want = static_cast<std::size_t>(packed);
        while (block.size() < want) {
            const std::size_t have = block.size();
            // Starts at 64 KiB and then doubles the total: 200 KiB is read as 64, 64 and 72.
            const std::size_t ask = std::min(want - have, std::max<std::size_t>(have, std::size_t{1} << 16));
            block.resize(have + ask);
            const std::size_t got = io.read(block.data() + have, ask);
            block.resize(have + got);
            if (got < ask) break;
        }
        ppm::Unpacked out;
        if (ppm::unpack_block(block.data(), block.size(), static_cast<std::size_t>(unpacked), out, error)) {
            io.bytes_produced += out.size;
            io.put_bytes(out.data(), out.size);
            return Status::ok;
        }
    }
    print_err(" Error : %s\n", error);
    return Status::damaged;
}

}  // namespace q9
