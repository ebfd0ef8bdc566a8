#pragma once

#include <string>

namespace jestrel {

// The current UTC time as the database and records store it: ISO 8601 to whole
// seconds with the offset written out, e.g. "2026-03-01T14:05:09+00:00".
std::string utc_timestamp_now();

}  // namespace jestrel
