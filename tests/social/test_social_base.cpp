#include <ctime>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "jestrel/social/base.h"
#include "jestrel/social/connectors.h"
#include "jestrel/social/facebook.h"
#include "jestrel/social/instagram.h"
#include "jestrel/social/rate_limit.h"
#include "jestrel/social/threads.h"
#include "tests/fakes/fake_graph.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeGraph;
using testing::FakeService;
using testing::FakeThreads;
using testing::Reply;
using testing::ScopedServiceUrl;

// Rate-limit refusals name the time the limit lifts in local time (here UTC),
// with the day when it is not today; an answer that is no rate limit passes.
TEST(RateLimitTest, RefusalsNameWhenTheLimitLiftsInLocalTime) {
    testing::ScopedEnv utc("TZ", "UTC");
    tzset();
    const std::time_t now = 1797516000;  // Thursday 17 December 2026, 14:00 UTC
    const auto x_answer = [](long status, std::string reset) {
        net::HttpResponse r;
        r.status = status;
        r.body = R"({"title":"Too Many Requests","detail":"Too Many Requests","status":429})";
        if (!reset.empty()) r.headers = {{"x-rate-limit-reset", reset}};
        return r;
    };
    const auto meta_answer = [](Json code, std::string usage) {
        net::HttpResponse r;
        r.status = 400;
        r.body = Json{{"error", {{"message", "(#4) Application request limit reached"}, {"code", code}}}}.dump();
        if (!usage.empty()) r.headers = {{"X-Business-Use-Case-Usage", usage}};
        return r;
    };
    struct Case {
        const char* name;
        std::function<void()> check;
        std::string message;  // "" when it is no rate limit
    };
    const Case cases[] = {
        {"X with its reset", [&] { throw_if_x_rate_limited(x_answer(429, "1797516300"), now); },
         "rate limited by X until 14:05"},
        {"X resetting tomorrow", [&] { throw_if_x_rate_limited(x_answer(429, "1797586200"), now); },
         "rate limited by X until Fri 18 Dec 09:30"},
        {"X without a reset", [&] { throw_if_x_rate_limited(x_answer(429, ""), now); }, "rate limited by X"},
        {"X with a broken reset", [&] { throw_if_x_rate_limited(x_answer(429, "soon"), now); }, "rate limited by X"},
        {"X refusing otherwise", [&] { throw_if_x_rate_limited(x_answer(403, "1797516300"), now); }, ""},
        {"Meta code 4", [&] { throw_if_meta_rate_limited(Json::parse(meta_answer(4, "").body), meta_answer(4, ""),
                                                         "Facebook", now); },
         "rate limited by Facebook"},
        {"Meta code 613 with the time to regain access",
         [&] {
             const auto r = meta_answer(613, R"({"1049":[{"type":"pages","estimated_time_to_regain_access":25}]})");
             throw_if_meta_rate_limited(Json::parse(r.body), r, "Instagram", now);
         },
         "rate limited by Instagram until 14:25"},
        {"Meta business use case code", [&] { throw_if_meta_rate_limited(Json::parse(meta_answer(80002, "").body),
                                                                         meta_answer(80002, ""), "Instagram", now); },
         "rate limited by Instagram"},
        {"Meta other code", [&] { throw_if_meta_rate_limited(Json::parse(meta_answer(190, "").body),
                                                             meta_answer(190, ""), "Threads", now); },
         ""},
    };
    for (const Case& c : cases) {
        try {
            c.check();
            EXPECT_EQ(c.message, "") << c.name << ": no rate limit seen";
        } catch (const RateLimitedError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(PostResultTest, DescribeGivesOneLinePerOutcome) {
    PostResult posted_silently = PostResult::ok("instagram", "1789");
    PostResult failed_dry = PostResult::failure("facebook", "boom");
    failed_dry.dry_run = true;
    PostResult no_reason = PostResult::failure("threads", "");
    no_reason.error.reset();

    struct Case {
        PostResult result;
        std::string text;
    };
    const Case cases[] = {
        {PostResult::dry("twitter"), "twitter: dry run (nothing was published)"},
        {failed_dry, "facebook: dry run (nothing was published)"},  // dry run wins over failure
        {PostResult::ok("facebook", "1_2", "https://www.facebook.com/1_2"),
         "facebook: posted -> https://www.facebook.com/1_2"},
        {posted_silently, "instagram: posted"},
        {PostResult::failure("threads", "Invalid OAuth access token"), "threads: failed - Invalid OAuth access token"},
        {no_reason, "threads: failed - no reason given"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result.describe(), c.text);
}

// A connector whose answers the test scripts, recording what it was handed.
class StubConnector : public SocialConnector {
public:
    StubConnector(std::string key, std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                  std::shared_ptr<net::HttpTransport> http)
        : SocialConnector(std::move(settings), std::move(secrets), std::move(http)), key_(std::move(key)) {}

    std::string name() const override { return key_; }
    std::vector<std::string> missing_fields() const override { return missing; }
    std::optional<std::size_t> caption_limit() const override { return limit; }

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image) override {
        texts.push_back(text);
        images.push_back(image);
        if (fail_with) throw JestrelError(*fail_with);
        if (throw_odd) throw 42;
        return PostResult::ok(key_, "id-" + key_);
    }
    PostResult _verify() override {
        if (fail_with) throw JestrelError(*fail_with);
        return PostResult::ok(key_, "@" + key_);
    }

    std::vector<std::string> missing;
    std::optional<std::size_t> limit;
    std::optional<std::string> fail_with;
    bool throw_odd = false;
    std::vector<std::string> texts;
    std::vector<std::optional<std::filesystem::path>> images;

private:
    std::string key_;
};

ConnectorEntry stub(std::string key) {
    return {key, [key](auto settings, auto secrets, auto http) {
                return std::make_unique<StubConnector>(key, settings, secrets, http);
            }};
}

class ManagerTest : public testing::SocialTest {
protected:
    ManagerTest() { set("enabled_platforms", Json::array({"twitter", "facebook", "instagram", "threads"})); }

    SocialManager manager{settings, secrets, nullptr,
                          {stub("twitter"), stub("facebook"), stub("instagram"), stub("threads")}};
    StubConnector& of(const std::string& key) { return dynamic_cast<StubConnector&>(manager.connector(key)); }
};

TEST_F(ManagerTest, CaptionAddsTrimmedHashtagsAndOtherwiseLeavesTheJokeAlone) {
    struct Case {
        Json hashtags;
        std::string joke;
        std::string caption;
    };
    const Case cases[] = {
        {"#JestrelAI #Quipforge", "A joke.", "A joke.\n\n#JestrelAI #Quipforge"},
        {"   ", "  A joke.  ", "  A joke.  "},       // blank hashtags: the joke untouched, blanks included
        {"", "A joke.\n", "A joke.\n"},
        {nullptr, " A joke.", " A joke."},
        {42, " A joke.", " A joke."},                 // not a text: no hashtags
        {"  #a #b \n", "  A joke.\n\n", "A joke.\n\n\n\n#a #b"},  // leading blanks go, trailing lines stay
        {"\xE3\x80\x80#wide\xC2\xA0", "A joke.", "A joke.\n\n#wide"},  // Unicode blanks are trimmed too
    };
    for (const Case& c : cases) {
        set("hashtags", c.hashtags);
        EXPECT_EQ(manager.caption(c.joke), c.caption) << c.hashtags.dump();
    }
    settings->current()->remove("hashtags");  // the default applies
    EXPECT_EQ(manager.caption("A joke."), "A joke.\n\n#JestrelAI #Quipforge");
}

TEST_F(ManagerTest, DryRunFollowsTheSettingAndStaysOnWhenUnclear) {
    struct Case {
        Json value;
        bool dry;
    };
    const Case cases[] = {{true, true}, {false, false}, {nullptr, true}, {"false", false}, {"Off", false},
                          {"true", true}, {"maybe", true}, {0, false},   {1, true},          {Json::array(), true}};
    for (const Case& c : cases) {
        set("dry_run", c.value);
        std::vector<PostResult> results = manager.post_everywhere("joke");
        ASSERT_EQ(results.size(), 4u);
        for (const PostResult& r : results) {
            EXPECT_EQ(r.dry_run, c.dry) << c.value.dump();
            EXPECT_TRUE(r.success);
        }
    }
    settings->current()->remove("dry_run");
    EXPECT_TRUE(manager.post_everywhere("joke").at(0).dry_run);
    EXPECT_EQ(of("facebook").texts.size(), 4u);  // only the live runs reached the connector
}

TEST_F(ManagerTest, OneFailingConnectorDoesNotStopTheOthers) {
    set("dry_run", false);
    set("hashtags", "#t");
    of("facebook").fail_with = "facebook refused";
    of("instagram").throw_odd = true;
    std::vector<PostResult> results = manager.post_everywhere("joke", std::filesystem::path("/tmp/card.png"));

    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].describe(), "twitter: posted");
    EXPECT_EQ(results[1].describe(), "facebook: failed - facebook refused");
    EXPECT_EQ(results[2].describe(), "instagram: failed - unexpected failure");
    EXPECT_TRUE(results[3].success);
    EXPECT_EQ(results[3].remote_id, "id-threads");
    for (const char* key : {"twitter", "facebook", "instagram", "threads"}) {
        EXPECT_THAT(of(key).texts, ElementsAre("joke\n\n#t")) << key;  // one caption for all
        EXPECT_THAT(of(key).images, ElementsAre(std::filesystem::path("/tmp/card.png"))) << key;
    }
}

// Each network gets the caption its own limit allows: hashtags go from the end
// until it fits; a joke that is too long alone fails there before any request.
TEST_F(ManagerTest, CaptionsFitEachNetworksLimit) {
    SocialManager real{settings, secrets, nullptr};
    set("hashtags", "#JestrelAI  #Quipforge\n#Extra");  // 29 characters
    const std::string cjk_140 = [] {
        std::string text;
        for (int i = 0; i < 140; ++i) text += "\xE7\xAC\x91";  // 笑, two each on X
        return text;
    }();
    struct Row {
        const char* name;
        std::string platform;
        std::string joke;
        std::string caption;  // empty: refused
        std::string error;
    };
    const std::string all = "\n\n#JestrelAI  #Quipforge\n#Extra";
    const Row rows[] = {
        {"X, exactly 280", "twitter", std::string(249, 'a'), std::string(249, 'a') + all, ""},
        {"X, one over: the last tag goes, spacing kept", "twitter", std::string(250, 'a'),
         std::string(250, 'a') + "\n\n#JestrelAI  #Quipforge", ""},
        {"X, only the joke fits", "twitter", std::string(270, 'a'), std::string(270, 'a'), ""},
        {"X, CJK counted twice", "twitter", cjk_140, cjk_140, ""},
        {"X, too long alone", "twitter", std::string(281, 'a'), "",
         "the caption is 281 characters long as X counts them, and X allows 280"},
        {"X, CJK too long alone", "twitter", cjk_140 + "!", "",
         "the caption is 281 characters long as X counts them, and X allows 280"},
        {"Threads, room for all", "threads", std::string(281, 'a'), std::string(281, 'a') + all, ""},
        {"Threads, one tag left", "threads", std::string(480, 'a'), std::string(480, 'a') + "\n\n#JestrelAI", ""},
        {"Threads, too long alone", "threads", std::string(501, 'a'), "",
         "the caption is 501 characters long as Threads counts them, and Threads allows 500"},
        {"Facebook, no limit", "facebook", std::string(3000, 'a'), std::string(3000, 'a') + all, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SocialManager::FittedCaption fitted = real.caption_for(real.connector(row.platform), row.joke);
        if (row.error.empty()) {
            EXPECT_EQ(fitted.text, row.caption);
            EXPECT_FALSE(fitted.error) << *fitted.error;
        } else {
            EXPECT_EQ(fitted.error.value_or("(fits)"), row.error);
        }
    }

    // Posting: only the platform that cannot take the joke fails, and it is never called.
    set("dry_run", false);
    set("hashtags", "#a #b");
    of("twitter").limit = 10;
    of("threads").limit = 14;
    const std::vector<PostResult> results = manager.post_everywhere("0123456789ab");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].describe(), "twitter: failed - the caption is 12 characters long, and twitter allows 10");
    EXPECT_THAT(of("twitter").texts, IsEmpty());
    EXPECT_THAT(of("facebook").texts, ElementsAre("0123456789ab\n\n#a #b"));
    EXPECT_THAT(of("threads").texts, ElementsAre("0123456789ab"));
    // A dry run says so too, rather than promise a post the network refuses.
    set("dry_run", true);
    EXPECT_FALSE(manager.post_everywhere("0123456789ab").at(0).success);
}

TEST_F(ManagerTest, EnabledPlatformsKeepTheSettingsOrderAndDropKeysWithoutConnector) {
    set("dry_run", false);
    set("enabled_platforms", Json::array({"threads", "tiktok", 7, "facebook", "myspace"}));
    EXPECT_THAT(manager.enabled_platforms(), ElementsAre("threads", "facebook"));

    std::vector<PostResult> results = manager.post_everywhere("joke", std::filesystem::path());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].platform, "threads");
    EXPECT_EQ(results[1].platform, "facebook");
    EXPECT_THAT(of("threads").images, ElementsAre(std::nullopt));  // an empty path is no image

    set("enabled_platforms", "twitter");  // not a list
    EXPECT_THAT(manager.post_everywhere("joke"), IsEmpty());
    set("enabled_platforms", Json::array());
    EXPECT_THAT(manager.post_everywhere("joke"), IsEmpty());
}

TEST_F(ManagerTest, ConfiguredPlatformsInTableOrderAndLookupOfUnknownKeys) {
    of("twitter").missing = {"X credentials"};
    of("instagram").missing = {"Access token"};
    EXPECT_THAT(manager.configured_platforms(), ElementsAre("facebook", "threads"));

    EXPECT_TRUE(manager.connectors.contains("facebook"));
    EXPECT_FALSE(manager.connectors.contains("tiktok"));
    EXPECT_THROW(manager.connector("tiktok"), SocialError);
    try {
        manager.connector("tiktok");
    } catch (const SocialError& e) {
        EXPECT_THAT(e.what(), HasSubstr("tiktok"));
    }
}

TEST_F(ManagerTest, FollowsASettingsReloadAtOnce) {
    set("dry_run", false);
    auto fresh = std::make_shared<Settings>();
    fresh->set("enabled_platforms", Json::array({"instagram"}));
    fresh->set("hashtags", "#new");
    fresh->set("dry_run", false);
    settings->replace(fresh);
    std::vector<PostResult> results = manager.post_everywhere("joke");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(of("instagram").texts, ElementsAre("joke\n\n#new"));
}

TEST_F(ManagerTest, VerifyHasNoDryRunShortcutAndCatchesFailures) {
    set("dry_run", true);
    of("twitter").missing = {"X credentials - connect in the Connectors tab, or paste API keys in Accounts"};
    of("facebook").fail_with = "Error validating access token";
    EXPECT_EQ(of("twitter").verify().describe(),
              "twitter: failed - missing credentials: X credentials - connect in the Connectors tab, or paste API "
              "keys in Accounts");
    EXPECT_EQ(of("facebook").verify().error, "Error validating access token");
    EXPECT_EQ(of("threads").verify().remote_id, "@threads");
}

// The real connectors with nothing stored: the credential checks of the base.
class ConnectorContractTest : public testing::SocialTest {};

TEST_F(ConnectorContractTest, MissingCredentialsAreNamedByTheirLabelsAndDryRunNeedsNone) {
    FakeService nobody;  // any request would show up here
    ScopedServiceUrl graph(net::Service::Graph, nobody);
    ScopedServiceUrl threads_url(net::Service::ThreadsGraph, nobody);

    set("enabled_platforms", Json::array({"twitter", "facebook", "instagram", "threads", "tiktok"}));
    SocialManager manager(settings, secrets);
    std::vector<PostResult> dry = manager.post_everywhere("joke", std::filesystem::path("/no/such/card.png"));
    ASSERT_EQ(dry.size(), manager.enabled_platforms().size());
    for (const PostResult& r : dry) {
        EXPECT_TRUE(r.success && r.dry_run) << r.describe();
        EXPECT_EQ(r.describe(), r.platform + ": dry run (nothing was published)");
    }

    FacebookConnector facebook(settings, secrets);
    EXPECT_FALSE(facebook.is_configured());
    EXPECT_EQ(facebook.post("joke").error, "missing credentials: Facebook Page ID, Page access token");
    EXPECT_EQ(facebook.verify().error, "missing credentials: Facebook Page ID, Page access token");
    secrets->set("FACEBOOK_PAGE_ID", "123");
    EXPECT_EQ(facebook.post("joke").error, "missing credentials: Page access token");

    InstagramConnector instagram(settings, secrets);
    EXPECT_TRUE(instagram.requires_image());
    EXPECT_FALSE(facebook.requires_image());
    EXPECT_THAT(instagram.missing_fields(),
                ElementsAre("Instagram business account ID", "Access token (same as Page token)"));
    ThreadsConnector threads(settings, secrets);
    EXPECT_EQ(threads.verify().error, "missing credentials: Threads user ID, Threads access token");
    secrets->set("THREADS_USER_ID", "1");
    secrets->set("THREADS_ACCESS_TOKEN", "tok");
    EXPECT_TRUE(threads.is_configured());

    EXPECT_EQ(nobody.request_count(), 0u);
}

TEST_F(ConnectorContractTest, TheBaseHasNoFieldsAndVerifiesWithoutAnswer) {
    struct Bare : SocialConnector {
        using SocialConnector::SocialConnector;
        PostResult _publish(const std::string&, const std::optional<std::filesystem::path>&) override {
            return PostResult::ok(name());
        }
    } bare(settings, secrets);
    EXPECT_EQ(bare.name(), "base");
    EXPECT_THAT(bare.missing_fields(), IsEmpty());
    PostResult verified = bare.verify();
    EXPECT_TRUE(verified.success);
    EXPECT_EQ(verified.platform, "base");
    EXPECT_FALSE(verified.remote_id || verified.permalink || verified.error);
    EXPECT_EQ(bare.timeout, std::chrono::seconds(30));
}

TEST(ConnectorTableTest, PlatformsInOrderWithLabels) {
    std::vector<std::string> keys;
    for (const ConnectorEntry& entry : CONNECTORS) keys.push_back(entry.key);
    EXPECT_THAT(keys, ElementsAre("twitter", "facebook", "instagram", "threads"));

    std::vector<std::string> labels;
    for (const auto& [key, label] : PLATFORM_LABELS) labels.push_back(key + "=" + label);
    EXPECT_THAT(labels, ElementsAre("twitter=X / Twitter", "facebook=Facebook Page", "instagram=Instagram",
                                    "threads=Threads", "tiktok=TikTok"));
    EXPECT_EQ(platform_label("tiktok"), "TikTok");
}

// Real connectors against stand-ins that fail in every way they can: known
// secret values must show up in no result, no describe text and no log line.
TEST_F(ConnectorContractTest, NoSecretReachesAResultOrTheLog) {
    testing::TempDir logs;
    logging::configure_logging_to(logs.path() / "jestrel.log");

    FakeGraph graph;
    FakeThreads threads;
    graph.store_credentials(*secrets);
    threads.store_credentials(*secrets);
    secrets->set("IMGBB_API_KEY", "imgbb-key-5ec7e7");
    std::vector<std::string> known = {FakeGraph::PAGE_TOKEN, FakeGraph::IG_TOKEN, FakeThreads::TOKEN,
                                      "imgbb-key-5ec7e7"};
    known.push_back(net::percent_encode(FakeGraph::IG_TOKEN));  // as queries and forms carry it
    FakeService imgbb;
    ScopedServiceUrl imgbb_url(net::Service::ImgBB, imgbb);
    testing::TempDir cards;
    const auto card = cards.path() / "card.png";
    testing::write_text(card, "PNG");

    // Every answer echoes whatever the request carried, the way careless error
    // pages do, in JSON error objects, HTML pages and bodies that are not JSON.
    auto echo = [](int status, bool json, bool error_object) {
        return [=](const testing::RecordedRequest& r) {
            std::string everything = r.target + " " + r.body;
            for (const auto& part : r.parts) everything += " " + part.content;
            if (!json) return Reply::text(status, "<html><body>Bad request " + everything + "</body></html>",
                                          "text/html");
            if (error_object) return Reply::json({{"error", {{"message", "rejected " + everything}}}}, status);
            return Reply::json({{"error", {{"code", 1}}}, {"echo", everything}}, status);
        };
    };
    const std::vector<std::function<Reply(const testing::RecordedRequest&)>> behaviours = {
        echo(400, true, true), echo(200, true, true), echo(500, true, false),
        echo(502, false, false), echo(200, false, false)};

    std::vector<std::string> texts;
    set("dry_run", false);
    set("enabled_platforms", Json::array({"facebook", "instagram", "threads"}));
    SocialManager manager(settings, secrets);
    for (const auto& behave : behaviours) {
        graph.service().on("*", ".*", behave);
        threads.service().on("*", ".*", behave);
        imgbb.on("*", ".*", behave);
        for (const auto& image : {std::optional<std::filesystem::path>(card), std::optional<std::filesystem::path>()})
            for (const PostResult& r : manager.post_everywhere("joke", image)) {
                EXPECT_FALSE(r.success) << r.describe();
                texts.push_back(r.describe());
            }
        {
            // Past the image host, so that Instagram's own calls fail too.
            testing::ScopedEnv served("INSTAGRAM_IMAGE_BASE_URL", "https://cards.example");
            texts.push_back(manager.connector("instagram").post("joke", card).describe());
        }
        for (const char* key : {"facebook", "instagram", "threads"}) texts.push_back(manager.connector(key).verify().describe());
    }
    // A body cut after 200 characters leaves no piece of a secret at the end.
    const std::string cut_body = R"({"e":")" + std::string(184, 'x') + FakeGraph::PAGE_TOKEN + R"("})";
    graph.service().on("*", ".*", Reply::text(400, cut_body, "application/json"));
    EXPECT_EQ(manager.connector("facebook").post("joke").error, R"({"e":")" + std::string(184, 'x') + "[redacted]");

    // Time-outs and refused connections name the request, never its query.
    for (auto& connector : manager.connectors) connector.second->timeout = std::chrono::milliseconds(150);
    graph.service().on("*", ".*", Reply::hang());
    for (const char* key : {"facebook", "instagram"}) texts.push_back(manager.connector(key).verify().describe());
    {
        ScopedServiceUrl refused(net::Service::ThreadsGraph, testing::closed_url());
        texts.push_back(manager.connector("threads").verify().describe());
    }

    EXPECT_GT(graph.service().request_count(), 10u);
    texts.push_back(testing::read_text(logs.path() / "jestrel.log"));
    for (const std::string& text : texts)
        for (const std::string& secret : known) EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << text;
    logging::reset_logging_for_testing();
}

}  // namespace
}  // namespace jestrel
