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

// An instant written by epoch_text; 0 when empty or not a finite number.
double epoch_value(const std::string& stored) {
    const std::string raw = text::trim(stored);
    double value = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size() || !std::isfinite(value)) return 0;
    return value;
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

double TokenStore::expires_at() const { return epoch_value(secrets.get(name("OAUTH_EXPIRES_AT"))); }

void TokenStore::save(std::string_view access_token, std::string_view refresh_token,
                      std::optional<long long> expires_in) {
    secrets.set(name("OAUTH_ACCESS_TOKEN"), access_token);
    if (!refresh_token.empty()) secrets.set(name("OAUTH_REFRESH_TOKEN"), refresh_token);
    const bool expires = expires_in && *expires_in != 0;
    const double now = now_();
    secrets.set(name("OAUTH_EXPIRES_AT"), expires ? epoch_text(now + static_cast<double>(*expires_in)) : "0");
    secrets.set(name("OAUTH_ISSUED_AT"), epoch_text(now));
    // A new token starts with a clean slate.
    secrets.set(name("OAUTH_REFUSED"), "");
    secrets.set(name("OAUTH_RENEWAL_FAILED"), "");
}

void TokenStore::clear() {
    for (const char* suffix : {"OAUTH_ACCESS_TOKEN", "OAUTH_REFRESH_TOKEN", "OAUTH_EXPIRES_AT", "OAUTH_ISSUED_AT",
                               "OAUTH_REFUSED", "OAUTH_RENEWAL_FAILED"})
        secrets.set(name(suffix), "");
}

double TokenStore::issued_at() const { return epoch_value(secrets.get(name("OAUTH_ISSUED_AT"))); }

std::string TokenStore::refused() const { return secrets.get(name("OAUTH_REFUSED")); }

void TokenStore::mark_refused(std::string_view reason) { secrets.set(name("OAUTH_REFUSED"), reason); }

std::string TokenStore::renewal_failure() const { return secrets.get(name("OAUTH_RENEWAL_FAILED")); }

void TokenStore::mark_renewal_failed(std::string_view reason) { secrets.set(name("OAUTH_RENEWAL_FAILED"), reason); }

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
