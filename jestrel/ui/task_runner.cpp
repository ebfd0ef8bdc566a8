#include "jestrel/ui/task_runner.h"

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
    if (kind == Kind::Shown) Q_EMIT busy_changed(busy_tasks());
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
        const bool shown = owned->kind == Kind::Shown;
        tasks_.erase(it);
        owned->thread->quit();
        if (owned->thread->wait(WAIT_MS) && owned->worker->done()) {
            delete owned->worker;
            delete owned->thread;
        } else {
            std::lock_guard lock(abandoned_guard());
            abandoned().push_back({owned->thread, owned->worker});
        }
        if (shown) Q_EMIT busy_changed(busy_tasks());
        return;
    }
}

int TaskRunner::busy_tasks() const {
    int count = 0;
    for (const auto& task : tasks_) count += task->kind == Kind::Shown ? 1 : 0;
    return count;
}

void TaskRunner::shutdown() {
    if (tasks_.empty()) return;
    for (auto& task : tasks_) {
        task->thread->quit();
        if (task->thread->wait(WAIT_MS) && task->worker->done()) {
            delete task->worker;
            delete task->thread;
            continue;
        }
        // Still working: drop its callbacks (their widgets are going away) and
        // keep the thread object alive, since destroying a running QThread aborts.
        QObject::disconnect(task->worker, nullptr, this, nullptr);
        std::lock_guard lock(abandoned_guard());
        abandoned().push_back({task->thread, task->worker});
    }
    tasks_.clear();
    Q_EMIT busy_changed(0);
}

void TaskRunner::wait_for_abandoned() {
    std::vector<Abandoned> list;
    {
        std::lock_guard lock(abandoned_guard());
        list.swap(abandoned());
    }
    for (const Abandoned& task : list) {
        task.thread->wait();
        while (!task.worker->done()) QThread::yieldCurrentThread();
        delete task.worker;
        delete task.thread;
    }
}

}  // namespace jestrel::ui
