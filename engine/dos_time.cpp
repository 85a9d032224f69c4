/*
 * Packs local calendar time into two 16-bit words and unpacks it again, with struct tm as the step
 * between.
 */
#include "engine/dos_time.hpp"

namespace q9 {

void dos_datetime_from_unix(std::time_t t, std::uint16_t& date, std::uint16_t& time) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        date = (1 << 5) | 1;  // 1980-01-01
        time = 0;
        return;
    }
    // tm_year counts from 1900, so 207 is 2107, the last year that 7 bits can hold.
    if (tm.tm_year > 207) {
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    // 2024-03-15 gives 44 << 9 | 3 << 5 | 15, which is 0x586F.
    date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) |
                                      tm.tm_mday);
    // A leap second (tm_sec 60) is kept within the 5-bit field.
    int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (sec / 2));
}

std::time_t unix_from_dos(std::uint16_t date, std::uint16_t time) {
    std::tm tm{};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_mday = date & 0x1F;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_sec = (time & 0x1F) * 2;
    // A negative value makes mktime work out whether daylight saving time applied.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace q9
