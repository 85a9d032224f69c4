#include "engine/io.hpp"

#include <algorithm>
#include <new>

#include "engine/console.hpp"
#include "engine/fatal.hpp"

namespace q9 {

namespace {
// The C library hands out blocks of 128 KiB and more as fresh pages of their own (glibc's
// default threshold), zero already: calloc then neither clears them nor touches them, and
// a command on a small archive never faults in the pages it does not use. Both buffers
// take 2 x 64513 bytes, a little less than that.
constexpr std::size_t kBlockBytes = std::max<std::size_t>(2 * kWorkBufferSize, 128 * 1024);
}  // namespace

CodecIo::CodecIo() : block_(static_cast<std::uint8_t*>(std::calloc(1, kBlockBytes))) {
    if (!block_) throw std::bad_alloc();
    main_ = block_.get();
    reader_ = main_ + kWorkBufferSize;
}

std::size_t CodecIo::read(std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    if (source) {
        while (got < len) {
            std::size_t n = source(buf + got, len - got);
            if (n == 0) break;
            got += n;
        }
    }
    bytes_read += got;
    if (got < len) end_of_input = true;
    if (input_check && got) input_crc = input_check(buf, got, input_crc);
    if (progress_on == ProgressOn::read && progress && member_unpacked != 0 &&
        member_unpacked != kUnknownSize) {
        progress(static_cast<unsigned>(std::min<std::uint64_t>(bytes_read, member_unpacked) * 100 /
                                       member_unpacked));
    }
    return got;
}

void CodecIo::write(const std::uint8_t* buf, std::size_t len) {
    if (output_check && len > header_skip)
        output_crc = output_check(buf + header_skip, len - header_skip, output_crc);
    header_skip = 0;
    if (len != 0 && sink) sink(buf, len);
    if (progress_on == ProgressOn::write && progress && member_unpacked != 0 &&
        member_unpacked != kUnknownSize) {
        progress(static_cast<unsigned>(std::min<std::uint64_t>(bytes_produced, member_unpacked) *
                                       100 / member_unpacked));
    }
}

// get_byte() serves every byte of a chunk but the last from its fast path; the last one
// comes from here, after the next chunk was read, so that the call returning the last byte
// of the input already knows it is the last.
std::uint8_t CodecIo::refill_byte() {
    if (!rd_started_) {
        rd_started_ = true;
        bytes_read = 0;
        load_chunk();
        if (rd_pos_ < rd_limit_) return reader_[rd_pos_++];
    }
    if (rd_done_) {
        ++rd_padding_;
        return 0;
    }
    const std::uint8_t byte = reader_[rd_pos_];
    load_chunk();
    return byte;
}

// Reads the next chunk, at most up to member_packed. A short read does not end the reader
// early: the bytes it brought are all served, and end_of_input is set only when the next
// read brings nothing.
void CodecIo::load_chunk() {
    std::size_t want = kChunk;
    if (member_packed != kUnknownSize) {
        std::uint64_t left = member_packed > bytes_read ? member_packed - bytes_read : 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    }
    const bool ended = end_of_input;
    std::size_t got = want ? read(reader_, want) : 0;
    end_of_input = ended;
    rd_pos_ = 0;
    if (got == 0) {
        rd_done_ = true;
        end_of_input = true;
        rd_limit_ = 0;
    } else {
        rd_limit_ = got - 1;
    }
}

void CodecIo::put_bytes(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        std::size_t n = std::min(len, kWriterLimit - main_fill);
        std::memcpy(main_ + main_fill, data, n);
        main_fill += n;
        data += n;
        len -= n;
        if (main_fill >= kWriterLimit) {
            write(main_, main_fill);
            main_fill = 0;
        }
    }
}

void CodecIo::flush_output() {
    if (main_fill > 0) {
        std::size_t n = main_fill;
        main_fill = 0;
        write(main_, n);
    }
}

namespace {
void read_exact(CodecIo& io, std::uint8_t* dst, std::size_t n) {
    if (io.read(dst, n) != n) {
        print_out("\n");
        fatal_exit(Exit::file_error);
    }
}
}  // namespace

Status store_pack(CodecIo& io) {
    io.stored_ran = true;
    std::uint64_t n = io.member_unpacked;
    std::size_t f = io.main_fill;
    if (n <= kChunk - f) {
        read_exact(io, io.main_buf() + f, static_cast<std::size_t>(n));
        io.main_fill += static_cast<std::size_t>(n);
        return Status::ok;
    }
    read_exact(io, io.main_buf() + f, kChunk - f);
    n -= kChunk - f;
    io.main_fill = kChunk;
    while (true) {
        io.flush_output();
        if (n <= kChunk) break;
        read_exact(io, io.main_buf(), kChunk);
        io.main_fill = kChunk;
        n -= kChunk;
    }
    read_exact(io, io.main_buf(), static_cast<std::size_t>(n));
    io.main_fill = static_cast<std::size_t>(n);
    return Status::ok;
}

// Unpacking a stored member: data that ends before the stated size is damage of this member
// (a cut archive), so the bytes read are handed on and the member fails alone. Packing keeps
// "File error" for a short read, since there the file shrank while it was read.
Status store_unpack(CodecIo& io) {
    io.stored_ran = true;
    io.main_fill = 0;
    for (std::uint64_t n = io.member_unpacked; n > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk));
        const std::size_t got = io.read(io.main_buf(), want);
        io.main_fill = got;
        io.flush_output();
        if (got != want) return Status::damaged;
        n -= got;
    }
    return Status::ok;
}

}  // namespace q9
