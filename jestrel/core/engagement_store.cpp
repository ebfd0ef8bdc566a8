#include "jestrel/core/engagement_store.h"

#include <algorithm>
#include <set>

#include "jestrel/core/sqlite_session.h"
#include "jestrel/core/timestamps.h"

namespace jestrel {

using sqlite_session::Access;
using sqlite_session::Statement;
using sqlite_session::Transaction;

namespace {

#define READING_COLUMNS                                                                                    \
    "m.id, m.post_id, m.read_at, m.age_minutes, m.views, m.reach, m.likes, m.replies, m.reposts, m.quotes, " \
    "m.shares, m.saves, m.clicks, m.followers, m.raw, m.error"

PostReading read_reading(const Statement& s, int first = 0) {
    PostReading r;
    s.columns(first, r.id, r.post_id, r.read_at, r.age_minutes, r.views, r.reach, r.likes, r.replies, r.reposts,
              r.quotes, r.shares, r.saves, r.clicks, r.followers, r.raw, r.error);
    return r;
}

bool is_read_platform(std::string_view platform) {
    return std::find(std::begin(READ_PLATFORMS), std::end(READ_PLATFORMS), platform) != std::end(READ_PLATFORMS);
}

}  // namespace

long long PostReading::interactions() const {
    const auto n = [](const std::optional<long long>& v) { return v.value_or(0); };
    return n(likes) + 2 * (n(replies) + n(reposts) + n(quotes) + n(shares) + n(saves));
}

std::optional<long long> PostReading::audience() const {
    if (views && *views > 0) return views;
    if (reach && *reach > 0) return reach;
    if (followers && *followers > 0) return followers;
    return std::nullopt;
}

Json PostReading::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["post_id"] = post_id;
    j["read_at"] = read_at;
    j["age_minutes"] = age_minutes;
    j["views"] = json_or_null(views);
    j["reach"] = json_or_null(reach);
    j["likes"] = json_or_null(likes);
    j["replies"] = json_or_null(replies);
    j["reposts"] = json_or_null(reposts);
    j["quotes"] = json_or_null(quotes);
    j["shares"] = json_or_null(shares);
    j["saves"] = json_or_null(saves);
    j["clicks"] = json_or_null(clicks);
    j["followers"] = json_or_null(followers);
    j["interactions"] = interactions();
    j["error"] = json_or_null(error);
    return j;
}

bool reading_due(long long age_minutes, std::optional<long long> latest_reading_age) {
    if (age_minutes < 0 || age_minutes >= LAST_READING_AGE_MINUTES) return false;
    std::optional<long long> passed;
    for (long long age : READING_AGES_MINUTES)
        if (age_minutes >= age) passed = age;
    if (!passed) return false;
    return !latest_reading_age || *latest_reading_age < *passed;
}

EngagementStore::EngagementStore(std::filesystem::path db_path) : path_(std::move(db_path)) {}

std::vector<DuePost> EngagementStore::due_posts(std::time_t now, std::optional<std::string_view> platform) const {
    Transaction tx(path_, Access::read);
    // Stamps are stored in UTC with a fixed width, so the oldest one still worth
    // reading bounds the scan as text; a day's margin covers other offsets.
    const std::string oldest = utc_timestamp(now - (LAST_READING_AGE_MINUTES + 24 * 60) * 60);
    Statement s(tx,
                "SELECT p.id, p.joke_id, p.platform, p.remote_id, p.posted_at, "
                "(SELECT MAX(m.age_minutes) FROM post_metrics m WHERE m.post_id = p.id) "
                "FROM posts p WHERE p.success = 1 AND p.remote_id IS NOT NULL AND p.remote_id <> '' "
                "AND p.posted_at >= ? ORDER BY p.id");
    s.bind(oldest);
    std::vector<DuePost> due;
    while (s.step()) {
        DuePost post;
        s.columns(0, post.post_id, post.joke_id, post.platform, post.remote_id, post.posted_at);
        if (!is_read_platform(post.platform) || (platform && post.platform != *platform)) continue;
        const std::optional<std::time_t> posted = parse_timestamp(post.posted_at);
        if (!posted) continue;
        post.age_minutes = static_cast<long long>(now - *posted) / 60;
        if (!reading_due(post.age_minutes, s.optional_integer(5))) continue;
        due.push_back(std::move(post));
    }
    tx.commit();
    return due;
}

long long EngagementStore::record(const PostReading& r) {
    Transaction tx(path_, Access::write);
    Statement(tx,
              "INSERT INTO post_metrics (post_id, read_at, age_minutes, views, reach, likes, replies, reposts, "
              "quotes, shares, saves, clicks, followers, raw, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(r.post_id, r.read_at, r.age_minutes, r.views, r.reach, r.likes, r.replies, r.reposts, r.quotes,
              r.shares, r.saves, r.clicks, r.followers, r.raw, r.error)
        .run();
    const long long id = tx.last_insert_id();
    if (!r.error) {
        // The older table knows likes, comments and shares only; reposts and
        // quotes are how X and Threads share.
        const auto n = [](const std::optional<long long>& v) { return v.value_or(0); };
        sqlite_session::insert_engagement(tx, r.post_id, n(r.likes), n(r.replies),
                                          n(r.shares) + n(r.reposts) + n(r.quotes), r.read_at);
    }
    tx.commit();
    return id;
}

std::vector<PostReading> EngagementStore::readings(long long post_id) const {
    Transaction tx(path_, Access::read);
    Statement s(tx, "SELECT " READING_COLUMNS " FROM post_metrics m WHERE m.post_id = ? ORDER BY m.id");
    std::vector<PostReading> out = s.bind(post_id).rows([](const Statement& row) { return read_reading(row); });
    tx.commit();
    return out;
}

std::map<long long, std::vector<PostReading>> EngagementStore::readings_since_post(long long lowest_post_id) const {
    Transaction tx(path_, Access::read);
    Statement s(tx, "SELECT " READING_COLUMNS " FROM post_metrics m WHERE m.post_id >= ? ORDER BY m.post_id, m.id");
    s.bind(lowest_post_id);
    std::map<long long, std::vector<PostReading>> out;
    while (s.step()) {
        PostReading r = read_reading(s);
        out[r.post_id].push_back(std::move(r));
    }
    tx.commit();
    return out;
}

std::map<long long, PostReading> EngagementStore::newest_readings_of_joke(long long joke_id) const {
    Transaction tx(path_, Access::read);
    Statement s(tx,
                "SELECT " READING_COLUMNS " FROM post_metrics m JOIN posts p ON p.id = m.post_id "
                "WHERE p.joke_id = ? ORDER BY m.id");
    s.bind(joke_id);
    std::map<long long, PostReading> out;
    while (s.step()) {
        PostReading r = read_reading(s);
        out[r.post_id] = std::move(r);
    }
    tx.commit();
    return out;
}

std::map<long long, JokeEngagement> EngagementStore::joke_engagement(const std::vector<long long>& joke_ids) const {
    std::map<long long, JokeEngagement> out;
    if (joke_ids.empty()) return out;
    Transaction tx(path_, Access::read);
    // The newest successful reading per post: the highest id among them.
    Statement s(tx,
                "SELECT p.joke_id, " READING_COLUMNS " FROM post_metrics m JOIN posts p ON p.id = m.post_id "
                "WHERE m.error IS NULL AND p.joke_id BETWEEN ? AND ? AND m.id = (SELECT MAX(m2.id) FROM "
                "post_metrics m2 WHERE m2.post_id = m.post_id AND m2.error IS NULL)");
    const std::set<long long> wanted(joke_ids.begin(), joke_ids.end());
    const long long low = *wanted.begin();
    const long long high = *wanted.rbegin();
    s.bind(low, high);
    while (s.step()) {
        const long long joke_id = s.integer(0);
        if (!wanted.count(joke_id)) continue;
        const PostReading r = read_reading(s, 1);
        JokeEngagement& e = out[joke_id];
        if (r.views) e.views = e.views.value_or(0) + *r.views;
        e.interactions += r.interactions();
        ++e.posts_read;
    }
    tx.commit();
    return out;
}

std::vector<ReadingOfJoke> EngagementStore::settling_readings() const {
    Transaction tx(path_, Access::read);
    // One row per post: SQLite takes the other columns of a MIN() aggregate
    // from the row that holds the minimum, so this is the earliest reading at
    // or past the settling age that says how many people saw the post. The
    // raw answer is left behind; nothing here reads it.
    Statement s(tx,
                "SELECT p.id, p.joke_id, p.platform, p.posted_at, j.style, j.joke_text, j.clarity, j.originality, "
                "j.laugh_potential, j.brand_fit, j.score, m.id, m.post_id, m.read_at, MIN(m.age_minutes), m.views, "
                "m.reach, m.likes, m.replies, m.reposts, m.quotes, m.shares, m.saves, m.clicks, m.followers, '', "
                "m.error FROM post_metrics m JOIN posts p ON p.id = m.post_id JOIN jokes j ON j.id = p.joke_id "
                "WHERE m.error IS NULL AND p.success = 1 "
                "AND m.age_minutes >= CASE WHEN p.platform IN ('facebook', 'instagram') THEN ? ELSE ? END "
                "AND (m.views > 0 OR m.reach > 0 OR m.followers > 0) "
                "GROUP BY m.post_id ORDER BY p.id");
    s.bind(SLOW_SETTLE_MINUTES, FAST_SETTLE_MINUTES);
    std::vector<ReadingOfJoke> out;
    while (s.step()) {
        ReadingOfJoke row;
        s.columns(0, row.post_id, row.joke_id, row.platform, row.posted_at, row.style, row.joke_text, row.clarity,
                  row.originality, row.laugh_potential, row.brand_fit, row.score);
        if (!is_read_platform(row.platform)) continue;
        row.reading = read_reading(s, 11);
        out.push_back(std::move(row));
    }
    tx.commit();
    return out;
}

}  // namespace jestrel
