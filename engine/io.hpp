// The contract between the engine and every compression method.
//
// A method reads its input only through CodecIo::read() or the byte reader (get_byte), and
// writes only through the main buffer (put_byte / put_bytes / flush_output) or
// CodecIo::write(). It never opens a file. The engine decides where the bytes come from and
// go to by installing `source` and `sink`, and which running check values are kept by
// installing `input_check` and `output_check`.
//
// Read contract: read(buf, len) returns up to len bytes; fewer than len only at the end of
// the input (the source is asked again until it delivers nothing), 0 at the end. The byte
// reader returns 0 for every byte past the end, so decoders may run a few bytes beyond
// their packed data; the end-of-input flag tells that this happened. Bit readers over the
// byte reader are in codecs/common/bit_reader.hpp.
//
// Write contract: write(buf, len) either accepts every byte or does not return (a failed
// file write ends the program with "Disk full").
//
// Result contract: a method returns Status; when it met damaged data it may leave a reason
// in `reason`, which the engine shows in the user's language (codecs print nothing). Out of
// memory is std::bad_alloc, which ends the program with status 2: methods allocate with
// std::vector / std::make_unique and never check for failure themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/crc.hpp"

namespace q9 {

inline constexpr std::size_t kWorkBufferSize = 64513;  // both work buffers
inline constexpr std::size_t kChunk = 64512;           // bytes used per chunk
inline constexpr std::size_t kWriterLimit = 64511;     // put_bytes hands over at this fill
inline constexpr std::size_t kWritePiece = 65520;      // largest single file write
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

using CheckFn = std::uint32_t (*)(const std::uint8_t* data, std::size_t len, std::uint32_t value);
using SourceFn = std::function<std::size_t(std::uint8_t* buf, std::size_t len)>;
using SinkFn = std::function<void(const std::uint8_t* buf, std::size_t len)>;
using ProgressFn = std::function<void(unsigned percent)>;
using RewriteFn = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;

// Result of one method run. Fatal conditions (out of memory, disk full, short reads of a
// file being packed) do not come back here: they go through fatal_exit().
enum class [[nodiscard]] Status : std::uint8_t {
    ok,
    damaged,  // the packed data is not valid; what was produced is incomplete or wrong
};

// Why a method's data is not sound, set by the method in CodecIo::reason and shown by the
// engine after the method returns (engine/codec_reason.hpp gives the catalogue's text).
// A reason may come with Status::ok when the method worked around the fault (the LHA block
// decoder keeps an older table when a later one is bad): the member's check value decides.
enum class CodecReason : std::uint8_t {
    none,
    bad_table,  // a Huffman code-length set that is incomplete or oversubscribed
};

// Codec state kept from one member to the next within one archive: RAR 1.5 solid archives
// keep their window and tables here, the sorted-context method its model. A method derives
// its own state from this base, creates it in CodecIo::persistent at the first member and
// finds it there at the next (checking the type with dynamic_cast). The slot survives
// begin_member_counters(); begin_archive() clears it, so no state crosses archives.
class CodecState {
public:
    virtual ~CodecState() = default;
};

class CodecIo;
using MethodFn = Status (*)(CodecIo& io);

class CodecIo {
public:
    CodecIo();
    CodecIo(const CodecIo&) = delete;
    CodecIo& operator=(const CodecIo&) = delete;

    // ---- callback table -------------------------------------------------------------
    CheckFn input_check = nullptr;
    CheckFn output_check = nullptr;
    SourceFn source;  // where read() takes bytes from
    SinkFn sink;      // where write() puts bytes (may be empty: bytes go nowhere)
    // Writes bytes over an earlier stretch of the output (offset from its start) and leaves
    // the output position as it was: for trailers that correct records written before
    // them. Empty when the output cannot be changed (testing, memory sinks).
    RewriteFn rewrite;

    // ---- running state ----------------------------------------------------------------
    std::uint32_t input_crc = 0;
    std::uint32_t output_crc = 0;
    std::size_t header_skip = 0;  // leading bytes of the next write kept out of output_crc

    std::uint64_t member_unpacked = 0;  // size of the member (or unit) being processed
    std::uint64_t member_packed = 0;    // packed size; the byte reader never reads beyond it
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_produced = 0;  // methods add what they hand over before each hand-over
    bool end_of_input = false;

    // Codec parameters set by the driver before a method runs.
    std::uint16_t method = 0;
    std::uint16_t method_flags = 0;  // format-specific member flags (ZIP: general-purpose flags)
    std::uint16_t entry_flags = 0;
    int level = -1;   // -1: the method's default
    int model = -1;   // own method 6 model number; -1: not given
    bool stored_ran = false;  // set by the store routine

    // Set by a method that met damaged data; cleared for every member.
    CodecReason reason = CodecReason::none;

    // State kept between the members of one archive (see CodecState).
    std::unique_ptr<CodecState> persistent;

    // Progress: shown from read() while packing, from write() while unpacking or testing.
    enum class ProgressOn : std::uint8_t { none, read, write };
    ProgressOn progress_on = ProgressOn::none;
    ProgressFn progress;

    // ---- the two work buffers ---------------------------------------------------------
    std::uint8_t* main_buf() { return main_; }
    std::size_t main_fill = 0;
    std::uint8_t* reader_buf() { return reader_; }

    // ---- read routine -----------------------------------------------------------------
    // Fills buf with up to len bytes; counts bytes_read, sets end_of_input when fewer than
    // len came, and updates input_crc.
    std::size_t read(std::uint8_t* buf, std::size_t len);

    // ---- write routine ----------------------------------------------------------------
    // Updates output_crc over the block minus its first header_skip bytes (then resets
    // header_skip) and hands the block to the sink.
    void write(const std::uint8_t* buf, std::size_t len);

    // Hand over bytes that a method produced: bytes_produced += len, then write().
    void emit(const std::uint8_t* buf, std::size_t len) {
        bytes_produced += len;
        write(buf, len);
    }

    // ---- byte reader ------------------------------------------------------------------
    // get_byte() returns the packed data byte after byte, from the first byte on; it reads
    // through read() in chunks of up to 64512 bytes and never beyond member_packed bytes
    // (bytes_read counts from its first chunk). end_of_input is set by the call that
    // returns the last byte (or by the first call when there is none); every call after
    // that returns 0. padding_delivered() counts those zeros.
    std::uint8_t get_byte() {
        if (rd_pos_ < rd_limit_) return reader_[rd_pos_++];
        return refill_byte();
    }
    std::uint64_t padding_delivered() const { return rd_padding_; }
    // The bytes that get_byte() would serve next from its buffer without refilling it, for
    // readers that take several at a time; take_buffered(n) (n up to buffered_count()) takes
    // them as n calls of get_byte() would.
    const std::uint8_t* buffered() const { return reader_ + rd_pos_; }
    std::size_t buffered_count() const { return rd_limit_ - rd_pos_; }
    void take_buffered(std::size_t n) { rd_pos_ += n; }
    void reset_reader() {
        rd_pos_ = rd_limit_ = 0;
        rd_started_ = rd_done_ = false;
        rd_padding_ = 0;
        end_of_input = false;
    }

    // ---- byte writer on the main buffer ------------------------------------------------
    // put_byte: when the fill is 64512 or more before a byte is stored, the buffer is
    // handed over (counted in bytes_produced) first.
    void put_byte(std::uint8_t b) {
        if (main_fill >= kChunk) {
            bytes_produced += main_fill;
            write(main_, main_fill);
            main_fill = 0;
        }
        main_[main_fill++] = b;
    }
    // put_bytes: appends; whenever the fill reaches 64511 the buffer goes to write().
    void put_bytes(const std::uint8_t* data, std::size_t len);
    // flush_output: hands the main buffer's content, if any, to write().
    void flush_output();

    // Reset counters, reader and reason for a new member (sizes stay as set by the caller;
    // the persistent state stays).
    void begin_member_counters() {
        bytes_read = 0;
        bytes_produced = 0;
        header_skip = 0;
        stored_ran = false;
        reason = CodecReason::none;
        reset_reader();
    }

    // A new archive: the reader is reset and the state kept between members is dropped.
    void begin_archive() {
        persistent.reset();
        reset_reader();
    }

private:
    // Both work buffers live in one zeroed block, taken with calloc (see io.cpp: it is made
    // large enough to come from fresh pages, so start-up neither clears nor touches it).
    struct FreeBlock {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, FreeBlock> block_;
    std::uint8_t* main_ = nullptr;
    std::uint8_t* reader_ = nullptr;
    std::uint8_t refill_byte();  // the slow path of get_byte()
    void load_chunk();
    std::size_t rd_pos_ = 0;
    std::size_t rd_limit_ = 0;  // get_byte's fast path ends here, before the chunk's last byte
    std::uint64_t rd_padding_ = 0;
    bool rd_started_ = false;   // the first chunk was read
    bool rd_done_ = false;      // the input is used up: zeros from now on
};

// Method 0 (store), packing: copies member_unpacked bytes from read() into the main buffer
// behind the bytes already there, handing over full chunks; a short read is "File error".
Status store_pack(CodecIo& io);
// Method 0, unpacking: the same copy from the packed data, then flush_output().
Status store_unpack(CodecIo& io);

}  // namespace q9
