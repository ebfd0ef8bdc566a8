#include <filesystem>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/cli/cli.h"
#include "jestrel/core/database.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/secrets.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/signin/oauth.h"
#include "tests/cli/cli_support.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using testing::CliRun;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every file and folder under `root` with its bytes, mode and modification
// time: what a run that changes nothing leaves exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec) + "\n";
        if (entry.is_regular_file()) state += testing::read_text(entry.path());
        entries[fs::relative(entry.path(), root).string()] = std::move(state);
    }
    return entries;
}

class CliRehearseTest : public testing::CliHomeTest {
protected:
    CliRehearseTest() {
        Settings settings;
        settings.set("ai_provider", "offline");
        settings.set("local_ai_url", testing::closed_url("/api/generate"));
        settings.set("dry_run", false);
        settings.set("enabled_platforms", {"twitter", "facebook", "instagram", "threads"});
        settings.set("post_times", {"09:00", "13:00", "18:30"});
        settings.save();
        // Every outside service leads to one stand-in that records whatever reaches it.
        for (const net::Service service :
             {net::Service::OpenAI, net::Service::Anthropic, net::Service::Gemini, net::Service::ElevenLabs,
              net::Service::ImgBB, net::Service::XApi, net::Service::XWeb,
              net::Service::Graph, net::Service::FacebookWeb, net::Service::ThreadsGraph, net::Service::ThreadsWeb})
            urls_.push_back(std::make_unique<testing::ScopedServiceUrl>(service, sink_));
    }
    ~CliRehearseTest() override { logging::reset_logging_for_testing(); }

    long long joke(JestrelDatabase& db, const std::string& text, int score, bool approved = true) {
        const long long id = *db.save_joke(JokeInput{text, "one_liner", "manual", std::nullopt},
                                           Json{{"total", score}, {"approved", true}});
        if (!approved) db.set_status(id, STATUS_PENDING);
        return id;
    }

    testing::FakeService sink_;
    std::vector<std::unique_ptr<testing::ScopedServiceUrl>> urls_;
};

TEST_F(CliRehearseTest, RehearsesTheComingSlotsWithoutChangingOrSendingAnything) {
    {
        JestrelDatabase db;
        joke(db, "First in line for the schedule.", 38);
        joke(db, "Second in line for the schedule.", 33);
    }
    SecretStore secrets(nullptr);
    secrets.set("FACEBOOK_PAGE_ID", "1");
    secrets.set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    secrets.set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "2");
    secrets.set("INSTAGRAM_ACCESS_TOKEN", "ig-token");
    // An X token that runs out within the hour: the later slots would fail, and
    // the rehearsal must not renew it.
    TokenStore(secrets, "twitter").save("x-token", "", 3600);
    // Logging goes to the data folder's own log, so a stray log line shows as a change.
    logging::configure_logging();

    const auto before = snapshot(home());
    const CliRun text = run({"schedule", "--rehearse", "--days", "3"});
    const CliRun json = run({"schedule", "--rehearse", "--json"});
    EXPECT_EQ(snapshot(home()), before);
    EXPECT_EQ(sink_.request_count(), 0u);

    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, ::testing::StartsWith("LIVE | platforms: twitter, facebook, instagram, threads"));
    EXPECT_THAT(text.out, HasSubstr("Warning: Threads is enabled but missing credentials"));
    EXPECT_THAT(text.out, HasSubstr("First in line for the schedule."));
    EXPECT_THAT(text.out, HasSubstr("Threads: would fail - not connected: missing credentials"));
    EXPECT_THAT(text.out, HasSubstr("Instagram: would fail - no picture host for Instagram"));
    EXPECT_THAT(text.out, HasSubstr("X / Twitter: would fail - the access token will have expired by then"));
    EXPECT_THAT(text.out, HasSubstr("picture: a card would be rendered"));
    EXPECT_THAT(text.out, HasSubstr("      First in line for the schedule.\n      \n      #JestrelAI #Quipforge\n"));
    EXPECT_THAT(text.out, HasSubstr("manual approval stops this slot"));

    ASSERT_EQ(json.status, 0) << json.err;
    const Json document = Json::parse(json.out);
    ASSERT_EQ(document["slots"].size(), 6u);  // two days of three times
    const Json& first = document["slots"][0];
    EXPECT_EQ(first["joke"]["text"], "First in line for the schedule.");
    EXPECT_EQ(first["joke"]["score"], 38);
    EXPECT_EQ(first["networks"][1]["label"], "Facebook Page");
    EXPECT_EQ(first["networks"][1]["caption"], "First in line for the schedule.\n\n#JestrelAI #Quipforge");
    EXPECT_TRUE(first["networks"][1]["problem"].is_null());
    EXPECT_EQ(document["slots"][1]["joke"]["text"], "Second in line for the schedule.");
    EXPECT_TRUE(document["slots"][2]["joke"].is_null());
    EXPECT_EQ(document["slots"][2]["fresh_batch"]["stopped_by_manual_approval"], true);
}

TEST_F(CliRehearseTest, RefusesASpanOutsideOneToFourteenDaysAndOptionsWithoutRehearse) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"schedule", "--rehearse", "--days", "0"},
          {"schedule", "--rehearse", "--days", "15"},
          {"schedule", "--rehearse", "--days", "-1"},
          {"schedule", "--rehearse", "--days", "two"},
          {"schedule", "--days", "3"},
          {"schedule", "--json"}}) {
        const CliRun result = run(args);
        EXPECT_EQ(result.status, 2) << args.back();
        EXPECT_THAT(result.err, HasSubstr("error:")) << args.back();
    }
    EXPECT_THAT(run({"schedule", "--rehearse", "--days", "15"}).err, HasSubstr("1 to 14 days"));
    // Nothing was there to read, and nothing was made.
    const CliRun empty = run({"schedule", "--rehearse", "--days", "1"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_FALSE(fs::exists(home() / "jokes.db"));
}

TEST_F(CliRehearseTest, QueueNextAndSkipAreStoredHonouredAndUndoneByApproving) {
    long long best = 0, modest = 0, waiting = 0;
    {
        JestrelDatabase db;
        best = joke(db, "The best joke by score.", 39);
        modest = joke(db, "A modest joke the user prefers.", 31);
        waiting = joke(db, "A joke nobody has reviewed.", 35, false);
    }
    const auto first_slot_joke = [this] {
        return Json::parse(run({"schedule", "--rehearse", "--json"}).out)["slots"][0]["joke"]["id"];
    };
    EXPECT_EQ(first_slot_joke(), best);

    const CliRun next = run({"queue", "--next", std::to_string(modest)});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_THAT(next.out, HasSubstr("#" + std::to_string(modest) + " goes next"));
    EXPECT_EQ(JestrelDatabase().get_joke(modest)->queue_hint, "next");
    EXPECT_EQ(first_slot_joke(), modest);

    ASSERT_EQ(run({"queue", "--skip", std::to_string(best)}).status, 0);
    ASSERT_EQ(run({"approve", std::to_string(modest)}).status, 0);  // undoes "next"
    EXPECT_EQ(JestrelDatabase().get_joke(modest)->queue_hint, std::nullopt);
    EXPECT_EQ(first_slot_joke(), modest);  // the best joke is still skipped
    ASSERT_EQ(run({"approve", std::to_string(best)}).status, 0);
    EXPECT_EQ(first_slot_joke(), best);

    const CliRun pending = run({"queue", "--next", std::to_string(waiting)});
    EXPECT_EQ(pending.status, 1);
    EXPECT_THAT(pending.err, HasSubstr("is pending: approve it first"));
    EXPECT_THAT(run({"queue", "--next", "999"}).err, HasSubstr("joke 999 not found"));
    EXPECT_EQ(run({"queue", "--next", "1", "--skip", "2"}).status, 2);
}

}  // namespace
}  // namespace jestrel
