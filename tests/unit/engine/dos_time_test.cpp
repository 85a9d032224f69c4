/*
 * Checks conversion between Unix times and the packed 16-bit DOS date and time, in both
 * directions. Expected values come from separate helpers that pack the bit fields and go through
 * mktime, so the comparison is in the host's local time zone. The converters that hold state are
 * run beside the plain functions on the same sequence of times.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "engine/dos_time.hpp"

namespace q9 {
namespace {

// The year since 1980 sits above four month bits and five day bits: 1 January 1980 packs to (1 <<
// 5) | 1 = 33, and 2107 gives 127, the most that seven bits hold. Ranges are not checked.
std::uint16_t pack_date(int y, int m, int d) {
    return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
std::uint16_t pack_time(int h, int m, int s) {
    return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2));
}

std::time_t local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime works out itself whether daylight saving applies; a fixed 0 would move summer
    // dates by an hour in zones that have it.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(DosTime, PacksLocalTimeAndBack) {
    struct Case {
        int y, mo, d, h, mi, s;
    } cases[] = {{1980, 1, 1, 0, 0, 0}, {1999, 12, 31, 23, 59, 58}, {2024, 2, 29, 12, 34, 56},
                 {2107, 12, 31, 23, 59, 58}};
    for (const auto& c : cases) {
        std::uint16_t date = 0, time = 0;
        dos_datetime_from_unix(local(c.y, c.mo, c.d, c.h, c.mi, c.s), date, time);
        EXPECT_EQ(date, pack_date(c.y, c.mo, c.d)) << c.y;
        EXPECT_EQ(time, pack_time(c.h, c.mi, c.s)) << c.y;
        EXPECT_EQ(unix_from_dos(date, time), local(c.y, c.mo, c.d, c.h, c.mi, c.s)) << c.y;
    }
    // Odd seconds round down to the two-second step.
    std::uint16_t date = 0, time = 0;
    dos_datetime_from_unix(local(2001, 5, 6, 7, 8, 9), date, time);
    EXPECT_EQ(time, pack_time(7, 8, 8));
}

// The converters that keep their last answer give what the plain functions give, also for
// a time that follows a different one or comes back after it.
TEST(DosTime, RememberingConvertersAgreeWithThePlainOnes) {
    const std::time_t times[] = {local(2020, 3, 4, 5, 6, 8), local(2020, 3, 4, 5, 6, 8), local(2020, 3, 4, 5, 6, 10),
                                 local(2020, 3, 4, 5, 6, 8), local(1975, 1, 1, 0, 0, 0), local(2020, 3, 4, 5, 6, 8)};
    DosTimeFromUnix to_dos;
    UnixFromDos to_unix;
    for (std::time_t t : times) {
        std::uint16_t d1 = 0, t1 = 0, d2 = 0, t2 = 0;
        dos_datetime_from_unix(t, d1, t1);
        to_dos.convert(t, d2, t2);
        EXPECT_EQ(d2, d1) << t;
        EXPECT_EQ(t2, t1) << t;
        // Compared with unix_from_dos and not with t, because the 1975 entry is clamped and does
        // not come back as itself.
        EXPECT_EQ(to_unix.convert(d1, t1), unix_from_dos(d1, t1)) << t;
    }
    // Same time, another date; same date, another time.
    EXPECT_EQ(to_unix.convert(pack_date(2020, 3, 5), pack_time(5, 6, 8)), unix_from_dos(pack_date(2020, 3, 5), pack_time(5, 6, 8)));
    EXPECT_EQ(to_unix.convert(pack_date(2020, 3, 5), pack_time(5, 6, 10)), unix_from_dos(pack_date(2020, 3, 5), pack_time(5, 6, 10)));
}

TEST(DosTime, OutOfRangeTimesClampToTheEnds) {
    std::uint16_t date = 0, time = 0;
    // Noon goes in and midnight comes out: the clamp replaces the time of day as well as the date.
    dos_datetime_from_unix(local(1975, 6, 1, 12, 0, 0), date, time);
    EXPECT_EQ(date, pack_date(1980, 1, 1));
    EXPECT_EQ(time, 0);
    dos_datetime_from_unix(local(2150, 6, 1, 12, 0, 0), date, time);
    EXPECT_EQ(date, pack_date(2107, 12, 31));
    EXPECT_EQ(time, pack_time(23, 59, 58));
}

}  // namespace
}  // namespace q9
