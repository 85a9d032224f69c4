#include "codecs/common/huffman.hpp"

#include <vector>

namespace q9::huffman {

LengthCheck check_lengths(std::span<const std::uint8_t> lengths, unsigned max_length) {
    // Code space in units of 2^-max_length; counted in 64 bits, so no set can wrap it.
    std::uint64_t space = 0;
    for (std::uint8_t l : lengths) {
        if (l > max_length) return LengthCheck::too_long;
        if (l != 0) space += std::uint64_t{1} << (max_length - l);
    }
    const std::uint64_t full = std::uint64_t{1} << max_length;
    if (space < full) return LengthCheck::incomplete;
    if (space > full) return LengthCheck::oversubscribed;
    return LengthCheck::complete;
}

void assign_canonical_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes) {
    unsigned count[kMaxCodeLength + 1] = {};
    for (std::uint8_t l : lengths) ++count[l];
    std::uint32_t next[kMaxCodeLength + 2];
    next[1] = 0;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) next[l + 1] = (next[l] + count[l]) << 1;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i] != 0) codes[i] = static_cast<std::uint16_t>(next[lengths[i]]++);
}

BuiltCode build_limited_code(std::span<const std::uint32_t> freq_in, unsigned max_length,
                             std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes) {
    const unsigned n = static_cast<unsigned>(freq_in.size());
    // Leaves 0..n-1, then the inner nodes in the order they are made.
    std::vector<std::uint32_t> freq(freq_in.begin(), freq_in.end());
    freq.resize(2 * static_cast<std::size_t>(n) + 1);
    std::vector<std::uint16_t> heap(static_cast<std::size_t>(n) + 2);
    std::vector<std::uint16_t> left(2 * static_cast<std::size_t>(n) + 1), right(left.size());
    std::vector<std::uint16_t> order(n);
    std::fill(lengths.begin(), lengths.begin() + n, std::uint8_t{0});

    std::size_t heap_size = 0;
    heap[1] = 0;
    for (unsigned i = 0; i < n; ++i)
        if (freq[i]) heap[++heap_size] = static_cast<std::uint16_t>(i);
    if (heap_size < 2) {
        codes[heap[1]] = 0;
        return {true, heap[1]};
    }

    auto sift_down = [&](std::size_t i) {
        std::uint16_t k = heap[i];
        for (std::size_t j = 2 * i; j <= heap_size; j = 2 * i) {
            if (j < heap_size && freq[heap[j]] > freq[heap[j + 1]]) ++j;
            if (freq[k] <= freq[heap[j]]) break;
            heap[i] = heap[j];
            i = j;
        }
        heap[i] = k;
    };
    for (std::size_t i = heap_size / 2; i >= 1; --i) sift_down(i);

    // Merge the two least frequent nodes until one is left, noting leaves as they leave.
    std::size_t leaves = 0;
    unsigned next_node = n;
    unsigned root = 0;
    do {
        std::uint16_t a = heap[1];
        if (a < n) order[leaves++] = a;
        heap[1] = heap[heap_size--];
        sift_down(1);
        std::uint16_t b = heap[1];
        if (b < n) order[leaves++] = b;
        root = next_node++;
        freq[root] = freq[a] + freq[b];
        heap[1] = static_cast<std::uint16_t>(root);
        sift_down(1);
        left[root] = a;
        right[root] = b;
    } while (heap_size > 1);

    // Count leaves per depth, depths beyond max_length counted as max_length.
    unsigned count[kMaxCodeLength + 1] = {};
    struct Frame {
        std::uint16_t node;
        std::uint16_t depth;
    };
    std::vector<Frame> stack;
    stack.reserve(2 * static_cast<std::size_t>(n));
    stack.push_back({static_cast<std::uint16_t>(root), 0});
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (f.node < n) {
            ++count[std::min<unsigned>(f.depth, max_length)];
        } else {
            stack.push_back({left[f.node], static_cast<std::uint16_t>(f.depth + 1)});
            stack.push_back({right[f.node], static_cast<std::uint16_t>(f.depth + 1)});
        }
    }

    // While the code space is overfull, drop one longest code and split one of the deepest
    // shorter codes into two: each step frees exactly one unit of 2^-max_length.
    std::uint32_t space = 0;
    for (unsigned l = 1; l <= max_length; ++l) space += count[l] << (max_length - l);
    while (space > (1u << max_length)) {
        --count[max_length];
        for (unsigned l = max_length - 1; l >= 1; --l) {
            if (count[l]) {
                --count[l];
                count[l + 1] += 2;
                break;
            }
        }
        --space;
    }

    // The least frequent leaves (first out of the heap) take the longest codes.
    std::size_t k = 0;
    for (unsigned l = max_length; l >= 1; --l)
        for (unsigned c = count[l]; c > 0; --c) lengths[order[k++]] = static_cast<std::uint8_t>(l);

    assign_canonical_codes(lengths.first(n), codes);
    return {false, root};
}

}  // namespace q9::huffman
