// Helpers for the own-archive tests: spelling out archive bytes field by field, and reading a
// directory from bytes in memory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive_window.hpp"
#include "engine/engine.hpp"
#include "formats/own/own_format.hpp"
#include "support/archive_in_memory.hpp"

namespace q9::own_test {

using Bytes = std::vector<std::uint8_t>;

// Appends little-endian fields. seal() fixes the check byte of a header whose flags byte
// is at `flags_at`, summing up to the current end (call it before appending the name).
struct ByteBuilder {
    Bytes b;
    ByteBuilder& u8(std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    ByteBuilder& u16(std::uint32_t v) { return u8(v).u8(v >> 8); }
    ByteBuilder& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    ByteBuilder& text(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& fill(std::size_t n, std::uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
    ByteBuilder& mark() { return text("Q9"); }
    std::size_t here() const { return b.size(); }
    ByteBuilder& seal(std::size_t flags_at) {
        std::uint8_t sum = 0;
        for (std::size_t k = flags_at; k < b.size(); ++k) sum = static_cast<std::uint8_t>(sum + b[k]);
        b[flags_at + 1] = static_cast<std::uint8_t>(b[flags_at + 1] - sum);
        return *this;
    }
};

struct DirResult {
    DirStatus status = DirStatus::empty;
    EntryList entries;
};

inline DirResult read_own_directory(const Bytes& bytes) {
    ArchiveWindow window(bytes);
    test::DirectoryRead read = test::read_directory(kOwnFormat, window);
    return {read.status, std::move(read.entries)};
}

}  // namespace q9::own_test
