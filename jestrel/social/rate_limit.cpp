#include "jestrel/social/rate_limit.h"

#include <algorithm>
#include <charconv>

#include "jestrel/core/text.h"
#include "jestrel/core/timestamps.h"

namespace jestrel {

RateLimitedError::RateLimitedError(std::string_view service, std::optional<std::time_t> until, std::time_t now)
    : SocialError(rate_limit_message(service, until, now)), until_(until) {}

std::string rate_limit_message(std::string_view service, std::optional<std::time_t> until, std::time_t now) {
    std::string message = "rate limited by " + std::string(service);
    if (!until) return message;
    const bool today = local_time_text("%Y-%m-%d", *until) == local_time_text("%Y-%m-%d", now);
    return message + " until " + local_time_text(today ? "%H:%M" : "%a %d %b %H:%M", *until);
}

namespace {

std::optional<long long> whole_number(std::string_view text) {
    text = std::string_view(text).substr(0, text.find_last_not_of(" \t") + 1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The longest wait Meta names in X-Business-Use-Case-Usage: an object of
// business ids, each a list of {"type", ..., "estimated_time_to_regain_access"}
// in minutes.
std::optional<long long> regain_minutes(const net::HttpResponse& response) {
    const std::string header = response.header("X-Business-Use-Case-Usage");
    if (header.empty()) return std::nullopt;
    std::optional<long long> longest;
    try {
        const Json usage = Json::parse(header);
        if (!usage.is_object()) return std::nullopt;
        for (const auto& [business, entries] : usage.items()) {
            if (!entries.is_array()) continue;
            for (const Json& entry : entries) {
                if (!entry.is_object()) continue;
                const auto it = entry.find("estimated_time_to_regain_access");
                if (it == entry.end() || !it->is_number_integer()) continue;
                const long long minutes = it->get<long long>();
                if (minutes > 0 && minutes < 7 * 24 * 60) longest = std::max(longest.value_or(0), minutes);
            }
        }
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return longest;
}

}  // namespace

void throw_if_x_rate_limited(const net::HttpResponse& response, std::time_t now) {
    if (response.status != 429) return;
    std::optional<std::time_t> until;
    // A reset far off is no clock we can trust; the message then names no time.
    if (const auto reset = whole_number(response.header("x-rate-limit-reset")); reset && *reset > 0 &&
                                                                               *reset < 253402300799LL)
        until = static_cast<std::time_t>(*reset);
    throw RateLimitedError("X", until, now);
}

bool is_meta_rate_limit_code(long long code) {
    return code == 4 || code == 17 || code == 32 || code == 613 || (code >= 80001 && code <= 80014);
}

void throw_if_meta_rate_limited(const Json& answer, const net::HttpResponse& response, std::string_view service,
                                std::time_t now) {
    bool limited = response.status == 429;
    if (answer.is_object())
        if (const auto error = answer.find("error"); error != answer.end() && error->is_object())
            if (const auto code = error->find("code"); code != error->end() && code->is_number_integer())
                limited = limited || is_meta_rate_limit_code(code->get<long long>());
    if (!limited) return;
    std::optional<std::time_t> until;
    if (const auto minutes = regain_minutes(response)) until = now + static_cast<std::time_t>(*minutes) * 60;
    throw RateLimitedError(service, until, now);
}

}  // namespace jestrel
