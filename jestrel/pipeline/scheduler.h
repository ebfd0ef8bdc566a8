#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jestrel/pipeline/job_scheduler.h"

namespace jestrel {

class JestrelPipeline;

// Fires the pipeline's scheduled beat at fixed local times every day. Created
// stopped; `start` (re)builds the jobs from the settings, `stop` removes them and
// pauses. Events (one line each) go to `on_event` on the job's worker thread.
class JestrelScheduler {
public:
    using EventHandler = std::function<void(const std::string&)>;

    static const std::map<int, std::vector<std::string>> PRESETS;

    JestrelScheduler(std::shared_ptr<JestrelPipeline> pipeline, EventHandler on_event = {},
                     std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                     JobScheduler::Executor executor = {});
    // A beat still running on its worker thread finishes on its own, with the
    // pipeline kept alive, but emits nothing once this returns.
    ~JestrelScheduler();
    JestrelScheduler(const JestrelScheduler&) = delete;
    JestrelScheduler& operator=(const JestrelScheduler&) = delete;

    static std::string local_timezone();
    static std::vector<std::string> preset_times(int jokes_per_day);

    std::vector<std::string> start();
    void stop();
    void run_now();
    std::vector<std::string> next_runs() const;
    bool running() const { return running_; }

    JobScheduler& scheduler() { return *scheduler_; }
    // The hourly readings of the posts' reactions, kept apart from the beats so
    // that they never show among the post times.
    JobScheduler& readings_scheduler() { return *readings_; }
    // Minute past each hour at which the reactions are read while running.
    static constexpr int READINGS_MINUTE = 20;
    // Whether `start` also starts the hourly readings. The window and
    // `jestrel schedule` want them; a scheduler that only fires beats (tests of
    // the beats, the self-test) does not.
    void set_hourly_readings(bool on) { hourly_readings_ = on; }

private:
    // What a beat needs, shared with the jobs, whose worker threads may outlive
    // this object.
    struct Beat;

    std::shared_ptr<JestrelPipeline> pipeline_;
    std::shared_ptr<Beat> beat_;
    std::unique_ptr<JobScheduler> scheduler_;
    std::unique_ptr<JobScheduler> readings_;
    bool running_ = false;
    bool hourly_readings_ = false;
};

}  // namespace jestrel
