#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"
#include "jestrel/core/process_identity.h"

namespace jestrel {

// Life-cycle states of a joke, as stored in jokes.status.
inline constexpr std::string_view STATUS_PENDING = "pending";
inline constexpr std::string_view STATUS_APPROVED = "approved";
inline constexpr std::string_view STATUS_REJECTED = "rejected";
inline constexpr std::string_view STATUS_POSTED = "posted";
// Claimed by a run that is publishing it right now (or that died doing so).
inline constexpr std::string_view STATUS_POSTING = "posting";

// A claim older than this counts as abandoned whatever its process, so that a
// joke never stays locked for ever behind a hung run or another machine.
inline constexpr int CLAIM_LIFETIME_MINUTES = 30;

// A database failure the caller cannot fix by retrying at once: the file cannot be
// opened or created, another program held the lock for more than 15 seconds, the
// file is not a database, a post names a joke that does not exist, ...
class DatabaseError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// One row of `jokes`.
struct JokeRow {
    long long id = 0;
    std::string joke_text;
    std::string style;
    std::string source;
    std::string created_at;
    int clarity = 0;
    int originality = 0;
    int laugh_potential = 0;
    int brand_fit = 0;
    int score = 0;
    int approved = 0;  // 1 when the scorer approved the joke, else 0
    std::string status;
    std::string notes = "[]";  // the scorer's notes as JSON array text
    std::optional<std::string> audio_path;
    std::optional<std::string> image_path;
    std::optional<std::string> image_look;
    // The user's word on the joke's place in the schedule: "next" (before the
    // others) or "skip" (passed over by beats); absent for neither.
    std::optional<std::string> queue_hint;

    // The row as a map from column name to value, in column order; absent values
    // are null and `notes` stays the stored text.
    Json to_json() const;
};

// One row of `posts`, with the text, style and score of the joke it delivered.
struct PostRow {
    long long id = 0;
    long long joke_id = 0;
    std::string platform;
    std::string posted_at;
    std::optional<std::string> remote_id;
    std::optional<std::string> permalink;
    int success = 1;
    std::optional<std::string> error;
    std::string joke_text;
    std::string style;
    int score = 0;

    Json to_json() const;
};

struct DatabaseStats {
    struct Totals {
        long long total = 0;
        double avg_score = 0;  // 0 when there are no jokes
        // Sums over all jokes; null when there are no jokes at all.
        std::optional<long long> approved;
        std::optional<long long> posted;
        std::optional<long long> pending;
        std::optional<long long> rejected;
    };
    struct StyleStats {
        std::string style;
        long long count = 0;
        double avg_score = 0;
        long long posted = 0;
    };
    struct PlatformStats {
        std::string platform;
        long long count = 0;      // attempts
        long long delivered = 0;  // attempts the platform accepted
    };
    struct TopJoke {
        std::string joke_text;
        int score = 0;
        std::string style;
    };

    Totals totals;
    std::vector<StyleStats> by_style;         // highest average score first
    std::vector<PlatformStats> by_platform;   // most attempts first
    std::vector<TopJoke> top_jokes;           // at most 5; highest score, then newest, first

    // {"totals": {...}, "by_style": [...], "by_platform": [...], "top_jokes": [...]}
    Json to_json() const;
};

// A run's hold on a joke while it publishes it. Results of the claim are the
// joke's posts with an id above `first_post_id`.
struct PostClaim {
    long long joke_id = 0;
    ProcessIdentity owner;
    std::string claimed_at;
    std::string prior_status;             // the status given back when nothing was delivered
    std::vector<std::string> platforms;   // the networks this run is posting to
    long long first_post_id = 0;
};

// How a run means to post, which decides what an existing hold or an unknown
// outcome does to the claim.
enum class ClaimMode {
    direct,  // a person posts this joke: any status
    beat,    // a scheduled beat: only while the joke is still "approved"
    again,   // a person posts again where the outcome is unknown
};

struct ClaimOutcome {
    enum class Kind {
        claimed,          // `claim` is ours; post to claim->platforms
        not_found,
        busy,             // `claim` is another live run's
        taken,            // (beat) the joke left "approved" meanwhile
        outcome_unknown,  // `platforms` did not say whether they published it
    };
    Kind kind = Kind::not_found;
    std::optional<PostClaim> claim;
    std::vector<std::string> platforms;
};

// A network that may or may not have published a joke: it timed out after the
// post was sent, or the run posting it died before it answered.
struct UnknownOutcome {
    long long joke_id = 0;
    std::string platform;
    std::string since;
    std::string reason;
};

// Values of jokes.queue_hint.
inline constexpr std::string_view QUEUE_NEXT = "next";
inline constexpr std::string_view QUEUE_SKIP = "skip";

// A joke a scheduled beat may post, with the beats in a row that could post it
// nowhere.
struct PostableJoke {
    JokeRow joke;
    int beat_misses = 0;
};

struct JokeInput {
    std::string text;
    std::string style;
    std::optional<std::string> source;     // "offline" when absent
    std::optional<std::string> timestamp;  // now when absent or empty
};

// The program's memory: jokes, post attempts and engagement readings in one SQLite
// file.
//
// The object holds no connection. Every operation opens its own connection, runs
// all of its statements in one transaction (committed on success, rolled back on
// any error) and closes it again, so one object may be used from any number of
// threads at once; concurrent writers are serialised by the file's own locking and
// each waits up to 15 seconds for it. Database failures throw DatabaseError.
//
// Updates of an id that does not exist change nothing and report nothing.
class JestrelDatabase {
public:
    // Creates the parent folder with any missing parents, then the schema (only
    // what is missing) and adds columns that files from older versions lack.
    explicit JestrelDatabase(std::optional<std::filesystem::path> path = std::nullopt);

    // A database that only reads: the file is opened read-only, nothing is
    // created or brought up to date, and every write fails. A file that does
    // not exist, or one an older version wrote and no newer one has opened
    // since, is a DatabaseError.
    static JestrelDatabase open_read_only(std::optional<std::filesystem::path> path = std::nullopt);
    bool read_only() const { return read_only_; }

    const std::filesystem::path& path() const { return path_; }

    // Stores a joke with the status its score gives it ("approved" when the score's
    // `approved` is true, else "rejected"). `score` is the map form of a score
    // (clarity, originality, laugh_potential, brand_fit, total, approved, notes);
    // a missing member, or one of the wrong type, counts as 0 / false / no notes.
    // Returns the new id, or nullopt when the text is already stored; any other
    // broken constraint is a DatabaseError in the database's own words.
    std::optional<long long> save_joke(const JokeInput& joke, const Json& score);

    // The same for a joke given as a map with `text`, `style` and optional `source`
    // and `timestamp`. A missing or non-text `text` or `style` is an error of the
    // caller: std::invalid_argument.
    std::optional<long long> save_joke(const Json& joke, const Json& score);

    bool joke_exists(std::string_view text) const;

    // Texts of the newest jokes, highest id first. A negative limit means all.
    std::vector<std::string> recent_joke_texts(int limit = 100) const;

    std::optional<JokeRow> get_joke(long long joke_id) const;

    // Jokes, highest id first; only those in `status` when it is given and not empty.
    std::vector<JokeRow> list_jokes(std::optional<std::string_view> status = std::nullopt,
                                    int limit = 200) const;
    // How many jokes list_jokes could return without a limit.
    long long count_jokes(std::optional<std::string_view> status = std::nullopt) const;

    // The best joke that is "approved" and that the scorer approved (approved = 1):
    // highest score, the oldest among equal scores. Restricted to `styles` when the
    // list is given and not empty.
    // With `misses_below`, jokes that missed that many scheduled beats in a row
    // (record_beat_miss) are passed over.
    std::optional<JokeRow> next_postable_joke(
        const std::optional<std::vector<std::string>>& styles = std::nullopt,
        std::optional<int> misses_below = std::nullopt) const;

    // Approved jokes that the scorer approved, in the order beats take them:
    // jokes marked "next" first, then highest score, then oldest. Restricted to
    // `styles` when not empty; jokes marked "skip" and jokes with `misses_below`
    // or more beat misses are left out. At most `limit` rows.
    std::vector<PostableJoke> postable_jokes(const std::vector<std::string>& styles, int misses_below,
                                             int limit) const;

    // Approved jokes that carry a queue hint, "next" first, then by id.
    std::vector<JokeRow> hinted_jokes(int limit = 200) const;

    // Sets or clears (nullopt) the joke's queue hint.
    void set_queue_hint(long long joke_id, std::optional<std::string_view> hint);

    void set_status(long long joke_id, std::string_view status);
    // A person's verdict: sets `status` unless the joke was posted already or
    // is being posted. Returns the status the joke had (nullopt when there is
    // no such joke); "posted" or "posting" means nothing was changed.
    std::optional<std::string> set_review_status(long long joke_id, std::string_view status);

    // Scheduled beats in a row in which every platform refused the joke. A miss
    // adds one and returns the new count; clearing forgets them (a success, a
    // new approval).
    int record_beat_miss(long long joke_id);
    void clear_beat_misses(long long joke_id);
    void set_audio_path(long long joke_id, std::string_view path);
    // Sets the image and its look together; an absent look stores null.
    void set_image_path(long long joke_id, std::string_view path,
                        std::optional<std::string_view> look = std::nullopt);

    // Deletes the joke together with its posts and their engagement readings.
    void delete_joke(long long joke_id);

    // ---- Claims: each joke goes out once ----

    // Takes the joke for `owner` in one write transaction, so that no second run
    // posts it meanwhile. A claim whose process is gone, or older than
    // CLAIM_LIFETIME_MINUTES, is settled first: the networks it had not heard
    // back from become unknown outcomes. In `again` mode the unknown networks
    // are the ones claimed (and their marks are cleared); otherwise unknown
    // outcomes refuse the claim. A read-only, locked or unusable file throws
    // DatabaseError before anything is published.
    ClaimOutcome claim_post(long long joke_id, const ProcessIdentity& owner,
                            const std::vector<std::string>& platforms, ClaimMode mode);

    // One network's answer under a claim, recorded as soon as it comes: the post
    // row (and the "posted" status when it succeeded), an unknown-outcome mark
    // when the network may have published it without saying so, and with
    // `last` the release of the claim, all in one transaction.
    void record_post_result(const PostClaim& claim, std::string_view platform,
                            std::optional<std::string_view> remote_id, std::optional<std::string_view> permalink,
                            bool success, std::optional<std::string_view> error, bool outcome_unknown,
                            bool last);

    // Ends a claim without (further) results: the status goes back to what it
    // was unless something was delivered. Only the claim's own owner releases it.
    void release_claim(const PostClaim& claim);

    // Every unknown outcome, settled marks and abandoned claims alike, by joke.
    std::vector<UnknownOutcome> unknown_outcomes() const;
    std::vector<UnknownOutcome> unknown_outcomes(long long joke_id) const;
    // The live claim on a joke, when a run holds one.
    std::optional<PostClaim> live_claim(long long joke_id) const;

    // The person checked the networks and the joke is out there: each unknown
    // network becomes a delivered post. Returns the networks so recorded;
    // `busy` when a live run holds the joke.
    struct Resolution {
        std::vector<std::string> platforms;
        std::optional<PostClaim> busy;
    };
    Resolution mark_unknown_posted(long long joke_id);

    // Records one delivery attempt and, when it succeeded, marks the joke "posted"
    // in the same transaction. Returns the new post id. A joke id that does not
    // exist is a DatabaseError (the post would point nowhere).
    long long save_post(long long joke_id, std::string_view platform,
                        std::optional<std::string_view> remote_id = std::nullopt,
                        std::optional<std::string_view> permalink = std::nullopt,
                        bool success = true,
                        std::optional<std::string_view> error = std::nullopt);

    // Posts with their joke's text, style and score, highest post id first.
    std::vector<PostRow> list_posts(int limit = 200) const;

    // Adds one reading of a post's counters, stamped now. A post id that does not
    // exist is a DatabaseError.
    void record_engagement(long long post_id, long long likes, long long comments,
                           long long shares);

    DatabaseStats stats() const;

    // How many jokes have each stored score, lowest score first; scores nobody
    // has are left out.
    struct ScoreCount {
        int score = 0;
        long long count = 0;
        bool operator==(const ScoreCount&) const = default;
    };
    std::vector<ScoreCount> score_distribution() const;

    // How many jokes were written in each UTC hour, counting only jokes stamped
    // at or after `since` (a stored-format UTC time stamp such as
    // 2026-03-01T00:00:00+00:00); oldest hour first, hours without jokes left
    // out. An hour is the stamp's first 13 characters ("2026-03-01T14"): fine
    // enough for a caller to sort the jokes into its own local days, including
    // the days a clock change makes 23 or 25 hours long.
    struct HourCount {
        std::string hour;
        long long count = 0;
        bool operator==(const HourCount&) const = default;
    };
    std::vector<HourCount> jokes_per_hour(std::string_view since) const;

    // The current UTC time as stored in the file: 2026-03-01T14:05:09+00:00.
    static std::string _now();

private:
    struct ReadOnly {};
    JestrelDatabase(std::filesystem::path path, ReadOnly);

    std::filesystem::path path_;
    bool read_only_ = false;
};

// Writes a JSON value the way the notes column has always held it: items separated
// by ", " (and ": " inside objects), non-ASCII characters as lowercase \u escapes
// with surrogate pairs above U+FFFF.
std::string format_notes_json(const Json& value);

}  // namespace jestrel
