#include "engine/io.hpp"

#include <algorithm>

#include "engine/console.hpp"
#include "engine/fatal.hpp"

namespace q9 {

CodecIo::CodecIo()
    : main_(new std::uint8_t[kWorkBufferSize]()), reader_(new std::uint8_t[kWorkBufferSize]()) {}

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

std::uint8_t CodecIo::refill_byte() {
    if (end_of_input) return 0;
    std::uint8_t byte = 0;
    if (!primed_) {
        bytes_read = 0;
        primed_ = true;
    } else {
        byte = rd_pos_ < kChunk ? reader_[rd_pos_] : 0;
    }
    std::size_t want = kChunk;
    if (member_packed != kUnknownSize) {
        std::uint64_t left = member_packed > bytes_read ? member_packed - bytes_read : 0;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    }
    std::size_t got = want ? read(reader_.get(), want) : 0;
    if (got == 0) {
        end_of_input = true;
        primed_ = false;
        rd_limit_ = 0;
    } else {
        rd_limit_ = got - 1;
    }
    rd_pos_ = 0;
    return byte;
}

void CodecIo::put_bytes(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        std::size_t n = std::min(len, kWriterLimit - main_fill);
        std::memcpy(main_.get() + main_fill, data, n);
        main_fill += n;
        data += n;
        len -= n;
        if (main_fill >= kWriterLimit) {
            write(main_.get(), main_fill);
            main_fill = 0;
        }
    }
}

void CodecIo::flush_output() {
    if (main_fill > 0) {
        std::size_t n = main_fill;
        main_fill = 0;
        write(main_.get(), n);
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

Status store_unpack(CodecIo& io) {
    io.main_fill = 0;
    Status s = store_pack(io);
    io.flush_output();
    return s;
}

}  // namespace q9
