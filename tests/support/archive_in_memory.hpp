// Reading archive images held in memory the way the list and test commands read archive
// files: the directory through the format's reader on a memory window, and every member
// through the format's unpackers with its check value compared. Tests and fuzz targets call
// the directory readers and the unpackers only through this file, so that a change in those
// signatures is met here once. Nothing here uses GoogleTest: the fuzz targets include it too.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/archive_entry.hpp"
#include "engine/archive_window.hpp"
#include "engine/crc.hpp"
#include "engine/engine.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/io.hpp"

namespace q9::test {

// What a directory reader delivers: the entries (an empty path marks a damaged stretch),
// the archive comment, one status and the reader's notice.
using DirectoryRead = Directory;

// Reads the directory in `window` with the format's reader.
inline DirectoryRead read_directory(const FormatDescriptor& format, ArchiveWindow& window) {
    return format.read_directory(window);
}

// Reads the directory of an archive image held in memory.
inline DirectoryRead read_directory(const FormatDescriptor& format, std::span<const std::uint8_t> image) {
    ArchiveWindow window(image);
    return read_directory(format, window);
}

// One unpacker run over packed bytes in memory.
struct UnpackRun {
    Status status = Status::damaged;
    std::uint32_t check = 0;     // the finished check value of the output (CheckKind)
    std::uint64_t produced = 0;  // bytes handed over
    std::uint64_t consumed = 0;  // packed bytes taken from the source
};

// Runs `unpack` for a member of `unpacked` bytes whose packed data is `packed` (the source
// ends there), setting up the codec I/O as the extract command does; the output goes to
// `sink` when one is given.
inline UnpackRun run_unpacker(MethodFn unpack, std::span<const std::uint8_t> packed, std::uint64_t unpacked,
                              CheckKind check = CheckKind::crc32, std::uint16_t method_flags = 0,
                              std::uint16_t entry_flags = 0, const SinkFn& sink = {}) {
    UnpackRun r;
    CodecIo io;
    io.source = [&](std::uint8_t* buf, std::size_t len) {
        std::size_t n = std::min<std::size_t>(len, packed.size() - r.consumed);
        std::copy_n(packed.data() + r.consumed, n, buf);
        r.consumed += n;
        return n;
    };
    io.sink = [&](const std::uint8_t* buf, std::size_t len) {
        r.produced += len;
        if (sink) sink(buf, len);
    };
    io.member_unpacked = unpacked;
    io.member_packed = packed.size();
    io.main_fill = 0;
    io.begin_member_counters();
    io.method_flags = method_flags;
    io.entry_flags = entry_flags;
    run_check(io, check, 0);
    io.input_check = nullptr;
    r.status = unpack(io);
    io.flush_output();
    run_check(io, check, 1);
    r.check = io.output_crc;
    return r;
}

// How testing one entry ended.
enum class MemberOutcome {
    ok,              // the output has the stored size and check value
    crc_error,       // all output came, with another check value
    damaged,         // the unpacker reported bad data, or a unit's stream ended before the member
    unknown_method,  // no unpacker for the method: skipped
    encrypted,       // skipped
    header_damaged,  // the reader's mark of a damaged stretch
    directory,       // nothing to test
    fatal,           // an error exit (fatal_exit) ended the run: `exit` tells which
};

struct MemberResult {
    MemberOutcome outcome = MemberOutcome::damaged;
    Exit exit = Exit::ok;            // with MemberOutcome::fatal
    std::uint64_t produced = 0;      // bytes the unpacker produced for the member
    std::vector<std::uint8_t> data;  // the first bytes of the output, up to the kept amount
};

namespace detail {

inline std::span<const std::uint8_t> packed_bytes(std::span<const std::uint8_t> image, const ArchiveEntry& e) {
    const std::uint64_t start = std::min<std::uint64_t>(e.data_offset, image.size());
    const std::uint64_t length = std::min<std::uint64_t>(e.packed_size, image.size() - start);
    return image.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

inline void keep_bytes(MemberResult& m, const std::uint8_t* buf, std::size_t len, std::size_t keep) {
    const std::size_t room = keep - std::min(keep, m.data.size());
    m.data.insert(m.data.end(), buf, buf + std::min(room, len));
}

// The members list[first..last] of a solid unit: one pass over the unit's data (method and
// packed data in its last header), split into the members in order. A member is ok when its
// own CRC-32 matches; members the stream does not reach are damaged.
inline void test_unit(const FormatDescriptor& format, std::span<const std::uint8_t> image,
                      const EntryList& list, std::size_t first, std::size_t last, std::size_t keep,
                      std::vector<MemberResult>& out) {
    const ArchiveEntry& tail = list[last];
    const MethodEntry* m = find_method(format.unpackers, tail.method);
    if (m == nullptr || tail.has(ENTRY_ENCRYPTED)) {
        for (std::size_t i = first; i <= last; ++i)
            out[i].outcome = m == nullptr ? MemberOutcome::unknown_method : MemberOutcome::encrypted;
        return;
    }
    std::uint64_t unit_size = 0;
    for (std::size_t i = first; i <= last; ++i) unit_size += list[i].unpacked_size;
    std::size_t index = first;
    std::uint64_t left = 0;
    std::uint32_t crc = 0;
    auto finish = [&] {
        out[index].outcome = ~crc == list[index].crc ? MemberOutcome::ok : MemberOutcome::crc_error;
        ++index;
    };
    auto start = [&] {
        for (; index <= last; finish()) {
            left = list[index].unpacked_size;
            crc = 0xFFFFFFFFu;
            if (left > 0) return;
        }
    };
    start();
    auto split = [&](const std::uint8_t* buf, std::size_t len) {
        while (len > 0 && index <= last) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
            crc = crc32_update(buf, n, crc);
            out[index].produced += n;
            keep_bytes(out[index], buf, n, keep);
            buf += n;
            len -= n;
            left -= n;
            if (left == 0) {
                finish();
                start();
            }
        }
    };
    MemberOutcome rest = MemberOutcome::damaged;
    Exit exit = Exit::ok;
    try {
        (void)run_unpacker(m->run, packed_bytes(image, tail), unit_size, format.check, tail.method_flags,
                           tail.entry_flags, split);
    } catch (const FatalError& f) {
        rest = MemberOutcome::fatal;
        exit = f.code;
    }
    for (; index <= last; ++index) {
        out[index].outcome = rest;
        out[index].exit = exit;
    }
}

}  // namespace detail

// Tests every entry of `list`, read from `image`, as the test command does: one result per
// entry, keeping the first `keep` bytes of each member's output. Unlike the command, an
// error exit (a short read, say) ends only the member it happened in: the others are
// tested all the same.
inline std::vector<MemberResult> test_members(const FormatDescriptor& format, std::span<const std::uint8_t> image,
                                              const EntryList& list, std::size_t keep = 0) {
    std::vector<MemberResult> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ArchiveEntry& e = list[i];
        if (e.path.empty()) {
            out[i].outcome = MemberOutcome::header_damaged;
            continue;
        }
        if (e.has(ENTRY_UNIT_NEXT)) {
            std::size_t last = i;
            while (last + 1 < list.size() && list[last].has(ENTRY_UNIT_NEXT)) ++last;
            detail::test_unit(format, image, list, i, last, keep, out);
            i = last;
            continue;
        }
        if (is_directory_entry(e)) {
            out[i].outcome = MemberOutcome::directory;
            continue;
        }
        const MethodEntry* m = find_method(format.unpackers, e.method);
        if (e.has(ENTRY_ENCRYPTED) || m == nullptr) {
            out[i].outcome = e.has(ENTRY_ENCRYPTED) ? MemberOutcome::encrypted : MemberOutcome::unknown_method;
            continue;
        }
        MemberResult& r = out[i];
        auto sink = [&](const std::uint8_t* buf, std::size_t len) {
            r.produced += len;
            detail::keep_bytes(r, buf, len, keep);
        };
        try {
            UnpackRun run = run_unpacker(m->run, detail::packed_bytes(image, e), e.unpacked_size, format.check,
                                         e.method_flags, e.entry_flags, sink);
            r.outcome = run.status != Status::ok ? MemberOutcome::damaged
                        : run.check != e.crc     ? MemberOutcome::crc_error
                                                 : MemberOutcome::ok;
        } catch (const FatalError& f) {
            r.outcome = MemberOutcome::fatal;
            r.exit = f.code;
        }
    }
    return out;
}

}  // namespace q9::test
