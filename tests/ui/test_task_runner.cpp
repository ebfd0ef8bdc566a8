#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "jestrel/ui/task_runner.h"
#include "tests/ui/wait.h"

namespace jestrel::ui {
namespace {

using testing::wait_until;

TEST(TaskRunnerTest, CallbacksRunOnTheCallingThreadWithTheResultOrTheFailure) {
    TaskRunner runner;
    QThread* window_thread = QThread::currentThread();

    std::atomic<QThread*> worked_on{nullptr};
    QThread* done_on = nullptr;
    int result = 0;
    runner.run([&] { worked_on = QThread::currentThread(); return 42; },
               [&](int value) { result = value; done_on = QThread::currentThread(); },
               [](const std::string&) { ADD_FAILURE() << "no failure expected"; });

    std::string error = "unset";
    bool failed_done = false;
    runner.run([]() -> int { throw std::runtime_error("joke 9 not found"); }, [&](int) { failed_done = true; },
               [&](const std::string& message) { error = message; });

    bool void_done = false;
    runner.run([] {}, [&] { void_done = true; }, [](const std::string&) { ADD_FAILURE(); });

    std::string empty_error = "unset";
    runner.run([] { throw 7; }, [] {}, [&](const std::string& message) { empty_error = message; });

    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(done_on, window_thread);
    EXPECT_NE(worked_on.load(), window_thread);
    EXPECT_EQ(error, "joke 9 not found");
    EXPECT_FALSE(failed_done);
    EXPECT_TRUE(void_done);
    EXPECT_EQ(empty_error, "");
}

TEST(TaskRunnerTest, BusyCountLeavesQuietTasksOut) {
    TaskRunner runner;
    std::vector<int> counts;
    QObject::connect(&runner, &TaskRunner::busy_changed, &runner, [&](int count) { counts.push_back(count); });
    std::atomic<bool> release{false};
    auto hold = [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    runner.run(hold, [] {}, [](const std::string&) {});
    runner.run(hold, [] {}, [](const std::string&) {}, TaskRunner::Kind::Quiet);
    runner.run(hold, [] {}, [](const std::string&) {});
    EXPECT_EQ(runner.busy_tasks(), 2);
    EXPECT_EQ(runner.running_tasks(), 3);
    release = true;
    ASSERT_TRUE(wait_until([&] { return runner.running_tasks() == 0; }));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 1);
    EXPECT_EQ(counts.back(), 0);
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2);
}

// A task that outlives the runner's 2000 ms wait is abandoned, not destroyed
// while it runs: its callbacks are dropped and it still finishes its work.
TEST(TaskRunnerTest, ShutdownAbandonsALongTaskWhichStillRunsToItsEnd) {
    std::atomic<bool> finished_work{false};
    bool called_back = false;
    auto runner = std::make_unique<TaskRunner>();
    runner->run(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2600));
            finished_work = true;
        },
        [&] { called_back = true; }, [&](const std::string&) { called_back = true; });
    const auto started = std::chrono::steady_clock::now();
    runner->shutdown();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_EQ(runner->running_tasks(), 0);
    runner.reset();
    EXPECT_FALSE(finished_work);

    TaskRunner::wait_for_abandoned();
    EXPECT_TRUE(finished_work);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called_back);
}

// Closing with several slow tasks waits 2 s in all, not 2 s for each. At the
// very end a post is let finish, other work only for the time given.
TEST(TaskRunnerTest, ShutdownWaitsOnceAndOnlyPostsAreWaitedForToTheEnd) {
    std::atomic<bool> release{false};
    std::atomic<bool> posted{false};
    auto hold = [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    auto runner = std::make_unique<TaskRunner>();
    runner->run(hold, [] {}, [](const std::string&) {});
    runner->run(hold, [] {}, [](const std::string&) {});
    runner->run(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            posted = true;
        },
        [] {}, [](const std::string&) {}, TaskRunner::Kind::Publishing);
    const auto started = std::chrono::steady_clock::now();
    runner->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
    runner.reset();

    EXPECT_FALSE(TaskRunner::wait_for_abandoned(std::chrono::milliseconds(50)));
    EXPECT_TRUE(posted);  // waited for to its end, past the 50 ms
    release = true;
    EXPECT_TRUE(TaskRunner::wait_for_abandoned());
}

// A task that ends within the wait is joined and its queued result dropped.
TEST(TaskRunnerTest, ShutdownDropsTheCallbackOfATaskThatEndsMeanwhile) {
    bool called_back = false;
    {
        TaskRunner runner;
        runner.run([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, [&] { called_back = true; },
                   [](const std::string&) {});
        runner.shutdown();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(called_back);
}

}  // namespace
}  // namespace jestrel::ui
