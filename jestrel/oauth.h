#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jestrel/errors.h"
#include "jestrel/secrets.h"

// Sign-in support shared by the connect flows and the connectors: the loopback
// listener that catches a provider's redirect (RFC 8252), PKCE (RFC 7636) and
// the token store.
namespace jestrel {

// Seconds to wait for the browser to come back.
inline constexpr int AUTH_TIMEOUT = 300;
// Listening address: IPv4 loopback only.
inline constexpr std::string_view REDIRECT_HOST = "127.0.0.1";
inline constexpr std::string_view REDIRECT_PATH = "/callback";
// JESTREL_OAUTH_PORT when it holds a port number (1-65535), else 8723. Read at
// every call.
int REDIRECT_PORT();

// A sign-in that did not complete; the message is meant for the user.
class OAuthError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// What one sign-in's listener caught.
struct CallbackResult {
    std::map<std::string, std::string> params;
    std::optional<std::string> error;
};

// "http://127.0.0.1:{port}/callback"; REDIRECT_PORT() when port is absent or 0.
std::string redirect_uri(std::optional<int> port = std::nullopt);

// True when something accepts a TCP connection on host:port within 0.4 s.
bool port_in_use(int port, std::string_view host = REDIRECT_HOST);

// (verifier, challenge): 64 secure random bytes in base64url without padding
// (86 characters), and base64url(SHA-256(verifier)) without padding (43).
std::pair<std::string, std::string> make_pkce();
// The S256 challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

// The callback page: UTF-8 HTML with the heading and message escaped.
std::string _render(std::string_view heading, std::string_view message);

// Query parameters in the order they go into the browser URL.
using AuthParams = std::vector<std::pair<std::string, std::string>>;

// Opens the system browser at `authorization_url` + "?" + params + redirect_uri,
// waits for the provider to send the browser back to the loopback listener and
// returns the callback's parameters with "redirect_uri" set to the address the
// listener used. Throws OAuthError (port busy, no browser, time-out, the
// provider's error). `timeout` exists for tests; the program waits AUTH_TIMEOUT.
std::map<std::string, std::string> authorize(const std::string& authorization_url, const AuthParams& params,
                                             std::optional<int> port = std::nullopt,
                                             std::chrono::seconds timeout = std::chrono::seconds(AUTH_TIMEOUT));

// The signature of authorize, for code that takes it as a seam.
using Authorizer = std::function<std::map<std::string, std::string>(const std::string&, const AuthParams&,
                                                                    std::optional<int>, std::chrono::seconds)>;

// One platform's OAuth 2.0 tokens, kept in the secret store under
// PREFIX_OAUTH_ACCESS_TOKEN, PREFIX_OAUTH_REFRESH_TOKEN and PREFIX_OAUTH_EXPIRES_AT
// (PREFIX is the platform key in upper case). The expiry is stored as seconds
// since the Unix epoch with its fractional part, "0" for a token that does not
// expire. Nothing is cached: every read goes to the store, so a token refreshed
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

    // Removes all three secrets.
    void clear();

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
