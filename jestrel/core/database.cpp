#include "jestrel/core/database.h"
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
// every refresh of the analytics tab. Added after the columns; older versions of
// the program simply ignore them.
constexpr const char* STATS_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_jokes_style_status ON jokes(style, status, score, approved);
CREATE INDEX IF NOT EXISTS idx_jokes_score ON jokes(score);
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

constexpr int BUSY_TIMEOUT_MS = 15000;

enum class Access { read, write };

// One connection with one transaction, for the length of one operation. The
// destructor rolls back whatever was not committed and closes the connection, so
// every way out of an operation, exceptions included, leaves the file consistent
// and unlocked.
class Transaction {
public:
    // A read-only file is opened without write access, so not even a journal
    // can be created next to it.
    Transaction(const fs::path& path, Access access, bool read_only_file = false) : path_(path) {
        sqlite3* db = nullptr;
        const int flags = read_only_file ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);  // a failed open still hands back a handle that must be closed
        if (rc != SQLITE_OK)
            throw DatabaseError("Could not open the joke database at " + path.string() + ": " +
                                (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ".");
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // Must be set outside a transaction; it is what makes deletes cascade.
        if (!read_only_file) exec("PRAGMA foreign_keys = ON");
        // A writer takes the write lock up front: a deferred transaction that first
        // reads and then writes could find the lock taken by a second writer and
        // fail at once instead of waiting.
        exec(access == Access::write ? "BEGIN IMMEDIATE" : "BEGIN");
    }

    void exec(const char* sql) {
        const int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(rc);
    }

    void commit() { exec("COMMIT"); }

    // Undoes the transaction now, for an operation that ends normally without storing.
    void rollback() { exec("ROLLBACK"); }

    long long last_insert_id() const { return sqlite3_last_insert_rowid(handle()); }

    sqlite3* handle() const { return db_.get(); }

    [[noreturn]] void fail(int rc) const {
        const std::string message = sqlite3_errmsg(handle());
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
            throw DatabaseError("The joke database at " + path_.string() +
                                " stayed locked by another connection for more than 15 seconds (" +
                                message + ").");
        throw DatabaseError("The joke database at " + path_.string() + " reported an error: " + message + ".");
    }

private:
    // Rolls back whatever was not committed and closes the connection. Held in a
    // member so that it also runs when the constructor itself fails.
    struct Close {
        void operator()(sqlite3* db) const {
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
        }
    };

    fs::path path_;
    std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement of one transaction; outside values only ever enter as
// bound parameters.
class Statement {
public:
    Statement(Transaction& tx, const char* sql) : tx_(tx) {
        const int rc = sqlite3_prepare_v2(tx.handle(), sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) tx.fail(rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the arguments to parameters 1, 2, ... in order.
    template <typename... Args>
    Statement& bind(const Args&... args) {
        int index = 0;
        (bind_one(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when there is one, false when done.
    bool step() {
        const int rc = try_step();
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        tx_.fail(rc);
    }

    // Like step, but hands back the result code instead of throwing.
    int try_step() { return sqlite3_step(stmt_); }

    // Runs a statement that returns no rows.
    void run() {
        while (step()) {
        }
    }

    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (!data) return {};
        return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    std::optional<std::string> optional_text(int column) const {
        if (is_null(column)) return std::nullopt;
        return text(column);
    }
    std::optional<long long> optional_integer(int column) const {
        if (is_null(column)) return std::nullopt;
        return integer(column);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) tx_.fail(rc);
    }
    void bind_one(int index, long long value) { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bind_one(int index, int value) { bind_one(index, static_cast<long long>(value)); }
    void bind_one(int index, std::string_view value) {
        check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
    void bind_one(int index, std::nullopt_t) { check(sqlite3_bind_null(stmt_, index)); }
    template <typename T>
    void bind_one(int index, const std::optional<T>& value) {
        if (value)
            bind_one(index, *value);
        else
            bind_one(index, std::nullopt);
    }

    Transaction& tx_;
    sqlite3_stmt* stmt_ = nullptr;
};

JokeRow read_joke(const Statement& s) {
    JokeRow row;
    row.id = s.integer(0);
    row.joke_text = s.text(1);
    row.style = s.text(2);
    row.source = s.text(3);
    row.created_at = s.text(4);
    row.clarity = static_cast<int>(s.integer(5));
    row.originality = static_cast<int>(s.integer(6));
    row.laugh_potential = static_cast<int>(s.integer(7));
    row.brand_fit = static_cast<int>(s.integer(8));
    row.score = static_cast<int>(s.integer(9));
    row.approved = static_cast<int>(s.integer(10));
    row.status = s.text(11);
    row.notes = s.text(12);
    row.audio_path = s.optional_text(13);
    row.image_path = s.optional_text(14);
    row.image_look = s.optional_text(15);
    row.queue_hint = s.optional_text(16);
    return row;
}

std::vector<JokeRow> read_jokes(Statement& s) {
    std::vector<JokeRow> rows;
    while (s.step()) rows.push_back(read_joke(s));
    return rows;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<long long>& value) { return value ? Json(*value) : Json(nullptr); }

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
    j["audio_path"] = optional_json(audio_path);
    j["image_path"] = optional_json(image_path);
    j["image_look"] = optional_json(image_look);
    j["queue_hint"] = optional_json(queue_hint);
    return j;
}

Json PostRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["joke_id"] = joke_id;
    j["platform"] = platform;
    j["posted_at"] = posted_at;
    j["remote_id"] = optional_json(remote_id);
    j["permalink"] = optional_json(permalink);
    j["success"] = success;
    j["error"] = optional_json(error);
    j["joke_text"] = joke_text;
    j["style"] = style;
    j["score"] = score;
    return j;
}

Json DatabaseStats::to_json() const {
    Json j = Json::object();
    j["totals"] = Json{{"total", totals.total},
                       {"avg_score", totals.avg_score},
                       {"approved", optional_json(totals.approved)},
                       {"posted", optional_json(totals.posted)},
                       {"pending", optional_json(totals.pending)},
                       {"rejected", optional_json(totals.rejected)}};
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
    tx.exec(BEAT_MISSES);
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
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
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
        rows = read_jokes(s);
    } else {
        Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes ORDER BY id DESC LIMIT ?");
        s.bind(limit);
        rows = read_jokes(s);
    }
    tx.commit();
    return rows;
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
                "AND m.misses >= ?3)) ORDER BY score DESC, id ASC LIMIT 1");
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
    bool have_misses = false;
    {
        Statement s(tx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'beat_misses'");
        have_misses = s.step();
    }
    const std::string sql =
        std::string("SELECT " JOKE_COLUMNS ", ") + (have_misses ? "COALESCE(m.misses, 0)" : "0") +
        " FROM jokes " + (have_misses ? "LEFT JOIN beat_misses m ON m.joke_id = jokes.id " : "") +
        "WHERE status = ?1 AND approved = 1 "
        "AND (json_array_length(?2) = 0 OR style IN (SELECT value FROM json_each(?2))) "
        "AND (queue_hint IS NULL OR queue_hint <> ?3) " +
        (have_misses ? "AND COALESCE(m.misses, 0) < ?4 " : "AND ?4 IS NOT NULL ") +
        "ORDER BY (queue_hint IS NOT NULL AND queue_hint = ?5) DESC, score DESC, jokes.id ASC LIMIT ?6";
    Statement s(tx, sql.c_str());
    s.bind(STATUS_APPROVED, Json(styles).dump(-1, ' ', false, Json::error_handler_t::replace), QUEUE_SKIP,
           misses_below, QUEUE_NEXT, limit);
    std::vector<PostableJoke> rows;
    while (s.step()) rows.push_back(PostableJoke{read_joke(s), static_cast<int>(s.integer(17))});
    tx.commit();
    return rows;
}

std::vector<JokeRow> JestrelDatabase::hinted_jokes(int limit) const {
    Transaction tx(path_, Access::read, read_only_);
    Statement s(tx, "SELECT " JOKE_COLUMNS " FROM jokes WHERE status = ? AND queue_hint IS NOT NULL "
                    "ORDER BY (queue_hint = ?) DESC, id ASC LIMIT ?");
    s.bind(STATUS_APPROVED, QUEUE_NEXT, limit);
    std::vector<JokeRow> rows = read_jokes(s);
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
    if (before && *before != STATUS_POSTED)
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
    s.bind(limit);
    std::vector<PostRow> rows;
    while (s.step()) {
        PostRow row;
        row.id = s.integer(0);
        row.joke_id = s.integer(1);
        row.platform = s.text(2);
        row.posted_at = s.text(3);
        row.remote_id = s.optional_text(4);
        row.permalink = s.optional_text(5);
        row.success = static_cast<int>(s.integer(6));
        row.error = s.optional_text(7);
        row.joke_text = s.text(8);
        row.style = s.text(9);
        row.score = static_cast<int>(s.integer(10));
        rows.push_back(std::move(row));
    }
    tx.commit();
    return rows;
}

void JestrelDatabase::record_engagement(long long post_id, long long likes, long long comments, long long shares) {
    Transaction tx(path_, Access::write, read_only_);
    Statement(tx, "INSERT INTO engagement (post_id, likes, comments, shares, checked_at) VALUES (?, ?, ?, ?, ?)")
        .bind(post_id, likes, comments, shares, _now())
        .run();
    tx.commit();
}

DatabaseStats JestrelDatabase::stats() const {
    Transaction tx(path_, Access::read, read_only_);
    DatabaseStats stats;
    {
        // One pass over idx_jokes_style_status gives every figure of `totals` and
        // `by_style`; the plain per-column aggregates would read the whole table
        // twice. Averages are sum / count, which is exactly what AVG computes for
        // integer columns.
        Statement s(tx,
                    "SELECT style, status, COUNT(*), SUM(score), SUM(approved) FROM jokes "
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

}  // namespace jestrel
