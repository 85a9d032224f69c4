// Helpers shared by the ZIP container tests: reading a directory from a file and unpacking
// a member's data the way the extract command does.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/engine.hpp"
#include "engine/file.hpp"
#include "formats/zip/zip_format.hpp"
#include "support/memory_io.hpp"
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

inline ZipRead read_zip(const std::filesystem::path& path) {
    ZipRead r;
    File f = File::open_read(path.string());
    EXPECT_TRUE(f.is_open()) << path;
    ArchiveWindow w(f);
    r.size = w.size();
    testing::internal::CaptureStdout();
    Directory dir = zip_read_directory(w);
    std::fflush(stdout);
    r.printed = testing::internal::GetCapturedStdout();
    if (!dir.notice.empty()) r.printed += "\n" + dir.notice;
    r.status = dir.status;
    r.list = std::move(dir.entries);
    r.comment = dir.comment;
    return r;
}

// Unpacks a member with the ZIP unpacker of its method; the CRC-32 of the output is
// compared with the entry's by the caller.
struct Unpacked {
    bool found_method = false;
    Status status = Status::damaged;
    Bytes data;
};

inline Unpacked unpack_member(const std::filesystem::path& archive, const ArchiveEntry& e) {
    Unpacked u;
    const MethodEntry* m = nullptr;
    for (const auto& row : kZipFormat.unpackers)
        if (row.method == e.method) m = &row;
    if (!m) return u;
    u.found_method = true;
    File f = File::open_read(archive.string());
    Bytes packed(e.packed_size);
    if (!f.read_at(e.data_offset, packed.data(), packed.size())) return u;
    MemoryIo io;
    io.setup_unpack(packed, e.unpacked_size);
    u.status = m->run(io.io);
    io.io.flush_output();
    u.data = io.output;
    return u;
}

inline bool is_dir_name(const std::string& p) { return !p.empty() && (p.back() == '\\' || p.back() == '/'); }

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

inline std::string repetitive_text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "record " + std::to_string(i % 97) + " of the sample text\n";
    s.resize(n);
    return s;
}

}  // namespace q9::test
