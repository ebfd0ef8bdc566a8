#include "jestrel/ui/task_runner.h"

#include <QDeadlineTimer>

#include <cstdint>
#include <exception>
#include <mutex>

#include <QThread>

namespace jestrel::ui {

namespace {

constexpr unsigned long WAIT_MS = 2000;

struct Abandoned {
    QThread* thread;
    Worker* worker;
    bool publishing = false;
};

std::mutex& abandoned_guard() {
    static std::mutex guard;
    return guard;
}

std::vector<Abandoned>& abandoned() {
    static std::vector<Abandoned> list;
    return list;
}

}  // namespace

void Worker::run() {
    try {
        auto result = std::make_shared<std::any>(func_());
        Q_EMIT finished(std::move(result));
    } catch (const std::exception& e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT failed(QString());
    }
    func_ = nullptr;  // what the function captured goes on this thread
    done_.store(true, std::memory_order_release);
}

struct TaskRunner::Task {
    std::uint64_t id = 0;
    Kind kind = Kind::Shown;
    QThread* thread = nullptr;
    Worker* worker = nullptr;
    std::function<void(std::any&)> on_done;
    ErrorCallback on_error;
};

TaskRunner::TaskRunner(QObject* parent) : QObject(parent) {
    qRegisterMetaType<std::shared_ptr<std::any>>();
}

TaskRunner::~TaskRunner() { shutdown(); }

void TaskRunner::start(std::function<std::any()> func, std::function<void(std::any&)> on_done,
                       ErrorCallback on_error, Kind kind) {
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    raw->id = ++last_id_;
    raw->kind = kind;
    raw->worker = new Worker(std::move(func));
    raw->thread = QThread::create([worker = raw->worker] { worker->run(); });
    raw->worker->moveToThread(raw->thread);
    raw->on_done = std::move(on_done);
    raw->on_error = std::move(on_error);

    // Queued to this object's thread: the callbacks never run on the task's.
    // A call still queued when its task was shut down finds no task and does nothing.
    connect(raw->worker, &Worker::finished, this, [this, id = raw->id](std::shared_ptr<std::any> result) {
        Task* task = find(id);
        if (!task) return;
        auto on_done = std::move(task->on_done);
        if (on_done) on_done(*result);
        finish(id);
    }, Qt::QueuedConnection);
    connect(raw->worker, &Worker::failed, this, [this, id = raw->id](const QString& message) {
        Task* task = find(id);
        if (!task) return;
        auto on_error = std::move(task->on_error);
        if (on_error) on_error(message.toStdString());
        finish(id);
    }, Qt::QueuedConnection);

    tasks_.push_back(std::move(task));
    raw->thread->start();
    if (kind != Kind::Quiet) Q_EMIT busy_changed(busy_tasks());
}

TaskRunner::Task* TaskRunner::find(std::uint64_t id) const {
    for (const auto& task : tasks_)
        if (task->id == id) return task.get();
    return nullptr;
}

void TaskRunner::finish(std::uint64_t id) {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if ((*it)->id != id) continue;
        std::unique_ptr<Task> owned = std::move(*it);
        const bool shown = owned->kind != Kind::Quiet;
        tasks_.erase(it);
        owned->thread->quit();
        if (owned->thread->wait(WAIT_MS) && owned->worker->done()) {
            delete owned->worker;
            delete owned->thread;
        } else {
            std::lock_guard lock(abandoned_guard());
            abandoned().push_back({owned->thread, owned->worker, owned->kind == Kind::Publishing});
        }
        if (shown) Q_EMIT busy_changed(busy_tasks());
        return;
    }
}

int TaskRunner::busy_tasks() const {
    int count = 0;
    for (const auto& task : tasks_) count += task->kind != Kind::Quiet ? 1 : 0;
    return count;
}

void TaskRunner::shutdown() {
    if (tasks_.empty()) return;
    // One wait for all of them, not one per task: three slow tasks must not
    // hold the closing window for three times as long.
    const QDeadlineTimer deadline(WAIT_MS);
    for (auto& task : tasks_) {
        task->thread->quit();
        if (task->thread->wait(deadline) && task->worker->done()) {
            delete task->worker;
            delete task->thread;
            continue;
        }
        // Still working: drop its callbacks (their widgets are going away) and
        // keep the thread object alive, since destroying a running QThread aborts.
        QObject::disconnect(task->worker, nullptr, this, nullptr);
        std::lock_guard lock(abandoned_guard());
        abandoned().push_back({task->thread, task->worker, task->kind == Kind::Publishing});
    }
    tasks_.clear();
    Q_EMIT busy_changed(0);
}

bool TaskRunner::wait_for_abandoned(std::chrono::milliseconds limit) {
    std::vector<Abandoned> list;
    {
        std::lock_guard lock(abandoned_guard());
        list.swap(abandoned());
    }
    const QDeadlineTimer deadline(limit);
    std::vector<Abandoned> unfinished;
    for (const Abandoned& task : list) {
        if (!(task.publishing ? task.thread->wait() : task.thread->wait(deadline))) {
            unfinished.push_back(task);
            continue;
        }
        while (!task.worker->done()) QThread::yieldCurrentThread();
        delete task.worker;
        delete task.thread;
    }
    if (unfinished.empty()) return true;
    std::lock_guard lock(abandoned_guard());
    abandoned().insert(abandoned().end(), unfinished.begin(), unfinished.end());
    return false;
}

}  // namespace jestrel::ui
