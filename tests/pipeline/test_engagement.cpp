#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/database.h"
#include "jestrel/core/insights_access.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/pipeline/engagement.h"
#include "jestrel/signin/account_status.h"
#include "tests/fakes/fake_graph.h"
#include "tests/fakes/fake_metrics.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReadingDueTest, EachAgeIsReadOnceAndNothingAfterFourWeeks) {
    struct Case {
        long long age;
        std::optional<long long> latest;
        bool due;
    };
    const Case cases[] = {
        {59, std::nullopt, false},    {60, std::nullopt, true},   {61, 60, false},
        {1439, 75, false},            {1440, 75, true},           {2000, 1440, false},
        {4320, 1500, true},           {10080, 4400, true},        {10081, 10080, false},
        {20000, std::nullopt, true},  {40319, 10100, false},      {40320, std::nullopt, false},
        {-5, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reading_due(c.age, c.latest), c.due) << c.age << " after " << c.latest.value_or(-1);
}

class EngagementTest : public testing::SocialTest {
protected:
    EngagementTest() {
        secrets->set("TWITTER_OAUTH_ACCESS_TOKEN", "x-user-token");
        joke_id = *db.save_joke(JokeInput{"A joke that went out.", "one_liner"}, Json{{"total", 33}, {"approved", true}});
    }

    // A post stamped now; the tracker's clock starts at its time.
    long long post(std::string_view platform, std::optional<std::string> remote_id, bool success = true) {
        const long long id = db.save_post(joke_id, platform, remote_id, std::nullopt, success);
        posted = *parse_timestamp(db.list_posts(1).front().posted_at);
        now = posted;
        return id;
    }

    std::vector<long long> x_reads() {
        std::vector<long long> ages;
        for (const PostReading& r : tracker.store().readings(x_post)) ages.push_back(r.age_minutes);
        return ages;
    }

    testing::FakeMetrics fake;
    JestrelDatabase db{home() / "jokes.db"};
    SocialManager social{settings, secrets};
    std::time_t posted = 0;
    std::time_t now = 0;
    EngagementTracker tracker{db.path(), social, secrets, [this] { return now; }};
    long long joke_id = 0;
    long long x_post = 0;
};

TEST_F(EngagementTest, ReadsEachPostAtItsAgesAndStopsAfterFourWeeks) {
    fake.x_posts["1901"] = {{"like_count", 5}, {"reply_count", 1}, {"impression_count", 200}};
    x_post = post("twitter", "1901");
    const long long steps_minutes[] = {30, 61, 120, 24 * 60 + 5, 70 * 60, 72 * 60, 8 * 24 * 60, 29 * 24 * 60};
    for (long long minutes : steps_minutes) {
        now = posted + minutes * 60;
        tracker.fetch_due();
    }
    EXPECT_THAT(x_reads(), ElementsAre(61, 24 * 60 + 5, 72 * 60, 8 * 24 * 60));
    EXPECT_EQ(fake.x.request_count(), 4u);

    // The newest counts reach the older engagement table too.
    const PostReading newest = tracker.store().readings(x_post).back();
    EXPECT_EQ(newest.views, 200);
    EXPECT_FALSE(newest.shares.has_value());
    EXPECT_EQ(tracker.store().joke_engagement({joke_id}).at(joke_id).interactions, 5 + 2 * 1);
}

TEST_F(EngagementTest, FailedPostsPostsByHandAndUnconnectedNetworksAreNeverAsked) {
    post("twitter", "1902", /*success=*/false);
    post("twitter", std::nullopt);  // marked as posted by hand
    post("by hand", std::nullopt);
    post("facebook", "104938776612345_9");  // no Facebook credentials
    now = posted + 2 * 3600;
    const std::vector<NetworkFetch> results = tracker.fetch_due();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].describe(), "twitter: read 0 posts, 0 errors");
    EXPECT_EQ(results[1].describe(), "facebook: not connected");
    EXPECT_EQ(fake.x.request_count() + fake.graph.request_count(), 0u);
}

TEST_F(EngagementTest, ARateLimitHoldsThatNetworkUntilTheResetAndErrorsAreStored) {
    x_post = post("twitter", "1903");
    now = posted + 2 * 3600;
    fake.x_rate_limit_reset = now + 600;
    auto results = tracker.fetch_due(std::string("twitter"));
    EXPECT_EQ(results.at(0).paused_until, now + 600);
    EXPECT_THAT(results.at(0).describe(), HasSubstr("rate limited until"));
    EXPECT_TRUE(x_reads().empty());

    fake.x_rate_limit_reset.reset();
    now += 60;
    tracker.fetch_due();
    EXPECT_EQ(fake.x.request_count(), 1u);  // still held

    now += 600;
    results = tracker.fetch_due();
    EXPECT_EQ(fake.x.request_count(), 2u);
    // X no longer has the post: the error is the reading's, not the fetch's.
    EXPECT_EQ(results.at(0).errors, 1);
    const std::vector<PostReading> readings = tracker.store().readings(x_post);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_THAT(readings[0].error.value_or(""), HasSubstr("Could not find tweet"));
}

TEST_F(EngagementTest, ATokenWithoutInsightsIsNotedForTheStateLineUntilANewToken) {
    secrets->set("FACEBOOK_PAGE_ID", "104938776612345");
    secrets->set("FACEBOOK_PAGE_ACCESS_TOKEN", "old-page-token");
    fake.insights_allowed = false;
    fake.facebook_posts["104938776612345_7"] = {{"reactions", 2}};
    post("facebook", "104938776612345_7");
    now = posted + 73 * 3600;
    const auto results = tracker.fetch_due(std::string("facebook"));
    EXPECT_TRUE(results.at(0).insights_refused);
    EXPECT_EQ(results.at(0).errors, 0);
    EXPECT_THAT(connection_state(*build_flow("facebook", settings, secrets)),
                HasSubstr(" - engagement: partial - reconnect to allow insights"));

    // A new sign-in brings a new token, which has not been refused anything.
    secrets->set("FACEBOOK_PAGE_ACCESS_TOKEN", "new-page-token");
    EXPECT_THAT(connection_state(*build_flow("facebook", settings, secrets)),
                ::testing::Not(HasSubstr("engagement")));
}

TEST_F(EngagementTest, EachPostSettlesOnItsFirstReadingPastTheSettlingAgeThatSaysWhoSawIt) {
    x_post = post("twitter", "1907");
    const long long fb_post = post("facebook", "104938776612345_8");
    const long long failed = post("threads", "th7", /*success=*/false);
    const auto record = [&](long long post_id, long long age, std::optional<long long> views,
                            std::optional<std::string> error = std::nullopt) {
        PostReading r;
        r.post_id = post_id;
        r.age_minutes = age;
        r.views = views;
        r.likes = age;  // tells the readings apart
        r.error = std::move(error);
        tracker.store().record(r);
    };
    record(x_post, 61, 50);
    record(x_post, 1441, std::nullopt);             // nobody said how many saw it
    record(x_post, 1500, 90, std::string("refused"));  // an error
    record(x_post, 4321, 120);
    record(fb_post, 1441, 80);                      // too early for Facebook
    record(fb_post, 4400, 300);
    record(failed, 1441, 10);
    const std::vector<ReadingOfJoke> rows = tracker.store().settling_readings();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].post_id, x_post);
    EXPECT_EQ(rows[0].reading.age_minutes, 4321);
    EXPECT_EQ(rows[0].reading.likes, 4321);
    EXPECT_EQ(rows[0].style, "one_liner");
    EXPECT_EQ(rows[1].post_id, fb_post);
    EXPECT_EQ(rows[1].reading.views, 300);
}

}  // namespace
}  // namespace jestrel
