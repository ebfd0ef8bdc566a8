#include "jestrel/pipeline/job_scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>

#include "jestrel/core/logging.h"

namespace jestrel {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

std::tm local_tm(TimePoint t) {
    const std::time_t seconds_since_epoch = system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds_since_epoch, &local);
    return local;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), for comparing dates.
long days_from_civil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

long local_day_number(const std::tm& local) {
    return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                           static_cast<unsigned>(local.tm_mday));
}

TimePoint floor_to_minute(TimePoint t) { return std::chrono::floor<minutes>(t); }

}  // namespace

// ---- Clocks ----

TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
    if (now() >= deadline) return;
    cv.wait(lock);  // advance() wakes the scheduler through its listener
}

void ManualClock::on_change(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void ManualClock::advance(system_clock::duration by) { set(now() + by); }

void ManualClock::set(TimePoint to) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        now_ = to;
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
}

std::string local_timezone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? std::string(tz + 1) : std::string(tz);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        const std::string path = target.string();
        if (const auto pos = path.find("zoneinfo/"); pos != std::string::npos) return path.substr(pos + 9);
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty()) return name;
    return "UTC";
}

// ---- Daily trigger arithmetic ----

TimePoint daily_fire_time(TimePoint day, int hour, int minute) {
    std::tm wanted = local_tm(day);
    const long target_day = local_day_number(wanted);
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = 0;
    wanted.tm_isdst = -1;
    const TimePoint estimate = system_clock::from_time_t(std::mktime(&wanted));

    // Walk the minutes around the estimate: the firing is the first minute of the
    // target day whose local time is at or past HH:MM. That is HH:MM itself on an
    // ordinary day, the jump on a day that skips it, and the first of two on a day
    // that repeats it. Offset changes never exceed a few hours.
    const int wanted_minutes = hour * 60 + minute;
    for (TimePoint t = floor_to_minute(estimate) - std::chrono::hours(4);
         t <= floor_to_minute(estimate) + std::chrono::hours(4); t += minutes(1)) {
        const std::tm local = local_tm(t);
        const long day_number = local_day_number(local);
        if (day_number < target_day) continue;
        if (day_number > target_day) return t;  // HH:MM never came that day: fire at midnight's jump
        if (local.tm_hour * 60 + local.tm_min >= wanted_minutes) return t;
    }
    return estimate;
}

TimePoint next_daily_fire_time(TimePoint after, int hour, int minute) {
    // Step through calendar days, not 24-hour periods: late in the evening before a
    // 23-hour day, 24 hours later is already the day after it.
    const std::tm start = local_tm(after);
    for (int days = -1; days <= 3; ++days) {
        std::tm noon{};
        noon.tm_year = start.tm_year;
        noon.tm_mon = start.tm_mon;
        noon.tm_mday = start.tm_mday + days;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        const TimePoint fire = daily_fire_time(system_clock::from_time_t(std::mktime(&noon)), hour, minute);
        if (fire > after) return fire;
    }
    return daily_fire_time(after + std::chrono::hours(48), hour, minute);
}

// ---- Scheduler ----

JobScheduler::JobScheduler(std::shared_ptr<Clock> clock, Executor executor)
    : clock_(std::move(clock)), executor_(std::move(executor)) {
    if (!executor_) {
        executor_ = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    }
    clock_link_->scheduler = this;
    clock_->on_change([link = clock_link_] {
        std::lock_guard link_lock(link->mutex);
        if (!link->scheduler) return;
        std::lock_guard lock(link->scheduler->mutex_);
        link->scheduler->dirty_ = true;
        link->scheduler->wake_.notify_all();
    });
}

JobScheduler::~JobScheduler() {
    {
        std::lock_guard link_lock(clock_link_->mutex);
        clock_link_->scheduler = nullptr;
    }
    shutdown();
}

void JobScheduler::add_daily_job(const std::string& id, int hour, int minute, std::function<void()> run,
                                 seconds misfire_grace) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [&](const Job& job) { return job.id == id; });
    jobs_.push_back({id, hour, minute, std::move(run), misfire_grace,
                     next_daily_fire_time(clock_->now(), hour, minute)});
    dirty_ = true;
    wake_.notify_all();
}

bool JobScheduler::remove_job(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto removed = std::erase_if(jobs_, [&](const Job& job) { return job.id == id; });
    dirty_ = true;
    wake_.notify_all();
    return removed > 0;
}

void JobScheduler::remove_all_jobs() {
    std::lock_guard lock(mutex_);
    jobs_.clear();
    dirty_ = true;
    wake_.notify_all();
}

void JobScheduler::start() {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    const TimePoint now = clock_->now();
    for (Job& job : jobs_) job.next_run = next_daily_fire_time(now, job.hour, job.minute);
    thread_ = std::thread([this] { loop(); });
}

void JobScheduler::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    dirty_ = true;
    wake_.notify_all();
}

void JobScheduler::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    dirty_ = true;
    wake_.notify_all();
}

void JobScheduler::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dirty_ = true;
    wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

bool JobScheduler::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool JobScheduler::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

std::vector<JobScheduler::JobInfo> JobScheduler::jobs() const {
    std::lock_guard lock(mutex_);
    std::vector<JobInfo> infos;
    for (const Job& job : jobs_) {
        JobInfo info{job.id, job.hour, job.minute, std::nullopt};
        if (active_locked()) info.next_run = job.next_run;
        infos.push_back(std::move(info));
    }
    return infos;
}

void JobScheduler::set_error_handler(std::function<void(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_error_ = std::move(handler);
}

void JobScheduler::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return stopping_ || !started_ || (waiting_ && !dirty_); });
}

std::size_t JobScheduler::running_jobs() const {
    std::lock_guard lock(running_->mutex);
    return running_->count;
}

bool JobScheduler::wait_for_running_jobs(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(running_->mutex);
    return running_->finished.wait_for(lock, timeout, [&] { return running_->count == 0; });
}

void JobScheduler::run_job(const Job& job, TimePoint due) {
    auto run = job.run;
    auto id = job.id;
    auto on_error = on_error_;
    const auto grace = job.misfire_grace;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(running_->mutex);
        ++running_->count;
        ticket = running_->next_ticket++;
    }
    executor_([run, id, on_error, due, grace, ticket, clock = clock_, running = running_] {
        // Jobs run one after another, in the order they came due: two beats at
        // once would race for the same joke. One that waited behind another
        // past its grace time is skipped, as if the process had been asleep.
        {
            std::unique_lock lock(running->mutex);
            running->turn.wait(lock, [&] { return running->serving == ticket; });
        }
        try {
            if (clock->now() - due > grace)
                logging::warning("job %s waited behind another run past its grace of %s s; skipped", id,
                                 grace.count());
            else
                run();
        } catch (const std::exception& e) {
            logging::warning("job %s failed: %s", id, e.what());
            if (on_error) on_error(id, e.what());
        } catch (...) {
            logging::warning("job %s failed: %s", id, "an unknown error");
            if (on_error) on_error(id, "an unknown error");
        }
        {
            std::lock_guard lock(running->mutex);
            --running->count;
            ++running->serving;
        }
        running->turn.notify_all();
        running->finished.notify_all();
    });
}

void JobScheduler::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        dirty_ = false;
        const TimePoint now = clock_->now();
        std::vector<std::pair<Job, TimePoint>> due;
        if (active_locked()) {
            for (Job& job : jobs_) {
                if (job.next_run > now) continue;
                // After a long sleep several runs may have come due. Only the
                // newest one counts: it runs if it is still within its grace,
                // and the older ones are skipped. Comparing the oldest would
                // skip Monday 10:00 at 10:05 after a weekend asleep.
                TimePoint newest = job.next_run;
                const TimePoint from = std::max(job.next_run, now - std::chrono::hours(72));
                for (TimePoint t = next_daily_fire_time(from, job.hour, job.minute); t <= now;
                     t = next_daily_fire_time(t, job.hour, job.minute))
                    newest = t;
                if (newest != job.next_run)
                    logging::info("job %s slept through earlier runs; only the newest is considered", job.id);
                if (now - newest <= job.misfire_grace)
                    due.emplace_back(job, newest);
                else
                    logging::warning("job %s missed its run by more than %s s; skipped", job.id,
                                     job.misfire_grace.count());
                job.next_run = next_daily_fire_time(now, job.hour, job.minute);
            }
        }
        if (!due.empty()) {
            std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            lock.unlock();
            for (const auto& [job, when] : due) run_job(job, when);
            lock.lock();
            continue;
        }
        waiting_ = true;
        idle_.notify_all();
        if (active_locked() && !jobs_.empty()) {
            TimePoint next = jobs_.front().next_run;
            for (const Job& job : jobs_) next = std::min(next, job.next_run);
            clock_->wait_until(lock, wake_, next);
        } else {
            wake_.wait(lock);
        }
        waiting_ = false;
    }
    idle_.notify_all();
}

}  // namespace jestrel
