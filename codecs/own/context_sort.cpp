#include "codecs/own/context_sort.hpp"

#include <algorithm>

namespace q9 {
namespace {

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// Induced sorting over text[0..n) with characters below k. The end of the text acts as a
// character smaller than all others; it is not stored in sa.
template <typename Char>
class InducedSort {
public:
    InducedSort(const Char* text, std::uint32_t* sa, std::uint32_t n, std::uint32_t k)
        : t_(text), sa_(sa), n_(n), count_(k, 0), bucket_(k), s_type_(n, 0) {}

    void run() {
        if (n_ == 0) return;
        if (n_ == 1) {
            sa_[0] = 0;
            return;
        }
        // A suffix is S-type when it is smaller than the one after it; the last is L-type
        // since the end sorts first.
        for (std::uint32_t i = n_ - 1; i-- > 0;)
            s_type_[i] = t_[i] < t_[i + 1] || (t_[i] == t_[i + 1] && s_type_[i + 1]);
        for (std::uint32_t i = 0; i < n_; ++i) ++count_[t_[i]];

        // Stage 1: the LMS substrings, sorted by inducing from the LMS positions in any order.
        std::fill(sa_, sa_ + n_, kEmpty);
        bucket_tails();
        for (std::uint32_t i = n_; i-- > 1;)
            if (is_lms(i)) sa_[--bucket_[t_[i]]] = i;
        induce();

        std::uint32_t n1 = 0;
        for (std::uint32_t i = 0; i < n_; ++i)
            if (is_lms(sa_[i])) sa_[n1++] = sa_[i];

        // Name the LMS substrings by rank; equal substrings share a name. Names go to
        // sa[n1 + pos / 2] (LMS positions are at least two apart).
        std::fill(sa_ + n1, sa_ + n_, kEmpty);
        std::uint32_t names = 0;
        std::uint32_t prev = kEmpty;
        for (std::uint32_t i = 0; i < n1; ++i) {
            const std::uint32_t p = sa_[i];
            if (prev == kEmpty || !equal_lms(prev, p)) {
                ++names;
                prev = p;
            }
            sa_[n1 + p / 2] = names - 1;
        }
        std::uint32_t* reduced = sa_ + n_ - n1;
        for (std::uint32_t i = n_, j = n_; i-- > n1;)
            if (sa_[i] != kEmpty) sa_[--j] = sa_[i];

        // Stage 2: the order of the LMS suffixes, by recursion when names repeat.
        if (names < n1) {
            InducedSort<std::uint32_t>(reduced, sa_, n1, names).run();
        } else {
            for (std::uint32_t i = 0; i < n1; ++i) sa_[reduced[i]] = i;
        }
        for (std::uint32_t i = 1, j = 0; i < n_; ++i)
            if (is_lms(i)) reduced[j++] = i;
        for (std::uint32_t i = 0; i < n1; ++i) sa_[i] = reduced[sa_[i]];

        // Stage 3: the sorted LMS suffixes at their bucket tails, then induce the rest.
        std::fill(sa_ + n1, sa_ + n_, kEmpty);
        bucket_tails();
        for (std::uint32_t i = n1; i-- > 0;) {
            const std::uint32_t p = sa_[i];
            sa_[i] = kEmpty;
            sa_[--bucket_[t_[p]]] = p;
        }
        induce();
    }

private:
    bool is_lms(std::uint32_t i) const { return i > 0 && i < n_ && s_type_[i] && !s_type_[i - 1]; }

    void bucket_heads() {
        std::uint32_t sum = 0;
        for (std::size_t c = 0; c < count_.size(); ++c) {
            bucket_[c] = sum;
            sum += count_[c];
        }
    }
    void bucket_tails() {
        std::uint32_t sum = 0;
        for (std::size_t c = 0; c < count_.size(); ++c) {
            sum += count_[c];
            bucket_[c] = sum;
        }
    }

    void induce() {
        bucket_heads();
        // The last suffix follows the end of the text, the smallest of all.
        sa_[bucket_[t_[n_ - 1]]++] = n_ - 1;
        for (std::uint32_t i = 0; i < n_; ++i) {
            const std::uint32_t p = sa_[i];
            if (p != kEmpty && p > 0 && !s_type_[p - 1]) sa_[bucket_[t_[p - 1]]++] = p - 1;
        }
        bucket_tails();
        for (std::uint32_t i = n_; i-- > 0;) {
            const std::uint32_t p = sa_[i];
            if (p != kEmpty && p > 0 && s_type_[p - 1]) sa_[--bucket_[t_[p - 1]]] = p - 1;
        }
    }

    // Two LMS substrings (from an LMS position to the next, both ends included) are equal
    // when their characters and types agree; one that reaches the end of the text is unique.
    bool equal_lms(std::uint32_t a, std::uint32_t b) const {
        for (std::uint32_t d = 0;; ++d) {
            if (a + d == n_ || b + d == n_) return false;
            if (t_[a + d] != t_[b + d] || s_type_[a + d] != s_type_[b + d]) return false;
            if (d > 0) {
                const bool ea = is_lms(a + d);
                const bool eb = is_lms(b + d);
                if (ea || eb) return ea && eb;
            }
        }
    }

    const Char* t_;
    std::uint32_t* sa_;
    std::uint32_t n_;
    std::vector<std::uint32_t> count_;
    std::vector<std::uint32_t> bucket_;
    std::vector<std::uint8_t> s_type_;
};

}  // namespace

void suffix_array(std::span<const std::uint8_t> text, std::uint32_t* sa) {
    InducedSort<std::uint8_t>(text.data(), sa, static_cast<std::uint32_t>(text.size()), 256).run();
}

std::vector<std::uint32_t> sort_by_preceding_context(std::span<const std::uint8_t> block) {
    const std::size_t m = block.size();
    // The backward string of position j is the suffix of the reversed block that starts
    // at m - j.
    std::vector<std::uint8_t> reversed(block.rbegin(), block.rend());
    std::vector<std::uint32_t> rows(m + 1);
    suffix_array(reversed, rows.data() + 1);
    rows[0] = 0;
    for (std::size_t r = 1; r <= m; ++r) rows[r] = static_cast<std::uint32_t>(m - rows[r]);
    return rows;
}

}  // namespace q9
