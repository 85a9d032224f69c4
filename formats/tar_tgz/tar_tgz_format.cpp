#include "formats/tar_tgz/tar_tgz_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "codecs/standard/deflate_zlib.hpp"
#include "codecs/standard/gzip.hpp"
#include "engine/archive_set.hpp"
#include "engine/archive_window.hpp"
#include "engine/console.hpp"
#include "engine/dos_time.hpp"
#include "formats/tar_tgz/tar_header.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

namespace {

using tar::kBlock;

std::uint64_t round_up(std::uint64_t n) { return n + (kBlock - n % kBlock) % kBlock; }

void add_damage_mark(Directory& dir) {
    new_entry(dir.entries, "");
    dir.status = DirStatus::damaged;
}

}  // namespace

// ---- TAR ----------------------------------------------------------------------------------

Directory tar_read_directory(ArchiveWindow& in) {
    Directory dir;
    tar::HeaderDecoder decoder;
    std::uint8_t block[kBlock];
    std::uint64_t pos = 0;
    bool any_header = false;
    while (true) {
        std::size_t got = in.read_some(pos, block, kBlock);
        if (got == 0) {
            // The end of the file without an end block: complete unless a long name or pax
            // record waits for its member.
            if (decoder.pending()) add_damage_mark(dir);
            break;
        }
        if (got < kBlock) {
            if (any_header) add_damage_mark(dir);
            break;
        }
        if (tar::is_zero_block(block)) {
            if (decoder.pending()) add_damage_mark(dir);
            break;
        }
        tar::HeaderDecoder::Kind kind = decoder.decode(block);
        if (kind == tar::HeaderDecoder::Kind::bad) {
            if (any_header) add_damage_mark(dir);
            break;
        }
        any_header = true;
        const std::uint64_t data = pos + kBlock;
        const std::uint64_t size = decoder.data_size();
        const std::uint64_t avail = in.size() > data ? in.size() - data : 0;
        if (kind == tar::HeaderDecoder::Kind::meta) {
            if (size > avail) {
                add_damage_mark(dir);
                break;
            }
            std::string payload(static_cast<std::size_t>(size), '\0');
            if (!in.read_at(data, payload.data(), payload.size()) || !decoder.meta_payload(payload)) {
                add_damage_mark(dir);
                break;
            }
            pos = data + round_up(size);
            continue;
        }
        const tar::Member& m = decoder.member();
        if (m.name.empty()) {
            add_damage_mark(dir);
            break;
        }
        ArchiveEntry& e = tar::add_entry(dir.entries, m);
        e.header_offset = pos;
        e.data_offset = data;
        if (size > avail) {
            // Cut short by the end of the file: what is there is still extracted, and the
            // damage mark after it tells that it is incomplete.
            if (e.unpacked_size != 0) e.packed_size = avail;
            add_damage_mark(dir);
            break;
        }
        pos = data + round_up(size);
    }
    if (!any_header) return Directory{};
    if (dir.status != DirStatus::damaged) dir.status = DirStatus::ok;
    return dir;
}

Status tar_copy_unpack(CodecIo& io) {
    std::uint64_t left = io.member_unpacked;
    io.main_fill = 0;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        std::size_t got = io.read(io.main_buf(), want);
        if (got == 0) return Status::damaged;
        io.emit(io.main_buf(), got);
        left -= got;
    }
    return Status::ok;
}

// ---- TGZ reading ---------------------------------------------------------------------------

namespace {

// One pass through the gzip member in `in`: the stream is unpacked into the streaming tar
// reader, which hands each member to `sink` as it is reached. `g` tells how the gzip read
// went. A member that the stream breaks off inside gets end(false).
MemberStreamResult tgz_walk(ArchiveWindow& in, MemberStreamSink& sink, GzipReadResult& g) {
    MemberStreamResult res;
    CodecIo io;
    std::uint64_t at = 0;
    io.source = [&in, &at](std::uint8_t* buf, std::size_t len) {
        std::size_t n = in.read_some(at, buf, len);
        at += n;
        return n;
    };
    auto percent = [&in, &at] {
        return in.size() ? static_cast<unsigned>(std::min<std::uint64_t>(at, in.size()) * 100 / in.size()) : 100u;
    };
    tar::StreamReader reader;
    bool open = false;     // a member was begun and has not ended
    bool skipping = false; // the current member has an empty name: it is damage, not handed out
    reader.on_member = [&](const tar::Member& m, std::uint64_t header_offset) {
        EntryList one;
        ArchiveEntry& e = tar::add_entry(one, m);
        skipping = e.path.empty();
        if (skipping) return;
        e.method = 8;
        e.header_offset = header_offset;
        open = true;
        sink.begin(e);
    };
    reader.on_data = [&](const std::uint8_t* p, std::size_t n) {
        if (!skipping) sink.data(p, n);
    };
    reader.on_member_end = [&] {
        if (!open) return;
        open = false;
        sink.end(true, percent());
    };
    io.sink = [&reader](const std::uint8_t* p, std::size_t n) { reader.feed(p, n); };
    g = gzip_read(io);
    if (g.result == GZIP_NOT_GZIP && g.header_size == 0 && !open && reader.position() == 0) return res;
    res.found = true;
    if (g.result != GZIP_DONE) {
        // A method other than DEFLATE, an encrypted member or a header cut short: nothing
        // can be read.
        if (g.result == GZIP_ENCRYPTED) res.notice = message_text(Msg::data_encrypted);
        res.damaged = true;
        return res;
    }
    reader.finish();
    if (open) {
        open = false;
        sink.end(false, percent());
    }
    if (g.damaged || !g.trailer_matches()) {
        char text[160];
        std::snprintf(text, sizeof text, "GZIP error:found/expected CRC,size: %08lX/%08lX, %lu/%lu",
                      static_cast<unsigned long>(g.crc_found), static_cast<unsigned long>(g.crc_expected),
                      static_cast<unsigned long>(g.size_found), static_cast<unsigned long>(g.size_expected));
        res.notice = text;
    }
    res.damaged = reader.damaged() || reader.cut();
    return res;
}

}  // namespace

MemberStreamResult tgz_read_members(ArchiveWindow& in, MemberStreamSink& sink) {
    GzipReadResult g;
    return tgz_walk(in, sink, g);
}

Directory tgz_read_directory(ArchiveWindow& in) {
    Directory dir;
    // The collector: one entry per member, with the CRC-32 of its data. An entry whose data
    // the stream did not deliver whole keeps a check value that cannot match, so that
    // testing it fails too.
    std::uint32_t crc = 0xFFFFFFFFu;
    MemberStreamSink sink;
    sink.begin = [&](const ArchiveEntry& e) {
        dir.entries.push_back(e);
        crc = 0xFFFFFFFFu;
    };
    sink.data = [&](const std::uint8_t* p, std::size_t n) { crc = crc32_update(p, n, crc); };
    sink.end = [&](bool whole, unsigned) { dir.entries.back().crc = whole ? ~crc : crc; };
    GzipReadResult g;
    MemberStreamResult r = tgz_walk(in, sink, g);
    if (!r.found) return Directory{};
    dir.notice = r.notice;
    if (g.result != GZIP_DONE) {
        dir.entries.clear();
        add_damage_mark(dir);
        return dir;
    }
    // The last entry carries the whole DEFLATE data; the others continue the solid unit.
    for (auto& e : dir.entries) {
        e.data_offset = g.header_size;
        e.packed_size = 0;
        e.entry_flags |= ENTRY_UNIT_NEXT;
    }
    if (!dir.entries.empty()) {
        ArchiveEntry& last = dir.entries.back();
        last.entry_flags &= static_cast<std::uint16_t>(~ENTRY_UNIT_NEXT);
        last.packed_size = g.deflate_size;
    }
    dir.status = DirStatus::ok;
    if (!r.notice.empty()) {
        dir.status = DirStatus::damaged;
        // The check values were taken from data the trailer does not vouch for: no member
        // may test sound.
        for (auto& e : dir.entries) e.crc = ~e.crc;
    }
    if (r.damaged) add_damage_mark(dir);
    if (dir.entries.empty() && dir.status == DirStatus::ok) add_damage_mark(dir);
    return dir;
}

Status tgz_unpack(CodecIo& io) {
    // The inflater works on an io of its own so that only the files' data (not the tar
    // headers and padding) reach the caller's output and check value.
    CodecIo inner;
    inner.member_packed = io.member_packed;
    inner.source = [&io](std::uint8_t* buf, std::size_t len) { return io.read(buf, len); };
    tar::StreamReader reader;
    reader.on_data = [&io](const std::uint8_t* p, std::size_t n) { io.emit(p, n); };
    inner.sink = [&reader](const std::uint8_t* p, std::size_t n) { reader.feed(p, n); };
    InflateResult r = inflate_stream(inner, kUnknownSize);
    reader.finish();
    if (r.status != Status::ok || !r.stream_ended || reader.cut() || reader.damaged()) return Status::damaged;
    return Status::ok;
}

// ---- TGZ writing ---------------------------------------------------------------------------

namespace {

// The tar-stream producer: hands out the headers, data and padding of the files in order,
// then the end blocks, in pieces of any size.
class TarProducer {
public:
    TarProducer(const StreamWriteInput& input, StreamWriteResult& result) : in_(input), res_(result) {
        for (const auto& e : in_.files) total_ += e.unpacked_size;
        for (const auto& e : in_.files) width_ = std::max(width_, e.stored_name().size() + 3);
    }

    std::size_t read(std::uint8_t* buf, std::size_t len) {
        std::size_t out = 0;
        while (out < len) {
            if (pending_pos_ < pending_.size()) {
                std::size_t n = std::min(len - out, pending_.size() - pending_pos_);
                std::memcpy(buf + out, pending_.data() + pending_pos_, n);
                pending_pos_ += n;
                out += n;
                continue;
            }
            if (left_ > 0) {
                out += file_bytes(buf + out, len - out);
                continue;
            }
            if (file_.is_open()) {
                end_file();  // queues the padding, handed out before the next header
                continue;
            }
            if (!next_file()) break;
        }
        return out;
    }

private:
    void queue(std::size_t zeros, const std::uint8_t* bytes = nullptr) {
        pending_.assign(zeros, 0);
        if (bytes) std::memcpy(pending_.data(), bytes, zeros);
        pending_pos_ = 0;
    }

    // Reads the current file's data; a file that ends early is padded with zeros so that
    // exactly the size in its header is handed out.
    std::size_t file_bytes(std::uint8_t* buf, std::size_t len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        std::size_t got = 0;
        if (!short_) {
            while (got < want) {
                std::int64_t n = file_.read_some(buf + got, want - got);
                if (n <= 0) {
                    short_ = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
        }
        if (got < want) std::memset(buf + got, 0, want - got);
        left_ -= want;
        done_ += want;
        return want;
    }

    void end_file() {
        // A file that has grown meanwhile is cut at the size in its header.
        std::uint8_t probe;
        if (!short_ && file_.read_some(&probe, 1) > 0) short_ = true;
        file_.close();
        if (short_) {
            print_out(" - changed while it was read; written with the size it had before");
            ++res_.failures;
        }
        print_out(":%u%%", total_ ? static_cast<unsigned>(done_ * 100 / total_) : 100u);
        std::size_t pad = static_cast<std::size_t>(round_up(size_) - size_);
        queue(pad);
    }

    bool next_file() {
        while (index_ < in_.files.size()) {
            const ArchiveEntry& e = in_.files[index_++];
            std::string shown = printable_name(e.stored_name());
            if (e.unpacked_size > tar::kMaxWrittenSize) {
                print_out("\n%s - too large for a tar header (8 GiB - 1 bytes at most)", shown.c_str());
                ++res_.failures;
                done_ += e.unpacked_size;
                continue;
            }
            std::uint8_t header[kBlock];
            const std::int64_t mtime = static_cast<std::int64_t>(unix_from_dos(e.date, e.time));
            if (!tar::build_header(header, e.stored_name(), tar::mode_for_entry(e), e.unpacked_size, mtime)) {
                std::string text = message_text(Msg::err_path_too_long);
                std::string::size_type at = text.find("%s");
                if (at != std::string::npos) text.replace(at, 2, shown);
                print_out("\n");
                put_out(text);
                ++res_.failures;
                done_ += e.unpacked_size;
                continue;
            }
            file_ = in_.open(e);
            if (!file_.is_open()) {
                print_out("\nUnable to open file: %s", e.disk_path.c_str());
                ++res_.failures;
                done_ += e.unpacked_size;
                continue;
            }
            if (shown.size() < width_) shown.resize(width_, ' ');
            print_out("\n%s", shown.c_str());
            flush_out();
            ArchiveEntry written = e;
            written.host = e.host;
            written.method = 8;
            res_.written.push_back(std::move(written));
            size_ = e.unpacked_size;
            left_ = size_;
            short_ = false;
            queue(kBlock, header);
            return true;
        }
        if (!ended_) {
            // Two end blocks: GNU tar warns about a lone one.
            ended_ = true;
            queue(2 * kBlock);
            return true;
        }
        return false;
    }

    const StreamWriteInput& in_;
    StreamWriteResult& res_;
    std::size_t index_ = 0;
    File file_;
    std::uint64_t size_ = 0, left_ = 0;
    bool short_ = false;
    bool ended_ = false;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
    std::uint64_t total_ = 0, done_ = 0;
    std::size_t width_ = 0;
};

Status tgz_pack(CodecIo& io) { return gzip_write(io, gzip_time_now()); }

}  // namespace

StreamWriteResult tgz_write_stream(CodecIo& io, const StreamWriteInput& input) {
    StreamWriteResult res;
    TarProducer producer(input, res);
    io.source = [&producer](std::uint8_t* buf, std::size_t len) { return producer.read(buf, len); };
    io.member_unpacked = kUnknownSize;
    io.begin_member_counters();
    res.status = tgz_pack(io);
    io.flush_output();
    res.unpacked = io.bytes_read;
    // The entries as a listing shows them: all but the last continue a solid unit.
    for (std::size_t i = 0; i + 1 < res.written.size(); ++i) res.written[i].entry_flags |= ENTRY_UNIT_NEXT;
    return res;
}

namespace {

constexpr MethodEntry kTarUnpackers[] = {{0, tar_copy_unpack}};
constexpr MethodEntry kTgzPackers[] = {{8, tgz_pack}};
constexpr MethodEntry kTgzUnpackers[] = {{8, tgz_unpack}};

}  // namespace

const FormatDescriptor kTarFormat{
    .number = FMT_TAR,
    .traits = {.signature = false, .check_column = CheckColumn::none, .unix_modes = true},
    .read_directory = tar_read_directory,
    .check = CheckKind::none,
    .unpackers = kTarUnpackers,
    .stored_method = 0,
};

const FormatDescriptor kTgzFormat{
    .number = FMT_TGZ,
    .traits = {.unix_modes = true},
    .read_directory = tgz_read_directory,
    .check = CheckKind::crc32,
    .packers = kTgzPackers,
    .unpackers = kTgzUnpackers,
    .stored_method = 8,
    .write_stream = tgz_write_stream,
    .read_members = tgz_read_members,
};

}  // namespace q9
