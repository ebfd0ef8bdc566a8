#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jestrel/core/logging.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/social/twitter.h"
#include "tests/fakes/fake_x.h"
#include "tests/support/temp_home.h"

using namespace jestrel;
namespace jt = jestrel::testing;
using jestrel::testing::FakeX;
using jestrel::testing::Reply;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr const char* TWITTER_TOKEN_NAMES[] = {"TWITTER_OAUTH_ACCESS_TOKEN", "TWITTER_OAUTH_REFRESH_TOKEN",
                                               "TWITTER_OAUTH_EXPIRES_AT", "TWITTER_OAUTH_CLIENT_ID",
                                               "TWITTER_OAUTH_CLIENT_SECRET"};

// A fresh home, a secret store without the system keyring, and none of the X
// names inherited from the developer's environment.
class TokenTest : public jt::TempHomeTest {
protected:
    TokenTest() {
        for (const char* name : TWITTER_TOKEN_NAMES) env_.push_back(std::make_unique<jt::ScopedEnv>(name, nullptr));
        secrets = std::make_shared<SecretStore>(nullptr);
    }
    std::vector<std::unique_ptr<jt::ScopedEnv>> env_;
    std::shared_ptr<SecretStore> secrets;
    double now = 1'700'000'000.0;
    TokenStore tokens(const std::string& platform = "twitter") {
        return TokenStore(*secrets, platform, [this] { return now; });
    }
};

TEST_F(TokenTest, SavesUnderThePlatformPrefixAndKeepsAnEarlierRefreshToken) {
    TokenStore t = tokens("threads");
    EXPECT_EQ(t.prefix, "THREADS");
    t.save("access-1", "refresh-1", 3600);
    EXPECT_EQ(secrets->get("THREADS_OAUTH_ACCESS_TOKEN"), "access-1");
    EXPECT_EQ(secrets->get("THREADS_OAUTH_REFRESH_TOKEN"), "refresh-1");
    EXPECT_EQ(secrets->get("THREADS_OAUTH_EXPIRES_AT"), "1700003600.0");
    EXPECT_DOUBLE_EQ(t.expires_at(), 1'700'003'600.0);

    now = 1'700'000'000.25;
    t.save("access-2", "", 10);  // no new refresh token: the old one stays
    EXPECT_EQ(t.access_token(), "access-2");
    EXPECT_EQ(t.refresh_token(), "refresh-1");
    EXPECT_EQ(secrets->get("THREADS_OAUTH_EXPIRES_AT"), "1700000010.25");

    for (const std::optional<long long> none : {std::optional<long long>(), std::optional<long long>(0)}) {
        t.save("access-3", "", none);
        EXPECT_EQ(secrets->get("THREADS_OAUTH_EXPIRES_AT"), "0");
        EXPECT_EQ(t.describe_expiry(), "does not expire");
        EXPECT_FALSE(t.is_expired());
    }

    t.clear();
    for (const char* name : {"THREADS_OAUTH_ACCESS_TOKEN", "THREADS_OAUTH_REFRESH_TOKEN", "THREADS_OAUTH_EXPIRES_AT"})
        EXPECT_FALSE(secrets->has(name)) << name;
    EXPECT_EQ(t.access_token(), "");
    EXPECT_EQ(t.expires_at(), 0);
}

TEST_F(TokenTest, ExpiryWithLeewayAndItsDescription) {
    struct Case {
        double remaining;  // seconds from now to the expiry
        bool expired;      // with the default leeway of 120 s
        const char* described;
    };
    const std::vector<Case> cases = {
        {7199, false, "expires in 1h"},          // just after saving "two hours"
        {121, false, "expires in 2 min"},
        {120, true, "expires in 2 min"},         // now + leeway reaches the expiry
        {119, true, "expires in 1 min"},
        {60, true, "expires in 1 min"},          // expired for the connector, not for the user
        {30, true, "expires in 1 min"},          // never "0 min"
        {0, true, "expired - reconnect"},
        {-5, true, "expired - reconnect"},
        {86'400 + 5, false, "expires in 1 day"},
        {2 * 86'400, false, "expires in 2 days"},
        {60 * 86'400 - 1, false, "expires in 59 days"},
    };
    TokenStore t = tokens();
    for (const Case& c : cases) {
        secrets->set("TWITTER_OAUTH_EXPIRES_AT", std::to_string(now + c.remaining));
        EXPECT_EQ(t.is_expired(), c.expired) << c.remaining;
        EXPECT_EQ(t.describe_expiry(), c.described) << c.remaining;
    }
    secrets->set("TWITTER_OAUTH_EXPIRES_AT", std::to_string(now + 60));
    EXPECT_FALSE(t.is_expired(30));

    // Unreadable expiries count as none.
    for (const char* stored : {"soon", "12abc", "nan", "inf", ""}) {
        secrets->set("TWITTER_OAUTH_EXPIRES_AT", stored);
        EXPECT_EQ(t.expires_at(), 0) << stored;
        EXPECT_FALSE(t.is_expired()) << stored;
        EXPECT_EQ(t.describe_expiry(), "does not expire") << stored;
    }
}

TEST_F(TokenTest, TheSystemClockByDefault) {
    TokenStore t(*secrets, "twitter");
    t.save("a", "r", 2 * 3600);
    EXPECT_EQ(t.describe_expiry(), "expires in 1h");  // a moment has passed since saving
    EXPECT_FALSE(t.is_expired());
    t.save("a", "r", 60 * 86'400);
    EXPECT_EQ(t.describe_expiry(), "expires in 59 days");
}

// ---- Refreshing the X token ----

class RefreshTest : public TokenTest {
protected:
    RefreshTest() {
        log_ = home() / "jestrel.log";
        logging::configure_logging_to(log_);
        secrets->set("TWITTER_OAUTH_CLIENT_ID", x.client_id);
        tokens().save("bearer-old", "refresh-jestrel-0006", 60);
    }
    bool refresh() { return TwitterConnector(std::make_shared<SharedSettings>(), secrets).refresh_oauth2_token(); }
    std::string log() const { return jt::read_text(log_); }

    FakeX x;
    std::filesystem::path log_;
};

TEST_F(RefreshTest, PublicAndConfidentialClientsGetAFreshToken) {
    for (const std::string client_secret : {"", "client-secret-jestrel-0009"}) {
        SCOPED_TRACE(client_secret.empty() ? "public client" : "confidential client");
        x.client_secret = client_secret;
        secrets->set("TWITTER_OAUTH_CLIENT_SECRET", client_secret);
        x.set_refresh_token("refresh-jestrel-0006");
        tokens().save("bearer-old", "refresh-jestrel-0006", 60);
        x.server().clear_requests();

        EXPECT_TRUE(refresh());
        EXPECT_THAT(x.problems(), IsEmpty());
        const auto sent = x.server().only_request();
        EXPECT_EQ(sent.form(), (net::Fields{{"grant_type", "refresh_token"},
                                            {"refresh_token", "refresh-jestrel-0006"},
                                            {"client_id", "jestrel-client-id"}}));
        EXPECT_EQ(sent.has_header("Authorization"), !client_secret.empty());

        TokenStore t(*secrets, "twitter");
        EXPECT_EQ(t.access_token(), "bearer-jestrel-refreshed-0007");
        EXPECT_EQ(t.refresh_token(), "refresh-jestrel-refreshed-0008");
        EXPECT_EQ(t.describe_expiry(), "expires in 1h");
    }
}

TEST_F(RefreshTest, AnAnswerWithoutARefreshTokenKeepsTheOldOne) {
    x.set_refresh_answer("bearer-new", "", 7200);
    EXPECT_TRUE(refresh());
    EXPECT_EQ(tokens().access_token(), "bearer-new");
    EXPECT_EQ(tokens().refresh_token(), "refresh-jestrel-0006");
    EXPECT_NEAR(tokens().expires_at(), TokenStore::system_now() + 7200, 5);  // the flow keeps real time
}

TEST_F(RefreshTest, NothingToRefreshWithAsksNobody) {
    secrets->set("TWITTER_OAUTH_CLIENT_ID", "");
    EXPECT_FALSE(refresh());
    secrets->set("TWITTER_OAUTH_CLIENT_ID", x.client_id);
    secrets->set("TWITTER_OAUTH_REFRESH_TOKEN", "");
    EXPECT_FALSE(refresh());
    EXPECT_EQ(x.server().request_count(), 0u);
    EXPECT_EQ(tokens().access_token(), "bearer-old");
}

TEST_F(RefreshTest, FailuresAnswerFalseLogOnceAndLeaveTheTokens) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"refused", [&] { x.set_refresh_token("someone-elses"); },
         R"(WARNING X refresh failed: {"error":"invalid_request","error_description":"Value passed for the token was invalid."})"},
        {"no access token",
         [&] { x.server().on("POST", "/2/oauth2/token", Reply::json({{"access_token", ""}, {"expires_in", 7200}})); },
         R"(WARNING X refresh failed: {"access_token":"","expires_in":7200})"},
        {"not an object", [&] { x.server().on("POST", "/2/oauth2/token", Reply::json(Json::array({1}))); },
         "WARNING X refresh failed: [1]"},
        {"html", [&] { x.server().on("POST", "/2/oauth2/token", Reply::text(502, "<html>Bad gateway</html>")); },
         "WARNING X refresh failed: POST 127.0.0.1:"},
        {"echoes secrets",
         [&] {
             x.server().on("POST", "/2/oauth2/token", [](const jt::RecordedRequest& r) {
                 return Reply::json({{"error", "invalid_grant"}, {"sent", r.body}, {"auth", r.header("Authorization")}},
                                    400);
             });
         },
         "WARNING X refresh failed: {\"error\":\"invalid_grant\""},
    };
    secrets->set("TWITTER_OAUTH_CLIENT_SECRET", "client-secret-jestrel-0009");
    x.client_secret = "client-secret-jestrel-0009";
    // base64("jestrel-client-id:client-secret-jestrel-0009"), as the Basic header carries it
    const std::string basic = "amVzdHJlbC1jbGllbnQtaWQ6Y2xpZW50LXNlY3JldC1qZXN0cmVsLTAwMDk=";
    for (const Case& c : cases) {
        c.arrange();
        const std::size_t before = log().size();
        EXPECT_FALSE(refresh()) << c.name;
        const std::string logged = log().substr(before);
        EXPECT_THAT(logged, HasSubstr(c.logged)) << c.name;
        EXPECT_THAT(logged, Not(HasSubstr("refresh-jestrel-0006"))) << c.name;
        EXPECT_THAT(logged, Not(HasSubstr("client-secret-jestrel-0009"))) << c.name;
        EXPECT_THAT(logged, Not(HasSubstr(basic))) << c.name;
        EXPECT_EQ(tokens().access_token(), "bearer-old") << c.name;
        EXPECT_EQ(tokens().refresh_token(), "refresh-jestrel-0006") << c.name;
    }

    jt::ScopedServiceUrl closed(net::Service::XApi, jt::closed_url());
    EXPECT_FALSE(refresh());
    EXPECT_THAT(log(), HasSubstr("X refresh failed: POST 127.0.0.1:"));
}

}  // namespace
