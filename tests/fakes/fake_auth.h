#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/signin/oauth.h"
#include "tests/fakes/fake_server.h"

// Loopback stand-ins for the providers' authorization servers, and a browser
// stand-in that walks a connect flow through them.
//
// Each provider fake serves its consent page and its token and account
// endpoints on one FakeService, and points the provider's web and API base
// addresses at it. The consent page checks the sign-in request (client id, the
// exact registered redirect URI, scopes, state, PKCE challenge, parameter order)
// and sends the browser back to the redirect URI with a one-time code and the
// state; the token endpoint checks the code, the same redirect URI, the grant
// type, the client's credentials and (X) the PKCE verifier against the
// challenge. Every check that fails is answered the way the provider answers and
// noted in problems(), which happy-path tests expect to be empty.
//
//     FakeXAuth x;
//     BrowserStandIn browser;
//     flow.set_authorizer(browser.authorizer());
//     flow.connect();
//     EXPECT_THAT(x.problems(), IsEmpty());
namespace jestrel::testing {

// What the real sign-in does between the flow and the provider, without a
// listener: GETs the consent page with the flow's parameters plus redirect_uri,
// takes the Location of the provider's redirect (following nothing), and hands
// back its query parameters (empty values dropped) plus redirect_uri, or throws
// OAuthError for an `error` parameter.
class BrowserStandIn {
public:
    struct Call {
        std::string url;  // the authorization URL the flow named
        AuthParams params;
    };

    // What the browser is sent back to; what users register in their apps.
    std::string redirect_uri = "http://127.0.0.1:8723/callback";
    // Changes the callback's parameters before the flow sees them: a forged or
    // lost state, a lost code.
    std::function<void(std::map<std::string, std::string>&)> tamper;

    Authorizer authorizer();
    std::vector<Call> calls() const;

    // Whether each call asked for an https listener, in order.
    std::vector<bool> calls_secure() const {
        std::lock_guard lock(mutex_);
        return calls_secure_;
    }

private:
    std::map<std::string, std::string> run(const std::string& url, const AuthParams& params, bool secure);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<bool> calls_secure_;
};

// The one-time codes a consent page hands out and the problems seen; shared by
// the three provider fakes.
class AuthorizationLedger {
public:
    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;  // X only
    };
    std::string issue(std::string prefix, Grant grant);
    // The grant of a code, which is then spent; nullopt for an unknown or spent code.
    std::optional<Grant> redeem(const std::string& code);
    void note(std::string problem);
    std::vector<std::string> problems() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Grant> grants_;
    std::vector<std::string> problems_;
    int next_ = 1;
};

// X: consent page /i/oauth2/authorize, POST /2/oauth2/token (authorization_code
// with PKCE), GET /2/users/me.
class FakeXAuth {
public:
    FakeXAuth();

    FakeService& server() { return server_; }
    std::vector<std::string> problems() const { return ledger_.problems(); }

    std::string client_id = "jestrel-x-client-id";
    std::string client_secret;  // set: Basic authentication is required; empty: it must be absent
    std::string registered_redirect_uri = "http://127.0.0.1:8723/callback";
    std::string access_token = "x-access-token-7d41c0";
    std::string refresh_token = "x-refresh-token-93ab2e";  // empty: the answer carries none
    long long expires_in = 7200;
    std::string username = "jestrel_ai";

private:
    AuthorizationLedger ledger_;
    FakeService server_;  // after what its handlers read, so it stops first
    ScopedServiceUrl web_;
    ScopedServiceUrl api_;
};

// Meta: Facebook's consent dialog /v25.0/dialog/oauth and the Graph API's
// GET /v25.0/oauth/access_token, /v25.0/me/accounts and /v25.0/{page id}.
class FakeMetaAuth {
public:
    FakeMetaAuth();

    FakeService& server() { return server_; }
    std::vector<std::string> problems() const { return ledger_.problems(); }

    // A Page as /me/accounts lists it; `instagram_id` empty: none linked.
    static Json page(const std::string& id, const std::string& name, const std::string& token,
                     const std::string& instagram_id = "", const std::string& instagram_username = "");

    std::string app_id = "424242424242";
    std::string app_secret = "meta-app-secret-5f2e9c81";
    std::string registered_redirect_uri = "http://127.0.0.1:8723/callback";
    std::string user_token = "EAAGuser-token-c3d9e1";  // from the code: an hour
    std::string long_user_token = "EAAGlong-user-token-8b2f04";  // from fb_exchange_token
    long long long_expires_in = 5183944;  // 60 days
    bool long_lived_exchange_works = true;
    // The data list of /me/accounts; one Page with a linked Instagram account
    // until a test sets others.
    Json pages;

private:
    std::mutex mutex_;
    // Page token -> seconds it lives after being listed (0: no set end).
    std::map<std::string, long long> page_token_lifetimes_;
    AuthorizationLedger ledger_;
    FakeService server_;
    ScopedServiceUrl web_;
    ScopedServiceUrl graph_;
};

// Threads: consent page /oauth/authorize, POST /oauth/access_token,
// GET /access_token (long-lived exchange) and GET /v1.0/me.
class FakeThreadsAuth {
public:
    FakeThreadsAuth();

    FakeService& server() { return server_; }
    std::vector<std::string> problems() const { return ledger_.problems(); }

    std::string app_id = "777000111222";
    std::string app_secret = "threads-app-secret-0b7e55";
    // Threads' app settings take only https addresses.
    std::string registered_redirect_uri = "https://127.0.0.1:8723/callback";
    std::string short_token = "THQshort-token-1a2b3c";
    std::string long_token = "THQlong-token-4d5e6f";
    long long long_expires_in = 5183944;  // 60 days
    bool long_lived_gives_token = true;
    Json user_id = "25140000000000001";  // a number in some answers
    std::string username = "jestrel.threads";

private:
    AuthorizationLedger ledger_;
    FakeService server_;
    ScopedServiceUrl web_;
    ScopedServiceUrl graph_;
};

}  // namespace jestrel::testing
