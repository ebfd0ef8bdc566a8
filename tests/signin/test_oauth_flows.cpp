#include "jestrel/signin/oauth_flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <regex>
#include <future>
#include <stdexcept>

#include "jestrel/core/config.h"
#include "jestrel/core/secrets.h"
#include "tests/fakes/fake_auth.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace jestrel::testing;

const std::string STATE_MISMATCH = "state mismatch - the sign-in was not the one Jestrel AI started";
const std::string NO_IG_DETAIL =
    "no Instagram business account linked to this Page - link one in the Instagram app (Settings -> Account type -> "
    "switch to Business, then connect the Page)";

class FlowsTest : public TempHomeTest {
protected:
    FlowsTest() : secrets(std::make_shared<SecretStore>(nullptr)), settings(std::make_shared<SharedSettings>()) {}

    std::unique_ptr<ConnectFlow> flow(const std::string& platform) {
        auto made = build_flow(platform, settings, secrets);
        made->set_authorizer(browser.authorizer());
        return made;
    }
    MetaConnectFlow& meta(std::unique_ptr<ConnectFlow>& made) { return dynamic_cast<MetaConnectFlow&>(*made); }

    void give_x_app(const FakeXAuth& x) {
        secrets->set("TWITTER_OAUTH_CLIENT_ID", x.client_id);
        secrets->set("TWITTER_OAUTH_CLIENT_SECRET", x.client_secret);
    }
    void give_meta_app(const FakeMetaAuth& meta) {
        secrets->set("META_APP_ID", meta.app_id);
        secrets->set("META_APP_SECRET", meta.app_secret);
    }
    void give_threads_app(const FakeThreadsAuth& threads) {
        secrets->set("THREADS_APP_ID", threads.app_id);
        secrets->set("THREADS_APP_SECRET", threads.app_secret);
    }

    // Every secret a sign-in may write, with its value (empty when unset).
    std::map<std::string, std::string> stored() const {
        std::map<std::string, std::string> out;
        for (const std::string& platform : CONNECTOR_PLATFORMS) {
            TokenStore tokens(*secrets, platform);
            for (const char* suffix : {"_OAUTH_ACCESS_TOKEN", "_OAUTH_REFRESH_TOKEN", "_OAUTH_EXPIRES_AT"})
                out[tokens.prefix + suffix] = secrets->get(tokens.prefix + suffix);
        }
        for (const CredentialField& field : OAUTH_TOKEN_FIELDS) out[field.name] = secrets->get(field.name);
        return out;
    }
    static bool all_empty(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values)
            if (!value.empty()) return false;
        return true;
    }

    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<SharedSettings> settings;
    BrowserStandIn browser;
};

TEST(ConnectResultTest, DescribeAddsTheDetailOnlyWhenThereIsOne) {
    EXPECT_EQ((ConnectResult{"twitter", "@jestrel_ai", "expires in 1h"}.describe()),
              "Connected as @jestrel_ai - expires in 1h");
    EXPECT_EQ((ConnectResult{"facebook", "Jestrel Page", ""}.describe()), "Connected as Jestrel Page");
}

TEST_F(FlowsTest, TableFollowsConnectorPlatformsAndRefusesUnknownKeys) {
    std::vector<std::string> keys;
    for (const auto& [key, factory] : FLOWS()) {
        keys.push_back(key);
        auto made = factory(settings, secrets, nullptr);
        EXPECT_EQ(made->platform(), key);
        EXPECT_EQ(made->app_ready(), false) << key;  // no app credentials yet
        EXPECT_EQ(made->is_connected(), false) << key;
    }
    EXPECT_EQ(keys, CONNECTOR_PLATFORMS);
    const std::vector<std::pair<std::string, std::string>> labels = {{"twitter", "X / Twitter"},
                                                                     {"facebook", "Facebook Page + Instagram"},
                                                                     {"instagram", "Instagram"},
                                                                     {"threads", "Threads"},
                                                                     {"tiktok", "TikTok"}};
    for (const auto& [key, label] : labels) EXPECT_EQ(build_flow(key, settings, secrets)->label(), label);
    EXPECT_THROW(build_flow("myspace", settings, secrets), std::invalid_argument);

    ConnectFlow base(settings, secrets);
    EXPECT_EQ(base.platform(), "base");
    EXPECT_EQ(base.label(), "Base");
    EXPECT_THROW(base.connect(), OAuthError);
}

TEST_F(FlowsTest, XConnectsWithPkceAndBasicAuthenticationOnlyForAConfidentialClient) {
    for (const std::string client_secret : {"", "x-client-secret-4411aa"}) {
        SCOPED_TRACE("client secret: " + client_secret);
        FakeXAuth x;
        x.client_secret = client_secret;
        give_x_app(x);
        auto made = flow("twitter");
        ASSERT_TRUE(made->app_ready());

        const ConnectResult result = made->connect();
        EXPECT_THAT(x.problems(), IsEmpty());
        EXPECT_EQ(result.platform, "twitter");
        EXPECT_EQ(result.account, "@jestrel_ai");
        EXPECT_EQ(result.detail, "expires in 1h");  // just under two hours left
        EXPECT_FALSE(result.choices);
        EXPECT_EQ(secrets->get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
        EXPECT_EQ(secrets->get("TWITTER_OAUTH_REFRESH_TOKEN"), x.refresh_token);
        EXPECT_TRUE(made->is_connected());

        const auto token_requests = x.server().requests_to("POST", "/2/oauth2/token");
        ASSERT_EQ(token_requests.size(), 1u);
        EXPECT_EQ(token_requests[0].has_header("Authorization"), !client_secret.empty());
        EXPECT_EQ(token_requests[0].form_value("client_id"), x.client_id);

        // The state sent is the start of the challenge sent.
        const AuthParams sent = browser.calls().back().params;
        ASSERT_EQ(sent.size(), 6u);
        EXPECT_EQ(sent[3].second, sent[4].second.substr(0, 24));
    }
}

TEST_F(FlowsTest, XWithoutClientIdAsksForItBeforeAnyBrowser) {
    auto made = flow("twitter");
    try {
        made->connect();
        FAIL() << "connected without a client id";
    } catch (const OAuthError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Add your X app's OAuth 2.0 Client ID first. https://developer.x.com -> your Project -> App -> User "
                  "authentication settings -> Native App / Public client.");
    }
    EXPECT_THAT(browser.calls(), IsEmpty());
}

TEST_F(FlowsTest, XRefusalQuotesTheDescriptionOrTheAnswerWithoutSecrets) {
    struct Case {
        std::string name;
        Reply reply;
        std::string message;
    };
    const std::string secret = "x-client-secret-4411aa";
    const std::vector<Case> cases = {
        {"description", Reply::json({{"error", "invalid_grant"}, {"error_description", "Code expired."}}, 400),
         "X refused the token exchange: Code expired."},
        {"empty description", Reply::json({{"error", "invalid_grant"}, {"error_description", ""}}, 400),
         R"(X refused the token exchange: {"error":"invalid_grant","error_description":""})"},
        {"not an object", Reply::json(Json::array({"nope"})), R"(X refused the token exchange: ["nope"])"},
        {"secret echoed", Reply::json({{"error", "invalid_client"}, {"error_description", "bad secret " + secret}}, 401),
         "X refused the token exchange: bad secret [redacted]"},
        // Long answers are cut for the status line, after the secret is blanked.
        {"long, secret at the cut",
         Reply::json({{"error_description", std::string(295, 'a') + secret + std::string(10, 'b')}}, 400),
         "X refused the token exchange: " + std::string(295, 'a') + "[reda..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXAuth x;
        x.client_secret = secret;
        give_x_app(x);
        x.server().on("POST", "/2/oauth2/token", c.reply);
        EXPECT_THROW(
            {
                try {
                    flow("twitter")->connect();
                } catch (const OAuthError& e) {
                    EXPECT_EQ(std::string(e.what()), c.message);
                    throw;
                }
            },
            OAuthError);
        EXPECT_TRUE(all_empty(stored()));
    }

    // A body that is not JSON ends the flow with the HTTP client's error.
    FakeXAuth x;
    give_x_app(x);
    x.server().on("POST", "/2/oauth2/token", Reply::text(502, "<html>Bad gateway</html>", "text/html"));
    EXPECT_THROW(flow("twitter")->connect(), net::HttpError);
}

TEST_F(FlowsTest, XAnswerWithoutRefreshTokenKeepsTheEarlierOne) {
    FakeXAuth x;
    x.refresh_token = "";
    give_x_app(x);
    TokenStore(*secrets, "twitter").save("old-access", "old-refresh-token", 60);

    flow("twitter")->connect();
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_EQ(secrets->get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
    EXPECT_EQ(secrets->get("TWITTER_OAUTH_REFRESH_TOKEN"), "old-refresh-token");
    EXPECT_EQ(TokenStore(*secrets, "twitter").describe_expiry(), "expires in 1h");
}

TEST_F(FlowsTest, XUserLookupWithoutNameStillConnects) {
    FakeXAuth x;
    give_x_app(x);
    x.server().on("GET", "/2/users/me", Reply::json({{"data", {{"id", "1"}}}}));
    EXPECT_EQ(flow("twitter")->connect().account, "your account");
    EXPECT_EQ(secrets->get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
}

// Sign-ins that come back wrong store nothing, on every platform.
TEST_F(FlowsTest, BadCallbacksStoreNothing) {
    struct Tamper {
        std::string name;
        std::function<void(std::map<std::string, std::string>&)> change;
        std::function<std::string(const std::string&)> message;  // by provider name
    };
    const std::vector<Tamper> tampers = {
        {"forged state", [](auto& p) { p["state"] = "forged-state-0000000000000"; },
         [](const std::string&) { return STATE_MISMATCH; }},
        {"lost state", [](auto& p) { p.erase("state"); }, [](const std::string&) { return STATE_MISMATCH; }},
        {"no code", [](auto& p) { p.erase("code"); },
         [](const std::string& provider) { return provider + " did not return an authorization code"; }},
        {"denied",
         [](auto& p) {
             p = {{"error", "access_denied"}, {"state", p["state"]}};
         },
         [](const std::string&) { return std::string("access_denied"); }},
    };
    const std::vector<std::pair<std::string, std::string>> platforms = {
        {"twitter", "X"}, {"facebook", "Facebook"}, {"instagram", "Facebook"}, {"threads", "Threads"}};

    FakeXAuth x;
    FakeMetaAuth meta;
    FakeThreadsAuth threads;
    give_x_app(x);
    give_meta_app(meta);
    give_threads_app(threads);
    for (const auto& [platform, provider] : platforms)
        for (const Tamper& tamper : tampers) {
            SCOPED_TRACE(platform + ": " + tamper.name);
            browser.tamper = tamper.change;
            try {
                flow(platform)->connect();
                ADD_FAILURE() << "connected";
            } catch (const OAuthError& e) {
                EXPECT_EQ(std::string(e.what()), tamper.message(provider));
            }
            EXPECT_TRUE(all_empty(stored()));
        }
    // Nothing went past the consent pages.
    EXPECT_THAT(x.server().requests_to("POST", "/2/oauth2/token"), IsEmpty());
    EXPECT_THAT(meta.server().requests_to("GET", "/v25.0/oauth/access_token"), IsEmpty());
    EXPECT_THAT(threads.server().requests_to("POST", "/oauth/access_token"), IsEmpty());
}

TEST_F(FlowsTest, MetaStoresThePageAndItsInstagramAccount) {
    FakeMetaAuth fake;
    give_meta_app(fake);
    auto made = flow("facebook");
    ASSERT_TRUE(made->app_ready());

    const ConnectResult result = made->connect();
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(result.describe(), "Connected as Jestrel Test Page - Instagram @jestrel.tests linked");
    EXPECT_EQ(result.platform, "facebook");
    ASSERT_TRUE(result.choices);
    EXPECT_THAT(*result.choices, ElementsAre(ConnectResult::Choice{"104938776612345", "Jestrel Test Page"}));

    const auto values = stored();
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ID"), "104938776612345");
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("FACEBOOK_OAUTH_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("FACEBOOK_OAUTH_EXPIRES_AT"), "0");
    EXPECT_EQ(values.at("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "17841405822304914");
    EXPECT_EQ(values.at("INSTAGRAM_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("INSTAGRAM_OAUTH_ACCESS_TOKEN"), "");  // the Instagram box's copy is its own
    EXPECT_EQ(made->tokens().describe_expiry(), "does not expire");
    EXPECT_TRUE(made->is_connected());
    EXPECT_TRUE(flow("instagram")->is_connected());
}

TEST_F(FlowsTest, MetaListsPagesWithALongLivedUserTokenAndRecordsWhatMetaSaysOfTheirEnd) {
    // The stand-in's Page tokens live as long as the user token they were listed
    // with, and its token debugger says so; Meta's own answers decide the expiry.
    struct Case {
        std::string name;
        std::optional<Reply> debug;  // replaces the token debugger's answer
        std::string expiry;
    };
    const auto in_days = [](long long days) {
        const auto now = static_cast<long long>(TokenStore::system_now());
        return Reply::json({{"data", {{"is_valid", true}, {"expires_at", now + days * 86400 + 600}}}});
    };
    const std::vector<Case> cases = {
        {"no set end", std::nullopt, "does not expire"},
        {"an end three days away", in_days(3), "expires in 3 days"},
        {"debugger refuses: the user token's 60 days",
         Reply::json({{"error", {{"message", "(#100) The App_id in the input_token did not match the Viewing App"},
                                 {"type", "OAuthException"},
                                 {"code", 100}}}},
                     400),
         "expires in 59 days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMetaAuth fake;
        give_meta_app(fake);
        if (c.debug) fake.server().on("GET", "/v25.0/debug_token", *c.debug);
        auto made = flow("facebook");
        made->connect();
        EXPECT_THAT(fake.problems(), IsEmpty());
        const auto exchanges = fake.server().requests_to("GET", "/v25.0/oauth/access_token");
        ASSERT_EQ(exchanges.size(), 2u);
        EXPECT_EQ(exchanges[1].param("fb_exchange_token"), fake.user_token);
        const auto listings = fake.server().requests_to("GET", "/v25.0/me/accounts");
        ASSERT_EQ(listings.size(), 1u);
        EXPECT_EQ(listings[0].param("access_token"), fake.long_user_token);
        EXPECT_EQ(made->tokens().describe_expiry(), c.expiry);
    }
}

TEST_F(FlowsTest, MetaRefusingTheLongLivedTradeEndsTheSignInWithoutStoringAPage) {
    FakeMetaAuth fake;
    fake.long_lived_exchange_works = false;
    give_meta_app(fake);
    try {
        flow("facebook")->connect();
        ADD_FAILURE() << "connected with a token that dies within the hour";
    } catch (const OAuthError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("Facebook refused to extend the sign-in to a long-lived token: "));
        EXPECT_THAT(std::string(e.what()), HasSubstr("Session has expired."));
    }
    EXPECT_TRUE(all_empty(stored()));
    EXPECT_THAT(fake.server().requests_to("GET", "/v25.0/me/accounts"), IsEmpty());
}

TEST_F(FlowsTest, InstagramBoxStoresTheSameSecretsUnderItsOwnName) {
    FakeMetaAuth fake;
    give_meta_app(fake);
    auto made = flow("instagram");

    const ConnectResult result = made->connect();
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(result.platform, "instagram");
    EXPECT_EQ(result.account, "Jestrel Test Page");
    const auto values = stored();
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ID"), "104938776612345");
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "17841405822304914");
    EXPECT_EQ(values.at("INSTAGRAM_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("INSTAGRAM_OAUTH_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("INSTAGRAM_OAUTH_EXPIRES_AT"), "0");
    EXPECT_EQ(values.at("FACEBOOK_OAUTH_ACCESS_TOKEN"), "");
    EXPECT_TRUE(made->is_connected());
}

TEST_F(FlowsTest, DisconnectingInstagramKeepsThePageAndFacebookClearsEverything) {
    FakeMetaAuth fake;
    give_meta_app(fake);
    flow("facebook")->connect();
    flow("instagram")->connect();

    flow("instagram")->disconnect();
    auto values = stored();
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ID"), "104938776612345");
    EXPECT_EQ(values.at("FACEBOOK_PAGE_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("FACEBOOK_OAUTH_ACCESS_TOKEN"), "EAAGpage-token-7f3c9a");
    EXPECT_EQ(values.at("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "");
    EXPECT_EQ(values.at("INSTAGRAM_ACCESS_TOKEN"), "");
    EXPECT_EQ(values.at("INSTAGRAM_OAUTH_ACCESS_TOKEN"), "");
    EXPECT_FALSE(flow("instagram")->is_connected());
    EXPECT_TRUE(flow("facebook")->is_connected());

    flow("instagram")->connect();
    flow("facebook")->disconnect();
    EXPECT_TRUE(all_empty(stored()));
    EXPECT_FALSE(flow("facebook")->is_connected());
    EXPECT_TRUE(secrets->has("META_APP_SECRET"));  // the app stays entered
}

TEST_F(FlowsTest, MetaWithSeveralPagesStoresTheFirstAndOffersAllInOrder) {
    FakeMetaAuth fake;
    give_meta_app(fake);
    secrets->set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "1784-earlier");
    secrets->set("INSTAGRAM_ACCESS_TOKEN", "earlier-instagram-token");
    Json second = FakeMetaAuth::page("", "", "EAAGsecond-token", "17841400000000002");
    second["id"] = 200000000000002LL;  // ids may come as numbers
    second.erase("name");
    fake.pages = Json::array({FakeMetaAuth::page("300000000000001", "Comedy Page", "EAAGfirst-token"), "not a page",
                              second, FakeMetaAuth::page("300000000000003", "Third Page", "EAAGthird-token")});

    auto made = flow("facebook");
    const ConnectResult result = made->connect();
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(result.account, "Comedy Page");
    EXPECT_EQ(result.detail, NO_IG_DETAIL);
    ASSERT_TRUE(result.choices);
    EXPECT_THAT(*result.choices, ElementsAre(ConnectResult::Choice{"300000000000001", "Comedy Page"},
                                             ConnectResult::Choice{"200000000000002", "200000000000002"},
                                             ConnectResult::Choice{"300000000000003", "Third Page"}));
    EXPECT_EQ(secrets->get("FACEBOOK_PAGE_ID"), "300000000000001");
    EXPECT_EQ(secrets->get("FACEBOOK_PAGE_ACCESS_TOKEN"), "EAAGfirst-token");
    // The first Page has no Instagram account: the earlier one stays as it was.
    EXPECT_EQ(secrets->get("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "1784-earlier");
    EXPECT_EQ(secrets->get("INSTAGRAM_ACCESS_TOKEN"), "earlier-instagram-token");

    // Switching reads the Page with the stored Page token and links its Instagram account.
    const ConnectResult switched = meta(made).use_page("200000000000002");
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(switched.describe(), "Connected as 200000000000002 - Instagram account linked");
    EXPECT_FALSE(switched.choices);
    EXPECT_EQ(secrets->get("FACEBOOK_PAGE_ID"), "200000000000002");
    EXPECT_EQ(secrets->get("FACEBOOK_PAGE_ACCESS_TOKEN"), "EAAGsecond-token");
    EXPECT_EQ(secrets->get("INSTAGRAM_BUSINESS_ACCOUNT_ID"), "17841400000000002");
    EXPECT_EQ(secrets->get("INSTAGRAM_ACCESS_TOKEN"), "EAAGsecond-token");
}

TEST_F(FlowsTest, UsePageFailuresChangeNothing) {
    FakeMetaAuth fake;
    give_meta_app(fake);
    auto made = flow("facebook");
    try {
        meta(made).use_page("300000000000003");
        ADD_FAILURE() << "switched without a Page token";
    } catch (const OAuthError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("Connect Facebook first"));
    }
    made->connect();
    const auto before = stored();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"999", "Unsupported get request. Object with ID '999' does not exist, cannot be loaded due to missing "
                "permissions, or does not support this operation."},
        {"", "could not read that Page"},
    };
    for (const auto& [id, message] : cases) {
        try {
            meta(made).use_page(id);
            ADD_FAILURE() << "switched to " << id;
        } catch (const OAuthError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(FlowsTest, MetaFailuresAfterTheSignIn) {
    struct Case {
        std::string name;
        std::string path;
        Reply reply;
        std::string message;
    };
    FakeMetaAuth fake;  // for the secrets quoted below
    const std::string code_error =
        R"({"message":"Error validating client secret [redacted]","type":"OAuthException","code":1})";
    const std::vector<Case> cases = {
        {"token refused with the secret echoed", "/v25.0/oauth/access_token",
         Reply::json({{"error",
                       {{"message", "Error validating client secret " + fake.app_secret},
                        {"type", "OAuthException"},
                        {"code", 1}}}},
                     400),
         "Facebook refused the token exchange: " + code_error},
        {"token answer without error member", "/v25.0/oauth/access_token", Reply::json({{"token_type", "bearer"}}),
         R"(Facebook refused the token exchange: {"token_type":"bearer"})"},
        {"Pages error echoing the user token", "/v25.0/me/accounts",
         Reply::json({{"error", {{"message", "Token " + fake.user_token + " lacks pages_show_list"}}}}, 403),
         "Token [redacted] lacks pages_show_list"},
        {"Pages error without message", "/v25.0/me/accounts", Reply::json({{"error", {{"code", 2}}}}, 500),
         "could not list your Pages"},
        {"no Page", "/v25.0/me/accounts", Reply::json({{"data", Json::array()}}),
         "That account manages no Facebook Pages. Jestrel AI posts to a Page, not a personal profile - create one "
         "(free) and connect again."},
        {"no data member", "/v25.0/me/accounts", Reply::json(Json::object()),
         "That account manages no Facebook Pages. Jestrel AI posts to a Page, not a personal profile - create one "
         "(free) and connect again."},
        {"data not a list", "/v25.0/me/accounts", Reply::json({{"data", {{"id", "1"}}}}), "could not list your Pages"},
        {"Page without its token", "/v25.0/me/accounts",
         Reply::json({{"data", Json::array({{{"id", "55"}, {"name", "Locked Page"}}})}}),
         "Facebook gave no posting token for the Page Locked Page - connect again and allow Jestrel AI to manage that "
         "Page."},
    };
    try {
        flow("facebook")->connect();
        ADD_FAILURE() << "connected without the app";
    } catch (const OAuthError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Add your Meta app ID and secret first. https://developers.facebook.com -> your App -> Settings -> "
                  "Basic. Add Facebook Login and allow http://127.0.0.1 as a redirect while your app is in Development "
                  "Mode.");
    }
    give_meta_app(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMetaAuth meta;
        meta.server().on("GET", c.path, c.reply);
        try {
            flow("facebook")->connect();
            ADD_FAILURE() << "connected";
        } catch (const OAuthError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(all_empty(stored()));
    }
}

TEST_F(FlowsTest, ThreadsTradesForALongLivedTokenAndFindsTheUser) {
    FakeThreadsAuth fake;
    fake.user_id = 25140000000000001LL;  // the id as a number
    give_threads_app(fake);
    auto made = flow("threads");
    ASSERT_TRUE(made->app_ready());

    const ConnectResult result = made->connect();
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(result.describe(), "Connected as @jestrel.threads - expires in 59 days");
    EXPECT_EQ(secrets->get("THREADS_USER_ID"), "25140000000000001");
    EXPECT_EQ(secrets->get("THREADS_ACCESS_TOKEN"), fake.long_token);
    EXPECT_EQ(secrets->get("THREADS_OAUTH_ACCESS_TOKEN"), fake.long_token);
    EXPECT_TRUE(made->is_connected());

    made->disconnect();
    EXPECT_TRUE(all_empty(stored()));
    EXPECT_FALSE(made->is_connected());
}

TEST_F(FlowsTest, ThreadsKeepsTheShortLivedTokenWhenTheTradeGivesNone) {
    FakeThreadsAuth fake;
    fake.long_lived_gives_token = false;
    give_threads_app(fake);

    const ConnectResult result = flow("threads")->connect();
    EXPECT_THAT(fake.problems(), IsEmpty());
    EXPECT_EQ(result.detail, "does not expire");
    EXPECT_EQ(secrets->get("THREADS_ACCESS_TOKEN"), fake.short_token);
    EXPECT_EQ(secrets->get("THREADS_OAUTH_EXPIRES_AT"), "0");
}

TEST_F(FlowsTest, ThreadsFailures) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        Reply reply;
        std::string message;
    };
    FakeThreadsAuth fake;
    const std::vector<Case> cases = {
        {"token refused with the secret echoed", "POST", "/oauth/access_token",
         Reply::json({{"error_message", "bad client_secret " + fake.app_secret}, {"code", 400}}, 400),
         R"(Threads refused the token exchange: {"error_message":"bad client_secret [redacted]","code":400})"},
        {"user error", "GET", "/v1.0/me", Reply::json({{"error", {{"message", "Session has expired."}}}}, 400),
         "Session has expired."},
        {"user without id", "GET", "/v1.0/me", Reply::json({{"username", "x"}}), "could not read your Threads account"},
    };
    give_threads_app(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeThreadsAuth threads;
        threads.server().on(c.method, c.path, c.reply);
        try {
            flow("threads")->connect();
            ADD_FAILURE() << "connected";
        } catch (const OAuthError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(all_empty(stored()));
    }

    secrets->set("THREADS_APP_SECRET", "");
    try {
        flow("threads")->connect();
        ADD_FAILURE() << "connected";
    } catch (const OAuthError& e) {
        EXPECT_EQ(std::string(e.what()), "Add your Threads app ID and secret first. https://developers.facebook.com -> "
                                         "your App -> Use cases -> Threads API.");
    }
}

TEST_F(FlowsTest, TikTokNeverConnects) {
    auto made = flow("tiktok");
    const std::string reason =
        "TikTok needs a domain you own and have verified with them, and forces every post private until your app "
        "passes their content-posting audit (5-10 business days). Use Post by hand - the image and caption are ready "
        "in one click.";
    EXPECT_EQ(made->blocked_reason(), reason);
    EXPECT_FALSE(made->app_ready());
    EXPECT_FALSE(made->is_connected());
    try {
        made->connect();
        ADD_FAILURE() << "connected";
    } catch (const OAuthError& e) {
        EXPECT_EQ(std::string(e.what()), reason);
    }
    EXPECT_THAT(browser.calls(), IsEmpty());
    EXPECT_EQ(flow("twitter")->blocked_reason(), std::nullopt);
}

// The whole way through the real sign-in: the loopback listener on its own port
// and a browser that opens the consent page and follows the redirect itself.
TEST_F(FlowsTest, XSignsInThroughTheBrowserAndTheLoopbackListener) {
    TempDir bin;
    const std::filesystem::path browser_program = bin.path() / "browser";
    // On any failure it reports to the listener, so the sign-in ends at once
    // instead of waiting five minutes.
    write_text(browser_program, R"(#!/usr/bin/env python3
import sys, urllib.error, urllib.parse, urllib.request

class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), Stay)
url = sys.argv[1]
back = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query).get("redirect_uri", [""])[0]
try:
    for _ in range(5):
        try:
            opener.open(url, timeout=10).read()
            break
        except urllib.error.HTTPError as e:
            location = e.headers.get("Location")
            if e.code not in (301, 302, 303, 307, 308) or not location:
                raise
            url = urllib.parse.urljoin(url, location)
except Exception as e:
    query = urllib.parse.urlencode({"error": "browser_failed", "error_description": "browser: %s" % e})
    opener.open(back + "?" + query, timeout=10).read()
)");
    std::filesystem::permissions(browser_program, std::filesystem::perms::owner_all);
    const std::string port = std::to_string(closed_port());
    ScopedEnv browser_env("BROWSER", browser_program.c_str());
    ScopedEnv port_env("JESTREL_OAUTH_PORT", port.c_str());

    FakeXAuth x;
    x.registered_redirect_uri = "http://127.0.0.1:" + port + "/callback";
    give_x_app(x);
    const ConnectResult result = build_flow("twitter", settings, secrets)->connect();  // no authorizer handed in
    EXPECT_THAT(x.problems(), IsEmpty());
    EXPECT_EQ(result.account, "@jestrel_ai");
    EXPECT_EQ(secrets->get("TWITTER_OAUTH_ACCESS_TOKEN"), x.access_token);
    EXPECT_EQ(secrets->get("TWITTER_OAUTH_REFRESH_TOKEN"), x.refresh_token);
}

// A browser that cannot reach the https listener (its certificate refused)
// still ends on the address Threads sent it to; pasted, that address finishes
// the sign-in, and the state is checked as for any other.
TEST_F(FlowsTest, ThreadsSignInCompletesFromAPastedAddressWithTheStateChecked) {
    TempDir bin;
    const std::filesystem::path ended_on = bin.path() / "address.txt";
    const std::filesystem::path browser_program = bin.path() / "browser";
    const std::string target = ended_on.string();
    write_text(browser_program, "#!/usr/bin/env python3\n"
                                "import os, sys, urllib.error, urllib.request\n"
                                "class Stay(urllib.request.HTTPRedirectHandler):\n"
                                "    def redirect_request(self, *args, **kwargs):\n"
                                "        return None\n"
                                "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), Stay)\n"
                                "location = '(no redirect)'\n"
                                "try:\n"
                                "    opener.open(sys.argv[1], timeout=10)\n"
                                "except urllib.error.HTTPError as e:\n"
                                "    location = e.headers.get('Location') or location\n"
                                "with open('" + target + ".part', 'w') as f:\n"
                                "    f.write(location)\n"
                                "os.rename('" + target + ".part', '" + target + "')\n");
    std::filesystem::permissions(browser_program, std::filesystem::perms::owner_all);
    const std::string port = std::to_string(closed_port());
    ScopedEnv browser_env("BROWSER", browser_program.c_str());
    ScopedEnv port_env("JESTREL_OAUTH_PORT", port.c_str());

    for (const bool forged : {true, false}) {
        SCOPED_TRACE(forged ? "forged state" : "the address as it came");
        std::filesystem::remove(ended_on);
        FakeThreadsAuth threads;
        threads.registered_redirect_uri = "https://127.0.0.1:" + port + "/callback";
        give_threads_app(threads);
        auto made = build_flow("threads", settings, secrets);  // the real sign-in, no stand-in
        EXPECT_EQ(made->redirect_address(), threads.registered_redirect_uri);
        auto pasted = std::make_shared<PastedCallback>();
        made->set_pasted_callback(pasted);
        auto connecting = std::async(std::launch::async, [&made] { return made->connect(); });

        std::optional<std::string> address;
        for (int i = 0; i < 1000 && !address; ++i) {
            if (std::filesystem::exists(ended_on)) address = read_text(ended_on);
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(address) << "the browser never ended anywhere";
        ASSERT_THAT(*address, ::testing::StartsWith(threads.registered_redirect_uri + "?code="));
        if (forged) *address = std::regex_replace(*address, std::regex("state=[^&#]*"), "state=forged-by-someone");
        EXPECT_EQ(pasted->deliver(*address), std::nullopt);

        if (forged) {
            try {
                connecting.get();
                ADD_FAILURE() << "connected with a forged state";
            } catch (const OAuthError& e) {
                EXPECT_EQ(std::string(e.what()), STATE_MISMATCH);
            }
            EXPECT_TRUE(all_empty(stored()));
        } else {
            EXPECT_EQ(connecting.get().account, "@jestrel.threads");
            EXPECT_EQ(secrets->get("THREADS_ACCESS_TOKEN"), threads.long_token);
        }
        EXPECT_THAT(threads.problems(), IsEmpty());
    }
}

}  // namespace
}  // namespace jestrel
