#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "codecs/own/context_sort.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The row order by direct comparison of backward strings (s[j], s[j-1], ..., s[1]).
std::vector<std::uint32_t> rows_by_comparison(const Bytes& s) {
    std::vector<std::uint32_t> rows(s.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i + 1);
    std::sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::lexicographical_compare(s.rend() - a, s.rend(), s.rend() - b, s.rend());
    });
    rows.insert(rows.begin(), 0);
    return rows;
}

TEST(ContextSort, HandWorkedOrders) {
    struct Case {
        const char* block;
        std::vector<std::uint32_t> rows;
    } cases[] = {
        {"", {0}},
        {"a", {0, 1}},
        // Backward strings "a", "aa", "caa": a prefix sorts first.
        {"aac", {0, 1, 2, 3}},
        // "b" (1), "ab" (2), "bab" (3): ab < b < bab.
        {"bab", {0, 2, 1, 3}},
        // "c" (1), "bc" (2), "abc" (3).
        {"cba", {0, 3, 2, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(sort_by_preceding_context(bytes(c.block)), c.rows) << c.block;
}

TEST(ContextSort, LeadingZerosKeepAscendingOrder) {
    const Bytes s = {0, 0, 0, 5, 0, 0};
    const auto rows = sort_by_preceding_context(s);
    EXPECT_EQ(rows, rows_by_comparison(s));
    EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(ContextSort, MatchesComparisonOnRandomPeriodicAndRunInputs) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 200;
        const auto alphabet = static_cast<unsigned>(1 + rng() % (round % 3 == 0 ? 2 : 256));
        const std::size_t period = 1 + rng() % 7;
        Bytes s(n);
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<std::uint8_t>(round % 2 == 0 && i >= period ? s[i - period] : rng() % alphabet);
        ASSERT_EQ(sort_by_preceding_context(s), rows_by_comparison(s)) << "round " << round;
    }
}

// Long runs and short periods are where comparison sorts go quadratic.
TEST(ContextSort, RepetitiveBlocksSortInLinearTime) {
    const std::size_t n = 1310720;
    Bytes run(n, 'x');
    Bytes period(n);
    for (std::size_t i = 0; i < n; ++i) period[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
    const auto start = std::chrono::steady_clock::now();
    const auto run_rows = sort_by_preceding_context(run);
    const auto period_rows = sort_by_preceding_context(period);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A run's positions sort by length: ascending.
    for (std::size_t r = 0; r <= n; ++r) ASSERT_EQ(run_rows[r], r);
    // Period 5: rows of equal context are ordered by length, so within a residue class ascending.
    for (std::size_t r = 2; r <= n; ++r)
        if (period_rows[r] % 5 == period_rows[r - 1] % 5) {
            ASSERT_GT(period_rows[r], period_rows[r - 1]);
        }
}

}  // namespace
}  // namespace q9
