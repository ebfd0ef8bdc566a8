#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/cli/cli.h"
#include "jestrel/core/database.h"
#include "jestrel/core/engagement_store.h"
#include "jestrel/core/secrets.h"
#include "tests/cli/cli_support.h"
#include "tests/fakes/fake_metrics.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using testing::CliRun;

using ::testing::HasSubstr;

class CliEngagementTest : public testing::CliHomeTest {
protected:
    testing::FakeMetrics fake;
    testing::ScopedEnv no_token{"TWITTER_OAUTH_ACCESS_TOKEN", nullptr};
};

TEST_F(CliEngagementTest, FetchSaysPerNetworkWhatItRead) {
    SecretStore(nullptr).set("TWITTER_OAUTH_ACCESS_TOKEN", "x-user-token");
    const CliRun lines = run({"engagement", "fetch"});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(lines.out,
              "twitter: read 0 posts, 0 errors\nfacebook: not connected\ninstagram: not connected\n"
              "threads: not connected\n");

    const CliRun json = run({"engagement", "fetch", "--platform", "threads", "--json"});
    const Json document = Json::parse(json.out);
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document[0]["platform"], "threads");
    EXPECT_EQ(document[0]["skipped"], true);
    EXPECT_EQ(run({"engagement", "fetch", "--platform", "tiktok"}).status, 2);
}

TEST_F(CliEngagementTest, ShowPrintsTheNewestReadingAndTheSettledRate) {
    JestrelDatabase db;
    const long long joke = *db.save_joke(JokeInput{"Posted joke.", "one_liner"}, Json{{"total", 31}, {"approved", true}});
    const long long post = db.save_post(joke, "twitter", std::string("1905"));
    PostReading reading;
    reading.post_id = post;
    reading.read_at = "2026-06-02T10:00:00+00:00";
    reading.age_minutes = 1500;
    reading.views = 400;
    reading.likes = 6;
    reading.replies = 1;
    EngagementStore(db.path()).record(reading);

    const CliRun shown = run({"engagement", "show", std::to_string(joke)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("at 25 h views 400, likes 6, replies 1, reposts -, shares -, interactions 8; "
                                     "settled rate 2.0%"));
    const Json document = Json::parse(run({"engagement", "show", std::to_string(joke), "--json"}).out);
    EXPECT_DOUBLE_EQ(document["posts"][0]["settled_rate"].get<double>(), 0.02);
    EXPECT_TRUE(document["posts"][0]["newest"]["shares"].is_null());
    EXPECT_EQ(run({"engagement", "show", "999"}).status, 1);
}

TEST_F(CliEngagementTest, StylesListsEveryConfiguredStyleWithItsShare) {
    const CliRun lines = run({"styles"});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_THAT(lines.out, HasSubstr("one_liner"));
    const Json document = Json::parse(run({"styles", "--json"}).out);
    ASSERT_EQ(document["styles"].size(), 3u);  // the default styles
    double total = 0;
    for (const Json& s : document["styles"]) total += s["pick_share"].get<double>();
    EXPECT_NEAR(total, 1.0, 1e-9);
}

}  // namespace
}  // namespace jestrel
