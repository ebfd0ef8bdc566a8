#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A small background job scheduler with daily triggers in the machine's local
// time zone: what the posting scheduler needs and nothing more.
//
//     JobScheduler jobs;                          // real clock, not started
//     jobs.add_daily_job("jestrel-1000", 10, 0, [] { ... });
//     jobs.start();                               // jobs run on worker threads
//
// A daily time that a daylight-saving change skips runs once that day, right after
// the clocks jump past it; a time that the change repeats runs once, at its first
// occurrence. A run that comes due while the process could not run it still runs
// when it can start within its misfire grace time, and is skipped otherwise.
// Jobs run one at a time; one that has to wait behind another for longer than
// its grace time is skipped too.
// Neither the timer thread nor the worker threads keep the process alive.
namespace jestrel {

using TimePoint = std::chrono::system_clock::time_point;

// The scheduler's sense of time; tests inject a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Blocks on `cv` until `deadline` on this clock or until notified.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) = 0;
    // Called whenever the clock moves other than by itself (a manual clock).
    virtual void on_change(std::function<void()> listener) { (void)listener; }
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override {
        cv.wait_until(lock, deadline);
    }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : now_(start) {}
    TimePoint now() const override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;
    void on_change(std::function<void()> listener) override;
    void advance(std::chrono::system_clock::duration by);
    void set(TimePoint to);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    std::vector<std::function<void()>> listeners_;
};

// The time zone this process keeps local time in: TZ when set, else the system's
// zone name, else "UTC".
std::string local_timezone();

// The instant at which a daily HH:MM trigger fires on the local calendar day that
// contains `day`: that local time, or the moment the clocks jump past it when a
// daylight-saving change skips it, or its first occurrence when the change
// repeats it.
TimePoint daily_fire_time(TimePoint day, int hour, int minute);

// The first daily HH:MM firing strictly after `after`.
TimePoint next_daily_fire_time(TimePoint after, int hour, int minute);

class JobScheduler {
public:
    // Runs a job; by default on a new detached thread.
    using Executor = std::function<void(std::function<void()>)>;

    struct JobInfo {
        std::string id;
        int hour = 0;
        int minute = 0;
        std::optional<TimePoint> next_run;  // none while the scheduler is paused or not started
    };

    explicit JobScheduler(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), Executor executor = {});
    ~JobScheduler();  // stops the timer thread; running jobs are left to finish on their own
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Adds a job, replacing any job with the same id.
    void add_daily_job(const std::string& id, int hour, int minute, std::function<void()> run,
                       std::chrono::seconds misfire_grace = std::chrono::seconds(1800));
    bool remove_job(const std::string& id);
    void remove_all_jobs();

    void start();   // starts processing; a second call does nothing
    void pause();   // jobs stay but do not run
    void resume();
    void shutdown();  // stops for good

    bool started() const;
    bool paused() const;
    std::vector<JobInfo> jobs() const;

    // Called with a job id and the failure text when a job throws; the job stays.
    void set_error_handler(std::function<void(const std::string&, const std::string&)> handler);

    // Jobs started and not yet returned (their threads may outlive this object).
    std::size_t running_jobs() const;
    // Waits up to `timeout` for every running job to return; true when none runs.
    bool wait_for_running_jobs(std::chrono::milliseconds timeout) const;

    // Blocks until the timer thread has acted on every change so far (the clock's
    // time, jobs, pause and resume) and is waiting again (tests with a manual clock).
    void wait_idle();

private:
    struct Job {
        std::string id;
        int hour, minute;
        std::function<void()> run;
        std::chrono::seconds misfire_grace;
        TimePoint next_run;
    };

    void loop();
    bool active_locked() const { return started_ && !paused_ && !stopping_; }
    void run_job(const Job& job, TimePoint due);

    // Lets the clock's change listener outlive this object safely.
    struct ClockLink {
        std::mutex mutex;
        JobScheduler* scheduler = nullptr;
    };

    // Counts running jobs; shared with them, as they may finish after this object.
    struct RunningJobs {
        mutable std::mutex mutex;
        mutable std::condition_variable finished;
        std::size_t count = 0;
        // Jobs take a ticket when they are handed out and run in ticket order,
        // one at a time: a plain mutex would let a thread that started late
        // (a busy machine) be overtaken by the jobs due after it.
        mutable std::condition_variable turn;
        std::uint64_t next_ticket = 0;
        std::uint64_t serving = 0;
    };

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ClockLink> clock_link_ = std::make_shared<ClockLink>();
    std::shared_ptr<RunningJobs> running_ = std::make_shared<RunningJobs>();
    Executor executor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Job> jobs_;
    std::function<void(const std::string&, const std::string&)> on_error_;
    bool started_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    bool waiting_ = false;
    bool dirty_ = false;  // something changed that the timer thread has not acted on yet
    std::thread thread_;
};

}  // namespace jestrel
