#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/media/hosting.h"
#include "jestrel/social/instagram.h"
#include "tests/fakes/fake_graph.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeGraph;
using testing::FakeService;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScopedServiceUrl;
using std::chrono::milliseconds;

constexpr const char* NEEDS_IMAGE =
    "Instagram needs an image, and Jestrel AI was handed none. Turn image mode on in the Connectors tab.";

class InstagramTest : public testing::SocialTest {
protected:
    InstagramTest() {
        graph.store_credentials(*secrets);
        instagram.sleep = [this](milliseconds d) { waits.push_back(d); };
        imgbb.on("POST", "/1/upload",
                 Reply::json({{"success", true}, {"data", {{"url", "https://i.ibb.example/abc/card.png"}}}}));
        card = dir.path() / "jestrel-7 hello.png";
        testing::write_text(card, "PNG bytes");
    }

    std::string account(const std::string& edge) const {
        return std::string("/v25.0/") + FakeGraph::IG_USER_ID + "/" + edge;
    }
    std::vector<testing::RecordedRequest> container_reads() const {
        std::vector<testing::RecordedRequest> reads;
        for (const auto& r : graph.service().requests())
            if (r.method == "GET" && r.param("fields") == "status_code,status") reads.push_back(r);
        return reads;
    }

    FakeGraph graph;
    FakeService imgbb;
    ScopedServiceUrl imgbb_url{net::Service::ImgBB, imgbb};
    InstagramConnector instagram{settings, secrets};
    std::vector<milliseconds> waits;
    testing::TempDir dir;
    std::filesystem::path card;
};

TEST_F(InstagramTest, PostCreatesAContainerWaitsForItAndPublishes) {
    secrets->set("IMGBB_API_KEY", "imgbb-key");
    graph.set_container_statuses({"IN_PROGRESS", "IN_PROGRESS", "FINISHED"});
    PostResult result = instagram.post("A joke\n\n#tags", card);

    ASSERT_TRUE(result.success) << result.describe();
    auto created = graph.requests_to("POST", account("media"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].form_value("image_url"), "https://i.ibb.example/abc/card.png");
    EXPECT_EQ(created[0].form_value("caption"), "A joke\n\n#tags");
    auto reads = container_reads();
    ASSERT_EQ(reads.size(), 3u);
    auto published = graph.requests_to("POST", account("media_publish"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ("/v25.0/" + published[0].form_value("creation_id").value_or(""), reads[0].path);
    EXPECT_THAT(waits, ElementsAre(milliseconds(3000), milliseconds(6000)));

    EXPECT_THAT(*result.remote_id, ::testing::StartsWith("179"));
    EXPECT_FALSE(result.permalink);
    EXPECT_EQ(result.describe(), "instagram: posted");
    EXPECT_THAT(graph.problems(), IsEmpty());
    EXPECT_EQ(imgbb.request_count(), 1u);  // the card was put on the web once
}

// Instagram refuses to publish an unfinished container (the stand-in notes any
// such attempt as a problem), so nothing is published before FINISHED.
TEST_F(InstagramTest, PollingPublishesOnlyAfterFinishedAndFailsInInstagramsWords) {
    const std::vector<milliseconds> all_waits = SocialConnector::container_waits();
    const std::string gave_up =
        "Instagram had not finished processing the post after 5 minutes (last status: IN_PROGRESS); nothing was "
        "published";
    struct Case {
        std::vector<std::string> statuses;
        std::size_t reads;
        std::string error;  // "" when the post goes out
    };
    const Case cases[] = {
        {{"FINISHED"}, 1, ""},  // no wait at all
        {{"IN_PROGRESS", "IN_PROGRESS", "ERROR"}, 3,
         "Instagram could not process the post: Error: Media download has failed. The media URI doesn't meet our "
         "requirements."},
        {{"IN_PROGRESS", "EXPIRED"}, 2,
         "Instagram let the post expire before it was published: Expired: The container was not published within "
         "24 hours."},
        {{"IN_PROGRESS"}, all_waits.size() + 1, gave_up},
        {{"PUBLISHED", "", "FINISHED"}, 3, ""},  // other states are waited out
    };
    secrets->set("INSTAGRAM_IMAGE_URL", "https://cdn.example/card.png");
    for (const Case& c : cases) {
        graph.service().clear_requests();
        waits.clear();
        graph.set_container_statuses(c.statuses);
        PostResult result = instagram.post("joke", card);
        EXPECT_EQ(container_reads().size(), c.reads) << c.statuses.back();
        EXPECT_EQ(waits, std::vector<milliseconds>(all_waits.begin(), all_waits.begin() + (c.reads - 1)))
            << c.statuses.back();
        EXPECT_EQ(graph.requests_to("POST", account("media_publish")).size(), c.error.empty() ? 1u : 0u);
        EXPECT_EQ(result.error.value_or(""), c.error) << c.statuses.back();
    }
    EXPECT_THAT(graph.problems(), IsEmpty());
}

TEST_F(InstagramTest, ContainerWaitsGrowToOnceAMinuteForFiveMinutesInAll) {
    const std::vector<milliseconds> waits = SocialConnector::container_waits();
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[0], milliseconds(3000));
    EXPECT_EQ(waits[1], milliseconds(6000));
    EXPECT_EQ(*std::max_element(waits.begin(), waits.end()), milliseconds(60'000));
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end() - 1));
    EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), milliseconds(0)), milliseconds(300'000));
}

TEST_F(InstagramTest, ErrorAnswersWhilePollingAreReadAgainButARateLimitEndsThePost) {
    secrets->set("INSTAGRAM_IMAGE_URL", "https://cdn.example/card.png");
    graph.service().on("GET", "/v25.0/18.*", FakeGraph::graph_error("Please retry", 2));
    PostResult result = instagram.post("joke", card);
    EXPECT_EQ(container_reads().size(), SocialConnector::container_waits().size() + 1);
    EXPECT_THAT(result.error.value_or(""), HasSubstr("(last status: none); nothing was published"));
    EXPECT_TRUE(graph.requests_to("POST", account("media_publish")).empty());

    graph.service().clear_requests();
    waits.clear();
    graph.service().on("GET", "/v25.0/18.*", FakeGraph::rate_limited(4));
    result = instagram.post("joke", card);
    EXPECT_EQ(result.error, "rate limited by Instagram");
    EXPECT_TRUE(result.rate_limited);
    EXPECT_EQ(container_reads().size(), 1u);  // no retry loop
    EXPECT_THAT(waits, IsEmpty());
}

TEST_F(InstagramTest, FailuresOfEachStepEndThePost) {
    secrets->set("INSTAGRAM_IMAGE_URL", "https://cdn.example/card.png");
    struct Case {
        const char* name;
        std::string path;
        Reply reply;
        std::string error;
        std::size_t requests;  // sent in all, the failing one included
    };
    const std::vector<Case> cases = {
        {"container refused", account("media"), FakeGraph::graph_error("(#9004) Only photo or video", 9004),
         "(#9004) Only photo or video", 1},
        {"container without id", account("media"), Reply::json({{"id", nullptr}}),
         "Instagram did not return a media container id", 1},
        {"container as list", account("media"), Reply::json(Json::array()),
         "Instagram answered with something other than a JSON object", 1},
        {"container html", account("media"), Reply::text(500, "<html>Internal</html>", "text/html"),
         "returned HTTP 500", 1},
        {"container status without error", account("media"), Reply::json({{"id", "1"}}, 500), R"({"id":"1"})", 1},
        {"status read not json", "/v25.0/18.*", Reply::text(200, "ok"), "not JSON", 2},
        {"publish refused", account("media_publish"),
         FakeGraph::graph_error("(#10) Application does not have permission for this action", 10),
         "(#10) Application does not have permission for this action", 3},
        {"publish rate limited", account("media_publish"), FakeGraph::rate_limited(613), "rate limited by Instagram",
         3},
        {"publish html", account("media_publish"), Reply::text(503, "<html/>", "text/html"), "returned HTTP 503", 3},
    };
    for (const Case& c : cases) {
        graph.service().clear_requests();
        graph.service().on("*", c.path, c.reply);
        PostResult result = instagram.post("joke", card);
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_THAT(result.error.value_or(""), HasSubstr(c.error)) << c.name;
        EXPECT_EQ(graph.service().request_count(), c.requests) << c.name;
        graph.service().clear_handlers();
        graph.service().on("*", ".*", Reply::json({{"id", "18000000001"}, {"status_code", "FINISHED"}}));
    }
    // A publish answer without an id is still a success.
    PostResult result = instagram.post("joke", card);
    EXPECT_TRUE(result.success);
}

TEST_F(InstagramTest, ImageAddressComesFromTheFixedAddressTheFolderOrTheHost) {
    const auto none = std::optional<std::filesystem::path>();
    // The host's own texts, whatever their wording.
    auto host_error = [&](const std::filesystem::path& p) {
        try {
            build_host(settings, secrets)->upload(p);
        } catch (const ImageHostError& e) {
            return std::string(e.what());
        }
        return std::string("uploaded");
    };

    {
        ScopedEnv fixed("INSTAGRAM_IMAGE_URL", "https://cdn.example/always.png");
        ScopedEnv base("INSTAGRAM_IMAGE_BASE_URL", "https://cards.example/c");
        EXPECT_EQ(instagram._image_url(card), "https://cdn.example/always.png");
        EXPECT_EQ(instagram._image_url(none), "https://cdn.example/always.png");
    }
    {
        ScopedEnv base("INSTAGRAM_IMAGE_BASE_URL", "https://cards.example/c//");
        EXPECT_EQ(instagram._image_url(card), "https://cards.example/c/jestrel-7%20hello.png");
        EXPECT_EQ(instagram._image_url(std::filesystem::path("/x/caf\xC3\xA9 #1+2~_.-.jpg")),
                  "https://cards.example/c/caf%C3%A9%20%231%2B2~_.-.jpg");
        EXPECT_EQ(instagram.post("joke", none).error, NEEDS_IMAGE);
    }
    EXPECT_EQ(imgbb.request_count(), 0u);
    EXPECT_EQ(instagram.post("joke", none).error, NEEDS_IMAGE);
    EXPECT_EQ(instagram.post("joke", std::filesystem::path()).error, NEEDS_IMAGE);

    // Through the configured host: no key yet, then a missing file, then "none".
    EXPECT_EQ(instagram.post("joke", card).error, host_error(card));
    secrets->set("IMGBB_API_KEY", "imgbb-key");
    EXPECT_EQ(instagram.post("joke", dir.path() / "gone.png").error, host_error(dir.path() / "gone.png"));
    EXPECT_THAT(instagram.post("joke", dir.path() / "gone.png").error.value_or(""), HasSubstr("gone.png"));
    set("image_host", "none");
    EXPECT_EQ(instagram.post("joke", card).error, host_error(card));
    EXPECT_EQ(imgbb.request_count(), 0u);
    EXPECT_EQ(graph.service().request_count(), 0u);  // nothing reached Instagram

    set("image_host", "imgbb");
    EXPECT_EQ(instagram._image_url(card), "https://i.ibb.example/abc/card.png");
}

TEST_F(InstagramTest, VerifyReadsTheUserName) {
    PostResult ok = instagram.verify();
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.remote_id, FakeGraph::IG_USERNAME);
    EXPECT_THAT(graph.problems(), IsEmpty());

    graph.service().on("GET", std::string("/v25.0/") + FakeGraph::IG_USER_ID,
                       FakeGraph::graph_error("Error validating access token: Session has expired", 190));
    EXPECT_EQ(instagram.verify().error, "Error validating access token: Session has expired");
}

}  // namespace
}  // namespace jestrel
