// Read paths of the joke database on a large file: 100,000 jokes, 20,000 posts and
// one engagement reading per delivered post. Each of these is called from the window
// thread (queue, history and analytics tabs) or at the start of every writing batch,
// so each must stay well below what a user notices (target: under 50 ms).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/sample_data.h"
#include "jestrel/core/database.h"

namespace {

namespace fs = std::filesystem;
using jestrel::JestrelDatabase;
using jestrel::bench::JOKES;

// One large database for the whole run, built on first use and removed at exit.
class LargeDatabase {
public:
    LargeDatabase() {
        std::string pattern = (fs::temp_directory_path() / "jestrel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        db_ = std::make_unique<JestrelDatabase>(dir_ / "jokes.db");  // creates the schema
        jestrel::bench::fill_sample_database(db_->path());
        JestrelDatabase reopened(db_->path());                        // and any index it adds
    }
    ~LargeDatabase() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    JestrelDatabase& db() { return *db_; }

private:
    fs::path dir_;
    std::unique_ptr<JestrelDatabase> db_;
};

JestrelDatabase& large_db() {
    static LargeDatabase instance;
    return instance.db();
}

void BM_Stats(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.stats());
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);

void BM_ListJokesAll(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.list_jokes(std::nullopt, 200));
}
BENCHMARK(BM_ListJokesAll)->Unit(benchmark::kMillisecond);

void BM_ListJokesPending(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.list_jokes(jestrel::STATUS_PENDING, 200));
}
BENCHMARK(BM_ListJokesPending)->Unit(benchmark::kMillisecond);

void BM_RecentJokeTexts(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.recent_joke_texts(150));
}
BENCHMARK(BM_RecentJokeTexts)->Unit(benchmark::kMillisecond);

void BM_NextPostableJoke(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.next_postable_joke());
}
BENCHMARK(BM_NextPostableJoke)->Unit(benchmark::kMillisecond);

void BM_NextPostableJokeStyles(benchmark::State& state) {
    auto& db = large_db();
    const std::optional<std::vector<std::string>> styles = std::vector<std::string>{"pun", "dad_joke", "tech"};
    for (auto _ : state) benchmark::DoNotOptimize(db.next_postable_joke(styles));
}
BENCHMARK(BM_NextPostableJokeStyles)->Unit(benchmark::kMillisecond);

void BM_ListPosts(benchmark::State& state) {
    auto& db = large_db();
    for (auto _ : state) benchmark::DoNotOptimize(db.list_posts(200));
}
BENCHMARK(BM_ListPosts)->Unit(benchmark::kMillisecond);

void BM_GetJoke(benchmark::State& state) {
    auto& db = large_db();
    long long id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.get_joke(id));
        id = id % JOKES + 7919;
    }
}
BENCHMARK(BM_GetJoke)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
