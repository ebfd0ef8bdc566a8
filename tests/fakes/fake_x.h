#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_server.h"

// A loopback stand-in for X: the v2 API (posts, users/me, media upload) and the
// OAuth 2.0 token endpoint on one server; the retired v1.1 upload is refused. It checks every
// request the way X does and answers as X answers:
//   - OAuth 1.0a: the Authorization header is parsed and the HMAC-SHA1 signature
//     recomputed here from the raw request (method, address, query, form body),
//     with Qt's percent-encoding and HMAC rather than the program's own code; the
//     keys, timestamp (within 5 minutes) and nonce (never reused) are checked too;
//   - OAuth 2.0: the bearer token must be the one currently issued;
//   - bodies: the multipart parts and JSON members X requires.
// A request that fails a check gets X's 401 or 400 answer and a line in problems().
//
//     FakeX x;                         // points JESTREL_X_* at itself
//     ... post through the connector ...
//     EXPECT_THAT(x.problems(), IsEmpty());
//     EXPECT_EQ(x.server().requests_to("POST", "/2/tweets").size(), 1u);
namespace jestrel::testing {

struct XKeys {
    std::string consumer_key = "ck-jestrel-consumer-0001";
    std::string consumer_secret = "cs-jestrel-consumer-secret-0002";
    std::string token = "370773112-jestrel-access-token-0003";
    std::string token_secret = "ts-jestrel-token-secret-0004";
};

// The pairs of an "OAuth k="v", ..." header, decoded; nullopt when the header is
// not of that scheme or is malformed.
std::optional<std::map<std::string, std::string>> parse_oauth_header(std::string_view header);

// The HMAC-SHA1 signature of a request, computed independently of the program:
// `url` without query, `params` the decoded query, form and oauth_* pairs (no
// oauth_signature, no realm).
std::string independent_oauth1_signature(std::string_view method, std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& params,
                                         std::string_view consumer_secret, std::string_view token_secret);

class FakeX {
public:
    // The web address the fake sets for permalinks.
    static constexpr std::string_view WEB = "https://x.example";

    FakeX();

    FakeService& server() { return server_; }
    XKeys keys;
    std::string client_id = "jestrel-client-id";
    std::string client_secret;  // empty: a public client, no Basic authentication expected

    // The OAuth 2.0 tokens the fake accepts and hands out.
    void set_bearer(std::string token);
    std::string bearer() const;
    void set_refresh_token(std::string token);
    // What the next refresh answers: the new access token and refresh token
    // (empty: none in the answer) and expires_in.
    void set_refresh_answer(std::string access_token, std::string refresh_token, long long expires_in);

    // What is wrong with a request's OAuth 1.0a header; "" when X would accept it.
    std::string oauth1_problem(const RecordedRequest& request);
    // Every check a request failed, in order.
    std::vector<std::string> problems() const;
    // The signatures of every OAuth 1.0a request seen (to prove none leaks).
    std::vector<std::string> signatures_seen() const;

private:
    // "" when the request carries acceptable credentials of either kind.
    std::string auth_problem(const RecordedRequest& request);
    void refuse(std::string problem);

    mutable std::mutex mutex_;
    std::string bearer_ = "bearer-jestrel-0005";
    std::string refresh_token_ = "refresh-jestrel-0006";
    std::string next_access_token_ = "bearer-jestrel-refreshed-0007";
    std::string next_refresh_token_ = "refresh-jestrel-refreshed-0008";
    long long next_expires_in_ = 7200;
    std::set<std::string> nonces_;
    std::vector<std::string> problems_;
    std::vector<std::string> signatures_;

    // Last, so the server stops before the state its handlers use goes away.
    FakeService server_;
    ScopedServiceUrl api_;
    ScopedServiceUrl web_;
};

}  // namespace jestrel::testing
