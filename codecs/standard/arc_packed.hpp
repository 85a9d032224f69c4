// The plain ARC methods and the repeat expansion that the packed, squeezed and crunched
// methods end with.
//
// Repeat expansion: the byte 0x90 is a marker. 0x90 followed by 0 stands for one 0x90;
// 0x90 followed by n (1 to 255) repeats the last byte written before the marker n - 1
// more times. A literal 0x90 (from 0x90 0) does not become the byte that later markers
// repeat: that stays the byte before it, as ARC's own programs read it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/io.hpp"

namespace q9 {

// Writes bytes to io's main buffer, never more than io.member_unpacked of them: a stream
// that would go past the member's size is damaged, and what it would add is dropped.
class ArcOutput {
public:
    explicit ArcOutput(CodecIo& io) : io_(&io), left_(io.member_unpacked) {}

    // False (and nothing written) once the member's size is reached.
    bool put(std::uint8_t b) {
        if (left_ == 0) {
            overrun_ = true;
            return false;
        }
        --left_;
        io_->put_byte(b);
        return true;
    }
    // Appends n bytes; false when they would pass the member's size (what fits is written).
    bool put(const std::uint8_t* p, std::size_t n) {
        if (n > left_) {
            n = static_cast<std::size_t>(left_);
            overrun_ = true;
        }
        left_ -= n;
        while (n > 0) {
            // Hand the buffer over when it is full, as put_byte does.
            if (io_->main_fill >= kChunk) {
                io_->bytes_produced += io_->main_fill;
                io_->write(io_->main_buf(), io_->main_fill);
                io_->main_fill = 0;
            }
            const std::size_t k = std::min(n, kChunk - io_->main_fill);
            std::memcpy(io_->main_buf() + io_->main_fill, p, k);
            io_->main_fill += k;
            p += k;
            n -= k;
        }
        return !overrun_;
    }
    // Bytes still to come for the member's size.
    std::uint64_t left() const { return left_; }
    // Some output was refused: the stream goes past the member's size.
    bool overrun() const { return overrun_; }
    // The whole member's size was written and no more.
    bool exact() const { return left_ == 0 && !overrun_; }
    // Hands the rest of the main buffer over.
    void finish() {
        io_->bytes_produced += io_->main_fill;
        io_->flush_output();
    }

private:
    CodecIo* io_;
    std::uint64_t left_;
    bool overrun_ = false;
};

// Undoes the repeat coding of a byte stream handed in byte by byte.
class RepeatExpander {
public:
    explicit RepeatExpander(ArcOutput& out) : out_(&out) {}

    // Takes the next byte of the coded stream; false when the output is full.
    bool take(std::uint8_t c) {
        if (marker_) {
            marker_ = false;
            if (c == 0) return out_->put(kMarker);
            for (unsigned k = c; k > 1; --k)
                if (!out_->put(last_)) return false;
            return true;
        }
        if (c == kMarker) {
            marker_ = true;
            return true;
        }
        last_ = c;
        return out_->put(c);
    }
    // Takes the next n bytes of the coded stream; false when the output is full.
    bool take(const std::uint8_t* p, std::size_t n) {
        // Runs are gathered in a local block, with the state in locals, and the block handed
        // on whole.
        std::uint8_t block[1024];
        std::size_t fill = 0;
        bool marker = marker_;
        std::uint8_t last = last_;
        bool room = true;
        for (std::size_t i = 0; i < n && room; ++i) {
            const std::uint8_t c = p[i];
            if (marker) {
                marker = false;
                if (c == 0) {
                    block[fill++] = kMarker;
                } else {
                    std::memset(block + fill, last, c - 1u);
                    fill += c - 1u;
                }
            } else if (c == kMarker) {
                marker = true;
            } else {
                last = c;
                block[fill++] = c;
            }
            if (fill > sizeof block - 256) {
                room = out_->put(block, fill);
                fill = 0;
            }
        }
        if (room && fill > 0) room = out_->put(block, fill);
        marker_ = marker;
        last_ = last;
        return room;
    }
    // A marker was taken whose count has not come yet.
    bool pending() const { return marker_; }

    static constexpr std::uint8_t kMarker = 0x90;

private:
    ArcOutput* out_;
    std::uint8_t last_ = 0;
    bool marker_ = false;
};

// Methods 1 and 2, stored: copies the packed data. Data that ends before the member's size
// is damaged (not a fatal short read: the next member is still tried).
Status arc_stored_unpack(CodecIo& io);

// Method 3, packed: the packed data repeat-expanded.
Status arc_packed_unpack(CodecIo& io);

}  // namespace q9
