#include "jestrel/pipeline/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "jestrel/core/timestamps.h"
#include "jestrel/core/logging.h"
#include "jestrel/pipeline/beat_plan.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/core/text.h"

namespace jestrel {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

const std::map<int, std::vector<std::string>> JestrelScheduler::PRESETS = {
    {1, {"10:00"}},
    {3, {"10:00", "14:00", "20:00"}},
    {5, {"08:00", "11:00", "14:00", "17:00", "20:00"}},
    {10, {"07:00", "09:00", "11:00", "13:00", "15:00", "17:00", "19:00", "20:30", "21:30", "22:30"}},
};

struct JestrelScheduler::Beat {
    std::shared_ptr<JestrelPipeline> pipeline;
    // Recursive so that a handler may call back into the scheduler (stop, say).
    std::recursive_mutex mutex;
    EventHandler on_event;
    std::shared_ptr<Clock> clock;

    void emit(const std::string& message) {
        std::lock_guard lock(mutex);
        if (on_event) on_event(message);
    }

    // `slot` is the time the beat was scheduled for (now, for a beat on demand).
    void run(std::optional<SlotTime> slot = std::nullopt) {
        pipeline->reload_settings();
        const auto [joke_id, results] = pipeline->run_scheduled_post(slot.value_or(clock->now()));
        for (const PostResult& result : results) {
            const std::string line = result.describe();
            logging::info("scheduled beat joke=%s %s", joke_id, line);
            emit(line);
        }
    }

    // Reads the reactions that are due; only networks where something
    // happened are worth an event.
    void read_engagement() {
        for (const NetworkFetch& fetch : pipeline->engagement().fetch_due())
            if (fetch.read > 0 || fetch.paused_until) emit("engagement " + fetch.describe());
    }
};

JestrelScheduler::JestrelScheduler(std::shared_ptr<JestrelPipeline> pipeline, EventHandler on_event,
                                   std::shared_ptr<Clock> clock, JobScheduler::Executor executor)
    : pipeline_(pipeline),
      beat_(std::make_shared<Beat>()),
      scheduler_(std::make_unique<JobScheduler>(clock, executor)),
      readings_(std::make_unique<JobScheduler>(clock, std::move(executor))) {
    beat_->pipeline = std::move(pipeline);
    beat_->on_event = std::move(on_event);
    beat_->clock = std::move(clock);
    scheduler_->set_error_handler([](const std::string& id, const std::string& error) {
        logging::warning("scheduled beat %s failed: %s", id, error);
    });
    readings_->set_error_handler([](const std::string& id, const std::string& error) {
        logging::warning("engagement reading %s failed: %s", id, error);
    });
    for (int hour = 0; hour < 24; ++hour) {
        char id[24];
        std::snprintf(id, sizeof id, "readings-%02d%02d", hour, READINGS_MINUTE);
        readings_->add_daily_job(id, hour, READINGS_MINUTE, [beat = beat_] { beat->read_engagement(); },
                                 std::chrono::minutes(50));
    }
}

JestrelScheduler::~JestrelScheduler() {
    // Waits for an event being delivered right now; none is delivered afterwards.
    std::lock_guard lock(beat_->mutex);
    beat_->on_event = nullptr;
}

std::string JestrelScheduler::local_timezone() { return jestrel::local_timezone(); }

std::vector<std::string> JestrelScheduler::preset_times(int n) {
    if (const auto it = PRESETS.find(n); it != PRESETS.end()) return it->second;
    std::vector<std::string> times;
    const int step = std::max(1, 14 / std::max(n, 1));
    // Past the sixteenth entry every time is 23:00; a day has no more distinct
    // minutes than this, and an absurd jokes_per_day must not exhaust memory.
    constexpr int MOST_TIMES = 24 * 60;
    for (int i = 0; i < std::min(n, MOST_TIMES); ++i) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%02d:00", std::min(8 + i * step, 23));
        times.emplace_back(buffer);
    }
    return times;
}

std::vector<std::string> JestrelScheduler::start() {
    pipeline_->reload_settings();
    const std::vector<std::string> times = configured_post_times(*pipeline_->settings());
    scheduler_->remove_all_jobs();
    for (const std::string& entry : times) {
        const auto parsed = parse_post_time(entry);
        if (!parsed) {
            logging::warning("skipping invalid post time %s", "'" + entry + "'");
            continue;
        }
        char id[16];
        std::snprintf(id, sizeof id, "jestrel-%02d%02d", parsed->first, parsed->second);
        scheduler_->add_daily_job(id, parsed->first, parsed->second,
                                  [beat = beat_, hour = parsed->first, minute = parsed->second] {
                                      beat->run(slot_at_or_before(beat->clock->now(), hour, minute));
                                  });
    }
    for (JobScheduler* jobs : {scheduler_.get(), readings_.get()}) {
        if (jobs == readings_.get() && !hourly_readings_) continue;
        if (!jobs->started())
            jobs->start();
        else
            jobs->resume();
    }
    running_ = true;
    beat_->emit("Scheduler started for " + joined(times));
    return times;
}

void JestrelScheduler::stop() {
    scheduler_->remove_all_jobs();
    if (scheduler_->started()) scheduler_->pause();
    if (readings_->started()) readings_->pause();
    running_ = false;
    beat_->emit("Scheduler stopped");
}

void JestrelScheduler::run_now() { beat_->run(); }

std::vector<std::string> JestrelScheduler::next_runs() const {
    std::vector<std::string> runs;
    for (const auto& job : scheduler_->jobs()) {
        if (!job.next_run) continue;
        runs.push_back(local_time_text("%a %H:%M", std::chrono::system_clock::to_time_t(*job.next_run)));
    }
    std::sort(runs.begin(), runs.end());
    return runs;
}


}  // namespace jestrel
