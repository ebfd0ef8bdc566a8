#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/social/facebook.h"
#include "jestrel/signin/account_status.h"
#include "jestrel/signin/oauth_flows.h"
#include "tests/fakes/fake_graph.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeGraph;
using testing::Reply;
using testing::ScopedServiceUrl;

constexpr const char* WEB = "https://facebook.example";

class FacebookTest : public testing::SocialTest {
protected:
    FacebookTest() { graph.store_credentials(*secrets); }

    std::string path(const std::string& edge = "") const {
        return std::string("/v25.0/") + FakeGraph::PAGE_ID + (edge.empty() ? "" : "/" + edge);
    }

    FakeGraph graph;
    ScopedServiceUrl web{net::Service::FacebookWeb, WEB};
    FacebookConnector facebook{settings, secrets};
    testing::TempDir dir;
};

TEST_F(FacebookTest, TextPostGoesToTheFeedWithTheCaptionAsMessage) {
    for (const auto& image : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
        graph.service().clear_requests();
        PostResult result = facebook.post("Caption with ümlaut & a + sign\n\n#tags", image);
        ASSERT_TRUE(result.success) << result.describe();
        auto sent = graph.requests_to("POST", path("feed"));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].form_value("message"), "Caption with ümlaut & a + sign\n\n#tags");
        // A feed post answers with its id alone.
        EXPECT_THAT(*result.remote_id, ::testing::StartsWith(std::string(FakeGraph::PAGE_ID) + "_"));
        EXPECT_EQ(result.permalink, std::string(WEB) + "/" + *result.remote_id);
        EXPECT_EQ(result.describe(), "facebook: posted -> " + *result.permalink);
    }
    EXPECT_THAT(graph.problems(), IsEmpty());
}

TEST_F(FacebookTest, PhotoPostSendsTheFileAndLinksTheFeedPostNotThePhoto) {
    const auto card = dir.path() / "jestrel-7 card.png";
    const std::string bytes("\x89PNG\r\n\x1a\n\0binary", 16);
    testing::write_text(card, bytes);

    PostResult result = facebook.post("A joke", card);
    ASSERT_TRUE(result.success) << result.describe();
    auto sent = graph.requests_to("POST", path("photos"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].part("caption")->content, "A joke");
    EXPECT_EQ(sent[0].part("access_token")->content, FakeGraph::PAGE_TOKEN);
    EXPECT_EQ(sent[0].part("source")->content_type, "image/png");
    EXPECT_EQ(graph.photos().at("jestrel-7 card.png"), bytes);
    // The answer holds the photo's "id" and the feed post's "post_id".
    EXPECT_THAT(*result.remote_id, ::testing::StartsWith(std::string(FakeGraph::PAGE_ID) + "_"));
    EXPECT_EQ(result.permalink, std::string(WEB) + "/" + *result.remote_id);
    EXPECT_THAT(graph.problems(), IsEmpty());
}

TEST_F(FacebookTest, AMissingImageFileFailsWithoutSending) {
    PostResult result = facebook.post("A joke", dir.path() / "gone.png");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "no such image: " + (dir.path() / "gone.png").string());
    EXPECT_EQ(graph.service().request_count(), 0u);
}

TEST_F(FacebookTest, EveryAnswerShapeBecomesAResult) {
    std::string e_acute_10;
    for (int i = 0; i < 10; ++i) e_acute_10 += "\xC3\xA9";
    const std::string long_text = std::string(190, 'x') + e_acute_10;
    const std::string long_body = R"({"d":")" + long_text + R"("})";
    const std::string first_200 = R"({"d":")" + std::string(190, 'x') + e_acute_10.substr(0, 8);  // characters, not bytes
    struct Case {
        const char* name;
        Reply reply;
        bool success;
        std::string text;  // remote id on success, else (a part of) the error
    };
    const std::vector<Case> cases = {
        {"id only", Reply::json({{"id", "1_5"}}), true, "1_5"},
        {"numeric id", Reply::json({{"id", 12345}}), true, "12345"},
        {"null post_id", Reply::json({{"post_id", nullptr}, {"id", "1_9"}}), true, "1_9"},
        {"empty post_id", Reply::json({{"post_id", ""}, {"id", "1_8"}}), true, "1_8"},
        {"no id", Reply::json(Json::object()), true, ""},
        {"ids of the wrong type", Reply::json({{"post_id", {{"a", 1}}}, {"id", Json::array({1})}}), true, ""},
        {"graph error", FakeGraph::graph_error("(#200) Permissions error", 200), false, "(#200) Permissions error"},
        {"error with status 200", Reply::json({{"error", {{"message", "Try again later"}}}}), false, "Try again later"},
        {"error as text", Reply::json({{"error", "rate limited"}}, 429), false, "rate limited"},
        {"error without message", Reply::json({{"error", {{"code", 1}}}}, 400), false, R"({"error":{"code":1}})"},
        {"status without error", Reply::json({{"detail", long_text}}, 503), false, R"({"detail":")"},
        {"long body", Reply::text(400, long_body, "application/json"), false, first_200},
        {"html page", Reply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"), false, "returned HTTP 502"},
        {"not json", Reply::text(200, "OK"), false, "not JSON"},
        {"wrong type", Reply::json(Json::array({1, 2})), false, "Facebook answered with something other than a JSON object"},
        {"huge body", Reply::text(200, std::string(2 << 20, '{')), false, "not JSON"},
    };
    for (const Case& c : cases) {
        graph.service().on("POST", path("feed"), c.reply);
        PostResult result = facebook.post("A joke");
        EXPECT_EQ(result.success, c.success) << c.name << ": " << result.describe();
        if (c.success) {
            EXPECT_EQ(result.remote_id, c.text) << c.name;
            EXPECT_EQ(result.permalink.has_value(), !c.text.empty()) << c.name;
            if (c.text.empty()) {
                EXPECT_EQ(result.describe(), "facebook: posted");
            }
        } else if (std::string(c.name) == "long body") {
            EXPECT_EQ(result.error, c.text) << c.name;  // exactly the first 200 characters
        } else {
            EXPECT_THAT(result.error.value_or(""), HasSubstr(c.text)) << c.name;
        }
    }
}

TEST_F(FacebookTest, SlowAndAbsentServersFailWithTheClientsMessage) {
    facebook.timeout = std::chrono::milliseconds(200);
    graph.service().on("POST", path("feed"), Reply::delayed(std::chrono::seconds(5), Reply::json({{"id", "1"}})));
    EXPECT_THAT(facebook.post("A joke").error.value_or(""), HasSubstr("timed out"));

    ScopedServiceUrl nowhere(net::Service::Graph, testing::closed_url());
    EXPECT_THAT(facebook.verify().error.value_or(""), HasSubstr("connection refused"));
}

TEST_F(FacebookTest, VerifyReadsThePageNameAndReportsGraphErrors) {
    PostResult ok = facebook.verify();
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.remote_id, FakeGraph::PAGE_NAME);
    EXPECT_THAT(graph.problems(), IsEmpty());

    // Tokens are read at each call: a changed token is used at once.
    secrets->set("FACEBOOK_PAGE_ACCESS_TOKEN", "EAAGexpired");
    EXPECT_EQ(facebook.verify().error, "Invalid OAuth access token - Cannot parse access token");
    EXPECT_EQ(graph.service().last_request().param("access_token"), "EAAGexpired");
    graph.store_credentials(*secrets);

    // The test call decides by the answer alone, not by its status.
    graph.service().on("GET", path(), Reply::json({{"name", "Still Named"}}, 500));
    EXPECT_EQ(facebook.verify().remote_id, "Still Named");
    graph.service().on("GET", path(), Reply::text(200, "<html></html>", "text/html"));
    EXPECT_THAT(facebook.verify().error.value_or(""), HasSubstr("not JSON"));
    graph.service().on("GET", path(), Reply::json("just text"));
    EXPECT_FALSE(facebook.verify().success);
}

TEST_F(FacebookTest, ARefusedTokenShowsReconnectOnBothMetaBoxesUntilTheNextSignIn) {
    // Instagram posts with the same Page token, so it is just as dead.
    secrets->set("INSTAGRAM_ACCESS_TOKEN", FakeGraph::PAGE_TOKEN);
    graph.expire_tokens();
    const PostResult result = facebook.post("A joke");
    ASSERT_FALSE(result.success);
    EXPECT_THAT(*result.error, HasSubstr("Session has expired"));

    for (const char* platform : {"facebook", "instagram"}) {
        SCOPED_TRACE(platform);
        EXPECT_THAT(connection_state(*build_flow(platform, settings, secrets)),
                    ::testing::AllOf(::testing::StartsWith("Connected, but the service refused the token (Error "
                                                           "validating access token: Session has expired"),
                                     ::testing::EndsWith(") - reconnect")));
    }
    // A new sign-in stores a new token and with it a clean slate.
    TokenStore(*secrets, "facebook").save("EAAGnew-page-token");
    EXPECT_EQ(connection_state(*build_flow("facebook", settings, secrets)), "Connected - token does not expire");
}

}  // namespace
}  // namespace jestrel
