#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"

// What the audience did with each post: readings of its counters at fixed ages,
// kept in the joke database's `post_metrics` table. Like JestrelDatabase, the
// store holds no connection and may be used from any thread.
namespace jestrel {

// Ages after posting at which a post is read, in minutes: 1 hour, 1 day, 3 days
// and a week. Nothing is read once a post is 28 days old.
inline constexpr long long READING_AGES_MINUTES[] = {60, 24 * 60, 72 * 60, 7 * 24 * 60};
inline constexpr long long LAST_READING_AGE_MINUTES = 28 * 24 * 60;

// When a post is judged: a day for X and Threads, three days for Facebook and
// Instagram, whose audiences keep coming for longer.
inline constexpr long long FAST_SETTLE_MINUTES = 24 * 60;
inline constexpr long long SLOW_SETTLE_MINUTES = 72 * 60;

// The networks whose posts are read back.
inline constexpr std::string_view READ_PLATFORMS[] = {"twitter", "facebook", "instagram", "threads"};

// One reading of one post. An absent figure is one the network did not report.
struct PostReading {
    long long id = 0;
    long long post_id = 0;
    std::string read_at;
    long long age_minutes = 0;
    std::optional<long long> views;
    std::optional<long long> reach;
    std::optional<long long> likes;
    std::optional<long long> replies;
    std::optional<long long> reposts;
    std::optional<long long> quotes;
    std::optional<long long> shares;
    std::optional<long long> saves;
    std::optional<long long> clicks;
    std::optional<long long> followers;
    std::string raw = "{}";  // what the network answered, for a later look
    std::optional<std::string> error;

    // Replies, reposts, quotes, shares and saves weigh 2, likes 1: a reply or a
    // share costs the reader more than a tap. Missing figures count as 0.
    long long interactions() const;
    // The figures reach as many people as: views, else reach, else followers.
    std::optional<long long> audience() const;
    Json to_json() const;
};

// Which post of which joke, on which network: what the engagement readings and
// the learning from them keep their figures against.
struct JokePost {
    long long post_id = 0;
    long long joke_id = 0;
    std::string platform;
};

// A post that a reading is due for now.
struct DuePost : JokePost {
    std::string remote_id;
    std::string posted_at;
    long long age_minutes = 0;
};

// A successful reading with what the learning needs of its post and joke.
struct ReadingOfJoke : JokePost {
    std::string posted_at;
    std::string style;
    std::string joke_text;
    int clarity = 0;
    int originality = 0;
    int laugh_potential = 0;
    int brand_fit = 0;
    int score = 0;
    PostReading reading;
};

// Views and weighted interactions of one joke's posts, newest reading of each.
struct JokeEngagement {
    std::optional<long long> views;
    long long interactions = 0;
    int posts_read = 0;
};

// Whether a post of this age needs a reading, given the age of its latest one:
// when it has passed a reading age that no reading has reached yet, and it is
// younger than LAST_READING_AGE_MINUTES.
bool reading_due(long long age_minutes, std::optional<long long> latest_reading_age);

class EngagementStore {
public:
    // `db_path` is the joke database's file; JestrelDatabase creates the table.
    explicit EngagementStore(std::filesystem::path db_path);

    // Successful posts with a remote id on the read networks (only `platform`
    // when given) that a reading is due for at `now`, oldest first. Failed
    // posts, dry runs (never stored) and posts by hand (no remote id) never are.
    std::vector<DuePost> due_posts(std::time_t now, std::optional<std::string_view> platform = std::nullopt) const;

    // Stores one reading; a reading without an error also adds the newest counts
    // to the `engagement` table. Returns the reading's id.
    long long record(const PostReading& reading);

    // Every reading of one post, oldest first.
    std::vector<PostReading> readings(long long post_id) const;
    // Every reading of the posts with ids from `lowest_post_id` up, by post id,
    // oldest first (the posting log's newest posts in one query).
    std::map<long long, std::vector<PostReading>> readings_since_post(long long lowest_post_id) const;
    // The newest reading of each post of a joke, by post id.
    std::map<long long, PostReading> newest_readings_of_joke(long long joke_id) const;
    // Figures of the newest successful reading of each post, summed per joke.
    std::map<long long, JokeEngagement> joke_engagement(const std::vector<long long>& joke_ids) const;
    // For each successful post of a read network, the earliest successful
    // reading at or past its settling age (SLOW_ or FAST_SETTLE_MINUTES) that
    // says how many saw it; oldest post first, without the raw answers.
    std::vector<ReadingOfJoke> settling_readings() const;

private:
    std::filesystem::path path_;
};

}  // namespace jestrel
