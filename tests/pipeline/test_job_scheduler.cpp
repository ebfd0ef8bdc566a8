#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "jestrel/pipeline/job_scheduler.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

using namespace std::chrono_literals;

TimePoint utc(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

// Every case here runs in New York's zone, which changes its clocks in the week
// tested: 2026-03-08 02:00 EST -> 03:00 EDT, and 2026-11-01 02:00 EDT -> 01:00 EST.
class NewYorkTime : public ::testing::Test {
protected:
    NewYorkTime() { tzset(); }
    ~NewYorkTime() override {
        tz_.reset();
        tzset();
    }
    std::unique_ptr<testing::ScopedEnv> tz_ = std::make_unique<testing::ScopedEnv>("TZ", "America/New_York");
};

TEST_F(NewYorkTime, DailyFireTimesFollowTheLocalCalendarAcrossClockChanges) {
    struct Case {
        const char* what;
        TimePoint day;
        int hour, minute;
        TimePoint fires;
    };
    const Case cases[] = {
        {"ordinary winter day", utc(2026, 3, 6, 17, 0), 10, 0, utc(2026, 3, 6, 15, 0)},
        {"ordinary summer day", utc(2026, 7, 1, 4, 0), 10, 0, utc(2026, 7, 1, 14, 0)},
        {"skipped 02:30 fires at the jump", utc(2026, 3, 8, 12, 0), 2, 30, utc(2026, 3, 8, 7, 0)},
        {"02:00 itself is skipped too", utc(2026, 3, 8, 12, 0), 2, 0, utc(2026, 3, 8, 7, 0)},
        {"03:00 after the jump is ordinary", utc(2026, 3, 8, 12, 0), 3, 0, utc(2026, 3, 8, 7, 0)},
        {"repeated 01:30 fires at its first occurrence", utc(2026, 11, 1, 12, 0), 1, 30, utc(2026, 11, 1, 5, 30)},
        {"after the change, standard time", utc(2026, 11, 1, 12, 0), 10, 0, utc(2026, 11, 1, 15, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(daily_fire_time(c.day, c.hour, c.minute), c.fires) << c.what;
    EXPECT_EQ(next_daily_fire_time(utc(2026, 11, 1, 5, 30), 1, 30), utc(2026, 11, 2, 6, 30));  // not the repeat
    // Late on the evening before the short day, a day later on the clock is already
    // two calendar days on: the short day itself must not be skipped.
    EXPECT_EQ(next_daily_fire_time(utc(2026, 3, 8, 4, 40), 10, 0), utc(2026, 3, 8, 14, 0));
    EXPECT_EQ(local_timezone(), "America/New_York");
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, TimePoint>> runs;
    std::function<void()> job(std::string id, const ManualClock& clock) {
        return [this, id, &clock] {
            std::lock_guard lock(mutex);
            runs.emplace_back(id, clock.now());
        };
    }
};

// Runs jobs on the timer thread so the test knows when they are done.
JobScheduler::Executor inline_executor() {
    return [](std::function<void()> work) { work(); };
}

void walk(ManualClock& clock, JobScheduler& jobs, TimePoint until, std::chrono::minutes step = 7min) {
    while (clock.now() < until) {
        clock.advance(step);
        jobs.wait_idle();
    }
}

TEST_F(NewYorkTime, AWeekOfBothClockChangesRunsEachJobOncePerDay) {
    for (const auto& [start, days] : {std::pair{utc(2026, 3, 5, 12, 0), 7}, std::pair{utc(2026, 10, 29, 12, 0), 7}}) {
        auto clock = std::make_shared<ManualClock>(start);
        Recorder recorder;
        JobScheduler jobs(clock, inline_executor());
        jobs.add_daily_job("jestrel-0130", 1, 30, recorder.job("jestrel-0130", *clock));
        jobs.add_daily_job("jestrel-0230", 2, 30, recorder.job("jestrel-0230", *clock));
        jobs.add_daily_job("jestrel-1000", 10, 0, recorder.job("jestrel-1000", *clock));
        jobs.add_daily_job("jestrel-2330", 23, 30, recorder.job("jestrel-2330", *clock));
        jobs.start();
        jobs.wait_idle();
        walk(*clock, jobs, start + std::chrono::hours(24 * days), 1min);

        std::map<std::string, int> per_job;
        for (const auto& [id, at] : recorder.runs) ++per_job[id];
        EXPECT_EQ(per_job["jestrel-0130"], days);
        EXPECT_EQ(per_job["jestrel-0230"], days);
        EXPECT_EQ(per_job["jestrel-1000"], days);
        EXPECT_EQ(per_job["jestrel-2330"], days);
        for (const auto& [id, at] : recorder.runs) {
            const std::time_t t = std::chrono::system_clock::to_time_t(at);
            std::tm local{};
            localtime_r(&t, &local);
            const int expected = id == "jestrel-1000"   ? 1000
                                 : id == "jestrel-2330" ? 2330
                                 : id == "jestrel-0130" ? 130
                                 // 02:30 does not exist on 8 March: that run comes at 03:00, right after the jump.
                                 : (local.tm_mday == 8 && local.tm_mon == 2 ? 300 : 230);
            EXPECT_EQ(local.tm_hour * 100 + local.tm_min, expected) << id;
        }
    }
}

TEST_F(NewYorkTime, MisfireGracePauseResumeAndReplacementById) {
    auto clock = std::make_shared<ManualClock>(utc(2026, 6, 1, 13, 0));  // 09:00 EDT
    Recorder recorder;
    JobScheduler jobs(clock, inline_executor());
    jobs.add_daily_job("jestrel-1000", 10, 0, recorder.job("first", *clock));
    jobs.add_daily_job("jestrel-1000", 10, 0, recorder.job("second", *clock));  // replaces the first
    jobs.start();
    ASSERT_EQ(jobs.jobs().size(), 1u);
    EXPECT_EQ(jobs.jobs()[0].next_run, utc(2026, 6, 1, 14, 0));

    clock->set(utc(2026, 6, 1, 14, 29));  // woke 29 minutes late: within the grace
    jobs.wait_idle();
    clock->set(utc(2026, 6, 2, 14, 31));  // 31 minutes late: skipped
    jobs.wait_idle();
    ASSERT_EQ(recorder.runs.size(), 1u);
    EXPECT_EQ(recorder.runs[0].first, "second");
    EXPECT_EQ(jobs.jobs()[0].next_run, utc(2026, 6, 3, 14, 0));

    jobs.pause();
    EXPECT_FALSE(jobs.jobs()[0].next_run.has_value());
    clock->set(utc(2026, 6, 3, 14, 5));
    jobs.wait_idle();
    EXPECT_EQ(recorder.runs.size(), 1u);  // paused: nothing runs
    jobs.resume();
    jobs.wait_idle();
    EXPECT_EQ(recorder.runs.size(), 2u);  // the run that came due while paused is within its grace

    EXPECT_TRUE(jobs.remove_job("jestrel-1000"));
    EXPECT_FALSE(jobs.remove_job("jestrel-1000"));
    clock->set(utc(2026, 6, 4, 14, 0));
    jobs.wait_idle();
    EXPECT_EQ(recorder.runs.size(), 2u);
}

TEST_F(NewYorkTime, AfterDaysAsleepOnlyTheNewestMissedRunCountsAndRunsOnce) {
    auto clock = std::make_shared<ManualClock>(utc(2026, 6, 5, 13, 0));  // Friday 09:00 EDT
    Recorder recorder;
    JobScheduler jobs(clock, inline_executor());
    jobs.add_daily_job("jestrel-1000", 10, 0, recorder.job("post", *clock));
    jobs.start();
    clock->set(utc(2026, 6, 5, 13, 30));  // Friday, before the run: the machine goes to sleep
    jobs.wait_idle();

    clock->set(utc(2026, 6, 8, 14, 5));  // woken Monday 10:05: Friday's to Monday's runs came due
    jobs.wait_idle();
    ASSERT_EQ(recorder.runs.size(), 1u);
    EXPECT_EQ(recorder.runs[0].second, utc(2026, 6, 8, 14, 5));
    EXPECT_EQ(jobs.jobs()[0].next_run, utc(2026, 6, 9, 14, 0));

    clock->set(utc(2026, 6, 11, 14, 45));  // Thursday 10:45, newest run 45 minutes late: skipped
    jobs.wait_idle();
    EXPECT_EQ(recorder.runs.size(), 1u);
    EXPECT_EQ(jobs.jobs()[0].next_run, utc(2026, 6, 12, 14, 0));
}

TEST_F(NewYorkTime, RunningJobsAreCountedUntilTheyReturnEvenPastTheScheduler) {
    auto clock = std::make_shared<ManualClock>(utc(2026, 6, 1, 13, 0));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto jobs = std::make_unique<JobScheduler>(clock);  // real worker threads
    jobs->add_daily_job("jestrel-1000", 10, 0, [released] { released.wait(); });
    jobs->add_daily_job("jestrel-1001", 10, 1, [released] {
        released.wait();
        throw 42;  // not even a std::exception: still counted off
    });
    jobs->start();
    EXPECT_EQ(jobs->running_jobs(), 0u);
    EXPECT_TRUE(jobs->wait_for_running_jobs(0ms));

    clock->set(utc(2026, 6, 1, 14, 1));
    jobs->wait_idle();
    EXPECT_EQ(jobs->running_jobs(), 2u);
    EXPECT_FALSE(jobs->wait_for_running_jobs(50ms));

    release.set_value();
    EXPECT_TRUE(jobs->wait_for_running_jobs(10s));
    EXPECT_EQ(jobs->running_jobs(), 0u);

    // A job still running when its scheduler goes finishes without touching it.
    std::promise<void> second_release;
    std::shared_future<void> second = second_release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    jobs->add_daily_job("jestrel-1002", 10, 2, [second, finished] {
        second.wait();
        *finished = true;
    });
    clock->set(utc(2026, 6, 1, 14, 2));
    jobs->wait_idle();
    jobs.reset();
    second_release.set_value();
    for (int i = 0; i < 250 && !*finished; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(*finished);
}

// Two beats at once would race for the same joke: jobs due together run one
// after another, and one kept waiting past its grace time is skipped.
TEST_F(NewYorkTime, JobsRunOneAtATimeAndOneKeptWaitingPastItsGraceIsSkipped) {
    auto clock = std::make_shared<ManualClock>(utc(2026, 6, 1, 13, 0));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, most{0}, ran{0};
    auto job = [&](bool wait) {
        return [&, wait, released] {
            most = std::max(most.load(), ++running);
            if (wait) released.wait();
            ++ran;
            --running;
        };
    };
    // Real worker threads; the first one starts late, as on a busy machine, and
    // must still run before the jobs that came due after it.
    auto handed_out = std::make_shared<std::atomic<int>>(0);
    JobScheduler jobs(clock, [handed_out](std::function<void()> work) {
        const bool first = (*handed_out)++ == 0;
        std::thread([work = std::move(work), first] {
            if (first) std::this_thread::sleep_for(300ms);
            work();
        }).detach();
    });
    jobs.add_daily_job("jestrel-1000", 10, 0, job(true));
    jobs.add_daily_job("jestrel-1001", 10, 1, job(false));
    jobs.add_daily_job("jestrel-1002", 10, 2, job(false));
    jobs.start();
    clock->set(utc(2026, 6, 1, 14, 0));  // 10:00 starts and holds on
    jobs.wait_idle();
    clock->set(utc(2026, 6, 1, 14, 2));  // the other two come due behind it
    jobs.wait_idle();
    for (int i = 0; i < 250 && running == 0; ++i) std::this_thread::sleep_for(20ms);  // 10:00 got going
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(jobs.running_jobs(), 3u);
    // 10:01 is now more than 30 minutes late, 10:02 a little less.
    clock->set(utc(2026, 6, 1, 14, 31) + 30s);
    release.set_value();
    EXPECT_TRUE(jobs.wait_for_running_jobs(10s));
    EXPECT_EQ(most, 1);
    EXPECT_EQ(ran, 2);  // 10:00 and 10:02; 10:01 waited past its grace
}

// Real time, shifted so that a whole minute is two seconds away: the scheduler
// really waits, on its own thread, for a real deadline.
class ShiftedClock final : public Clock {
public:
    ShiftedClock() {
        const auto now = std::chrono::system_clock::now();
        const auto next_minute = std::chrono::ceil<std::chrono::minutes>(now + 1s);
        shift_ = next_minute - 2s - now;
    }
    TimePoint now() const override { return std::chrono::system_clock::now() + shift_; }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
        cv.wait_until(lock, deadline - shift_);
    }

private:
    std::chrono::system_clock::duration shift_{};
};

TEST(JobSchedulerRealClockTest, RunsOnWorkerThreadsAndSurvivesAFailingJob) {
    testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    auto clock = std::make_shared<ShiftedClock>();
    JobScheduler jobs(clock);
    std::atomic<int> runs{0};
    std::atomic<int> errors{0};
    jobs.set_error_handler([&](const std::string&, const std::string&) { ++errors; });
    const std::time_t soon = std::chrono::system_clock::to_time_t(clock->now() + 2s);
    std::tm when{};
    gmtime_r(&soon, &when);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> on_other_thread{false};
    jobs.add_daily_job("a", when.tm_hour, when.tm_min, [&] {
        on_other_thread = std::this_thread::get_id() != caller;
        ++runs;
    });
    jobs.add_daily_job("b", when.tm_hour, when.tm_min, [] { throw std::runtime_error("beat failed"); });
    jobs.start();
    EXPECT_EQ(runs, 0);
    for (int i = 0; i < 100 && (runs < 1 || errors < 1); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(on_other_thread);
    ASSERT_EQ(jobs.jobs().size(), 2u);  // a failing job stays scheduled, for tomorrow
    EXPECT_GT(*jobs.jobs()[1].next_run, clock->now() + 23h);
}

}  // namespace
}  // namespace jestrel
