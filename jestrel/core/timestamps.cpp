#include "jestrel/core/timestamps.h"

#include <cstdio>
#include <ctime>

namespace jestrel {

std::string utc_timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return buffer;
}

std::string local_time_text(const char* format, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

}  // namespace jestrel

namespace jestrel {

std::optional<std::time_t> parse_timestamp(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char tail[8] = {0};
    const std::string copy(text.substr(0, 40));
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &year, &month, &day, &hour, &minute, &second,
                    tail) < 6)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    long offset_seconds = 0;
    const std::string_view zone(tail);
    if (!zone.empty() && zone != "Z") {
        int off_hour = 0, off_minute = 0;
        if ((zone[0] != '+' && zone[0] != '-') || std::sscanf(tail + 1, "%2d:%2d", &off_hour, &off_minute) != 2)
            return std::nullopt;
        offset_seconds = (off_hour * 3600L + off_minute * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return timegm(&utc) - offset_seconds;
}

std::string utc_timestamp(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return buffer;
}

}  // namespace jestrel
