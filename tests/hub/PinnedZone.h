#pragma once
// A time zone pinned for a test's lifetime (POSIX rules, so no zone database is needed), and
// instants given as calendar times in it or in UTC.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace zvtest {

// Sets TZ for the test's lifetime (POSIX rules, so no zone database is needed).
class PinnedZone {
public:
    explicit PinnedZone(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~PinnedZone()
    {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

// Local time in the pinned zone.
inline std::int64_t Local(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t));
}

inline std::int64_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&t));
}

}  // namespace zvtest
