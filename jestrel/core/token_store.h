#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jestrel/core/secrets.h"

namespace jestrel {

// One platform's OAuth 2.0 tokens, kept in the secret store under
// PREFIX_OAUTH_ACCESS_TOKEN, PREFIX_OAUTH_REFRESH_TOKEN and PREFIX_OAUTH_EXPIRES_AT
// (PREFIX is the platform key in upper case). The expiry is stored as seconds
// since the Unix epoch with its fractional part, "0" for a token that does not
// expire. Beside them: when the token was got (PREFIX_OAUTH_ISSUED_AT) and notes
// on a token that the service refused or that could not be renewed
// (PREFIX_OAUTH_REFUSED, PREFIX_OAUTH_RENEWAL_FAILED). Nothing is cached: every read goes to the store, so a token refreshed
// on another thread is seen at once.
//
//     TokenStore tokens(secrets, "twitter");
//     tokens.save(answer_access_token, answer_refresh_token, 7200);
//     if (tokens.is_expired()) ...   // within two minutes of the expiry
class TokenStore {
public:
    // Seconds since the Unix epoch; tests hand in a fixed clock.
    using Clock = std::function<double()>;
    static double system_now();

    TokenStore(SecretStore& secrets, std::string platform, Clock now = &TokenStore::system_now);

    std::string access_token() const;
    std::string refresh_token() const;
    // 0 when unset or not a finite number.
    double expires_at() const;

    // Stores the access token; the refresh token only when it is not empty (an
    // empty one keeps the earlier refresh token); the expiry as now + expires_in
    // when given and not zero, else "0".
    void save(std::string_view access_token, std::string_view refresh_token = "",
              std::optional<long long> expires_in = std::nullopt);

    // Removes all three secrets and the notes below.
    void clear();

    // When the stored token was got (seconds since the Unix epoch, written by
    // save()); 0 for tokens saved before this was kept. Providers that renew a
    // token only once it has some age need it.
    double issued_at() const;
    // Why the service last refused the stored token ("" when it has not), and
    // why its last renewal failed. Both are cleared by save() and clear(); an
    // empty reason clears one by hand.
    std::string refused() const;
    void mark_refused(std::string_view reason);
    std::string renewal_failure() const;
    void mark_renewal_failed(std::string_view reason);

    // False for a token without expiry; otherwise whether now + leeway has
    // reached the expiry.
    bool is_expired(long long leeway = 120) const;

    // "does not expire", "expired - reconnect", "expires in 59 days",
    // "expires in 1 day", "expires in 3h", "expires in 12 min".
    std::string describe_expiry() const;

    SecretStore& secrets;
    const std::string platform;
    const std::string prefix;

private:
    std::string name(std::string_view suffix) const { return prefix + "_" + std::string(suffix); }
    Clock now_;
};

}  // namespace jestrel
