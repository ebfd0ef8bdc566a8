#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace jestrel {

// The current UTC time as the database and records store it: ISO 8601 to whole
// seconds with the offset written out, e.g. "2026-03-01T14:05:09+00:00".
std::string utc_timestamp_now();

// `when` in the machine's local time, written with a strftime `format` (the log's
// time stamps, file names that carry the time, the next runs of the schedule).
std::string local_time_text(const char* format, std::time_t when);

}  // namespace jestrel

namespace jestrel {

// A stored time stamp (2026-03-01T14:05:09+00:00, any offset, "Z" too) as a
// point in time; nullopt when the text is not one.
std::optional<std::time_t> parse_timestamp(std::string_view text);

// `when` written the way the database stores time stamps.
std::string utc_timestamp(std::time_t when);

}  // namespace jestrel
