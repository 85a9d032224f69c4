// Hand-built ZOO archives for the tests: type-2 entries with any method, deleted entries,
// archive and member comments, and a small LZW packer of the test's own for method-1
// members (Q9 itself packs ZOO members only with method 2).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/crc.hpp"

namespace q9::test::zoo_build {

struct Member {
    std::string name;       // file name (up to 13 characters go into the short name only)
    std::string directory;  // '/' between levels; empty for none
    std::vector<std::uint8_t> data;    // the member's bytes
    std::vector<std::uint8_t> packed;  // as stored; empty: `data` stored with method 0
    std::uint8_t method = 0;
    bool deleted = false;
    std::string comment;    // stored as it is (give the final line feed)
    std::uint16_t date = 0x5A21, time = 0x6000;
};

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Codes of 9 to 13 bits, least significant bit first; 256 clears, 257 ends. The width grows
// once the string numbered 2^width has been made (the unpacker, a string behind, then sees
// its next number reach 2^width); after 8,192 strings the table is full, and
// `codes_when_full` codes later the packer clears it (never when negative).
inline std::vector<std::uint8_t> lzw_pack(const std::vector<std::uint8_t>& in, int codes_when_full = 500) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    unsigned nbits = 0, width = 9, next = 258;
    int full_codes = 0;
    std::map<std::pair<unsigned, unsigned>, unsigned> table;
    auto put = [&](unsigned code) {
        acc |= code << nbits;
        nbits += width;
        while (nbits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    auto clear = [&] {
        put(256);
        table.clear();
        width = 9;
        next = 258;
        full_codes = 0;
    };
    clear();
    if (!in.empty()) {
        unsigned w = in[0];
        for (std::size_t i = 1; i < in.size(); ++i) {
            auto it = table.find({w, in[i]});
            if (it != table.end()) {
                w = it->second;
                continue;
            }
            put(w);
            if (next < 8192) {
                table[{w, in[i]}] = next++;
                if (next == (1u << width) + 1 && width < 13) ++width;
            } else if (codes_when_full >= 0 && ++full_codes > codes_when_full) {
                clear();
            }
            w = in[i];
        }
        put(w);
    }
    put(257);
    if (nbits > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return out;
}

inline std::vector<std::uint8_t> build(const std::vector<Member>& members,
                                       const std::string& archive_comment = "") {
    std::vector<std::uint8_t> a(42, 0);
    const std::string text = "ZOO 2.10 Archive.\x1a";
    std::copy(text.begin(), text.end(), a.begin());
    put32le(&a[20], 0xFDC4A7DCu);
    put32le(&a[24], 42);
    put32le(&a[28], static_cast<std::uint32_t>(-42));
    a[32] = 2;
    a[34] = 1;
    a[41] = 1;
    std::vector<std::size_t> header_at;
    for (const Member& m : members) {
        const std::vector<std::uint8_t>& stored = m.packed.empty() ? m.data : m.packed;
        const bool long_name = m.name.size() > 13;
        const std::size_t L = long_name ? m.name.size() + 1 : 0;
        const std::size_t D = m.directory.empty() ? 0 : m.directory.size() + 1;
        const std::size_t var = 2 + L + D + 2;  // lengths, names, system id
        std::vector<std::uint8_t> h(56 + var, 0);
        put32le(&h[0], 0xFDC4A7DCu);
        h[4] = 2;
        h[5] = m.method;
        const std::size_t at = a.size();
        put32le(&h[10], static_cast<std::uint32_t>(at + h.size()));
        put32le(&h[6], static_cast<std::uint32_t>(at + h.size() + stored.size()));
        put16le(&h[14], m.date);
        put16le(&h[16], m.time);
        put16le(&h[18], crc16_of(m.data));
        put32le(&h[20], static_cast<std::uint32_t>(m.data.size()));
        put32le(&h[24], static_cast<std::uint32_t>(stored.size()));
        h[28] = 2;
        h[29] = 1;
        h[30] = m.deleted ? 1 : 0;
        put16le(&h[36], static_cast<std::uint32_t>(m.comment.size()));
        const std::string short_name = m.name.substr(0, 12);
        std::copy(short_name.begin(), short_name.end(), &h[38]);
        put16le(&h[51], static_cast<std::uint32_t>(var));
        h[53] = 127;
        h[56] = static_cast<std::uint8_t>(L);
        h[57] = static_cast<std::uint8_t>(D);
        if (long_name) std::copy(m.name.begin(), m.name.end(), &h[58]);
        std::copy(m.directory.begin(), m.directory.end(), &h[58 + L]);
        put16le(&h[54], crc16_of(h));
        header_at.push_back(at);
        a.insert(a.end(), h.begin(), h.end());
        a.insert(a.end(), stored.begin(), stored.end());
    }
    std::vector<std::uint8_t> end(56, 0);
    put32le(&end[0], 0xFDC4A7DCu);
    end[4] = 2;
    a.insert(a.end(), end.begin(), end.end());
    // Comments behind the end entry; the entries pointing at them get their CRC again.
    if (!archive_comment.empty()) {
        put32le(&a[35], static_cast<std::uint32_t>(a.size()));
        put16le(&a[39], static_cast<std::uint32_t>(archive_comment.size()));
        a.insert(a.end(), archive_comment.begin(), archive_comment.end());
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].comment.empty()) continue;
        std::uint8_t* h = &a[header_at[i]];
        put32le(h + 32, static_cast<std::uint32_t>(a.size()));
        const std::size_t len = 56 + get16le(h + 51);
        put16le(h + 54, 0);
        put16le(h + 54, crc16_of(std::span<const std::uint8_t>(h, len)));
        a.insert(a.end(), members[i].comment.begin(), members[i].comment.end());
    }
    return a;
}

}  // namespace q9::test::zoo_build
