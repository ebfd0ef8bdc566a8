#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/social/facebook.h"
#include "jestrel/social/instagram.h"
#include "jestrel/social/metrics_reader.h"
#include "jestrel/social/threads.h"
#include "jestrel/social/twitter.h"
#include "tests/fakes/fake_graph.h"
#include "tests/fakes/fake_metrics.h"

namespace jestrel {
namespace {

using ::testing::HasSubstr;

constexpr std::time_t NOW = 1780300800;  // 2026-06-01 08:00 UTC

class MetricsReaderTest : public testing::SocialTest {
protected:
    MetricsReaderTest() {
        secrets->set("TWITTER_OAUTH_ACCESS_TOKEN", "x-user-token");
        secrets->set("FACEBOOK_PAGE_ID", "104938776612345");
        secrets->set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
        secrets->set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "17841405822304914");
        secrets->set("INSTAGRAM_ACCESS_TOKEN", "ig-token");
        secrets->set("THREADS_USER_ID", "th-user");
        secrets->set("THREADS_ACCESS_TOKEN", "th-token");
    }

    MetricsBatch read(SocialConnector& connector, const std::vector<PostToRead>& posts) {
        auto reader = make_metrics_reader(connector);
        EXPECT_TRUE(reader && reader->connected());
        return reader->read(posts, NOW);
    }

    testing::FakeMetrics fake;
    TwitterConnector x{settings, secrets};
    FacebookConnector facebook{settings, secrets};
    InstagramConnector instagram{settings, secrets};
    ThreadsConnector threads{settings, secrets};
};

TEST_F(MetricsReaderTest, XReadsAHundredPostsPerLookupWithTheAuthorsOwnFigures) {
    std::vector<PostToRead> posts;
    for (int i = 0; i < 150; ++i) {
        const std::string id = std::to_string(1800000000000000000LL + i);
        fake.x_posts[id] = {{"like_count", i}, {"reply_count", 1}, {"retweet_count", 2}, {"impression_count", 1000 + i}};
        posts.push_back({i + 1, id, 60});
    }
    posts.push_back({999, "1", 60});  // deleted on X
    const MetricsBatch batch = read(x, posts);

    const auto sent = fake.x.requests_to("GET", "/2/tweets");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(batch.requests, 2);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer x-user-token");
    EXPECT_THAT(*sent[0].param("tweet.fields"), HasSubstr("non_public_metrics"));
    ASSERT_EQ(batch.readings.size(), 151u);
    const PostReading& seventh = batch.readings[7];
    EXPECT_EQ(seventh.post_id, 8);
    EXPECT_EQ(seventh.views, 1007);
    EXPECT_EQ(seventh.likes, 7);
    EXPECT_EQ(seventh.reposts, 2);
    EXPECT_EQ(seventh.age_minutes, 60);
    EXPECT_EQ(seventh.read_at, "2026-06-01T08:00:00+00:00");
    EXPECT_FALSE(seventh.shares.has_value());  // X has no such figure: not reported, not 0
    EXPECT_THAT(batch.readings.back().error.value_or(""), HasSubstr("Could not find tweet"));
}

TEST_F(MetricsReaderTest, XRateLimitEndsTheBatchUntilTheReset) {
    fake.x_posts["5"] = {{"like_count", 1}};
    fake.x_rate_limit_reset = NOW + 900;
    const MetricsBatch batch = read(x, {{1, "5", 60}});
    EXPECT_EQ(batch.rate_limited_until, NOW + 900);
    EXPECT_TRUE(batch.readings.empty());
}

TEST_F(MetricsReaderTest, FacebookAsksEachInsightAloneSoARetiredNameCostsOnlyItself) {
    fake.facebook_posts["104938776612345_1"] = {{"reactions", 12}, {"comments", 3}};
    fake.facebook_insights = {{"post_media_view", 480}, {"post_impressions_unique", 300}, {"post_clicks", 9}};
    const MetricsBatch batch = read(facebook, {{1, "104938776612345_1", 4320}});
    ASSERT_EQ(batch.readings.size(), 1u);
    const PostReading& r = batch.readings[0];
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.likes, 12);
    EXPECT_EQ(r.replies, 3);
    EXPECT_EQ(r.shares, 0);  // left out by Graph because nobody shared
    EXPECT_EQ(r.views, 480);
    EXPECT_FALSE(r.reach.has_value());  // post_impressions_unique is retired
    EXPECT_EQ(r.clicks, 9);
    EXPECT_THAT(r.raw, HasSubstr("insights_errors"));
    const auto insights = fake.graph.requests_to("GET", "/v25.0/104938776612345_1/insights");
    ASSERT_EQ(insights.size(), 3u);
    for (const auto& request : insights) EXPECT_EQ(request.param("metric")->find(','), std::string::npos);
    EXPECT_FALSE(batch.insights_refused);
}

TEST_F(MetricsReaderTest, WithoutTheInsightsPermissionThePublicCountersAreStillRead) {
    fake.insights_allowed = false;
    fake.facebook_posts["104938776612345_1"] = {{"reactions", 4}, {"comments", 1}, {"shares", 2}};
    fake.instagram_media["1790001"] = {{"likes", 30}, {"comments", 5}};
    fake.threads_media["th1"] = {{"views", 10}};

    const MetricsBatch fb = read(facebook, {{1, "104938776612345_1", 4320}, {2, "104938776612345_1", 4320}});
    EXPECT_TRUE(fb.insights_refused);
    ASSERT_EQ(fb.readings.size(), 2u);
    EXPECT_EQ(fb.readings[0].likes, 4);
    EXPECT_EQ(fb.readings[0].shares, 2);
    EXPECT_FALSE(fb.readings[0].views.has_value());
    // Refused once, not asked again for the rest of the batch.
    EXPECT_EQ(fake.graph.requests_to("GET", "/v25.0/104938776612345_1/insights").size(), 1u);

    const MetricsBatch ig = read(instagram, {{3, "1790001", 4320}});
    EXPECT_TRUE(ig.insights_refused);
    ASSERT_EQ(ig.readings.size(), 1u);
    EXPECT_EQ(ig.readings[0].likes, 30);
    EXPECT_EQ(ig.readings[0].replies, 5);
    EXPECT_FALSE(ig.readings[0].error);

    // Threads has no public counters to fall back on.
    const MetricsBatch th = read(threads, {{4, "th1", 1440}});
    EXPECT_TRUE(th.insights_refused);
    ASSERT_EQ(th.readings.size(), 1u);
    EXPECT_THAT(th.readings[0].error.value_or(""), HasSubstr("reconnect to allow insights"));
}

TEST_F(MetricsReaderTest, InstagramAndThreadsInsightsAndAnEmptySet) {
    fake.instagram_media["1790001"] = {{"views", 900}, {"reach", 700}, {"likes", 40}, {"comments", 6},
                                       {"shares", 3}, {"saved", 8}, {"total_interactions", 57}};
    fake.retired_metrics = {};
    const MetricsBatch ig = read(instagram, {{1, "1790001", 4320}});
    ASSERT_EQ(ig.readings.size(), 1u);
    EXPECT_EQ(ig.readings[0].views, 900);
    EXPECT_EQ(ig.readings[0].saves, 8);
    EXPECT_EQ(ig.readings[0].interactions(), 40 + 2 * (6 + 3 + 8));

    fake.threads_media["th1"] = {{"views", 250}, {"likes", 9}, {"replies", 2}, {"reposts", 1}, {"quotes", 0},
                                 {"shares", 1}};
    fake.threads_media["th2"] = {};  // Threads has nothing to say yet
    const MetricsBatch th = read(threads, {{2, "th1", 1440}, {3, "th2", 1440}});
    ASSERT_EQ(th.readings.size(), 2u);
    EXPECT_EQ(th.readings[0].views, 250);
    EXPECT_EQ(th.readings[0].quotes, 0);
    EXPECT_FALSE(th.readings[1].error);
    EXPECT_FALSE(th.readings[1].views.has_value());
    EXPECT_FALSE(th.readings[1].likes.has_value());
}

TEST_F(MetricsReaderTest, InstagramFallsBackToOneMetricAtATimeWhenANameIsRetired) {
    fake.instagram_media["1790001"] = {{"views", 900}, {"likes", 40}};
    fake.retired_metrics = {"total_interactions"};
    const MetricsBatch ig = read(instagram, {{1, "1790001", 4320}});
    ASSERT_EQ(ig.readings.size(), 1u);
    EXPECT_FALSE(ig.readings[0].error);
    EXPECT_EQ(ig.readings[0].views, 900);
    EXPECT_EQ(ig.readings[0].likes, 40);
}

TEST_F(MetricsReaderTest, GraphRateLimitStopsWithTheEstimatedTimeToRegainAccess) {
    fake.graph_rate_limit_minutes = 12;
    fake.threads_media["th1"] = {{"views", 1}};
    const MetricsBatch th = read(threads, {{1, "th1", 1440}, {2, "th1", 1440}});
    EXPECT_EQ(th.rate_limited_until, NOW + 12 * 60);
    EXPECT_TRUE(th.readings.empty());
    EXPECT_EQ(fake.threads.request_count(), 1u);
}

TEST_F(MetricsReaderTest, NetworksWithoutCredentialsAreNotConnected) {
    for (const char* name : {"TWITTER_OAUTH_ACCESS_TOKEN", "FACEBOOK_PAGE_ACCESS_TOKEN", "THREADS_ACCESS_TOKEN"})
        secrets->set(name, std::nullopt);
    EXPECT_FALSE(make_metrics_reader(x)->connected());
    EXPECT_FALSE(make_metrics_reader(facebook)->connected());
    EXPECT_FALSE(make_metrics_reader(threads)->connected());
}

}  // namespace
}  // namespace jestrel
