// MS-DOS packed dates and times, and their conversion to and from calendar time in the
// local time zone.
//
// Packed date: bits 15-9 year - 1980, 8-5 month (1-12), 4-0 day (1-31).
// Packed time: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
#pragma once
#include <cstdint>
#include <ctime>

namespace q9 {

// The local date and time of `t`, packed. Times before 1980 become 1980-01-01 00:00:00 and
// times after 2107 become 2107-12-31 23:59:58, the ends of the packed range; odd seconds
// are rounded down.
void dos_datetime_from_unix(std::time_t t, std::uint16_t& date, std::uint16_t& time);

// The calendar time of a packed local date and time. Out-of-range fields are carried over
// as the C library normalises them (month 0 is December of the year before).
std::time_t unix_from_dos(std::uint16_t date, std::uint16_t time);

// The same conversions for a run over many files, which often share one time (a tree
// copied or unpacked at once): each keeps its last answer, so that only a time different
// from the one before costs the C library's time-zone work. The time zone is taken as
// fixed for the object's life, as it is for a command.
class DosTimeFromUnix {
public:
    void convert(std::time_t t, std::uint16_t& date, std::uint16_t& time) {
        if (!known_ || t != t_) {
            dos_datetime_from_unix(t, date_, time_);
            t_ = t;
            known_ = true;
        }
        date = date_;
        time = time_;
    }

private:
    bool known_ = false;
    std::time_t t_ = 0;
    std::uint16_t date_ = 0, time_ = 0;
};

class UnixFromDos {
public:
    std::time_t convert(std::uint16_t date, std::uint16_t time) {
        if (!known_ || date != date_ || time != time_) {
            t_ = unix_from_dos(date, time);
            date_ = date;
            time_ = time;
            known_ = true;
        }
        return t_;
    }

private:
    bool known_ = false;
    std::uint16_t date_ = 0, time_ = 0;
    std::time_t t_ = 0;
};

}  // namespace q9
