#include "jestrel/core/token_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "jestrel/core/text.h"

namespace jestrel {

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Shortest text that reads back as the same double, always with a fractional
// part ("1718000000.0"), as the expiry has been written from the start.
std::string epoch_text(double seconds) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string out(buffer, ec == std::errc() ? end : buffer);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

double TokenStore::system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

TokenStore::TokenStore(SecretStore& store, std::string platform_key, Clock now)
    : secrets(store), platform(std::move(platform_key)), prefix(upper(platform)), now_(std::move(now)) {}

std::string TokenStore::access_token() const { return secrets.get(name("OAUTH_ACCESS_TOKEN")); }

std::string TokenStore::refresh_token() const { return secrets.get(name("OAUTH_REFRESH_TOKEN")); }

double TokenStore::expires_at() const {
    const std::string raw = text::trim(secrets.get(name("OAUTH_EXPIRES_AT")));
    double value = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size() || !std::isfinite(value)) return 0;
    return value;
}

void TokenStore::save(std::string_view access_token, std::string_view refresh_token,
                      std::optional<long long> expires_in) {
    secrets.set(name("OAUTH_ACCESS_TOKEN"), access_token);
    if (!refresh_token.empty()) secrets.set(name("OAUTH_REFRESH_TOKEN"), refresh_token);
    const bool expires = expires_in && *expires_in != 0;
    secrets.set(name("OAUTH_EXPIRES_AT"), expires ? epoch_text(now_() + static_cast<double>(*expires_in)) : "0");
}

void TokenStore::clear() {
    for (const char* suffix : {"OAUTH_ACCESS_TOKEN", "OAUTH_REFRESH_TOKEN", "OAUTH_EXPIRES_AT"})
        secrets.set(name(suffix), "");
}

bool TokenStore::is_expired(long long leeway) const {
    const double expiry = expires_at();
    if (expiry == 0) return false;
    return now_() + static_cast<double>(leeway) >= expiry;
}

std::string TokenStore::describe_expiry() const {
    const double expiry = expires_at();
    if (expiry == 0) return "does not expire";
    const double remaining = expiry - now_();
    if (remaining <= 0) return "expired - reconnect";
    const auto days = static_cast<long long>(std::floor(remaining / 86400));
    if (days >= 1) return "expires in " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
    const auto hours = static_cast<long long>(std::floor(remaining / 3600));
    if (hours >= 1) return "expires in " + std::to_string(hours) + "h";
    const auto minutes = std::max(1LL, static_cast<long long>(std::floor(remaining / 60)));
    return "expires in " + std::to_string(minutes) + " min";
}

}  // namespace jestrel
