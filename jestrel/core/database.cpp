#include "jestrel/core/database.h"
#include "jestrel/core/sqlite_session.h"
#include "jestrel/core/timestamps.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace jestrel {
namespace fs = std::filesystem;

namespace {

using sqlite_session::Access;
using sqlite_session::Statement;
using sqlite_session::Transaction;

// The file format. Every object is created only when missing, so opening an
// existing file never changes what is already there.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS jokes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    joke_text TEXT NOT NULL UNIQUE,
    style TEXT NOT NULL,
    source TEXT NOT NULL,
    created_at TEXT NOT NULL,
    clarity INTEGER NOT NULL DEFAULT 0,
    originality INTEGER NOT NULL DEFAULT 0,
    laugh_potential INTEGER NOT NULL DEFAULT 0,
    brand_fit INTEGER NOT NULL DEFAULT 0,
    score INTEGER NOT NULL DEFAULT 0,
    approved INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    notes TEXT NOT NULL DEFAULT '[]',
    audio_path TEXT,
    image_path TEXT,
    image_look TEXT,
    queue_hint TEXT
);

CREATE TABLE IF NOT EXISTS posts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    joke_id INTEGER NOT NULL REFERENCES jokes(id) ON DELETE CASCADE,
    platform TEXT NOT NULL,
    posted_at TEXT NOT NULL,
    remote_id TEXT,
    permalink TEXT,
    success INTEGER NOT NULL DEFAULT 1,
    error TEXT
);

CREATE TABLE IF NOT EXISTS engagement (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id INTEGER NOT NULL REFERENCES posts(id) ON DELETE CASCADE,
    likes INTEGER NOT NULL DEFAULT 0,
    comments INTEGER NOT NULL DEFAULT 0,
    shares INTEGER NOT NULL DEFAULT 0,
    checked_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_jokes_status ON jokes(status);
CREATE INDEX IF NOT EXISTS idx_posts_joke ON posts(joke_id);
)sql";

// Indexes for the statistics, which otherwise read the whole jokes table twice on
// every refresh of the analytics tab, and for the next jokes to post, which
// otherwise sort every approved joke to find the best ones (the jokes the user
// marked are few). Added after the
// columns; older versions of the program simply ignore them.
constexpr const char* STATS_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_jokes_style_status ON jokes(style, status, score, approved);
CREATE INDEX IF NOT EXISTS idx_jokes_score ON jokes(score);
CREATE INDEX IF NOT EXISTS idx_jokes_status_score ON jokes(status, score DESC, id);
CREATE INDEX IF NOT EXISTS idx_jokes_queue_hint ON jokes(queue_hint) WHERE queue_hint IS NOT NULL;
)sql";

// Running totals per style and status, kept by triggers in the same
// transaction as every change to a joke, so the statistics read a few dozen
// rows instead of every joke. The triggers live in the file: an older version
// of the program writing to it keeps the totals right without knowing them.
constexpr const char* JOKE_TALLIES = R"sql(
CREATE TABLE IF NOT EXISTS joke_tallies (
    style TEXT NOT NULL,
    status TEXT NOT NULL,
    jokes INTEGER NOT NULL,
    score_sum INTEGER NOT NULL,
    approved_sum INTEGER NOT NULL,
    PRIMARY KEY (style, status)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS joke_tallies_insert AFTER INSERT ON jokes BEGIN
    INSERT INTO joke_tallies (style, status, jokes, score_sum, approved_sum)
    VALUES (NEW.style, NEW.status, 1, NEW.score, NEW.approved)
    ON CONFLICT (style, status) DO UPDATE SET jokes = jokes + 1, score_sum = score_sum + excluded.score_sum,
        approved_sum = approved_sum + excluded.approved_sum;
END;
CREATE TRIGGER IF NOT EXISTS joke_tallies_delete AFTER DELETE ON jokes BEGIN
    UPDATE joke_tallies SET jokes = jokes - 1, score_sum = score_sum - OLD.score,
        approved_sum = approved_sum - OLD.approved
    WHERE style = OLD.style AND status = OLD.status;
    DELETE FROM joke_tallies WHERE style = OLD.style AND status = OLD.status AND jokes <= 0;
END;
CREATE TRIGGER IF NOT EXISTS joke_tallies_update AFTER UPDATE OF style, status, score, approved ON jokes BEGIN
    UPDATE joke_tallies SET jokes = jokes - 1, score_sum = score_sum - OLD.score,
        approved_sum = approved_sum - OLD.approved
    WHERE style = OLD.style AND status = OLD.status;
    DELETE FROM joke_tallies WHERE style = OLD.style AND status = OLD.status AND jokes <= 0;
    INSERT INTO joke_tallies (style, status, jokes, score_sum, approved_sum)
    VALUES (NEW.style, NEW.status, 1, NEW.score, NEW.approved)
    ON CONFLICT (style, status) DO UPDATE SET jokes = jokes + 1, score_sum = score_sum + excluded.score_sum,
        approved_sum = approved_sum + excluded.approved_sum;
END;
)sql";

// The totals of the jokes a file held before it had the table.
constexpr const char* FILL_JOKE_TALLIES = R"sql(
INSERT INTO joke_tallies (style, status, jokes, score_sum, approved_sum)
SELECT style, status, COUNT(*), SUM(score), SUM(approved) FROM jokes GROUP BY style, status;
)sql";

// Beats that could not post a joke anywhere, so that one joke every platform
// refuses does not hold up the schedule for ever. A table of its own: older
// versions of the program ignore it, and a joke's row keeps its columns.
constexpr const char* BEAT_MISSES = R"sql(
CREATE TABLE IF NOT EXISTS beat_misses (
    joke_id INTEGER PRIMARY KEY REFERENCES jokes(id) ON DELETE CASCADE,
    misses INTEGER NOT NULL DEFAULT 0
);
)sql";

// Who is posting which joke, and which networks may have published a joke
// without saying so. Tables of their own, so that older versions of the
// program, which ignore them, keep working on the same file.
constexpr const char* POSTING_CLAIMS = R"sql(
CREATE TABLE IF NOT EXISTS post_claims (
    joke_id INTEGER PRIMARY KEY REFERENCES jokes(id) ON DELETE CASCADE,
    owner_pid INTEGER NOT NULL,
    owner_started TEXT NOT NULL,
    owner_host TEXT NOT NULL,
    claimed_at TEXT NOT NULL,
    prior_status TEXT NOT NULL,
    platforms TEXT NOT NULL DEFAULT '[]',
    first_post_id INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS post_unknown (
    joke_id INTEGER NOT NULL REFERENCES jokes(id) ON DELETE CASCADE,
    platform TEXT NOT NULL,
    since TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (joke_id, platform)
);
)sql";

// Readings of each post's counters over its first weeks, one row per reading.
// NULL means the network did not report that figure, which is not the same as
// 0. The older `engagement` table keeps receiving the newest counts, so
// programs that only know it keep working.
constexpr const char* POST_METRICS = R"sql(
CREATE TABLE IF NOT EXISTS post_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    post_id INTEGER NOT NULL REFERENCES posts(id) ON DELETE CASCADE,
    read_at TEXT NOT NULL,
    age_minutes INTEGER NOT NULL,
    views INTEGER,
    reach INTEGER,
    likes INTEGER,
    replies INTEGER,
    reposts INTEGER,
    quotes INTEGER,
    shares INTEGER,
    saves INTEGER,
    clicks INTEGER,
    followers INTEGER,
    raw TEXT NOT NULL DEFAULT '{}',
    error TEXT
);
CREATE INDEX IF NOT EXISTS idx_post_metrics_post ON post_metrics(post_id, age_minutes);
)sql";

// Columns that files written before images existed lack, in the order they are added.
constexpr std::pair<const char*, const char*> LATER_JOKE_COLUMNS[] = {
    {"image_path", "ALTER TABLE jokes ADD COLUMN image_path TEXT"},
    {"image_look", "ALTER TABLE jokes ADD COLUMN image_look TEXT"},
    {"queue_hint", "ALTER TABLE jokes ADD COLUMN queue_hint TEXT"},
};

// Rows are read by position, so every joke query selects exactly these, in this order.
#define JOKE_COLUMNS                                                                    \
    "id, joke_text, style, source, created_at, clarity, originality, laugh_potential, " \
    "brand_fit, score, approved, status, notes, audio_path, image_path, image_look, queue_hint"

// Raised with every change to the schema above. A file that says it is at
// this version (or a later one, whose schema only adds) has every table,
// column, index and trigger, so opening it writes nothing: a command that
// only reads then works while another run holds the write lock, and on a file
// this user may only read.
constexpr int SCHEMA_VERSION = 1;

bool schema_is_current(const fs::path& path) {
    Transaction tx(path, Access::read);
    Statement s(tx, "PRAGMA user_version");
    const bool current = s.step() && s.integer(0) >= SCHEMA_VERSION;
    tx.commit();
    return current;
}

bool has_table(Transaction& tx, const char* name) {
    Statement s(tx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    s.bind(std::string_view(name));
    return s.step();
}

JokeRow read_joke(const Statement& s) {
    JokeRow row;
    s.columns(0, row.id, row.joke_text, row.style, row.source, row.created_at, row.clarity, row.originality,
              row.laugh_potential, row.brand_fit, row.score, row.approved, row.status, row.notes, row.audio_path,
              row.image_path, row.image_look, row.queue_hint);
    return row;
}

// Rows of list_posts: a post with its joke's text, style and score.
PostRow read_post(const Statement& s) {
    PostRow row;
    s.columns(0, row.id, row.joke_id, row.platform, row.posted_at, row.remote_id, row.permalink, row.success,
              row.error, row.joke_text, row.style, row.score);
    return row;
}

// A score member as an integer; missing or not a number counts as 0.
long long score_number(const Json& score, const char* key) {
    if (!score.is_object()) return 0;
    const auto it = score.find(key);
    if (it == score.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Out-of-range doubles would be undefined to convert; no real score is near.
        if (!std::isfinite(value) || std::fabs(value) > 1e15) return 0;
        return static_cast<long long>(value);
    }
    return 0;
}

bool score_approved(const Json& score) {
    if (!score.is_object()) return false;
    const auto it = score.find("approved");
    if (it == score.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

std::optional<std::string> optional_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ---- records ----

Json JokeRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["joke_text"] = joke_text;
    j["style"] = style;
    j["source"] = source;
    j["created_at"] = created_at;
    j["clarity"] = clarity;
    j["originality"] = originality;
    j["laugh_potential"] = laugh_potential;
    j["brand_fit"] = brand_fit;
    j["score"] = score;
    j["approved"] = approved;
    j["status"] = status;
    j["notes"] = notes;
    j["audio_path"] = json_or_null(audio_path);
    j["image_path"] = json_or_null(image_path);
    j["image_look"] = json_or_null(image_look);
    j["queue_hint"] = json_or_null(queue_hint);
    return j;
}

Json PostRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["joke_id"] = joke_id;
    j["platform"] = platform;
    j["posted_at"] = posted_at;
    j["remote_id"] = json_or_null(remote_id);
    j["permalink"] = json_or_null(permalink);
    j["success"] = success;
    j["error"] = json_or_null(error);
    j["joke_text"] = joke_text;
    j["style"] = style;
    j["score"] = score;
    return j;
}

Json DatabaseStats::to_json() const {
    Json j = Json::object();
    j["totals"] = Json{{"total", totals.total},
                       {"avg_score", totals.avg_score},
                       {"approved", json_or_null(totals.approved)},
                       {"posted", json_or_null(totals.posted)},
                       {"pending", json_or_null(totals.pending)},
                       {"rejected", json_or_null(totals.rejected)}};
    j["by_style"] = Json::array();
    for (const auto& s : by_style)
        j["by_style"].push_back(
            Json{{"style", s.style}, {"count", s.count}, {"avg_score", s.avg_score}, {"posted", s.posted}});
    j["by_platform"] = Json::array();
    for (const auto& p : by_platform)
        j["by_platform"].push_back(Json{{"platform", p.platform}, {"count", p.count}, {"delivered", p.delivered}});
    j["top_jokes"] = Json::array();
    for (const auto& t : top_jokes)
        j["top_jokes"].push_back(Json{{"joke_text", t.joke_text}, {"score", t.score}, {"style", t.style}});
    return j;
}

std::string format_notes_json(const Json& value) {
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            out += format_notes_json(value[i]);
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += format_notes_json(Json(key)) + ": " + format_notes_json(member);
        }
        return out + "}";
    }
    // Scalars: nlohmann escapes exactly like the notes have always been written
    // (lowercase \u escapes, surrogate pairs, short forms for \n \t ...).
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// ---- the database ----

std::string JestrelDatabase::_now() { return utc_timestamp_now(); }

JestrelDatabase::JestrelDatabase(std::optional<fs::path> path)
    : path_(path ? std::move(*path) : app_paths().DB_PATH) {
    if (path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec)
            throw DatabaseError("Could not create the folder of the joke database " +
                                path_.parent_path().string() + ": " + ec.message() + ".");
    }

    if (schema_is_current(path_)) return;
    Transaction tx(path_, Access::write, read_only_);
    tx.exec(SCHEMA);
    std::vector<std::string> columns;
    {
        Statement info(tx, "PRAGMA table_info(jokes)");
        while (info.step()) columns.push_back(info.text(1));
    }
    for (const auto& [name, alter] : LATER_JOKE_COLUMNS) {
        if (std::find(columns.begin(), columns.end(), name) == columns.end()) tx.exec(alter);
    }
    tx.exec(STATS_INDEXES);
    const bool had_tallies = has_table(tx, "joke_tallies");
    tx.exec(JOKE_TALLIES);
    if (!had_tallies) tx.exec(FILL_JOKE_TALLIES);
    tx.exec(BEAT_MISSES);
    tx.exec(POSTING_CLAIMS);
    tx.exec(POST_METRICS);
    tx.exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    tx.commit();
}

JestrelDatabase JestrelDatabase::open_read_only(std::optional<fs::path> path) {
    return JestrelDatabase(path ? std::move(*path) : app_paths().DB_PATH, ReadOnly{});
}

JestrelDatabase::JestrelDatabase(fs::path path, ReadOnly) : path_(std::move(path)), read_only_(true) {
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec))
        throw DatabaseError("There is no joke database at " + path_.string() + " yet.");
    Transaction tx(path_, Access::read, true);
    std::vector<std::string> columns;
    {
        Statement info(tx, "PRAGMA table_info(jokes)");
        while (info.step()) columns.push_back(info.text(1));
    }
    for (const auto& [name, alter] : LATER_JOKE_COLUMNS)
        if (std::find(columns.begin(), columns.end(), name) == columns.end())
            throw DatabaseError("The joke database at " + path_.string() +
                                " was written by an older version of Jestrel AI; run any other command once to "
                                "bring it up to date.");
    tx.commit();
}

std::optional<long long> JestrelDatabase::save_joke(const JokeInput& joke, const Json& score) {
    const bool approved = score_approved(score);
    std::string notes = "[]";
    if (score.is_object()) {
        const auto it = score.find("notes");
        if (it != score.end() && it->is_array()) notes = format_notes_json(*it);
    }
    const std::string created_at = joke.timestamp && !joke.timestamp->empty() ? *joke.timestamp : _now();

    Transaction tx(path_, Access::write, read_only_);
    Statement insert(tx,
                     "INSERT INTO jokes (joke_text, style, source, created_at, clarity, originality, "
                     "laugh_potential, brand_fit, score, approved, status, notes) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(joke.text, joke.style, joke.source.value_or("offline"), created_at,
                score_number(score, "clarity"), score_number(score, "originality"),
                score_number(score, "laugh_potential"), score_number(score, "brand_fit"),
                score_number(score, "total"), approved ? 1 : 0,
                approved ? STATUS_APPROVED : STATUS_REJECTED, notes);
    const int rc = insert.try_step();
    // Only a repeated text is a duplicate. Any other constraint (a trigger or a
    // column of a later version, say) is an error in the database's own words:
    // calling it a duplicate would hide why nothing was stored.
    if ((rc & 0xff) == SQLITE_CONSTRAINT && sqlite3_extended_errcode(tx.handle()) == SQLITE_CONSTRAINT_UNIQUE &&
        std::string_view(sqlite3_errmsg(tx.handle())).find("jokes.joke_text") !=
                                             std::string_view::npos) {
        // A duplicate is an outcome, not a failure: nothing stored, null id.
        tx.rollback();
        return std::nullopt;
    }
    if (rc != SQLITE_DONE) tx.fail(rc);
    const long long id = tx.last_insert_id();
    tx.commit();
    return id;
}

std::optional<long long> JestrelDatabase::save_joke(const Json& joke, const Json& score) {
    const auto text = joke.is_object() ? optional_member(joke, "text") : std::nullopt;
    const auto style = joke.is_object() ? optional_member(joke, "style") : std::nullopt;
    if (!text || !style) throw std::invalid_argument("save_joke needs a joke with a text and a style");
    return save_joke(JokeInput{*text, *style, optional_member(joke, "source"), optional_member(joke, "timestamp")},
                     score);
}

bool JestrelDatabase::joke_exists(std::string_view text) const {
    Transaction tx(path_, Access::read, read_only_);
    Statement s(tx, "SELECT 1 FROM jokes WHERE joke_text = ? LIMIT 1");
    s.bind(text);
    const bool found = s.step();
    tx.commit();
    return found;
}

std::vector<std::string> JestrelDatabase::recent_joke_texts(int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    Statement s(tx, "SELECT joke_text FROM jokes ORDER BY id DESC LIMIT ?");
    s.bind(limit);
    std::vector<std::string> texts;
    while (s.step()) texts.push_back(s.text(0));
    tx.commit();
    return texts;
}

std::optional<JokeRow> JestrelDatabase::get_joke(long long joke_id) const {
    Transaction tx(path_, Access::read, read_only_);
    Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes WHERE id = ?");
    s.bind(joke_id);
    std::optional<JokeRow> row;
    if (s.step()) row = read_joke(s);
    tx.commit();
    return row;
}

std::vector<JokeRow> JestrelDatabase::list_jokes(std::optional<std::string_view> status, int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    std::vector<JokeRow> rows;
    if (status && !status->empty()) {
        Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes WHERE status = ? ORDER BY id DESC LIMIT ?");
        s.bind(*status, limit);
        rows = s.rows(read_joke);
    } else {
        Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes ORDER BY id DESC LIMIT ?");
        s.bind(limit);
        rows = s.rows(read_joke);
    }
    tx.commit();
    return rows;
}

long long JestrelDatabase::count_jokes(std::optional<std::string_view> status) const {
    Transaction tx(path_, Access::read);
    const bool any = !status || status->empty();
    Statement s(tx, any ? "SELECT COUNT(*) FROM jokes" : "SELECT COUNT(*) FROM jokes WHERE status = ?");
    if (!any) s.bind(*status);
    const long long count = s.step() ? s.integer(0) : 0;
    tx.commit();
    return count;
}

std::optional<JokeRow> JestrelDatabase::next_postable_joke(const std::optional<std::vector<std::string>>& styles,
                                                           std::optional<int> misses_below) const {
    Transaction tx(path_, Access::read, read_only_);
    std::optional<JokeRow> row;
    // A fixed statement whatever is asked: an empty style list means every style,
    // and a null miss limit none. The styles travel as one JSON array parameter.
    Statement s(tx,
                "SELECT " JOKE_COLUMNS " FROM jokes WHERE status = ? AND approved = 1 "
                "AND (json_array_length(?2) = 0 OR style IN (SELECT value FROM json_each(?2))) "
                "AND (?3 IS NULL OR NOT EXISTS (SELECT 1 FROM beat_misses m WHERE m.joke_id = jokes.id "
                "AND m.misses >= ?3)) "
                "AND NOT EXISTS (SELECT 1 FROM post_unknown u WHERE u.joke_id = jokes.id) "
                "ORDER BY score DESC, id ASC LIMIT 1");
    const std::vector<std::string> wanted = styles.value_or(std::vector<std::string>{});
    s.bind(STATUS_APPROVED, Json(wanted).dump(-1, ' ', false, Json::error_handler_t::replace),
           misses_below ? std::optional<long long>(*misses_below) : std::nullopt);
    if (s.step()) row = read_joke(s);
    tx.commit();
    return row;
}

std::vector<PostableJoke> JestrelDatabase::postable_jokes(const std::vector<std::string>& styles, int misses_below,
                                                          int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    // The beat_misses table is older than no file this program opens for
    // writing, but a read-only file may predate it.
    const bool have_misses = has_table(tx, "beat_misses");
    const auto eligible = [have_misses](const char* status_term) {
        return std::string("SELECT " JOKE_COLUMNS ", ") + (have_misses ? "COALESCE(m.misses, 0)" : "0") +
               " FROM jokes " + (have_misses ? "LEFT JOIN beat_misses m ON m.joke_id = jokes.id " : "") + "WHERE " +
               status_term + " AND approved = 1 " +
               "AND (json_array_length(?2) = 0 OR style IN (SELECT value FROM json_each(?2))) " +
               (have_misses ? "AND COALESCE(m.misses, 0) < ?3 " : "AND ?3 IS NOT NULL ");
    };
    // The jokes marked "next", then the unmarked ones: two statements rather
    // than one ORDER BY on the mark, so that the second walks
    // idx_jokes_status_score and stops after `limit` rows instead of sorting
    // every approved joke. The unary plus keeps the first on the small index
    // of marked jokes.
    const std::string by_rank = " ORDER BY score DESC, jokes.id ASC LIMIT ?6";
    const std::string marked_next = eligible("+status = ?1") + "AND queue_hint = ?4" + by_rank;
    const std::string unmarked =
        eligible("status = ?1") + "AND (queue_hint IS NULL OR queue_hint NOT IN (?4, ?5))" + by_rank;
    std::vector<PostableJoke> rows;
    for (const std::string* sql : {&marked_next, &unmarked}) {
        Statement s(tx, sql->c_str());
        s.bind(STATUS_APPROVED, Json(styles).dump(-1, ' ', false, Json::error_handler_t::replace), misses_below,
               QUEUE_NEXT, QUEUE_SKIP, limit);
        while (static_cast<int>(rows.size()) < limit && s.step())
            rows.push_back(PostableJoke{read_joke(s), static_cast<int>(s.integer(17))});
    }
    tx.commit();
    return rows;
}

std::vector<JokeRow> JestrelDatabase::hinted_jokes(int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    // The unary plus keeps SQLite on the small index of marked jokes.
    Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes WHERE +status = ? AND queue_hint IS NOT NULL "
                    "ORDER BY (queue_hint = ?) DESC, id ASC LIMIT ?");
    s.bind(STATUS_APPROVED, QUEUE_NEXT, limit);
    std::vector<JokeRow> rows = s.rows(read_joke);
    tx.commit();
    return rows;
}

void JestrelDatabase::set_queue_hint(long long joke_id, std::optional<std::string_view> hint) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "UPDATE jokes SET queue_hint = ? WHERE id = ?").bind(hint, joke_id).run();
    tx.commit();
}

void JestrelDatabase::set_status(long long joke_id, std::string_view status) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(status, joke_id).run();
    tx.commit();
}

std::optional<std::string> JestrelDatabase::set_review_status(long long joke_id, std::string_view status) {
    // Read and written in one write transaction, so a beat cannot post the joke
    // in between and have it turned back into "approved".
    Transaction tx(path_, Access::write, read_only_);
    std::optional<std::string> before;
    {
        Statement s(tx, "SELECT status FROM jokes WHERE id = ?");
        s.bind(joke_id);
        if (s.step()) before = s.text(0);
    }
    if (before && *before != STATUS_POSTED && *before != STATUS_POSTING)
        Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(status, joke_id).run();
    tx.commit();
    return before;
}

int JestrelDatabase::record_beat_miss(long long joke_id) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx,
              "INSERT INTO beat_misses (joke_id, misses) VALUES (?, 1) "
              "ON CONFLICT(joke_id) DO UPDATE SET misses = misses + 1")
        .bind(joke_id)
        .run();
    int misses = 0;
    {
        Statement s(tx, "SELECT misses FROM beat_misses WHERE joke_id = ?");
        s.bind(joke_id);
        if (s.step()) misses = static_cast<int>(s.integer(0));
    }
    tx.commit();
    return misses;
}

void JestrelDatabase::clear_beat_misses(long long joke_id) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "DELETE FROM beat_misses WHERE joke_id = ?").bind(joke_id).run();
    tx.commit();
}

void JestrelDatabase::set_audio_path(long long joke_id, std::string_view path) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "UPDATE jokes SET audio_path = ? WHERE id = ?").bind(path, joke_id).run();
    tx.commit();
}

void JestrelDatabase::set_image_path(long long joke_id, std::string_view path, std::optional<std::string_view> look) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "UPDATE jokes SET image_path = ?, image_look = ? WHERE id = ?").bind(path, look, joke_id).run();
    tx.commit();
}

void JestrelDatabase::delete_joke(long long joke_id) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "DELETE FROM jokes WHERE id = ?").bind(joke_id).run();
    tx.commit();
}

long long JestrelDatabase::save_post(long long joke_id, std::string_view platform,
                                     std::optional<std::string_view> remote_id,
                                     std::optional<std::string_view> permalink, bool success,
                                     std::optional<std::string_view> error) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx,
              "INSERT INTO posts (joke_id, platform, posted_at, remote_id, permalink, success, error) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(joke_id, platform, _now(), remote_id, permalink, success ? 1 : 0, error)
        .run();
    const long long post_id = tx.last_insert_id();
    if (success) Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(STATUS_POSTED, joke_id).run();
    tx.commit();
    return post_id;
}

std::vector<PostRow> JestrelDatabase::list_posts(int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    Statement s(tx,
                "SELECT p.id, p.joke_id, p.platform, p.posted_at, p.remote_id, p.permalink, p.success, p.error, "
                "j.joke_text, j.style, j.score FROM posts p JOIN jokes j ON j.id = p.joke_id "
                "ORDER BY p.id DESC LIMIT ?");
    std::vector<PostRow> rows = s.bind(limit).rows(read_post);
    tx.commit();
    return rows;
}

void JestrelDatabase::record_engagement(long long post_id, long long likes, long long comments, long long shares) {
    Transaction tx(path_, Access::write, read_only_);
    sqlite_session::insert_engagement(tx, post_id, likes, comments, shares, _now());
    tx.commit();
}

DatabaseStats JestrelDatabase::stats() const {
    Transaction tx(path_, Access::read, read_only_);
    DatabaseStats stats;
    {
        // The running totals per style and status give every figure of `totals`
        // and `by_style`. A read-only file written before they existed is
        // summed in one pass over idx_jokes_style_status instead. Averages are
        // sum / count, which is exactly what AVG computes for integer columns.
        Statement s(tx, has_table(tx, "joke_tallies")
                            ? "SELECT style, status, jokes, score_sum, approved_sum FROM joke_tallies "
                              "ORDER BY style, status"
                            : "SELECT style, status, COUNT(*), SUM(score), SUM(approved) FROM jokes "
                              "GROUP BY style, status ORDER BY style, status");
        long long score_sum = 0;
        long long approved = 0;
        long long by_status[3] = {0, 0, 0};  // posted, pending, rejected
        std::vector<long long> style_sums;
        while (s.step()) {
            const std::string style = s.text(0);
            const std::string status = s.text(1);
            const long long count = s.integer(2);
            const long long sum = s.integer(3);
            if (stats.by_style.empty() || stats.by_style.back().style != style) {
                stats.by_style.push_back({style, 0, 0, 0});
                style_sums.push_back(0);
            }
            auto& entry = stats.by_style.back();
            entry.count += count;
            style_sums.back() += sum;
            if (status == STATUS_POSTED) entry.posted += count;

            stats.totals.total += count;
            score_sum += sum;
            approved += s.integer(4);
            if (status == STATUS_POSTED) by_status[0] += count;
            if (status == STATUS_PENDING) by_status[1] += count;
            if (status == STATUS_REJECTED) by_status[2] += count;
        }
        for (std::size_t i = 0; i < stats.by_style.size(); ++i)
            stats.by_style[i].avg_score =
                static_cast<double>(style_sums[i]) / static_cast<double>(stats.by_style[i].count);
        // Rows arrive ordered by style, so ties in the average stay in name order.
        std::stable_sort(stats.by_style.begin(), stats.by_style.end(),
                         [](const auto& a, const auto& b) { return a.avg_score > b.avg_score; });
        if (stats.totals.total > 0) {
            stats.totals.avg_score = static_cast<double>(score_sum) / static_cast<double>(stats.totals.total);
            stats.totals.approved = approved;
            stats.totals.posted = by_status[0];
            stats.totals.pending = by_status[1];
            stats.totals.rejected = by_status[2];
        }
    }
    {
        Statement s(tx,
                    "SELECT platform, COUNT(*) AS count, SUM(success) FROM posts "
                    "GROUP BY platform ORDER BY count DESC, platform ASC");
        while (s.step()) stats.by_platform.push_back({s.text(0), s.integer(1), s.integer(2)});
    }
    {
        // Walks idx_jokes_score backwards: highest score first, newest id first
        // among equals, and stops after five rows.
        Statement s(tx, "SELECT joke_text, score, style FROM jokes ORDER BY score DESC, id DESC LIMIT 5");
        while (s.step()) stats.top_jokes.push_back({s.text(0), static_cast<int>(s.integer(1)), s.text(2)});
    }
    tx.commit();
    return stats;
}

std::vector<JestrelDatabase::ScoreCount> JestrelDatabase::score_distribution() const {
    Transaction tx(path_, Access::read, read_only_);
    // Answered from idx_jokes_score alone, without touching the rows.
    Statement s(tx, "SELECT score, COUNT(*) FROM jokes GROUP BY score ORDER BY score");
    std::vector<ScoreCount> counts;
    while (s.step()) counts.push_back({static_cast<int>(s.integer(0)), s.integer(1)});
    tx.commit();
    return counts;
}

std::vector<JestrelDatabase::HourCount> JestrelDatabase::jokes_per_hour(std::string_view since) const {
    Transaction tx(path_, Access::read, read_only_);
    // Stored stamps all end in +00:00, so comparing the text orders them in
    // time, and cutting it groups them by hour without any date arithmetic per
    // row (converting each row to local time costs more than the whole scan).
    Statement s(tx,
                "SELECT substr(created_at, 1, 13) AS hour, COUNT(*) FROM jokes "
                "WHERE created_at >= ? GROUP BY hour ORDER BY hour");
    s.bind(since);
    std::vector<HourCount> counts;
    while (s.step()) counts.push_back({s.text(0), s.integer(1)});
    tx.commit();
    return counts;
}

// ---- claims ----

namespace {

constexpr const char* CLAIM_COLUMNS =
    "SELECT joke_id, owner_pid, owner_started, owner_host, claimed_at, prior_status, platforms, first_post_id, "
    "claimed_at < strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-30 minutes') FROM post_claims ";
static_assert(CLAIM_LIFETIME_MINUTES == 30, "the claim query spells out the lifetime");

struct ClaimRow {
    PostClaim claim;
    bool stale = false;

    bool abandoned() const { return stale || !process_alive(claim.owner); }
};

std::vector<std::string> platform_list(const std::string& stored) {
    std::vector<std::string> platforms;
    const Json parsed = Json::parse(stored, nullptr, false);
    if (parsed.is_array())
        for (const Json& entry : parsed)
            if (entry.is_string()) platforms.push_back(entry.get<std::string>());
    return platforms;
}

ClaimRow read_claim(const Statement& s) {
    ClaimRow row;
    s.columns(0, row.claim.joke_id, row.claim.owner.pid, row.claim.owner.started, row.claim.owner.host,
              row.claim.claimed_at, row.claim.prior_status);
    row.claim.platforms = platform_list(s.text(6));
    s.columns(7, row.claim.first_post_id, row.stale);
    return row;
}

std::optional<ClaimRow> claim_of(Transaction& tx, long long joke_id) {
    Statement s(tx, (std::string(CLAIM_COLUMNS) + "WHERE joke_id = ?").c_str());
    s.bind(joke_id);
    if (s.step()) return read_claim(s);
    return std::nullopt;
}

// Networks of the claim that have a recorded answer, in the claim's order.
std::vector<std::string> answered(Transaction& tx, const PostClaim& claim) {
    std::vector<std::string> found;
    Statement s(tx, "SELECT DISTINCT platform FROM posts WHERE joke_id = ? AND id > ?");
    s.bind(claim.joke_id, claim.first_post_id);
    while (s.step()) found.push_back(s.text(0));
    return found;
}

bool delivered_since(Transaction& tx, const PostClaim& claim) {
    Statement s(tx, "SELECT 1 FROM posts WHERE joke_id = ? AND id > ? AND success = 1 LIMIT 1");
    s.bind(claim.joke_id, claim.first_post_id);
    return s.step();
}

// The networks a dead or abandoned claim never heard back from.
std::vector<UnknownOutcome> unanswered(Transaction& tx, const ClaimRow& row) {
    const std::vector<std::string> done = answered(tx, row.claim);
    std::vector<UnknownOutcome> out;
    const std::string who = "the run posting it (process " + std::to_string(row.claim.owner.pid) + " on " +
                            row.claim.owner.host + ")";
    for (const std::string& platform : row.claim.platforms) {
        if (std::find(done.begin(), done.end(), platform) != done.end()) continue;
        out.push_back({row.claim.joke_id, platform, row.claim.claimed_at,
                       row.stale ? who + " did not finish within " + std::to_string(CLAIM_LIFETIME_MINUTES) +
                                       " minutes"
                                 : who + " stopped before " + platform + " answered"});
    }
    return out;
}

// Ends the claim: the status goes back unless something was delivered, and a
// delivery forgets the joke's missed beats.
void end_claim(Transaction& tx, const PostClaim& claim) {
    const bool delivered = delivered_since(tx, claim);
    Statement(tx, "DELETE FROM post_claims WHERE joke_id = ?").bind(claim.joke_id).run();
    if (delivered) {
        Statement(tx, "DELETE FROM beat_misses WHERE joke_id = ?").bind(claim.joke_id).run();
        Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(STATUS_POSTED, claim.joke_id).run();
    } else {
        Statement(tx, "UPDATE jokes SET status = ? WHERE id = ? AND status = ?")
            .bind(claim.prior_status, claim.joke_id, STATUS_POSTING)
            .run();
    }
}

void mark_unknown(Transaction& tx, const UnknownOutcome& unknown) {
    Statement(tx, "INSERT OR REPLACE INTO post_unknown (joke_id, platform, since, reason) VALUES (?, ?, ?, ?)")
        .bind(unknown.joke_id, unknown.platform, unknown.since, unknown.reason)
        .run();
}

// A claim whose run is gone turns into unknown outcomes for the networks it
// had not heard back from. Returns the claim when it is still held by a live run.
std::optional<PostClaim> settle_claim(Transaction& tx, long long joke_id) {
    const auto row = claim_of(tx, joke_id);
    if (!row) return std::nullopt;
    if (!row->abandoned()) return row->claim;
    for (const UnknownOutcome& unknown : unanswered(tx, *row)) mark_unknown(tx, unknown);
    end_claim(tx, row->claim);
    return std::nullopt;
}

std::vector<std::string> marked_unknown(Transaction& tx, long long joke_id) {
    std::vector<std::string> platforms;
    Statement s(tx, "SELECT platform FROM post_unknown WHERE joke_id = ? ORDER BY rowid");
    s.bind(joke_id);
    while (s.step()) platforms.push_back(s.text(0));
    return platforms;
}

bool owns(const ClaimRow& row, const PostClaim& claim) {
    return row.claim.owner == claim.owner && row.claim.claimed_at == claim.claimed_at;
}

}  // namespace

ClaimOutcome JestrelDatabase::claim_post(long long joke_id, const ProcessIdentity& owner,
                                         const std::vector<std::string>& platforms, ClaimMode mode) {
    Transaction tx(path_, Access::write);
    ClaimOutcome outcome;
    std::string status;
    {
        Statement s(tx, "SELECT status FROM jokes WHERE id = ?");
        s.bind(joke_id);
        if (!s.step()) return outcome;  // not_found
        status = s.text(0);
    }
    if (auto held = settle_claim(tx, joke_id)) {
        tx.commit();
        outcome.kind = ClaimOutcome::Kind::busy;
        outcome.claim = std::move(held);
        return outcome;
    }
    {
        Statement s(tx, "SELECT status FROM jokes WHERE id = ?");
        s.bind(joke_id);
        if (s.step()) status = s.text(0);
    }
    std::vector<std::string> targets = platforms;
    const std::vector<std::string> unknown = marked_unknown(tx, joke_id);
    if (!unknown.empty()) {
        // Posting again goes to the unknown networks among those asked for;
        // marks of the others stay until they are settled too.
        targets.clear();
        if (mode == ClaimMode::again)
            for (const std::string& platform : unknown)
                if (std::find(platforms.begin(), platforms.end(), platform) != platforms.end())
                    targets.push_back(platform);
        if (targets.empty()) {
            tx.commit();  // keeps what settling an abandoned claim found
            outcome.kind = ClaimOutcome::Kind::outcome_unknown;
            outcome.platforms = unknown;
            return outcome;
        }
        for (const std::string& platform : targets)
            Statement(tx, "DELETE FROM post_unknown WHERE joke_id = ? AND platform = ?").bind(joke_id, platform).run();
    }
    if (mode == ClaimMode::beat && status != STATUS_APPROVED) {
        tx.commit();
        outcome.kind = ClaimOutcome::Kind::taken;
        return outcome;
    }
    long long first_post_id = 0;
    {
        Statement s(tx, "SELECT COALESCE(MAX(id), 0) FROM posts");
        if (s.step()) first_post_id = s.integer(0);
    }
    PostClaim claim{joke_id, owner, _now(), status, targets, first_post_id};
    Statement(tx,
              "INSERT INTO post_claims (joke_id, owner_pid, owner_started, owner_host, claimed_at, prior_status, "
              "platforms, first_post_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(joke_id, owner.pid, owner.started, owner.host, claim.claimed_at, status,
              Json(targets).dump(-1, ' ', false, Json::error_handler_t::replace), first_post_id)
        .run();
    Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(STATUS_POSTING, joke_id).run();
    // A result must be recordable before anything is published: a file whose
    // posts table refuses our rows (a later version's required column, say)
    // fails here, not after a network has taken the post.
    tx.exec("SAVEPOINT probe");
    Statement(tx,
              "INSERT INTO posts (joke_id, platform, posted_at, remote_id, permalink, success, error) "
              "VALUES (?, ?, ?, NULL, NULL, 0, NULL)")
        .bind(joke_id, targets.empty() ? std::string("pipeline") : targets.front(), claim.claimed_at)
        .run();
    tx.exec("ROLLBACK TO probe");
    tx.exec("RELEASE probe");
    tx.commit();
    outcome.kind = ClaimOutcome::Kind::claimed;
    outcome.claim = std::move(claim);
    outcome.platforms = targets;
    return outcome;
}

void JestrelDatabase::record_post_result(const PostClaim& claim, std::string_view platform,
                                         std::optional<std::string_view> remote_id,
                                         std::optional<std::string_view> permalink, bool success,
                                         std::optional<std::string_view> error, bool outcome_unknown, bool last) {
    Transaction tx(path_, Access::write);
    Statement(tx,
              "INSERT INTO posts (joke_id, platform, posted_at, remote_id, permalink, success, error) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(claim.joke_id, platform, _now(), remote_id, permalink, success ? 1 : 0, error)
        .run();
    if (success)
        Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(STATUS_POSTED, claim.joke_id).run();
    if (outcome_unknown)
        mark_unknown(tx, {claim.joke_id, std::string(platform), _now(),
                          error ? std::string(*error) : std::string(platform) + " did not answer"});
    if (last) {
        const auto row = claim_of(tx, claim.joke_id);
        if (row && owns(*row, claim)) end_claim(tx, claim);
    }
    tx.commit();
}

void JestrelDatabase::release_claim(const PostClaim& claim) {
    Transaction tx(path_, Access::write);
    const auto row = claim_of(tx, claim.joke_id);
    if (row && owns(*row, claim)) end_claim(tx, claim);
    tx.commit();
}

std::vector<UnknownOutcome> JestrelDatabase::unknown_outcomes() const {
    Transaction tx(path_, Access::read);
    std::vector<UnknownOutcome> out;
    {
        Statement s(tx, "SELECT joke_id, platform, since, reason FROM post_unknown ORDER BY joke_id, rowid");
        while (s.step()) out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3)});
    }
    std::vector<ClaimRow> abandoned;
    {
        Statement s(tx, (std::string(CLAIM_COLUMNS) + "ORDER BY joke_id").c_str());
        while (s.step())
            if (ClaimRow row = read_claim(s); row.abandoned()) abandoned.push_back(std::move(row));
    }
    for (const ClaimRow& row : abandoned)
        for (UnknownOutcome& unknown : unanswered(tx, row)) out.push_back(std::move(unknown));
    tx.commit();
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.joke_id < b.joke_id; });
    return out;
}

std::vector<UnknownOutcome> JestrelDatabase::unknown_outcomes(long long joke_id) const {
    std::vector<UnknownOutcome> all = unknown_outcomes();
    std::erase_if(all, [&](const UnknownOutcome& u) { return u.joke_id != joke_id; });
    return all;
}

std::optional<PostClaim> JestrelDatabase::live_claim(long long joke_id) const {
    Transaction tx(path_, Access::read);
    auto row = claim_of(tx, joke_id);
    tx.commit();
    if (!row || row->abandoned()) return std::nullopt;
    return row->claim;
}

JestrelDatabase::Resolution JestrelDatabase::mark_unknown_posted(long long joke_id) {
    Transaction tx(path_, Access::write);
    Resolution resolution;
    if (auto held = settle_claim(tx, joke_id)) {
        tx.commit();
        resolution.busy = std::move(held);
        return resolution;
    }
    resolution.platforms = marked_unknown(tx, joke_id);
    for (const std::string& platform : resolution.platforms)
        Statement(tx,
                  "INSERT INTO posts (joke_id, platform, posted_at, remote_id, permalink, success, error) "
                  "VALUES (?, ?, ?, NULL, NULL, 1, NULL)")
            .bind(joke_id, platform, _now())
            .run();
    if (!resolution.platforms.empty()) {
        Statement(tx, "DELETE FROM post_unknown WHERE joke_id = ?").bind(joke_id).run();
        Statement(tx, "DELETE FROM beat_misses WHERE joke_id = ?").bind(joke_id).run();
        Statement(tx, "UPDATE jokes SET status = ? WHERE id = ?").bind(STATUS_POSTED, joke_id).run();
    }
    tx.commit();
    return resolution;
}

}  // namespace jestrel
