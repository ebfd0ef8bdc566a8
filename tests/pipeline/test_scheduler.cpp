#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/logging.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/scheduler.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PresetTimesTest, PresetsAndTheStepRule) {
    struct Case {
        int n;
        std::vector<std::string> times;
    };
    const Case cases[] = {
        {1, {"10:00"}},
        {2, {"08:00", "15:00"}},
        {4, {"08:00", "11:00", "14:00", "17:00"}},
        {5, {"08:00", "11:00", "14:00", "17:00", "20:00"}},
        {7, {"08:00", "10:00", "12:00", "14:00", "16:00", "18:00", "20:00"}},
        {0, {}},
        {-3, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(JestrelScheduler::preset_times(c.n), c.times) << c.n;
    const auto many = JestrelScheduler::preset_times(18);
    EXPECT_EQ(many.size(), 18u);
    EXPECT_EQ(many[15], "23:00");
    EXPECT_EQ(many[17], "23:00");
    // A hand-edited jokes_per_day of two billion: a day's worth of minutes, not gigabytes.
    const auto absurd = JestrelScheduler::preset_times(std::numeric_limits<int>::max());
    EXPECT_EQ(absurd.size(), 1440u);
    EXPECT_EQ(absurd.back(), "23:00");
}

class SchedulerTest : public testing::TempHomeTest {
protected:
    SchedulerTest() {
        Settings settings;
        settings.set("ai_provider", "offline");
        settings.set("local_ai_url", testing::closed_url("/api/generate"));
        settings.save();
    }

    void save(const Json& changes) { testing::save_settings(changes); }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    testing::ScopedTimeZone tz_{"Europe/Berlin"};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
        std::chrono::system_clock::from_time_t(1780300800));  // 2026-06-01 08:00 UTC, a Monday, 10:00 in Berlin
    std::shared_ptr<JestrelPipeline> pipeline_ = std::make_shared<JestrelPipeline>(
        JestrelPipeline::Parts{nullptr, std::make_shared<SecretStore>(nullptr), nullptr, nullptr});
    std::mutex mutex_;
    std::vector<std::string> events_;
    JestrelScheduler scheduler_{pipeline_,
                                [this](const std::string& line) {
                                    std::lock_guard lock(mutex_);
                                    events_.push_back(line);
                                },
                                clock_, [](std::function<void()> work) { work(); }};
    // Last: it logs from after everything above is made until before it goes.
    testing::ScopedTestLog log_{home() / "test.log"};
};

TEST_F(SchedulerTest, StartBuildsOneJobPerValidTimeAndReportsEveryConfiguredTime) {
    save({{"post_times", Json::array()}, {"jokes_per_day", 5}});
    EXPECT_EQ(scheduler_.start(), JestrelScheduler::preset_times(5));
    EXPECT_EQ(events().back(), "Scheduler started for 08:00, 11:00, 14:00, 17:00, 20:00");

    save({{"post_times", {"10:00", "10:00", "9:5", " 7 : 30 ", "25:00", "10", "ten:30", "00011:0000", "12:00000000061"}}});
    scheduler_.start();
    std::vector<std::string> ids;
    for (const auto& job : scheduler_.scheduler().jobs()) ids.push_back(job.id);
    EXPECT_THAT(ids, ElementsAre("jestrel-1000", "jestrel-0905", "jestrel-0730", "jestrel-1100"));
    EXPECT_EQ(events().back(),
              "Scheduler started for 10:00, 10:00, 9:5,  7 : 30 , 25:00, 10, ten:30, 00011:0000, 12:00000000061");
    const std::string log = testing::read_text(home() / "test.log");
    EXPECT_THAT(log, HasSubstr("WARNING skipping invalid post time '25:00'"));
    EXPECT_THAT(log, HasSubstr("WARNING skipping invalid post time '10'"));
    EXPECT_THAT(log, HasSubstr("WARNING skipping invalid post time 'ten:30'"));
    EXPECT_THAT(log, HasSubstr("WARNING skipping invalid post time '12:00000000061'"));
    EXPECT_TRUE(scheduler_.running());
    // At 10:00 sharp the 10:00 job is due again tomorrow.
    EXPECT_THAT(scheduler_.next_runs(), ElementsAre("Mon 11:00", "Tue 07:30", "Tue 09:05", "Tue 10:00"));
}

TEST_F(SchedulerTest, BeatsFireAtTheirTimesAndStopStartResumes) {
    JestrelScheduler never_started(pipeline_, [this](const std::string& line) { events_.push_back(line); });
    never_started.stop();
    EXPECT_EQ(events().back(), "Scheduler stopped");

    save({{"post_times", {"10:30"}}, {"approval_mode", "auto"}, {"enabled_platforms", {"threads"}},
          {"image_mode", "off"}});
    scheduler_.start();
    clock_->advance(std::chrono::minutes(31));
    scheduler_.scheduler().wait_idle();
    EXPECT_EQ(events().back(), "threads: dry run (nothing was published)");

    scheduler_.stop();
    EXPECT_FALSE(scheduler_.running());
    EXPECT_TRUE(scheduler_.next_runs().empty());
    const std::size_t before = events().size();
    clock_->advance(std::chrono::hours(24));
    scheduler_.scheduler().wait_idle();
    EXPECT_EQ(events().size(), before);  // stopped: nothing fires

    scheduler_.start();
    clock_->advance(std::chrono::hours(24));
    scheduler_.scheduler().wait_idle();
    EXPECT_EQ(events().back(), "threads: dry run (nothing was published)");
    EXPECT_THAT(testing::read_text(home() / "test.log"), HasSubstr("INFO scheduled beat joke="));
}

TEST_F(SchedulerTest, ABeatStillRunningWhenTheSchedulerGoesAwayFinishesQuietly) {
    save({{"post_times", {"10:30"}}});
    std::vector<std::function<void()>> started_late;
    auto scheduler = std::make_unique<JestrelScheduler>(
        pipeline_, [this](const std::string& line) { events_.push_back(line); }, clock_,
        [&](std::function<void()> work) { started_late.push_back(std::move(work)); });
    scheduler->start();
    clock_->advance(std::chrono::minutes(31));
    scheduler->scheduler().wait_idle();
    ASSERT_EQ(started_late.size(), 1u);
    scheduler.reset();  // the window closed while the beat's thread was still on its way
    const std::size_t before = events().size();
    started_late.front()();
    EXPECT_EQ(events().size(), before);  // nobody is listening any more
    EXPECT_THAT(testing::read_text(home() / "test.log"), HasSubstr("INFO scheduled beat joke=None"));
}

TEST_F(SchedulerTest, HourlyReadingsRunBesideTheBeatsWithoutShowingAmongThePostTimes) {
    save({{"post_times", {"10:30"}}});
    scheduler_.set_hourly_readings(true);
    scheduler_.start();
    const auto readings = scheduler_.scheduler().jobs().size() + scheduler_.readings_scheduler().jobs().size();
    EXPECT_EQ(readings, 1u + 24u);
    for (const auto& job : scheduler_.readings_scheduler().jobs()) {
        EXPECT_EQ(job.minute, JestrelScheduler::READINGS_MINUTE);
        EXPECT_TRUE(job.next_run.has_value()) << job.id;
    }
    EXPECT_THAT(scheduler_.next_runs(), ElementsAre("Mon 10:30"));
    scheduler_.stop();
    for (const auto& job : scheduler_.readings_scheduler().jobs()) EXPECT_FALSE(job.next_run.has_value()) << job.id;
}

TEST_F(SchedulerTest, RunNowReportsPipelineResultsAsEvents) {
    scheduler_.run_now();
    EXPECT_EQ(events().back(), "pipeline: failed - manual approval mode: jokes waiting for review");
    EXPECT_THAT(testing::read_text(home() / "test.log"),
                HasSubstr("scheduled beat joke=None pipeline: failed - manual approval mode"));
}

}  // namespace
}  // namespace jestrel
