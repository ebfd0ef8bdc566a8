#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "jestrel/core/config.h"
#include "jestrel/net/http_client.h"
#include "jestrel/social/base.h"

// Refusals because an account or app made too many calls. They are reported
// once, with the time the network lets us in again where it says so, and never
// retried here: the next post or beat simply tries again.
namespace jestrel {

class RateLimitedError : public SocialError {
public:
    // `service` as users know it ("X", "Instagram"); `until` when the network
    // said when the limit lifts.
    RateLimitedError(std::string_view service, std::optional<std::time_t> until,
                     std::time_t now = std::time(nullptr));
    const std::optional<std::time_t>& until() const { return until_; }

private:
    std::optional<std::time_t> until_;
};

// "rate limited by X until 14:05" in local time, with the day in front when it
// is not today ("until Fri 18 Dec 09:30"); "rate limited by X" without a time.
std::string rate_limit_message(std::string_view service, std::optional<std::time_t> until,
                               std::time_t now = std::time(nullptr));

// X answers HTTP 429 and says in x-rate-limit-reset (Unix seconds) when the
// window ends. Throws RateLimitedError for such an answer.
void throw_if_x_rate_limited(const net::HttpResponse& response, std::time_t now = std::time(nullptr));

// Meta's rate-limit error codes (Graph API error reference): 4 (the app made too
// many calls), 17 (the user did), 32 (the Page did), 613 (too many calls within
// an hour) and 80001-80014 (business use case limits: Pages, Instagram, ...).
bool is_meta_rate_limit_code(long long code);

// Throws RateLimitedError when a Graph or Threads answer refuses for the rate:
// HTTP 429, or an error object whose "code" is one of the above. The time comes
// from the X-Business-Use-Case-Usage header's estimated_time_to_regain_access
// (minutes) where Meta sends it.
void throw_if_meta_rate_limited(const Json& answer, const net::HttpResponse& response, std::string_view service,
                                std::time_t now = std::time(nullptr));

}  // namespace jestrel
