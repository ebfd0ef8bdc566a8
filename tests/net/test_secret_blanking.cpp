#include "jestrel/net/secret_blanking.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

class SecretBlankingTest : public testing::TempHomeTest {
protected:
    SecretBlankingTest() {
        secrets.set("TWITTER_API_SECRET", "x/secret+1");
        secrets.set("TWITTER_OAUTH_CLIENT_ID", "x-client-id");
        secrets.set("TWITTER_OAUTH_EXPIRES_AT", "1718000000.0");
        secrets.set("FACEBOOK_PAGE_ACCESS_TOKEN", "fb-page-token");
    }
    SecretStore secrets{nullptr};  // the 0600 file under the test's home
};

// One function serves the connectors (their own platform's secrets) and the
// sign-in flows (every platform's): values go in plain and percent-encoded
// form, ids and expiry times stay, and what the caller adds is blanked too.
TEST_F(SecretBlankingTest, BlanksSecretsInPlainAndEncodedFormOnly) {
    const std::string echoed =
        "sent x/secret+1 as x%2Fsecret%2B1 for x-client-id until 1718000000.0 with fb-page-token and code-77";
    struct Case {
        const char* platform;
        std::vector<std::string> more;
        std::string expected;
    };
    const Case cases[] = {
        {"twitter", {},
         "sent [redacted] as [redacted] for x-client-id until 1718000000.0 with fb-page-token and code-77"},
        {"", {"code-77"},
         "sent [redacted] as [redacted] for x-client-id until 1718000000.0 with [redacted] and [redacted]"},
        {"facebook", {""},  // an empty value blanks nothing
         "sent x/secret+1 as x%2Fsecret%2B1 for x-client-id until 1718000000.0 with [redacted] and code-77"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> more = c.more;
        EXPECT_EQ(net::blank_secrets(echoed, secrets, c.platform, [&] { return more; }), c.expected) << c.platform;
    }
}

TEST_F(SecretBlankingTest, AStoreThatCannotBeReadWithholdsTheWholeMessage) {
    const std::string blanked = net::blank_secrets("token fb-page-token", secrets, "", [] () -> std::vector<std::string> {
        throw std::runtime_error("keyring locked");
    });
    EXPECT_EQ(blanked, "the failure message was withheld because the secret store could not be read");
}

}  // namespace
}  // namespace jestrel
