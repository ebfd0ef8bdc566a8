#pragma once

#include <any>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

class QThread;

namespace jestrel::ui {

// Runs one function on the thread it was moved to and reports how it ended.
// `finished` carries the function's result (empty for a function that returns
// nothing); `failed` the failure's message, possibly empty.
class Worker : public QObject {
    Q_OBJECT
public:
    explicit Worker(std::function<std::any()> func) : func_(std::move(func)) {}

    void run();
    // True once `run` has returned. Read after the thread was joined: the
    // acquire pairs with run's release, an edge that ThreadSanitizer can see
    // (QThread::wait synchronises through Qt's own, uninstrumented, futexes).
    bool done() const { return done_.load(std::memory_order_acquire); }

Q_SIGNALS:
    void finished(std::shared_ptr<std::any> result);
    void failed(const QString& message);

private:
    std::function<std::any()> func_;
    std::atomic<bool> done_{false};
};

// Runs slow work off the window thread: one new QThread per task, no pool, no
// queue, no cancellation. The callbacks run on the thread that called `run`
// (the window thread), never on the task's own.
//
//     runner.run([p] { return p->generate_batch("tech", 3); },
//                [this](std::vector<GeneratedJoke> batch) { show(batch); },
//                [this](const std::string& message) { _error(message); });
//
// A task still running when the runner shuts down is waited for 2000 ms; after
// that it is abandoned: its callbacks are dropped, its thread keeps running to
// the end of its work, and `wait_for_abandoned` (called once the window is
// gone) lets it finish so that what it was writing is stored.
class TaskRunner : public QObject {
    Q_OBJECT
public:
    using ErrorCallback = std::function<void(const std::string&)>;
    // Quiet tasks (the header's summary line) do not show in the busy indicator.
    // Publishing tasks show, and are let finish however long they take when the
    // program ends, so that what a post published is recorded (their requests
    // have time limits of their own).
    enum class Kind { Shown, Quiet, Publishing };

    explicit TaskRunner(QObject* parent = nullptr);
    ~TaskRunner() override;

    // `on_done` takes the function's result, or nothing when it returns void.
    template <typename Func, typename OnDone>
    void run(Func func, OnDone on_done, ErrorCallback on_error, Kind kind = Kind::Shown) {
        using Result = std::invoke_result_t<Func&>;
        if constexpr (std::is_void_v<Result>) {
            start([f = std::move(func)]() mutable -> std::any { f(); return {}; },
                  [d = std::move(on_done)](std::any&) mutable { d(); }, std::move(on_error), kind);
        } else {
            start([f = std::move(func)]() mutable -> std::any { return std::any(f()); },
                  [d = std::move(on_done)](std::any& r) mutable { d(std::move(*std::any_cast<Result>(&r))); },
                  std::move(on_error), kind);
        }
    }

    void shutdown();
    int running_tasks() const { return static_cast<int>(tasks_.size()); }
    // Running tasks that the user started (quiet ones left out).
    int busy_tasks() const;

    // Lets abandoned tasks run to their end: publishing ones whatever it takes,
    // the others for at most `limit` in all. False when some are still running
    // (they stay listed). For the last moments of the process, after the window
    // is gone.
    static bool wait_for_abandoned(std::chrono::milliseconds limit = std::chrono::hours(24));

Q_SIGNALS:
    // The number of busy tasks changed (a shown task started or ended).
    void busy_changed(int count);

private:
    struct Task;
    void start(std::function<std::any()> func, std::function<void(std::any&)> on_done, ErrorCallback on_error,
               Kind kind);
    Task* find(std::uint64_t id) const;
    void finish(std::uint64_t id);

    std::vector<std::unique_ptr<Task>> tasks_;
    std::uint64_t last_id_ = 0;
};

}  // namespace jestrel::ui
