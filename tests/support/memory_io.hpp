// A CodecIo wired to memory, for codec tests: the source hands out `input`, the sink
// appends to `output`.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "engine/io.hpp"

namespace q9::test {

struct MemoryIo {
    std::vector<std::uint8_t> input;
    std::size_t input_pos = 0;
    std::vector<std::uint8_t> output;
    CodecIo io;

    // Prepare to pack `data`: sizes set as the add command sets them.
    void setup_pack(std::span<const std::uint8_t> data) {
        input.assign(data.begin(), data.end());
        wire();
        io.member_unpacked = data.size();
        io.member_packed = data.size();
    }
    // Prepare to unpack `packed` into `unpacked_size` bytes.
    void setup_unpack(std::span<const std::uint8_t> packed, std::uint64_t unpacked_size) {
        input.assign(packed.begin(), packed.end());
        wire();
        io.member_unpacked = unpacked_size;
        io.member_packed = packed.size();
    }

private:
    void wire() {
        input_pos = 0;
        output.clear();
        io.main_fill = 0;
        io.begin_member_counters();
        io.source = [this](std::uint8_t* buf, std::size_t len) {
            std::size_t n = std::min(len, input.size() - input_pos);
            std::copy_n(input.data() + input_pos, n, buf);
            input_pos += n;
            return n;
        };
        io.sink = [this](const std::uint8_t* buf, std::size_t len) {
            output.insert(output.end(), buf, buf + len);
        };
    }
};

// Packs `data` with `pack`, returning the packed bytes (the main buffer flushed).
inline std::vector<std::uint8_t> pack_with(MethodFn pack, std::span<const std::uint8_t> data,
                                           int level = -1) {
    MemoryIo m;
    m.setup_pack(data);
    m.io.level = level;
    (void)pack(m.io);
    m.io.flush_output();
    return m.output;
}

// Unpacks `packed` with `unpack`; `status` receives the method's result.
inline std::vector<std::uint8_t> unpack_with(MethodFn unpack, std::span<const std::uint8_t> packed,
                                             std::uint64_t unpacked_size, Status* status = nullptr) {
    MemoryIo m;
    m.setup_unpack(packed, unpacked_size);
    Status s = unpack(m.io);
    m.io.flush_output();
    if (status) *status = s;
    return m.output;
}

}  // namespace q9::test
