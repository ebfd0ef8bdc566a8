// The engagement loop's two figures:
//   - reading 1,000 due X posts costs at most ceil(1000 / 100) = 10 requests
//     (counted on a transport that answers like X, reported as "requests");
//   - the Analytics tab's audience section over 20,000 readings: loading the
//     readings and running the learning, which is all the task thread does
//     before the window shows the report (target: under 100 ms).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "jestrel/core/database.h"
#include "jestrel/core/engagement_store.h"
#include "jestrel/core/timestamps.h"
#include "jestrel/pipeline/style_learning.h"
#include "jestrel/social/metrics_reader.h"
#include "jestrel/social/twitter.h"

namespace {

namespace fs = std::filesystem;
using namespace jestrel;

fs::path temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "jestrel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Answers every post lookup with each asked id's public figures, as X does.
class XLikeTransport : public net::HttpTransport {
public:
    std::atomic<int> requests{0};

protected:
    net::HttpResponse perform(const net::HttpRequest& request) override {
        ++requests;
        Json data = Json::array();
        for (const auto& [name, value] : request.query) {
            if (name != "ids") continue;
            std::size_t start = 0;
            while (start < value.size()) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                data.push_back({{"id", value.substr(start, comma - start)},
                                {"public_metrics", {{"like_count", 3}, {"impression_count", 100}}}});
                start = comma + 1;
            }
        }
        net::HttpResponse response;
        response.status = 200;
        response.body = Json{{"data", data}}.dump();
        return response;
    }
};

void BM_ReadThousandDueXPosts(benchmark::State& state) {
    const fs::path home = temp_dir();
    setenv("JESTREL_HOME", home.c_str(), 1);
    auto settings = std::make_shared<SharedSettings>(std::make_shared<Settings>());
    auto secrets = std::make_shared<SecretStore>(nullptr);
    secrets->set("TWITTER_OAUTH_ACCESS_TOKEN", "bench-token");
    auto transport = std::make_shared<XLikeTransport>();
    TwitterConnector x(settings, secrets, transport);
    std::vector<PostToRead> posts;
    for (int i = 0; i < 1000; ++i) posts.push_back({i + 1, std::to_string(1800000000000000000LL + i), 1440});
    int per_run = 0;
    for (auto _ : state) {
        const int before = transport->requests;
        const MetricsBatch batch = make_metrics_reader(x)->read(posts, std::time(nullptr));
        per_run = transport->requests - before;
        if (batch.readings.size() != posts.size()) state.SkipWithError("not every post was read");
    }
    state.counters["requests"] = per_run;
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_ReadThousandDueXPosts)->Unit(benchmark::kMillisecond);

// 5,000 posts of 5,000 jokes over the four networks, four readings each.
class ReadingsDatabase {
public:
    ReadingsDatabase() : dir_(temp_dir()) {
        JestrelDatabase db(dir_ / "jokes.db");
        sqlite3* handle = nullptr;
        sqlite3_open((dir_ / "jokes.db").c_str(), &handle);
        sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
        const char* styles[] = {"one_liner", "observational", "audio_engineer", "tech", "dad"};
        const char* platforms[] = {"twitter", "facebook", "instagram", "threads"};
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < 5000; ++i) {
            const std::string posted = utc_timestamp(now - (i % 120) * 86400 - 3600);
            const std::string joke = "INSERT INTO jokes (id, joke_text, style, source, created_at, clarity, originality, "
                                     "laugh_potential, brand_fit, score, approved, status) VALUES (" +
                                     std::to_string(i + 1) + ", 'joke " + std::to_string(i) + "', '" + styles[i % 5] +
                                     "', 'offline', '" + posted + "', " + std::to_string(i % 11) + ", " +
                                     std::to_string((i / 3) % 11) + ", 5, 6, 30, 1, 'posted')";
            sqlite3_exec(handle, joke.c_str(), nullptr, nullptr, nullptr);
            const std::string post = "INSERT INTO posts (id, joke_id, platform, posted_at, remote_id, success) VALUES (" +
                                     std::to_string(i + 1) + ", " + std::to_string(i + 1) + ", '" + platforms[i % 4] +
                                     "', '" + posted + "', 'r" + std::to_string(i) + "', 1)";
            sqlite3_exec(handle, post.c_str(), nullptr, nullptr, nullptr);
            const long long ages[] = {60, 1440, 4320, 10080};
            for (long long age : ages) {
                const std::string reading =
                    "INSERT INTO post_metrics (post_id, read_at, age_minutes, views, likes, replies, reposts) VALUES (" +
                    std::to_string(i + 1) + ", '" + posted + "', " + std::to_string(age) + ", " +
                    std::to_string(200 + (i * 37) % 900) + ", " + std::to_string((i * 13) % 40) + ", " +
                    std::to_string(i % 4) + ", " + std::to_string(i % 3) + ")";
                sqlite3_exec(handle, reading.c_str(), nullptr, nullptr, nullptr);
            }
        }
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(handle);
    }
    ~ReadingsDatabase() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path path() const { return dir_ / "jokes.db"; }

private:
    fs::path dir_;
};

void BM_AudienceRefreshOver20000Readings(benchmark::State& state) {
    static ReadingsDatabase data;
    EngagementStore store(data.path());
    const std::vector<std::string> styles = {"one_liner", "observational", "audio_engineer", "tech", "dad"};
    std::size_t readings = 0;
    for (auto _ : state) {
        const std::vector<ReadingOfJoke> rows = store.settling_readings();
        readings = rows.size();
        const LearningReport report = learn_from_readings(rows, styles, {}, std::time(nullptr));
        benchmark::DoNotOptimize(report.styles.data());
    }
    state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_AudienceRefreshOver20000Readings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
