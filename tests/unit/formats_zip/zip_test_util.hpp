// Helpers shared by the ZIP container tests: reading a directory and unpacking a member's
// data the way the list and extract commands do, from archive bytes in memory.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/engine.hpp"
#include "formats/zip/zip_format.hpp"
#include "support/archive_in_memory.hpp"
#include "support/q9_run.hpp"

namespace q9::test {

using Bytes = std::vector<std::uint8_t>;

struct ZipRead {
    DirStatus status = DirStatus::empty;
    EntryList list;
    std::string printed;  // what the reader printed on standard output
    std::string comment;  // archive comment
    std::uint64_t size = 0;
};

inline ZipRead read_zip(const Bytes& bytes) {
    ZipRead r;
    r.size = bytes.size();
    testing::internal::CaptureStdout();
    DirectoryRead read = read_directory(kZipFormat, bytes);
    std::fflush(stdout);
    r.printed = testing::internal::GetCapturedStdout();
    if (!read.notice.empty()) r.printed += "\n" + read.notice;
    r.status = read.status;
    r.list = std::move(read.entries);
    r.comment = std::move(read.comment);
    return r;
}

inline ZipRead read_zip(const std::filesystem::path& path) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    return read_zip(read_bytes(path));
}

// Unpacks a member with the ZIP unpacker of its method; the CRC-32 of the output is
// compared with the entry's by the caller.
struct Unpacked {
    bool found_method = false;
    Status status = Status::damaged;
    Bytes data;
};

inline Unpacked unpack_member(const Bytes& archive, const ArchiveEntry& e) {
    Unpacked u;
    const MethodEntry* m = find_method(kZipFormat.unpackers, e.method);
    if (!m) return u;
    u.found_method = true;
    if (e.data_offset > archive.size() || e.packed_size > archive.size() - e.data_offset) return u;
    const std::span<const std::uint8_t> packed(archive.data() + e.data_offset, e.packed_size);
    u.status = run_unpacker(m->run, packed, e.unpacked_size, kZipFormat.check, e.method_flags, e.entry_flags,
                            [&](const std::uint8_t* buf, std::size_t len) { u.data.insert(u.data.end(), buf, buf + len); })
                   .status;
    return u;
}

inline Unpacked unpack_member(const std::filesystem::path& archive, const ArchiveEntry& e) {
    return unpack_member(read_bytes(archive), e);
}

inline bool is_dir_name(const std::string& p) { return !p.empty() && (p.back() == '\\' || p.back() == '/'); }

inline std::string repetitive_text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "record " + std::to_string(i % 97) + " of the sample text\n";
    s.resize(n);
    return s;
}

}  // namespace q9::test
