#include "jestrel/pipeline/preflight.h"

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/cli/cli.h"
#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double NOW = 1'800'000'000.0;
constexpr double DAY = 86400.0;

const std::string DRY_RUN = "Warning: Dry run is on: nothing will be published";
const std::string NOTHING_APPROVED =
    "Warning: Manual approval is on and no approved joke is waiting: beats will post nothing until you approve jokes";

std::string epoch(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

class PreflightTest : public testing::TempHomeTest {
protected:
    // Stores the settings over a quiet baseline (no dry run, automatic approval,
    // no platforms), so each case shows only the problem it sets up.
    void store(const Json& changes, const std::map<std::string, std::string>& secrets = {}) {
        Settings settings;
        settings.set("dry_run", false);
        settings.set("approval_mode", "auto");
        for (const auto& [key, value] : changes.items()) settings.set(key, value);
        settings.save();
        SecretStore store(nullptr);
        for (const auto& [name, value] : secrets) store.set(name, value);
    }

    std::vector<std::string> warnings() {
        JestrelPipeline pipeline(JestrelPipeline::Parts{nullptr, std::make_shared<SecretStore>(nullptr), nullptr, nullptr});
        return preflight_warnings(pipeline, NOW);
    }

    // The same variables from the developer's shell must not hide or add a warning.
    testing::ScopedEnv no_imgbb_{"IMGBB_API_KEY", nullptr};
    testing::ScopedEnv no_image_url_{"INSTAGRAM_IMAGE_URL", nullptr};
    testing::ScopedEnv no_image_base_{"INSTAGRAM_IMAGE_BASE_URL", nullptr};
};

TEST_F(PreflightTest, FindsEachProblemFromStoredValuesOnly) {
    const std::map<std::string, std::string> threads = {{"THREADS_USER_ID", "17"}, {"THREADS_ACCESS_TOKEN", "tok"}};
    const std::map<std::string, std::string> instagram = {{"INSTAGRAM_BUSINESS_ACCOUNT_ID", "42"},
                                                          {"INSTAGRAM_ACCESS_TOKEN", "tok"}};
    auto with = [](std::map<std::string, std::string> base, const std::map<std::string, std::string>& more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    struct Case {
        std::string name;
        Json settings;
        std::map<std::string, std::string> secrets;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing to warn about", Json::object(), {}, {}},
        {"the shipped defaults",
         {{"dry_run", true}, {"approval_mode", "manual"}},
         {},
         {NOTHING_APPROVED, DRY_RUN}},
        {"missing credentials are named",
         {{"enabled_platforms", {"facebook", "threads", "tiktok"}}},
         {{"FACEBOOK_PAGE_ID", "1"}},
         {"Warning: Facebook Page is enabled but missing credentials: Page access token",
          "Warning: Threads is enabled but missing credentials: Threads user ID, Threads access token"}},
        {"a token within three days",
         {{"enabled_platforms", {"threads"}}},
         with(threads, {{"THREADS_OAUTH_EXPIRES_AT", epoch(NOW + 2.5 * DAY)}}),
         {"Warning: Threads token expires in 2 days - reconnect in Connectors"}},
        {"an expired token",
         {{"enabled_platforms", {"threads"}}},
         with(threads, {{"THREADS_OAUTH_EXPIRES_AT", epoch(NOW - 60)}}),
         {"Warning: Threads token has expired - reconnect in Connectors"}},
        {"a token with time left, or of a platform not enabled",
         {{"enabled_platforms", {"threads"}}},
         with(threads, {{"THREADS_OAUTH_EXPIRES_AT", epoch(NOW + 10 * DAY)},
                        {"TWITTER_OAUTH_ACCESS_TOKEN", "x"},
                        {"TWITTER_OAUTH_EXPIRES_AT", epoch(NOW - 60)}}),
         {}},
        {"a token the service refused",
         {{"enabled_platforms", {"facebook"}}},
         {{"FACEBOOK_PAGE_ID", "1"}, {"FACEBOOK_PAGE_ACCESS_TOKEN", "tok"}, {"FACEBOOK_OAUTH_REFUSED", "Session expired"}},
         {"Warning: Facebook Page token was refused (Session expired) - reconnect in Connectors"}},
        {"a Threads token that could not be renewed",
         {{"enabled_platforms", {"threads"}}},
         with(threads, {{"THREADS_OAUTH_EXPIRES_AT", epoch(NOW + 5.5 * DAY)},
                        {"THREADS_OAUTH_RENEWAL_FAILED", "Session expired"}}),
         {"Warning: Threads token expires in 5 days and could not be renewed (Session expired) - reconnect in "
          "Connectors before then"}},
        {"an X token nothing renews",
         {{"enabled_platforms", {"twitter"}}},
         {{"TWITTER_OAUTH_ACCESS_TOKEN", "x"}, {"TWITTER_OAUTH_EXPIRES_AT", epoch(NOW + 3 * 3600 + 60)}},
         {"Warning: X / Twitter token expires in 3h - reconnect in Connectors"}},
        {"an X token renewed on its own",
         {{"enabled_platforms", {"twitter"}}},
         {{"TWITTER_OAUTH_ACCESS_TOKEN", "x"},
          {"TWITTER_OAUTH_REFRESH_TOKEN", "r"},
          {"TWITTER_OAUTH_EXPIRES_AT", epoch(NOW - 60)}},
         {}},
        {"Instagram without pictures",
         {{"enabled_platforms", {"instagram"}}, {"image_mode", "off"}},
         with(instagram, {{"IMGBB_API_KEY", "k"}}),
         {"Warning: Instagram is enabled but pictures are off: Instagram posts will fail until image mode is on"}},
        {"Instagram without an image host key",
         {{"enabled_platforms", {"instagram"}}},
         instagram,
         {"Warning: Instagram is enabled but no image host key is stored: add the imgbb API key in Connectors"}},
        {"Instagram with its own image address",
         {{"enabled_platforms", {"instagram"}}},
         with(instagram, {{"INSTAGRAM_IMAGE_BASE_URL", "https://example.org/cards"}}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(app_paths().SECRETS_PATH);
        store(c.settings, c.secrets);
        EXPECT_EQ(warnings(), c.expected);
    }
}

TEST_F(PreflightTest, ManualApprovalIsQuietWhileAnApprovedJokeWaits) {
    store({{"approval_mode", "manual"}});
    ASSERT_THAT(warnings(), ElementsAre(NOTHING_APPROVED));

    JestrelDatabase db;
    const auto id = db.save_joke(JokeInput{"A joke ready to go out.", "one_liner", "offline", std::nullopt},
                                 Json{{"total", 35}, {"approved", true}});
    db.set_status(*id, "approved");
    EXPECT_THAT(warnings(), ElementsAre());
    // One in a style the schedule does not post is not waiting for it.
    store({{"approval_mode", "manual"}, {"styles", {"tech"}}});
    EXPECT_THAT(warnings(), ElementsAre(NOTHING_APPROVED));
}

TEST_F(PreflightTest, CommandPrintsTheWarningsAndExitsOneOnlyWhenThereAreAny) {
    auto run = [](std::string& out) {
        std::ostringstream o, e;
        const int status = run_cli({"preflight"}, o, e);
        out = o.str();
        return status;
    };
    std::string out;
    store({{"dry_run", true}});
    EXPECT_EQ(run(out), 1);
    EXPECT_THAT(out, HasSubstr("\n" + DRY_RUN + "\n"));

    store({});
    EXPECT_EQ(run(out), 0);
    EXPECT_THAT(out, Not(HasSubstr("Warning: ")));
}

}  // namespace
}  // namespace jestrel
