#include "codecs/standard/deflate_zlib.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>


namespace q9 {

namespace {

// Raw streams only: negative window bits leave out the zlib header and checksum.
constexpr int kWindowBits = -15;
constexpr int kLevel = 9;
constexpr int kMemLevel = 8;

// A z_stream that is set up for one direction and released with its owner.
class ZStream {
public:
    enum class Mode { deflate, inflate };

    explicit ZStream(Mode mode) : mode_(mode) {
        int r = mode == Mode::deflate
                    ? deflateInit2(&s_, kLevel, Z_DEFLATED, kWindowBits, kMemLevel,
                                   Z_DEFAULT_STRATEGY)
                    : inflateInit2(&s_, kWindowBits);
        // The only way these fail with constant, valid parameters is a lack of memory.
        if (r != Z_OK) throw std::bad_alloc();
        ready_ = true;
    }
    ~ZStream() {
        if (!ready_) return;
        if (mode_ == Mode::deflate)
            deflateEnd(&s_);
        else
            inflateEnd(&s_);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    z_stream* operator->() { return &s_; }
    z_stream* get() { return &s_; }

private:
    z_stream s_{};
    Mode mode_;
    bool ready_ = false;
};

std::unique_ptr<std::uint8_t[]> chunk_buffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(kChunk); }

}  // namespace

Status deflate_pack(CodecIo& io) {
    ZStream z(ZStream::Mode::deflate);
    auto in = chunk_buffer();
    const bool unknown = io.member_unpacked == kUnknownSize;
    std::uint64_t left = io.member_unpacked;
    bool input_done = false;

    while (true) {
        if (!input_done) {
            std::size_t want = unknown ? kChunk : static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
            std::size_t got = want ? io.read(in.get(), want) : 0;
            if (!unknown) left -= got;
            if (got < want || (!unknown && left == 0)) input_done = true;
            z->next_in = in.get();
            z->avail_in = static_cast<uInt>(got);
        }
        const int flush = input_done ? Z_FINISH : Z_NO_FLUSH;
        int r;
        // The packed bytes go straight into the main buffer behind what is there; a full
        // buffer is handed over and filling restarts at its beginning.
        do {
            if (io.main_fill >= kChunk) io.flush_output();
            std::size_t room = kChunk - io.main_fill;
            z->next_out = io.main_buf() + io.main_fill;
            z->avail_out = static_cast<uInt>(room);
            r = deflate(z.get(), flush);
            if (r == Z_STREAM_ERROR) return Status::damaged;
            io.main_fill += room - z->avail_out;
        } while (z->avail_out == 0);
        if (flush == Z_FINISH && r == Z_STREAM_END) break;
    }
    return Status::ok;
}

InflateResult inflate_stream(CodecIo& io, std::uint64_t limit, bool want_crc) {
    InflateResult res;
    ZStream z(ZStream::Mode::inflate);
    auto in = chunk_buffer();
    auto out = chunk_buffer();
    const bool packed_known = io.member_packed != kUnknownSize;
    std::uint64_t packed_left = io.member_packed;
    bool input_done = false;
    std::uint32_t crc = 0xFFFFFFFFu;

    while (true) {
        if (z->avail_in == 0 && !input_done) {
            std::size_t want = packed_known
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, packed_left))
                                   : kChunk;
            std::size_t got = want ? io.read(in.get(), want) : 0;
            if (packed_known) packed_left -= got;
            if (got == 0) input_done = true;
            z->next_in = in.get();
            z->avail_in = static_cast<uInt>(got);
        }
        // Once the member's size has been produced, one spare byte of room tells whether
        // the stream ends there or would go on (too long: damaged).
        std::uint8_t probe = 0;
        std::size_t room = limit == kUnknownSize
                               ? kChunk
                               : static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - res.produced));
        const bool probing = room == 0;
        z->next_out = probing ? &probe : out.get();
        z->avail_out = probing ? 1u : static_cast<uInt>(room);
        const std::size_t offered = probing ? 1 : room;

        int r = inflate(z.get(), Z_NO_FLUSH);
        if (r == Z_MEM_ERROR) throw std::bad_alloc();
        std::size_t n = offered - z->avail_out;
        if (probing && n != 0) {
            res.status = Status::damaged;
            break;
        }
        if (n != 0) {
            if (want_crc) crc = crc32_update(out.get(), n, crc);
            res.produced += n;
            io.emit(out.get(), n);
        }
        if (r == Z_STREAM_END) {
            res.stream_ended = true;
            break;
        }
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
            res.status = Status::damaged;
            break;
        }
        // No progress is possible without input, and there is none left.
        if (n == 0 && z->avail_in == 0 && input_done) break;
    }

    res.consumed = z->total_in;
    if (z->avail_in != 0) res.unused.assign(z->next_in, z->next_in + z->avail_in);
    res.crc = ~crc;
    if (res.status == Status::ok) {
        const bool complete = limit != kUnknownSize && res.produced == limit;
        // A stream cut short is damage, unless every byte of the member was already
        // produced (the check value then decides). A stream that ends before the member's
        // size is reached is damage too.
        if (!res.stream_ended && !complete) res.status = Status::damaged;
        if (res.stream_ended && limit != kUnknownSize && res.produced != limit)
            res.status = Status::damaged;
    }
    return res;
}

Status deflate_unpack(CodecIo& io) { return inflate_stream(io, io.member_unpacked).status; }

}  // namespace q9
