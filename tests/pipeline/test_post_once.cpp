// Each joke goes out once, with real `jestrel` processes racing each other
// against loopback stand-ins that count what reached each network.
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/database.h"
#include "tests/fakes/fake_graph.h"

namespace jestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One run of the real program, its output collected into a file.
class ProgramRun {
public:
    ProgramRun(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& output)
        : output_(output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for the end: the exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string output() const { return read_text(output_); }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class PostOnceTest : public SocialTest {
protected:
    PostOnceTest() {
        const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
        if (bin_dir) binary_ = std::string(bin_dir) + "/jestrel";
        // The children read the credentials from the environment, which wins
        // over every store.
        env_.emplace_back(std::make_unique<ScopedEnv>("FACEBOOK_PAGE_ID", FakeGraph::PAGE_ID));
        env_.emplace_back(std::make_unique<ScopedEnv>("FACEBOOK_PAGE_ACCESS_TOKEN", FakeGraph::PAGE_TOKEN));
        env_.emplace_back(std::make_unique<ScopedEnv>("THREADS_USER_ID", FakeThreads::USER_ID));
        env_.emplace_back(std::make_unique<ScopedEnv>("THREADS_ACCESS_TOKEN", FakeThreads::TOKEN));
        // Slow enough that two runs started together are both mid-post at once.
        graph.service().on("POST", std::string("/v25.0/") + FakeGraph::PAGE_ID + "/feed",
                           [this](const RecordedRequest&) {
                               return Reply::delayed(std::chrono::milliseconds(feed_delay_ms.load()),
                                                     Reply::json({{"id", "page_post"}}));
                           });
        save({"facebook"});
        joke_id = *db.save_joke(JokeInput{"The one joke that must go out once", "one_liner"},
                                Json{{"total", 35}, {"approved", true}});
    }

    void save(const std::vector<std::string>& platforms) {
        Settings settings = Settings::load();
        settings.set("enabled_platforms", platforms);
        settings.set("dry_run", false);
        settings.set("image_mode", "off");
        settings.set("ai_provider", "offline");
        settings.save();
    }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& args) {
        return std::make_unique<ProgramRun>(binary_, args, home() / ("run-" + std::to_string(++runs_) + ".txt"));
    }
    std::size_t feed_posts() const {
        return graph.requests_to("POST", std::string("/v25.0/") + FakeGraph::PAGE_ID + "/feed").size();
    }
    std::size_t threads_posts() const {
        return threads.requests_to("POST", std::string("/v1.0/") + FakeThreads::USER_ID + "/threads").size();
    }
    std::size_t recorded(const std::string& platform) const {
        std::size_t n = 0;
        for (const PostRow& row : db.list_posts()) n += row.platform == platform && row.joke_id == joke_id;
        return n;
    }

    std::string binary_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::atomic<int> feed_delay_ms{3000};
    FakeGraph graph;
    FakeThreads threads;
    JestrelDatabase db;
    long long joke_id = 0;
    int runs_ = 0;
};

#define NEEDS_BINARY() \
    if (binary_.empty()) GTEST_SKIP() << "run through ctest, which says where the executables are"

struct Race {
    const char* name;
    std::vector<std::string> first, second;
};

class PostRaceTest : public PostOnceTest, public ::testing::WithParamInterface<Race> {};

// Two runs at the same instant: the joke reaches the network once, the post
// is recorded once, and the run that lost says why.
TEST_P(PostRaceTest, TheJokeGoesOutOnce) {
    NEEDS_BINARY();
    auto a = start(GetParam().first);
    auto b = start(GetParam().second);
    const int status_a = a->wait();
    const int status_b = b->wait();
    EXPECT_EQ(feed_posts(), 1u);
    EXPECT_EQ(recorded("facebook"), 1u);
    EXPECT_EQ(db.get_joke(joke_id)->status, "posted");
    const bool a_won = a->output().find("facebook: posted") != std::string::npos;
    const std::string loser = a_won ? b->output() : a->output();
    const std::string lost_command = (a_won ? GetParam().second : GetParam().first).front();
    EXPECT_THAT(loser, Not(HasSubstr("facebook:"))) << a->output() << "\n---\n" << b->output();
    if (lost_command == "post") {
        // A beat that started after the claim may simply find nothing approved;
        // a second `post` always meets the claim and says so.
        EXPECT_THAT(loser, HasSubstr("joke " + std::to_string(joke_id) + " is being posted by another run"));
        EXPECT_EQ(a_won ? status_b : status_a, 1);
    } else {
        EXPECT_EQ(a_won ? status_b : status_a, 0);  // nothing to post is a normal day for a beat
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, PostRaceTest,
                         ::testing::Values(Race{"BeatAndBeat", {"beat"}, {"beat"}},
                                           Race{"PostAndPost", {"post", "1"}, {"post", "1"}},
                                           Race{"PostAndBeat", {"post", "1"}, {"beat"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed after Facebook took the post and while Threads was still answering:
// the next beat posts nothing again, the queue shows what is unknown, and
// only an explicit "again" posts to Threads a second time.
TEST_F(PostOnceTest, AKilledRunLeavesAnUnknownOutcomeThatIsNeverRepostedByItself) {
    NEEDS_BINARY();
    save({"facebook", "threads"});
    feed_delay_ms = 0;
    std::atomic<bool> hang{true};
    threads.service().on("POST", std::string("/v1.0/") + FakeThreads::USER_ID + "/threads",
                         [&](const RecordedRequest&) {
                             return hang ? Reply::hang() : Reply::json({{"id", "container"}});
                         });
    // Threads publishes a container only once a read finds it FINISHED.
    threads.service().on("GET", "/v1.0/container", Reply::json({{"id", "container"}, {"status", "FINISHED"}}));
    threads.service().on("POST", std::string("/v1.0/") + FakeThreads::USER_ID + "/threads_publish",
                         Reply::json({{"id", "thread_post"}}));

    auto killed = start({"beat"});
    ASSERT_TRUE(eventually([&] { return threads_posts() == 1; }));
    ::kill(killed->pid(), SIGKILL);
    EXPECT_EQ(killed->wait(), 128 + SIGKILL);
    EXPECT_EQ(recorded("facebook"), 1u);  // written the moment Facebook answered

    auto beat = start({"beat"});
    EXPECT_EQ(beat->wait(), 0) << beat->output();
    EXPECT_EQ(feed_posts(), 1u);
    EXPECT_EQ(threads_posts(), 1u);

    auto queue = start({"queue"});
    queue->wait();
    EXPECT_THAT(queue->output(), HasSubstr("Outcome unknown"));
    EXPECT_THAT(queue->output(), HasSubstr("#" + std::to_string(joke_id) + " threads: the run posting it"));

    auto plain = start({"post", std::to_string(joke_id)});
    EXPECT_EQ(plain->wait(), 1);
    EXPECT_THAT(plain->output(), HasSubstr("has an unknown outcome on threads"));
    EXPECT_EQ(threads_posts(), 1u);

    hang = false;
    auto again = start({"post", std::to_string(joke_id), "--again"});
    EXPECT_EQ(again->wait(), 0) << again->output();
    EXPECT_THAT(again->output(), HasSubstr("threads: posted"));
    EXPECT_THAT(again->output(), Not(HasSubstr("facebook: ")));
    EXPECT_EQ(feed_posts(), 1u);
    EXPECT_EQ(threads_posts(), 2u);
    EXPECT_THAT(db.unknown_outcomes(), ::testing::IsEmpty());
}

// Closing the SSH session sends SIGHUP: the beat in progress finishes and is
// recorded before the scheduler exits.
TEST_F(PostOnceTest, HangUpDuringABeatFinishesAndRecordsIt) {
    NEEDS_BINARY();
    feed_delay_ms = 2000;
    // The next whole minute, so the scheduler's own timer starts the beat; the
    // one after when this one is too close for the program to start in time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::time_t at = now + (local.tm_sec >= 45 ? 120 : 60);
    ::localtime_r(&at, &local);
    char slot[8];
    std::strftime(slot, sizeof slot, "%H:%M", &local);
    Settings settings = Settings::load();
    settings.set("post_times", Json::array({slot}));
    settings.save();

    auto schedule = start({"schedule"});
    ASSERT_TRUE(eventually([&] { return feed_posts() == 1; }, 150s)) << schedule->output();
    ::kill(schedule->pid(), SIGHUP);
    EXPECT_EQ(schedule->wait(), 0) << schedule->output();
    EXPECT_THAT(schedule->output(), HasSubstr("facebook: posted"));
    EXPECT_EQ(recorded("facebook"), 1u);
    EXPECT_EQ(db.get_joke(joke_id)->status, "posted");
}

// A file that cannot record a post stops the post before any network sees it.
TEST_F(PostOnceTest, ADatabaseThatCannotRecordStopsThePostBeforeAnythingGoesOut) {
    NEEDS_BINARY();
    // A later version made a column that every post must fill.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "DROP TABLE posts; CREATE TABLE posts (id INTEGER PRIMARY KEY AUTOINCREMENT, joke_id "
                           "INTEGER NOT NULL, platform TEXT NOT NULL, posted_at TEXT NOT NULL, remote_id TEXT, "
                           "permalink TEXT, success INTEGER NOT NULL DEFAULT 1, error TEXT, reviewed_by TEXT NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    auto post = start({"post", std::to_string(joke_id)});
    EXPECT_EQ(post->wait(), 1);
    EXPECT_THAT(post->output(), HasSubstr("Nothing was posted"));
    EXPECT_THAT(post->output(), HasSubstr("posts.reviewed_by"));
    EXPECT_EQ(feed_posts(), 0u);
    EXPECT_EQ(db.get_joke(joke_id)->status, "approved");
}

}  // namespace
}  // namespace jestrel::testing
