#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jestrel/core/logging.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/social/base.h"
#include "jestrel/social/connectors.h"
#include "jestrel/social/rate_limit.h"
#include "jestrel/social/twitter.h"
#include "jestrel/social/x_client.h"
#include "tests/fakes/fake_x.h"
#include "tests/support/temp_home.h"

using namespace jestrel;
namespace jt = jestrel::testing;
using namespace std::chrono_literals;
using jestrel::testing::FakeX;
using jestrel::testing::RecordedRequest;
using jestrel::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* X_SECRET_NAMES[] = {
    "TWITTER_API_KEY",           "TWITTER_API_SECRET",          "TWITTER_ACCESS_TOKEN",
    "TWITTER_ACCESS_TOKEN_SECRET", "TWITTER_OAUTH_ACCESS_TOKEN", "TWITTER_OAUTH_REFRESH_TOKEN",
    "TWITTER_OAUTH_EXPIRES_AT",  "TWITTER_OAUTH_CLIENT_ID",     "TWITTER_OAUTH_CLIENT_SECRET"};

const std::string MISSING =
    "missing credentials: X credentials - connect in the Connectors tab, or paste API keys in Accounts";
const std::string PERMALINK = "https://x.example/i/web/status/1800000000000000001";

class TwitterTest : public jt::TempHomeTest {
protected:
    TwitterTest() {
        for (const char* name : X_SECRET_NAMES) env_.push_back(std::make_unique<jt::ScopedEnv>(name, nullptr));
        log_ = home() / "jestrel.log";
        logging::configure_logging_to(log_);
        secrets = std::make_shared<SecretStore>(nullptr);
        settings = std::make_shared<SharedSettings>();
        x = std::make_unique<FakeX>();
        connector = std::make_unique<TwitterConnector>(settings, secrets);
    }

    // The first `count` of the four user-context keys.
    void give_oauth1(int count = 4) {
        const std::string values[] = {x->keys.consumer_key, x->keys.consumer_secret, x->keys.token,
                                      x->keys.token_secret};
        for (int i = 0; i < 4; ++i) secrets->set(X_SECRET_NAMES[i], i < count ? values[i] : "");
    }
    // The fake's current bearer token, expiring in `expires_in` seconds (0: never).
    void give_oauth2(long long expires_in = 0, std::string refresh_token = "") {
        TokenStore(*secrets, "twitter").save(x->bearer(), refresh_token, expires_in);
    }
    void clear_secrets() {
        for (const char* name : X_SECRET_NAMES) secrets->set(name, "");
    }
    std::filesystem::path image() const {
        const auto path = home() / "card.jpg";
        jt::write_text(path, "\xFF\xD8\xFF jpeg bytes");
        return path;
    }
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const {
        return x->server().requests_to(method, path);
    }
    std::string log() const { return jt::read_text(log_); }

    std::vector<std::unique_ptr<jt::ScopedEnv>> env_;
    std::filesystem::path log_;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<SharedSettings> settings;
    std::unique_ptr<FakeX> x;
    std::unique_ptr<TwitterConnector> connector;
};

TEST_F(TwitterTest, TheUserContextKeysWinOverTheOAuth2Token) {
    struct Case {
        const char* name;
        int keys;
        bool token;
        std::string way;  // "OAuth ", "Bearer " or "" for none
    };
    const std::vector<Case> cases = {
        {"four keys and a token", 4, true, "OAuth "}, {"four keys", 4, false, "OAuth "},
        {"three keys and a token", 3, true, "Bearer "}, {"a token", 0, true, "Bearer "},
        {"three keys", 3, false, ""},                   {"nothing", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_secrets();
        give_oauth1(c.keys);
        if (c.token) give_oauth2(0);
        x->server().clear_requests();

        const PostResult posted = connector->post("hello", std::nullopt);
        const PostResult verified = connector->verify();
        if (c.way.empty()) {
            EXPECT_THAT(connector->missing_fields(), ElementsAre(std::string(TwitterConnector::MISSING_LABEL)));
            EXPECT_FALSE(connector->is_configured());
            EXPECT_EQ(posted.error, MISSING);
            EXPECT_EQ(verified.error, MISSING);
            EXPECT_EQ(x->server().request_count(), 0u);
            continue;
        }
        EXPECT_THAT(connector->missing_fields(), IsEmpty());
        EXPECT_TRUE(posted.success) << posted.describe();
        EXPECT_TRUE(verified.success) << verified.describe();
        EXPECT_THAT(requests("POST", "/2/tweets").at(0).header("Authorization"), StartsWith(c.way));
        EXPECT_THAT(requests("GET", "/2/users/me").at(0).header("Authorization"), StartsWith(c.way));
    }
    EXPECT_THAT(x->problems(), IsEmpty());
}

TEST_F(TwitterTest, PostsWithTheKeysThroughTheSignedV2UploadAndPost) {
    give_oauth1();
    const PostResult r = connector->post("Why did the joke cross the road?", image());
    EXPECT_THAT(x->problems(), IsEmpty());
    ASSERT_TRUE(r.success) << r.describe();
    EXPECT_EQ(r.platform, "twitter");
    EXPECT_EQ(r.remote_id, "1800000000000000001");
    EXPECT_EQ(r.permalink, PERMALINK);
    EXPECT_EQ(r.describe(), "twitter: posted -> " + PERMALINK);

    const auto upload = requests("POST", "/2/media/upload");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_THAT(upload[0].header("Authorization"), StartsWith("OAuth "));
    EXPECT_EQ(upload[0].part("media")->filename, "card.jpg");
    EXPECT_EQ(upload[0].part("media")->content_type, "image/jpeg");
    EXPECT_EQ(upload[0].part("media_category")->content, "tweet_image");
    EXPECT_EQ(requests("POST", "/2/tweets").at(0).json(),
              Json::parse(R"({"text":"Why did the joke cross the road?",
                              "media":{"media_ids":["720000000000000002"]}})"));
    EXPECT_TRUE(requests("POST", "/1.1/media/upload.json").empty());
}

// X's 429 on either way in is reported with the end of its window, once: no
// retry, and the result says it was the rate, not the post.
TEST_F(TwitterTest, RateLimitsAreReportedOnceWithTheirResetTime) {
    jt::ScopedEnv utc("TZ", "UTC");
    tzset();
    const std::time_t reset = std::time(nullptr) + 15 * 60;
    x->server().on("POST", "/2/tweets",
                   Reply{.status = 429,
                         .body = R"({"title":"Too Many Requests","detail":"Too Many Requests","status":429})",
                         .headers = {{"x-rate-limit-limit", "17"},
                                     {"x-rate-limit-remaining", "0"},
                                     {"x-rate-limit-reset", std::to_string(reset)}}});
    for (const bool keys : {true, false}) {
        clear_secrets();
        if (keys) give_oauth1(); else give_oauth2();
        x->server().clear_requests();
        const PostResult r = connector->post("hello", std::nullopt);
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.rate_limited);
        EXPECT_EQ(r.error, rate_limit_message("X", reset));
        EXPECT_THAT(r.error.value_or(""), StartsWith("rate limited by X until "));
        EXPECT_EQ(requests("POST", "/2/tweets").size(), 1u) << keys;
    }
}

TEST_F(TwitterTest, PostsWithTheTokenThroughTheV2UploadAndPost) {
    give_oauth2();
    const PostResult with_image = connector->post("caption \xF0\x9F\x98\x82", image());
    ASSERT_TRUE(with_image.success) << with_image.describe();
    EXPECT_EQ(with_image.permalink, PERMALINK);

    const auto upload = requests("POST", "/2/media/upload").at(0);
    EXPECT_EQ(upload.header("Authorization"), "Bearer " + x->bearer());
    EXPECT_EQ(upload.part("media")->filename, "card.jpg");
    EXPECT_EQ(upload.part("media")->content, "\xFF\xD8\xFF jpeg bytes");
    EXPECT_EQ(upload.part("media_category")->content, "tweet_image");
    const auto post = requests("POST", "/2/tweets").at(0);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.json(), Json::parse(R"({"text":"caption \ud83d\ude02","media":{"media_ids":["720000000000000002"]}})"));

    EXPECT_TRUE(connector->post("no picture", std::filesystem::path()).success);  // an empty path is no image
    EXPECT_EQ(x->server().last_request().json(), Json::parse(R"({"text":"no picture"})"));
    EXPECT_EQ(requests("POST", "/2/media/upload").size(), 1u);
    EXPECT_THAT(x->problems(), IsEmpty());
}

TEST_F(TwitterTest, EveryV2UploadAnswerShape) {
    give_oauth2();
    struct Case {
        Reply answer;
        std::string media_id;  // "" when the post must fail
        std::string error;     // the whole message, or a part for non-JSON answers
    };
    const std::vector<Case> cases = {
        {Reply::json({{"data", {{"id", "1"}}}}), "1", ""},
        {Reply::json({{"id", "2"}}), "2", ""},
        {Reply::json({{"media_id_string", "3"}}), "3", ""},
        {Reply::json({{"data", Json::object()}, {"id", 4}}), "4", ""},
        {Reply::json({{"data", {{"media_key", "3_5"}}}, {"media_id_string", "5"}}), "5", ""},
        {Reply::json({{"data", {{"id", 123}}}}), "123", ""},
        {Reply::json(Json::object()), "", "X media upload failed: {}"},
        {Reply::json({{"errors", Json::array({{{"message", "bad"}}})}}, 400), "",
         R"(X media upload failed: {"errors":[{"message":"bad"}]})"},
        {Reply::json(Json::array()), "", "X media upload failed: []"},
        {Reply::text(502, "<html>Bad gateway</html>", "text/html"), "", "/2/media/upload returned HTTP 502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.body);
        x->server().on("POST", "/2/media/upload", c.answer);
        x->server().clear_requests();
        const PostResult r = connector->post("hi", image());
        if (c.media_id.empty()) {
            EXPECT_FALSE(r.success);
            EXPECT_THAT(r.error.value_or(""), HasSubstr(c.error));
            EXPECT_TRUE(requests("POST", "/2/tweets").empty());
        } else {
            EXPECT_TRUE(r.success) << r.describe();
            EXPECT_EQ(requests("POST", "/2/tweets").at(0).json()["media"]["media_ids"], Json::array({c.media_id}));
        }
    }
}

TEST_F(TwitterTest, EveryPostAnswerShapeOnBothPaths) {
    struct Case {
        bool oauth1;
        Reply answer;
        std::string error;  // "" for success; else the whole message or, for non-JSON answers, a part
    };
    const std::string huge(100'000, 'h');
    const std::vector<Case> cases = {
        {false, Reply::json({{"title", "Forbidden"}, {"detail", "You are not permitted to perform this action."}}, 403),
         "X refused the post: You are not permitted to perform this action."},
        {false, Reply::json({{"title", "Too Many Requests"}}, 429), "rate limited by X"},  // no reset header
        {false, Reply::json({{"errors", Json::array({{{"message", "x"}}})}}, 400),
         R"(X refused the post: {"errors":[{"message":"x"}]})"},
        {false, Reply::json(Json::array()), "X refused the post: []"},
        {false, Reply::json({{"detail", huge}}, 400), "X refused the post: " + std::string(300, 'h') + "..."},
        {false, Reply::json({{"data", Json::object()}}, 201), "no tweet id returned"},
        {false, Reply::json({{"data", nullptr}}, 201), "no tweet id returned"},
        {false, Reply::json({{"data", "1800"}}, 201), "no tweet id returned"},
        {false, Reply::text(502, "<html>Bad gateway</html>", "text/html"), "/2/tweets returned HTTP 502"},
        {false, Reply::text(200, "ok", "text/plain"), "/2/tweets answered with something that is not JSON"},
        {true, Reply::json({{"data", Json::object()}}, 201), "no tweet id returned"},
        {true, Reply::json({{"title", "Forbidden"}, {"detail", "Duplicate content."}}, 403),
         "X refused the post (HTTP 403): Duplicate content."},
        {true, Reply::text(200, "<html/>", "text/html"), "/2/tweets answered with something that is not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.oauth1 ? "keys: " : "token: ") + c.answer.body.substr(0, 80));
        clear_secrets();
        c.oauth1 ? give_oauth1() : give_oauth2();
        x->server().on("POST", "/2/tweets", c.answer);
        const PostResult r = connector->post("hi", std::nullopt);
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.remote_id);
        EXPECT_FALSE(r.permalink);
        if (c.error.starts_with("/"))
            EXPECT_THAT(r.error.value_or(""), HasSubstr(c.error));
        else
            EXPECT_EQ(r.error, c.error);
    }

    // A numeric id is read as its digits.
    give_oauth2();
    x->server().on("POST", "/2/tweets", Reply::json({{"data", {{"id", 1234}}}}, 201));
    const PostResult r = connector->post("hi", std::nullopt);
    EXPECT_EQ(r.remote_id, "1234");
    EXPECT_EQ(r.permalink, "https://x.example/i/web/status/1234");
}

TEST_F(TwitterTest, AnOAuth2TokenAboutToExpireIsRefreshedFirst) {
    secrets->set("TWITTER_OAUTH_CLIENT_ID", x->client_id);
    struct Case {
        const char* name;
        long long expires_in;  // 0: never
        bool refresh_token;
        bool fake_knows_refresh_token;
        bool refreshed;
    };
    const std::vector<Case> cases = {
        {"inside the leeway", 60, true, true, true},
        {"outside the leeway", 3600, true, true, false},
        {"never expires", 0, true, true, false},
        {"no refresh token", 60, false, true, false},
        {"refresh refused", 60, true, false, false},  // the old token goes out and X decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_secrets();
        secrets->set("TWITTER_OAUTH_CLIENT_ID", x->client_id);
        x->set_bearer("bearer-jestrel-0005");
        x->set_refresh_token(c.fake_knows_refresh_token ? "refresh-jestrel-0006" : "rotated-elsewhere");
        give_oauth2(c.expires_in, c.refresh_token ? "refresh-jestrel-0006" : "");
        x->server().clear_requests();

        const PostResult r = connector->post("hi", std::nullopt);
        EXPECT_TRUE(r.success) << r.describe();
        const bool asked = !requests("POST", "/2/oauth2/token").empty();
        EXPECT_EQ(asked, c.refresh_token && c.expires_in == 60);
        const std::string used = requests("POST", "/2/tweets").at(0).header("Authorization");
        EXPECT_EQ(used, c.refreshed ? "Bearer bearer-jestrel-refreshed-0007" : "Bearer bearer-jestrel-0005");
        EXPECT_EQ(TokenStore(*secrets, "twitter").access_token(),
                  c.refreshed ? "bearer-jestrel-refreshed-0007" : "bearer-jestrel-0005");
    }

    // A refused refresh of a token X no longer takes: X's answer is the result.
    clear_secrets();
    secrets->set("TWITTER_OAUTH_CLIENT_ID", x->client_id);
    give_oauth2(60, "refresh-jestrel-0006");
    x->set_bearer("only-the-new-one");
    x->set_refresh_token("rotated-elsewhere");
    EXPECT_EQ(connector->post("hi", std::nullopt).error, "X refused the post: Unauthorized");
    EXPECT_EQ(connector->verify().error, "could not read account");
    EXPECT_THAT(log(), HasSubstr("WARNING X refresh failed: "));

    // The account test refreshes too.
    x->set_refresh_token("refresh-jestrel-0006");
    x->set_bearer("bearer-jestrel-refreshed-0007");
    const PostResult verified = connector->verify();
    EXPECT_EQ(verified.remote_id, "jestrel_ai");
}

// Posts from the scheduler and a window worker at once, both finding the token
// due: each may refresh, and each posts with whatever the store holds afterwards.
TEST_F(TwitterTest, ConcurrentPostsWithATokenDueForRefresh) {
    secrets->set("TWITTER_OAUTH_CLIENT_ID", x->client_id);
    x->set_refresh_answer("bearer-jestrel-refreshed-0007", "", 7200);  // the refresh token stays valid
    give_oauth2(60, "refresh-jestrel-0006");
    std::vector<PostResult> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = connector->post("joke " + std::to_string(i), std::nullopt); });
    for (std::thread& t : threads) t.join();
    for (const PostResult& r : results) EXPECT_TRUE(r.success) << r.describe();
    EXPECT_GE(requests("POST", "/2/oauth2/token").size(), 1u);
    for (const auto& post : requests("POST", "/2/tweets"))
        EXPECT_EQ(post.header("Authorization"), "Bearer bearer-jestrel-refreshed-0007");
    EXPECT_THAT(x->problems(), IsEmpty());
}

TEST_F(TwitterTest, TheAccountTestOnBothPaths) {
    struct Case {
        const char* name;
        bool oauth1;
        std::optional<Reply> answer;  // nullopt: the fake's own
        std::string error;            // "" for success
    };
    const std::vector<Case> cases = {
        {"keys", true, std::nullopt, ""},
        {"token", false, std::nullopt, ""},
        {"token refused", false, Reply::json({{"title", "Unauthorized"}, {"detail", "Unauthorized"}}, 401),
         "could not read account"},
        {"token without user name", false, Reply::json({{"data", {{"id", "1"}}}}), "could not read account"},
        {"token, data not an object", false, Reply::json({{"data", "jestrel"}}), "could not read account"},
        {"token, not JSON", false, Reply::text(503, "<html/>", "text/html"), "returned HTTP 503"},
        {"keys without data", true, Reply::json({{"errors", Json::array()}}), "could not read account"},
        {"keys refused", true, Reply::json({{"title", "Unauthorized"}, {"detail", "Unauthorized"}}, 401),
         "X refused the account lookup (HTTP 401): Unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x.reset();  // a fresh stand-in with its own handlers (the old one's addresses go first)
        x = std::make_unique<FakeX>();
        clear_secrets();
        c.oauth1 ? give_oauth1() : give_oauth2();
        if (c.answer) x->server().on("GET", "/2/users/me", *c.answer);
        const PostResult r = connector->verify();
        if (c.error.empty()) {
            EXPECT_TRUE(r.success) << r.describe();
            EXPECT_EQ(r.remote_id, "jestrel_ai");
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_FALSE(r.success);
            EXPECT_FALSE(r.remote_id);
            EXPECT_THAT(r.error.value_or(""), HasSubstr(c.error));
        }
        EXPECT_THAT(x->problems(), IsEmpty());
    }
}

TEST_F(TwitterTest, AMissingImageIsAFailedResultOnBothPaths) {
    for (const bool oauth1 : {true, false}) {
        clear_secrets();
        oauth1 ? give_oauth1() : give_oauth2();
        const PostResult r = connector->post("hi", home() / "no such card.png");
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.error.value_or(""), HasSubstr("no such card.png"));
    }
    EXPECT_EQ(x->server().request_count(), 0u);
}

TEST_F(TwitterTest, SlowAnswersEndAtTheTimeLimit) {
    EXPECT_EQ(connector->timeout, 60s);
    connector->timeout = 200ms;
    x->server().on("POST", "/2/tweets", Reply::hang());
    for (const bool oauth1 : {true, false}) {
        clear_secrets();
        oauth1 ? give_oauth1() : give_oauth2();
        const PostResult r = connector->post("hi", std::nullopt);
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.error.value_or(""), HasSubstr("timed out")) << oauth1;
    }
}

// Known secret values go through stand-ins that fail in every way and quote back
// all they were sent; no message and no log line may carry any of them.
TEST_F(TwitterTest, NoSecretReachesAResultAMessageOrTheLog) {
    const std::vector<std::string> values = {
        x->keys.consumer_key, x->keys.consumer_secret, x->keys.token, x->keys.token_secret,
        "bearer-secret-0010",  "refresh-secret-0011",   "client-secret-jestrel-0012",
    };
    std::mutex mutex;
    std::vector<std::string> signatures;
    x->server().on("*", ".*", [&](const RecordedRequest& r) {
        if (auto oauth = jt::parse_oauth_header(r.header("Authorization"))) {
            std::lock_guard lock(mutex);
            signatures.push_back((*oauth)["oauth_signature"]);
        }
        std::string quoted = r.target + " " + r.header("Authorization") + " " + r.body;
        for (const auto& part : r.parts) quoted += " " + part.content;
        return Reply::json({{"detail", quoted}, {"error_description", quoted}, {"echo", quoted}}, 400);
    });

    std::vector<PostResult> results;
    give_oauth1();
    results.push_back(connector->post("with keys", image()));  // upload refused
    results.push_back(connector->post("with keys", std::nullopt));
    results.push_back(connector->verify());

    clear_secrets();
    secrets->set("TWITTER_OAUTH_CLIENT_ID", "jestrel-client-id");
    secrets->set("TWITTER_OAUTH_CLIENT_SECRET", "client-secret-jestrel-0012");
    TokenStore(*secrets, "twitter").save("bearer-secret-0010", "refresh-secret-0011", 30);  // due for a refresh
    results.push_back(connector->post("with token", image()));
    results.push_back(connector->post("with token", std::nullopt));
    results.push_back(connector->verify());
    x->server().on("*", ".*", Reply::text(500, "Internal error for Bearer bearer-secret-0010"));
    results.push_back(connector->post("with token", std::nullopt));
    {
        jt::ScopedServiceUrl closed(net::Service::XApi, jt::closed_url());
        results.push_back(connector->post("with token", std::nullopt));
    }

    std::string everything = log();
    for (const PostResult& r : results) {
        EXPECT_FALSE(r.success) << r.describe();
        everything += "\n" + r.describe() + " " + r.remote_id.value_or("") + " " + r.permalink.value_or("");
    }
    EXPECT_GE(signatures.size(), 3u);
    // base64("jestrel-client-id:client-secret-jestrel-0012"): the Basic header of the refresh
    const std::string basic = "amVzdHJlbC1jbGllbnQtaWQ6Y2xpZW50LXNlY3JldC1qZXN0cmVsLTAwMTI=";
    std::vector<std::string> forbidden = values;
    forbidden.insert(forbidden.end(), signatures.begin(), signatures.end());
    forbidden.push_back(basic);
    for (const std::string& secret : forbidden) {
        EXPECT_THAT(everything, Not(HasSubstr(secret))) << secret;
        EXPECT_THAT(everything, Not(HasSubstr(xapi::oauth_encode(secret)))) << secret;
    }
    EXPECT_THAT(everything, HasSubstr("[redacted]"));
    EXPECT_THAT(everything, HasSubstr("X refresh failed"));
}

TEST_F(TwitterTest, TheManagerPostsToXFirst) {
    SocialManager manager(settings, secrets);
    ASSERT_FALSE(manager.connectors.keys().empty());
    EXPECT_EQ(manager.connectors.keys().front(), "twitter");
    EXPECT_EQ(manager.connector("twitter").name(), "twitter");

    auto record = std::make_shared<Settings>();
    record->set("enabled_platforms", Json::array({"twitter"}));
    record->set("dry_run", false);
    record->set("hashtags", "#JestrelAI");
    settings->replace(record);
    give_oauth2();
    const std::vector<PostResult> results = manager.post_everywhere("A joke.", std::nullopt);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].describe(), "twitter: posted -> " + PERMALINK);
    EXPECT_EQ(requests("POST", "/2/tweets").at(0).json()["text"], "A joke.\n\n#JestrelAI");
}

// X weighs what it counts: links are 23 whatever their length, CJK and most
// symbols 2, an emoji sequence 2 however many code points it joins.
TEST(XWeightedLengthTest, CountsAsXCounts) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t length;
    };
    const Row rows[] = {
        {"latin", "Hello, World!", 13},
        {"accents and other scripts below U+1100", "Ünïcödé Привет שלום", 19},
        {"combining mark composed first", "e\xCC\x81", 1},
        {"CJK", "日本語のジョーク", 16},
        {"light punctuation, heavy ellipsis", "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x94 \xE2\x80\xA6", 6 + 2},
        {"a long link", "see https://example.com/a/very/long/path?with=query&and=more.", 4 + 23 + 1},
        {"bare generic domain", "visit Example.COM now", 6 + 23 + 4},
        {"country domain only with a path", "bit.ly/xyz vs do.it", 23 + 4 + 5},
        {"email is no link", "bob@example.com", 15},
        {"scheme alone is no link", "http:// x", 9},
        {"emoji", "\xF0\x9F\x91\x8D", 2},
        {"skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
        {"joined family", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},
        {"flag", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},
        {"keycap", "1\xEF\xB8\x8F\xE2\x83\xA3", 2},
        {"heart with presentation selector", "\xE2\x9D\xA4\xEF\xB8\x8F!", 3},
    };
    for (const Row& row : rows) EXPECT_EQ(TwitterConnector::x_weighted_length(row.text), row.length) << row.name;
}

}  // namespace
