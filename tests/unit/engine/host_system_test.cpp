/*
 * Checks the table that translates host system codes between archive formats and the program's own
 * numbering. Each row is looked up from the format's code and, where a code exists, back again:
 * own code 3 is 3 in zip, 0x55 in lzh and 0 in zoo.
 */
#include <gtest/gtest.h>

#include "engine/host_system.hpp"

namespace q9 {
namespace {

TEST(HostSystem, LookupsBothWays) {
    struct Case {
        HostColumn col;
        std::uint16_t format_code;
        std::uint16_t own;
    } cases[] = {
        {HostColumn::zip, 3, 3},      {HostColumn::zip, 6, 6},    {HostColumn::lzh, 0x55, 3},
        {HostColumn::lzh, 0x32, 6},   {HostColumn::zoo, 1, 0},    {HostColumn::zoo, 0, 3},
        {HostColumn::rar, 2, 20},     {HostColumn::arj, 1, 21},   {HostColumn::zip, 10, kNoHostCode},
        {HostColumn::lzh, 'M', 0},    {HostColumn::zoo, 2, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_from_format(c.col, c.format_code), c.own) << int(c.col) << " " << c.format_code;
        if (c.own != kNoHostCode) {
            EXPECT_EQ(host_to_format(c.col, c.own), c.format_code);
        }
    }
    // Own code 20 exists, since rar's 2 maps to it above, but zip has no counterpart.
    EXPECT_EQ(host_to_format(HostColumn::zip, 20), kNoHostCode);   // a dash
    EXPECT_EQ(host_to_format(HostColumn::zip, 255), kNoHostCode);  // not in the table
    EXPECT_EQ(host_to_format(HostColumn::zip, kRunningHost), 0);
}

}  // namespace
}  // namespace q9
