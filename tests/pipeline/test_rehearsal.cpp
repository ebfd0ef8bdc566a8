#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/pipeline/beat_plan.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/rehearsal.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/social/base.h"
#include "tests/fakes/fake_graph.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::hours;
using std::chrono::minutes;

// 2026-06-01 08:00 UTC, a Monday: 10:00 in Berlin.
const SlotTime MONDAY_10 = std::chrono::system_clock::from_time_t(1780300800);

PostableJoke candidate(long long id, int score, std::string style = "tech", std::optional<std::string> hint = {},
                       int misses = 0, int reactor_approved = 1) {
    PostableJoke row;
    row.joke.id = id;
    row.joke.score = score;
    row.joke.style = std::move(style);
    row.joke.status = std::string(STATUS_APPROVED);
    row.joke.approved = reactor_approved;
    row.joke.queue_hint = std::move(hint);
    row.beat_misses = misses;
    return row;
}

TEST(PlanBeatTest, TakesTheJokeBeatsWouldPost) {
    BeatRules rules;
    rules.styles = {"tech", "pets"};
    struct Case {
        const char* name;
        std::vector<PostableJoke> rows;
        std::set<long long> taken;
        std::optional<long long> expected;
    };
    const Case cases[] = {
        {"highest score", {candidate(1, 30), candidate(2, 35), candidate(3, 33)}, {}, 2},
        {"oldest of equal scores", {candidate(7, 33), candidate(4, 33)}, {}, 4},
        {"next before a better score", {candidate(1, 39), candidate(2, 31, "pets", "next")}, {}, 2},
        {"skipped passed over", {candidate(1, 39, "tech", "skip"), candidate(2, 31)}, {}, 2},
        {"set aside passed over", {candidate(1, 39, "tech", {}, 3), candidate(2, 31, "tech", {}, 2)}, {}, 2},
        {"other style passed over", {candidate(1, 39, "food"), candidate(2, 31)}, {}, 2},
        {"reactor's verdict counts", {candidate(1, 39, "tech", {}, 0, 0), candidate(2, 31)}, {}, 2},
        {"each joke once", {candidate(1, 39), candidate(2, 31)}, {1}, 2},
        {"nothing left", {candidate(1, 39, "tech", "skip")}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const BeatChoice choice = plan_beat(c.rows, rules, MONDAY_10, c.taken);
        EXPECT_EQ(choice.joke ? std::optional(choice.joke->id) : std::nullopt, c.expected) << c.name;
        EXPECT_EQ(choice.fresh_style.has_value(), !c.expected.has_value()) << c.name;
    }
}

TEST(PlanBeatTest, AFreshBatchTakesTheSlotsStyleAndManualApprovalStopsIt) {
    BeatRules rules;
    rules.styles = {"tech", "pets", "food", "money"};
    const BeatChoice manual = plan_beat({}, rules, MONDAY_10);
    EXPECT_EQ(manual.fresh_style, beat_style_for(MONDAY_10, rules.styles));
    EXPECT_TRUE(manual.stopped_by_manual_approval);
    rules.manual_approval = false;
    EXPECT_FALSE(plan_beat({}, rules, MONDAY_10).stopped_by_manual_approval);

    // Fixed by the slot, yet every configured style comes up across a few days.
    std::set<std::string> seen;
    for (int slot = 0; slot < 40; ++slot) {
        const SlotTime when = MONDAY_10 + hours(5) * slot;
        EXPECT_EQ(beat_style_for(when, rules.styles), beat_style_for(when, rules.styles));
        seen.insert(beat_style_for(when, rules.styles));
    }
    EXPECT_EQ(seen.size(), rules.styles.size());
    EXPECT_EQ(beat_style_for(MONDAY_10, {"pets"}), "pets");
}

class RehearsalTest : public testing::TempHomeTest {
protected:
    RehearsalTest() {
        Settings settings;
        settings.set("ai_provider", "offline");
        settings.set("local_ai_url", testing::closed_url("/api/generate"));
        settings.set("post_times", {"14:00", "10:00", "20:00", "10:00", "25:00"});
        settings.set("styles", {"tech", "pets", "food"});
        settings.set("hashtags", "#JestrelAI #Quipforge");
        settings.save();
        pipeline_->reload_settings();
    }

    void save(const Json& changes) {
        testing::save_settings(changes);
        pipeline_->reload_settings();
    }

    long long joke(const std::string& text, int score, const std::string& style = "tech") {
        return *pipeline_->db().save_joke(JokeInput{text, style, "manual", std::nullopt},
                                          Json{{"total", score}, {"approved", true}});
    }

    Rehearsal rehearse(int days) {
        return rehearse_schedule(RehearsalSources::of(*pipeline_), clock_->now(), days);
    }

    testing::ScopedTimeZone tz_{"Europe/Berlin"};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(MONDAY_10);
    std::shared_ptr<SecretStore> secrets_ = std::make_shared<SecretStore>(nullptr);
    std::shared_ptr<JestrelPipeline> pipeline_ =
        std::make_shared<JestrelPipeline>(JestrelPipeline::Parts{nullptr, secrets_, nullptr, nullptr});
    // Last: it logs from after everything above is made until before it goes.
    testing::ScopedTestLog log_{home() / "test.log"};
};

TEST_F(RehearsalTest, SlotsAreTheScheduleInLocalTimeFromNowOn) {
    const Rehearsal rehearsal = rehearse(2);
    std::vector<std::string> times;
    for (const SlotRehearsal& slot : rehearsal.slots) times.push_back(slot.local_time);
    // From Monday 10:00 sharp: that slot is past; Wednesday 10:00 is exactly two days on.
    EXPECT_THAT(times, ElementsAre("Mon 2026-06-01 14:00", "Mon 2026-06-01 20:00", "Tue 2026-06-02 10:00",
                                   "Tue 2026-06-02 14:00", "Tue 2026-06-02 20:00", "Wed 2026-06-03 10:00"));
    EXPECT_THROW(rehearse(0), JestrelError);
    EXPECT_THROW(rehearse(15), JestrelError);
}

// The rehearsal is only worth reading if the beats then do what it said: the
// same jokes in the same order, and fresh batches in the styles it named.
TEST_F(RehearsalTest, BeatsThatFollowPostWhatTheRehearsalNamed) {
    testing::FakeGraph graph;
    graph.store_credentials(*secrets_);
    save({{"dry_run", false}, {"enabled_platforms", {"facebook"}}, {"image_mode", "off"}});
    const long long fair = joke("A fair joke about compilers.", 34);
    const long long best = joke("The best joke about cats.", 38, "pets");
    const long long chosen = joke("A modest joke the user wants out first.", 31);
    const long long skipped = joke("A great joke the user holds back.", 39);
    const long long refused = joke("The top joke that no network would take.", 40);
    joke("A joke in a style nobody asked for.", 40, "money");
    pipeline_->set_queue_hint(chosen, QUEUE_NEXT);
    pipeline_->set_queue_hint(skipped, QUEUE_SKIP);
    for (int i = 0; i < JestrelPipeline::BEAT_MISSES_TO_SET_ASIDE; ++i) pipeline_->db().record_beat_miss(refused);

    const Rehearsal rehearsal = rehearse(2);
    ASSERT_EQ(rehearsal.slots.size(), 6u);
    EXPECT_FALSE(rehearsal.dry_run);
    std::vector<std::optional<long long>> named;
    for (const SlotRehearsal& slot : rehearsal.slots) named.push_back(slot.joke ? std::optional(slot.joke->id) : std::nullopt);
    EXPECT_THAT(named, ElementsAre(chosen, best, fair, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(rehearsal.slots[0].outcome, "posts joke #" + std::to_string(chosen));
    EXPECT_THAT(rehearsal.slots[3].outcome, HasSubstr("manual approval stops this slot"));

    JestrelScheduler scheduler(pipeline_, {}, clock_, [](std::function<void()> work) { work(); });
    scheduler.start();
    std::set<long long> known;
    for (const JokeRow& row : pipeline_->history(1000)) known.insert(row.id);
    for (const SlotRehearsal& slot : rehearsal.slots) {
        clock_->set(slot.time);
        scheduler.scheduler().wait_idle();
        if (slot.joke) {
            const std::vector<PostRow> posts = pipeline_->db().list_posts(1);
            ASSERT_EQ(posts.size(), 1u) << slot.local_time;
            EXPECT_EQ(posts[0].joke_id, slot.joke->id) << slot.local_time;
            EXPECT_EQ(graph.service().last_request().form_value("message"), slot.networks.at(0).caption);
            continue;
        }
        // Manual approval: the beat wrote its batch, which waits for review.
        int written = 0;
        for (const JokeRow& row : pipeline_->history(1000)) {
            if (!known.insert(row.id).second) continue;
            ++written;
            EXPECT_EQ(row.style, *slot.fresh_style) << slot.local_time;
            EXPECT_EQ(row.status, STATUS_PENDING);
        }
        EXPECT_GT(written, 0) << slot.local_time;
    }
    EXPECT_EQ(pipeline_->db().list_posts(100).size(), 3u);
    EXPECT_THAT(graph.problems(), ::testing::IsEmpty());
}

TEST_F(RehearsalTest, SaysWhatWouldFailOnEachNetworkAndWhy) {
    save({{"dry_run", false},
          {"enabled_platforms", {"twitter", "facebook", "instagram", "threads"}},
          {"image_mode", "card"},
          {"jokes_per_day", 3},
          {"post_times", Json::array()}});
    // X weighs each of these characters twice: 150 of them are 300 of its 280.
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\xe6\xbc\xa2";
    const long long long_joke = joke(wide, 39);
    const long long short_joke = joke("Short enough for anyone.", 30);
    secrets_->set("FACEBOOK_PAGE_ID", "1");
    secrets_->set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    secrets_->set("INSTAGRAM_BUSINESS_ACCOUNT_ID", "2");
    secrets_->set("INSTAGRAM_ACCESS_TOKEN", "ig-token");
    // The X token runs out at 15:00 on Monday, between the first two slots.
    const double monday_10 = std::chrono::duration<double>(MONDAY_10.time_since_epoch()).count();
    TokenStore(*secrets_, "twitter", [monday_10] { return monday_10; }).save("x-token", "", 5 * 3600);

    const Rehearsal rehearsal = rehearse(1);
    ASSERT_EQ(rehearsal.slots.size(), 3u);
    EXPECT_THAT(rehearsal.warnings, ::testing::Contains(HasSubstr("Threads is enabled but missing credentials")));

    const SlotRehearsal& first = rehearsal.slots[0];  // Monday 14:00: the long joke
    ASSERT_EQ(first.joke->id, long_joke);
    EXPECT_EQ(first.picture, "a card would be rendered");
    ASSERT_EQ(first.networks.size(), 4u);
    const auto problem = [](const SlotRehearsal& slot, std::size_t i) { return slot.networks.at(i).problem.value_or(""); };
    EXPECT_THAT(problem(first, 0), HasSubstr("too long for X: the caption is 300 characters long as X counts them"));
    EXPECT_EQ(first.networks[1].problem, std::nullopt);
    EXPECT_THAT(problem(first, 2), HasSubstr("no picture host for Instagram"));
    EXPECT_THAT(problem(first, 3), HasSubstr("not connected: missing credentials"));
    // The captions are the manager's own, each fitted to its network.
    for (const NetworkRehearsal& network : first.networks)
        EXPECT_EQ(network.caption,
                  pipeline_->social().caption_for(pipeline_->social().connector(network.platform), wide).text);
    // Facebook takes it, so the next slot moves on to the next joke.
    EXPECT_EQ(first.outcome, "posts joke #" + std::to_string(long_joke));

    const SlotRehearsal& second = rehearsal.slots[1];  // Monday 20:00
    ASSERT_EQ(second.joke->id, short_joke);
    EXPECT_THAT(problem(second, 0), HasSubstr("the access token will have expired by then"));
    EXPECT_EQ(second.networks[0].caption, "Short enough for anyone.\n\n#JestrelAI #Quipforge");

    // Nothing was drawn, stored or sent on the way.
    EXPECT_FALSE(std::filesystem::exists(home() / "cards"));
    EXPECT_TRUE(pipeline_->db().list_posts(10).empty());
}

TEST_F(RehearsalTest, ADryRunPublishesNothingSoTheSameJokeLeadsEverySlot) {
    save({{"enabled_platforms", {"facebook"}}, {"approval_mode", "auto"}});
    const long long only = joke("The only joke.", 35);
    const Rehearsal rehearsal = rehearse(1);
    ASSERT_EQ(rehearsal.slots.size(), 3u);
    for (const SlotRehearsal& slot : rehearsal.slots) {
        EXPECT_EQ(slot.joke->id, only);
        EXPECT_EQ(slot.networks.at(0).note, "dry run: nothing would be published");
        EXPECT_THAT(slot.outcome, HasSubstr("stays first in line"));
    }
    // Live, the joke goes out once; after it an automatic batch is written, and
    // what follows depends on that batch.
    save({{"dry_run", false}});
    secrets_->set("FACEBOOK_PAGE_ID", "1");
    secrets_->set("FACEBOOK_PAGE_ACCESS_TOKEN", "page-token");
    const Rehearsal live = rehearse(1);
    EXPECT_EQ(live.slots[0].joke->id, only);
    EXPECT_THAT(live.slots[1].outcome, HasSubstr("those that clear the Jestrel Reactor are approved"));
    EXPECT_THAT(live.slots[2].outcome, HasSubstr("depends on the batch written at " + live.slots[1].local_time));
}

TEST_F(RehearsalTest, AJokeEveryNetworkRefusesIsTriedUntilBeatsSetItAside) {
    save({{"dry_run", false}, {"enabled_platforms", {"threads"}}, {"jokes_per_day", 5}, {"post_times", Json::array()}});
    const long long stuck = joke("Nobody can post this one.", 39);
    const long long next = joke("This one waits its turn.", 30);
    pipeline_->db().record_beat_miss(stuck);
    const Rehearsal rehearsal = rehearse(1);
    ASSERT_GE(rehearsal.slots.size(), 3u);
    EXPECT_EQ(rehearsal.slots[0].joke->id, stuck);
    EXPECT_THAT(rehearsal.slots[0].outcome, HasSubstr("(2 of 3 refusals"));
    EXPECT_EQ(rehearsal.slots[1].joke->id, stuck);
    EXPECT_THAT(rehearsal.slots[1].outcome, HasSubstr("beats set it aside after this one"));
    EXPECT_EQ(rehearsal.slots[2].joke->id, next);
}

}  // namespace
}  // namespace jestrel
