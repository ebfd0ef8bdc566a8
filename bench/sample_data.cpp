// A large, realistic joke database for benchmarks.
#include "bench/sample_data.h"

#include <sqlite3.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace jestrel::bench {

namespace {


constexpr std::array<const char*, 19> STYLES = {
    "one_liner",  "pun",         "dad_joke",     "observational", "dark",       "absurd",    "wordplay",
    "deadpan",    "sarcastic",   "anti_joke",    "knock_knock",   "self_deprecating", "tech", "office",
    "roast",      "surreal",     "topical",      "shower_thought", "callback"};
constexpr std::array<const char*, 4> PLATFORMS = {"twitter", "facebook", "instagram", "threads"};
constexpr std::array<const char*, 24> WORDS = {
    "my",    "therapist", "said",    "the",     "cat",    "refuses", "to",       "pay",
    "rent",  "because",   "Monday",  "wifi",    "coffee", "printer", "meeting",  "again",
    "never", "asked",     "why",     "toaster", "cloud",  "deadline", "socks",   "banana"};
constexpr std::array<const char*, 6> NOTES = {
    "Setup runs long; trim the first clause.", "Punchline lands before the twist.",
    "Too close to a recent joke.",            "Brand voice: a bit too edgy.",
    "Needs a concrete image.",                "Ends on a weak word."};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Fills the schema the class created with a realistic spread, in one transaction.
}  // namespace

void fill_sample_database(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);

    std::mt19937 rng(20260301);
    std::normal_distribution<double> sub_score(7.0, 1.6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto pick = [&](auto& list) { return list[rng() % list.size()]; };
    const auto clamp10 = [](double v) { return v < 0 ? 0 : v > 10 ? 10 : static_cast<int>(v); };

    sqlite3_stmt* joke = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO jokes (joke_text, style, source, created_at, clarity, originality, "
                             "laugh_potential, brand_fit, score, approved, status, notes) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &joke, nullptr),
          db);
    std::vector<int> posted_ids;
    for (int i = 1; i <= JOKES; ++i) {
        std::string text = "Joke " + std::to_string(i) + ":";
        while (text.size() < 70 + rng() % 60) text += std::string(" ") + pick(WORDS);
        int subs[4];
        int total = 0;
        for (int& s : subs) total += s = clamp10(sub_score(rng));
        const bool approved = total >= 30;
        const double r = unit(rng);
        const char* status = approved ? (r < 0.45 ? "approved" : r < 0.80 ? "posted" : r < 0.95 ? "pending" : "rejected")
                                      : (r < 0.90 ? "rejected" : r < 0.95 ? "approved" : "pending");
        if (std::string(status) == "posted") posted_ids.push_back(i);
        std::string notes = "[";
        for (unsigned n = rng() % 4, k = 0; k < n; ++k) notes += std::string(k ? ", " : "") + "\"" + pick(NOTES) + "\"";
        notes += "]";
        const std::string created = "2025-" + std::to_string(10 + i % 3) + "-1" + std::to_string(i % 10) + "T12:00:00+00:00";

        sqlite3_bind_text(joke, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(joke, 2, pick(STYLES), -1, SQLITE_STATIC);
        sqlite3_bind_text(joke, 3, i % 3 ? "ollama" : "openai+punchup", -1, SQLITE_STATIC);
        sqlite3_bind_text(joke, 4, created.c_str(), -1, SQLITE_TRANSIENT);
        for (int k = 0; k < 4; ++k) sqlite3_bind_int(joke, 5 + k, subs[k]);
        sqlite3_bind_int(joke, 9, total);
        sqlite3_bind_int(joke, 10, approved ? 1 : 0);
        sqlite3_bind_text(joke, 11, status, -1, SQLITE_STATIC);
        sqlite3_bind_text(joke, 12, notes.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(joke), db);
        sqlite3_reset(joke);
    }
    sqlite3_finalize(joke);

    sqlite3_stmt* post = nullptr;
    sqlite3_stmt* reading = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO posts (joke_id, platform, posted_at, remote_id, permalink, success, error) "
                             "VALUES (?, ?, '2025-12-01T09:00:00+00:00', ?, ?, ?, ?)",
                             -1, &post, nullptr),
          db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO engagement (post_id, likes, comments, shares, checked_at) "
                             "VALUES (?, ?, ?, ?, '2025-12-02T09:00:00+00:00')",
                             -1, &reading, nullptr),
          db);
    for (int p = 1; p <= POSTS; ++p) {
        const bool success = unit(rng) < 0.9;
        const std::string remote = std::to_string(1800000000000000000LL + p);
        sqlite3_bind_int(post, 1, posted_ids[rng() % posted_ids.size()]);
        sqlite3_bind_text(post, 2, pick(PLATFORMS), -1, SQLITE_STATIC);
        if (success) {
            sqlite3_bind_text(post, 3, remote.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(post, 4, ("https://example.com/p/" + remote).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(post, 6);
        } else {
            sqlite3_bind_null(post, 3);
            sqlite3_bind_null(post, 4);
            sqlite3_bind_text(post, 6, "HTTP 429: rate limited", -1, SQLITE_STATIC);
        }
        sqlite3_bind_int(post, 5, success ? 1 : 0);
        check(sqlite3_step(post), db);
        sqlite3_reset(post);
        if (success) {
            sqlite3_bind_int64(reading, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_int(reading, 2, static_cast<int>(rng() % 500));
            sqlite3_bind_int(reading, 3, static_cast<int>(rng() % 40));
            sqlite3_bind_int(reading, 4, static_cast<int>(rng() % 25));
            check(sqlite3_step(reading), db);
            sqlite3_reset(reading);
        }
    }
    sqlite3_finalize(post);
    sqlite3_finalize(reading);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

}  // namespace jestrel::bench
