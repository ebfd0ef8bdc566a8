#pragma once

#include <optional>
#include <string>

#include "jestrel/core/secrets.h"
#include "jestrel/net/http_client.h"
#include "jestrel/core/token_store.h"

// Keeping a Threads token alive. A long-lived Threads token lasts 60 days and
// Threads renews it (for another 60 days from then) only once it is at least a
// day old and while it has not expired; a token nobody renews dies, and then
// only a new sign-in helps. Posts, beats and `jestrel connect threads --refresh`
// renew it here when its end is near.
//
//     ThreadsTokenRenewal renewal(secrets, http);
//     renewal.renew_if_due();   // before a post
namespace jestrel {

class ThreadsTokenRenewal {
public:
    // Renewed from this long before the end; the day-old rule leaves 53 days
    // before it in which Threads would refuse.
    static constexpr double RENEW_WITHIN_SECONDS = 7 * 86400.0;
    static constexpr double MINIMUM_AGE_SECONDS = 86400.0;

    struct Outcome {
        bool renewed = false;
        // Why nothing was renewed, for the user ("" when renewed or not due).
        std::string message;
    };

    // `now` as TokenStore takes it; tests hand in a fixed clock.
    ThreadsTokenRenewal(SecretStore& secrets, net::HttpTransport& http,
                        TokenStore::Clock now = &TokenStore::system_now);

    // True when the stored token has an end within RENEW_WITHIN_SECONDS that
    // has not passed, and is old enough for Threads to renew it (a token whose
    // age was never recorded counts as old enough once its end is this near).
    bool due() const;

    // Renews when due(); nothing when not. Never throws: a failure is logged and
    // noted in the token store, where the account's state line shows it.
    Outcome renew_if_due();

    // Renews now, as the user asked: refuses (without asking Threads) a token
    // that is missing, expired, without an end or younger than a day. A failure
    // is noted as in renew_if_due.
    Outcome renew();

private:
    Outcome _send();

    SecretStore& secrets_;
    net::HttpTransport& http_;
    TokenStore tokens_;
    TokenStore::Clock now_;
};

}  // namespace jestrel
