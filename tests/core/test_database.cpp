#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jestrel/core/database.h"
#include "jestrel/core/process_identity.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A second, independent connection to the file, for arranging and inspecting
// what the class under test cannot show.
class RawDb {
public:
    explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
            sqlite3_free(error);
        }
    }
    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }
    long long count(const std::string& table) { return std::stoll(column("SELECT COUNT(*) FROM " + table).at(0)); }

private:
    sqlite3* db_ = nullptr;
};

Json score_of(int total, bool approved, Json notes = Json::array()) {
    return Json{{"clarity", 9},       {"originality", 8}, {"laugh_potential", 7}, {"brand_fit", 6},
                {"total", total},     {"approved", approved}, {"notes", std::move(notes)}};
}

class DatabaseTest : public testing::TempHomeTest {
protected:
    long long add(const std::string& text, int total, bool approved = true, const std::string& style = "one_liner") {
        const auto id = db.save_joke(JokeInput{text, style}, score_of(total, approved));
        EXPECT_TRUE(id) << text;
        return id.value_or(-1);
    }
    RawDb raw() { return RawDb(db.path()); }

    JestrelDatabase db;
};

TEST_F(DatabaseTest, CreatesFileAtDbPathAndRoundTripsAJoke) {
    EXPECT_EQ(db.path(), app_paths().DB_PATH);
    EXPECT_TRUE(fs::exists(app_paths().DB_PATH));

    const Json notes = {"too long", "na\xc3\xafve", "\xf0\x9f\x98\x80 emoji", "say \"hi\"\n"};
    const auto id = db.save_joke(JokeInput{"Why did the chicken?", "pun", "openai", "2026-03-01T14:05:09+00:00"},
                                 score_of(30, true, notes));
    ASSERT_TRUE(id);
    const auto row = db.get_joke(*id);
    ASSERT_TRUE(row);
    const Json expected = {
        {"id", *id},
        {"joke_text", "Why did the chicken?"},
        {"style", "pun"},
        {"source", "openai"},
        {"created_at", "2026-03-01T14:05:09+00:00"},
        {"clarity", 9},
        {"originality", 8},
        {"laugh_potential", 7},
        {"brand_fit", 6},
        {"score", 30},
        {"approved", 1},
        {"status", "approved"},
        // Python's json.dumps default: ", " between items, lowercase \u escapes,
        // a surrogate pair above U+FFFF.
        {"notes", R"(["too long", "na\u00efve", "\ud83d\ude00 emoji", "say \"hi\"\n"])"},
        {"audio_path", nullptr},
        {"image_path", nullptr},
        {"image_look", nullptr},
        {"queue_hint", nullptr},
    };
    EXPECT_EQ(row->to_json().dump(), expected.dump());
    EXPECT_FALSE(db.get_joke(*id + 1));
}

TEST_F(DatabaseTest, MissingOrMistypedScoreMembersCountAsZeroAndRejected) {
    const Json scores[] = {
        Json::object(),
        Json{{"total", 35}, {"notes", {"x"}}},  // no `approved`: a rejection
        Json{{"clarity", "9"}, {"total", nullptr}, {"approved", "yes"}, {"notes", "not a list"}},
        nullptr,
    };
    int n = 0;
    for (const Json& score : scores) {
        SCOPED_TRACE(score.dump());
        const auto id = db.save_joke(JokeInput{"joke " + std::to_string(n++), "pun", std::nullopt, ""}, score);
        ASSERT_TRUE(id);
        const auto row = db.get_joke(*id).value();
        EXPECT_EQ(row.approved, 0);
        EXPECT_EQ(row.status, STATUS_REJECTED);
        EXPECT_EQ(row.clarity, 0);
        EXPECT_EQ(row.source, "offline");
        EXPECT_THAT(row.created_at, MatchesRegex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\+00:00)"));
    }
    EXPECT_EQ(db.get_joke(2)->score, 35);
    EXPECT_EQ(db.get_joke(2)->notes, R"(["x"])");
    EXPECT_EQ(db.get_joke(3)->notes, "[]");
    EXPECT_EQ(db.get_joke(3)->score, 0);
}

TEST_F(DatabaseTest, DuplicatesAreExactTextMatchesAndReturnNull) {
    struct Case {
        const char* first;
        const char* second;
        bool duplicate;
    };
    const Case cases[] = {
        {"Same joke.", "Same joke.", true},
        {"Case joke.", "case joke.", false},
        {"Blank joke.", " Blank joke.", false},
        {"Trail joke.", "Trail joke. ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " | " + c.second);
        ASSERT_TRUE(db.save_joke(JokeInput{c.first, "pun"}, score_of(30, true)));
        const auto before = raw().count("jokes");
        const auto second = db.save_joke(JokeInput{c.second, "pun"}, score_of(10, false));
        EXPECT_EQ(second.has_value(), !c.duplicate);
        EXPECT_EQ(raw().count("jokes"), before + (c.duplicate ? 0 : 1));
        EXPECT_TRUE(db.joke_exists(c.second));
    }
    EXPECT_FALSE(db.joke_exists("same joke."));
    // The duplicate left the stored row as it was.
    EXPECT_EQ(db.list_jokes(std::nullopt, 200).back().score, 30);
}

TEST_F(DatabaseTest, JokeGivenAsMapNeedsTextAndStyle) {
    EXPECT_TRUE(db.save_joke(Json{{"text", "Mapped."}, {"style", "pun"}, {"source", "ollama"}}, score_of(31, true)));
    EXPECT_EQ(db.get_joke(1)->source, "ollama");
    for (const Json& joke : {Json{{"style", "pun"}}, Json{{"text", "No style."}}, Json{{"text", 5}, {"style", "pun"}},
                             Json("text")})
        EXPECT_THROW(db.save_joke(joke, score_of(31, true)), std::invalid_argument) << joke.dump();
    EXPECT_EQ(raw().count("jokes"), 1);
}

TEST_F(DatabaseTest, IdsAreNeverReusedAfterDelete) {
    add("first", 10);
    const long long second = add("second", 10);
    db.delete_joke(second);
    EXPECT_FALSE(db.get_joke(second));
    EXPECT_EQ(add("third", 10), second + 1);
}

TEST_F(DatabaseTest, NextPostableJokePrefersHighScoreThenOldestAndHonoursStyles) {
    // Ids 1-9; only 4, 7 and 9 are approved both by status and by the scorer.
    const struct {
        int score;
        bool approved;
        const char* style;
    } rows[] = {{38, false, "pun"},       {36, false, "one_liner"}, {20, false, "pun"},
                {31, true, "pun"},        {40, false, "one_liner"}, {33, true, "one_liner"},
                {35, true, "one_liner"},  {39, true, "one_liner"},  {35, true, "one_liner"}};
    for (int i = 0; i < 9; ++i) add("joke " + std::to_string(i + 1), rows[i].score, rows[i].approved, rows[i].style);
    db.set_status(5, STATUS_APPROVED);  // approved by hand, scorer said no: never chosen
    db.set_status(6, STATUS_PENDING);
    db.set_status(8, STATUS_POSTED);

    using Styles = std::optional<std::vector<std::string>>;
    const struct {
        Styles styles;
        std::optional<long long> expected;
    } cases[] = {
        {std::nullopt, 7},
        {std::vector<std::string>{}, 7},
        {std::vector<std::string>{"pun"}, 4},
        {std::vector<std::string>{"pun", "one_liner"}, 7},
        {std::vector<std::string>{"knock_knock", "it's \"odd\""}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = db.next_postable_joke(c.styles);
        EXPECT_EQ(row ? std::optional(row->id) : std::nullopt, c.expected)
            << (c.styles ? Json(*c.styles).dump() : "none");
    }
    db.set_status(7, STATUS_POSTED);
    EXPECT_EQ(db.next_postable_joke()->id, 9);
}

TEST_F(DatabaseTest, ListingsAreNewestFirstFilteredAndLimited) {
    for (int i = 1; i <= 5; ++i) add("joke " + std::to_string(i), 30, i % 2 == 1);  // 1,3,5 approved

    const auto ids = [](const std::vector<JokeRow>& rows) {
        std::vector<long long> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    EXPECT_THAT(ids(db.list_jokes()), ElementsAre(5, 4, 3, 2, 1));
    EXPECT_THAT(ids(db.list_jokes("")), ElementsAre(5, 4, 3, 2, 1));
    EXPECT_THAT(ids(db.list_jokes(STATUS_APPROVED)), ElementsAre(5, 3, 1));
    EXPECT_THAT(ids(db.list_jokes(STATUS_REJECTED, 1)), ElementsAre(4));
    EXPECT_TRUE(db.list_jokes(STATUS_POSTED).empty());
    EXPECT_THAT(db.recent_joke_texts(3), ElementsAre("joke 5", "joke 4", "joke 3"));
    EXPECT_EQ(db.recent_joke_texts().size(), 5u);
}

TEST_F(DatabaseTest, UpdatesSetTheirColumnsAndIgnoreUnknownIds) {
    const long long id = add("voiced", 30);
    db.set_audio_path(id, "/a/voiced.mp3");
    db.set_image_path(id, "/i/1.png", "cartoon");
    db.set_status(id, STATUS_PENDING);
    auto row = db.get_joke(id).value();
    EXPECT_EQ(row.audio_path, "/a/voiced.mp3");
    EXPECT_EQ(row.image_path, "/i/1.png");
    EXPECT_EQ(row.image_look, "cartoon");
    EXPECT_EQ(row.status, STATUS_PENDING);

    db.set_image_path(id, "/i/2.png");  // a new image without a look clears the old look
    row = db.get_joke(id).value();
    EXPECT_EQ(row.image_path, "/i/2.png");
    EXPECT_EQ(row.image_look, std::nullopt);

    EXPECT_NO_THROW({
        db.set_status(999, STATUS_POSTED);
        db.set_audio_path(999, "x");
        db.set_image_path(999, "x", "card");
        db.delete_joke(999);
    });
    EXPECT_EQ(raw().count("jokes"), 1);
}

TEST_F(DatabaseTest, PostsRecordAttemptsAndOnlySuccessMarksPosted) {
    const long long id = add("postable", 33, true, "pun");
    const long long failed = db.save_post(id, "twitter", std::nullopt, std::nullopt, false, "rate limited");
    EXPECT_EQ(db.get_joke(id)->status, STATUS_APPROVED);
    const long long ok = db.save_post(id, "threads", "r-1", "https://t/1");
    EXPECT_EQ(db.get_joke(id)->status, STATUS_POSTED);

    const auto posts = db.list_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].id, ok);
    EXPECT_EQ(posts[1].id, failed);
    const Json first = posts[0].to_json();
    EXPECT_EQ(first.dump(), (Json{{"id", ok}, {"joke_id", id}, {"platform", "threads"}, {"posted_at", first["posted_at"]},
                                  {"remote_id", "r-1"}, {"permalink", "https://t/1"}, {"success", 1}, {"error", nullptr},
                                  {"joke_text", "postable"}, {"style", "pun"}, {"score", 33}})
                                .dump());
    EXPECT_EQ(posts[1].success, 0);
    EXPECT_EQ(posts[1].error, "rate limited");
    EXPECT_EQ(db.list_posts(1).size(), 1u);

    // A post or a reading that points nowhere is refused, and nothing is stored.
    EXPECT_THROW(db.save_post(999, "twitter"), DatabaseError);
    EXPECT_THROW(db.record_engagement(999, 1, 2, 3), DatabaseError);
    EXPECT_EQ(raw().count("posts"), 2);
    EXPECT_EQ(raw().count("engagement"), 0);
}

TEST_F(DatabaseTest, DeletingAJokeCascadesToPostsAndEngagement) {
    const long long gone = add("gone", 30);
    const long long kept = add("kept", 30);
    for (const long long post : {db.save_post(gone, "twitter"), db.save_post(gone, "facebook")})
        db.record_engagement(post, 5, 1, 0);
    db.record_engagement(db.save_post(kept, "twitter"), 7, 0, 2);

    db.delete_joke(gone);
    RawDb r = raw();
    EXPECT_THAT(r.column("SELECT joke_id FROM posts"), ElementsAre(std::to_string(kept)));
    EXPECT_THAT(r.column("SELECT likes FROM engagement"), ElementsAre("7"));
    EXPECT_THAT(r.column("SELECT checked_at FROM engagement").at(0), MatchesRegex(R"([0-9T:-]{19}\+00:00)"));
}

TEST_F(DatabaseTest, StatsOfAnEmptyDatabase) {
    EXPECT_EQ(db.stats().to_json().dump(),
              Json::parse(R"({"totals": {"total": 0, "avg_score": 0.0, "approved": null, "posted": null,
                                         "pending": null, "rejected": null},
                              "by_style": [], "by_platform": [], "top_jokes": []})")
                  .dump());
}

TEST_F(DatabaseTest, StatsOfAPopulatedDatabase) {
    add("j1", 30, true, "one_liner");
    add("j2", 20, false, "one_liner");
    add("j3", 35, true, "pun");
    add("j4", 30, true, "pun");
    add("j5", 36, true, "dad_joke");
    add("j6", 10, false, "one_liner");
    db.set_status(3, STATUS_PENDING);
    db.save_post(1, "twitter");
    db.save_post(5, "twitter");
    db.save_post(4, "twitter", std::nullopt, std::nullopt, false, "boom");
    db.save_post(5, "threads");
    db.save_post(4, "threads", std::nullopt, std::nullopt, false, "boom");
    db.save_post(4, "facebook", std::nullopt, std::nullopt, false, "boom");

    const Json expected = {
        {"totals",
         {{"total", 6}, {"avg_score", 161.0 / 6}, {"approved", 4}, {"posted", 2}, {"pending", 1}, {"rejected", 2}}},
        {"by_style",
         {{{"style", "dad_joke"}, {"count", 1}, {"avg_score", 36.0}, {"posted", 1}},
          {{"style", "pun"}, {"count", 2}, {"avg_score", 32.5}, {"posted", 0}},
          {{"style", "one_liner"}, {"count", 3}, {"avg_score", 20.0}, {"posted", 1}}}},
        {"by_platform",
         {{{"platform", "twitter"}, {"count", 3}, {"delivered", 2}},
          {{"platform", "threads"}, {"count", 2}, {"delivered", 1}},
          {{"platform", "facebook"}, {"count", 1}, {"delivered", 0}}}},
        {"top_jokes",
         {{{"joke_text", "j5"}, {"score", 36}, {"style", "dad_joke"}},
          {{"joke_text", "j3"}, {"score", 35}, {"style", "pun"}},
          {{"joke_text", "j4"}, {"score", 30}, {"style", "pun"}},  // equal scores: newest first
          {{"joke_text", "j1"}, {"score", 30}, {"style", "one_liner"}},
          {{"joke_text", "j2"}, {"score", 20}, {"style", "one_liner"}}}},
    };
    EXPECT_EQ(db.stats().to_json().dump(2), expected.dump(2));
}

// A file from before images existed: no image_path, no image_look, no posts tables.
TEST(DatabaseMigrationTest, AddsMissingImageColumnsOnceAndKeepsOldRows) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "old.db";
    {
        RawDb old(file);
        old.exec(
            "CREATE TABLE jokes (id INTEGER PRIMARY KEY AUTOINCREMENT, joke_text TEXT NOT NULL UNIQUE, "
            "style TEXT NOT NULL, source TEXT NOT NULL, created_at TEXT NOT NULL, "
            "clarity INTEGER NOT NULL DEFAULT 0, originality INTEGER NOT NULL DEFAULT 0, "
            "laugh_potential INTEGER NOT NULL DEFAULT 0, brand_fit INTEGER NOT NULL DEFAULT 0, "
            "score INTEGER NOT NULL DEFAULT 0, approved INTEGER NOT NULL DEFAULT 0, "
            "status TEXT NOT NULL DEFAULT 'pending', notes TEXT NOT NULL DEFAULT '[]', audio_path TEXT);"
            "INSERT INTO jokes (joke_text, style, source, created_at, score, approved, status) "
            "VALUES ('old one', 'pun', 'offline', '2024-01-01T00:00:00+00:00', 33, 1, 'approved');");
    }
    for (int open = 0; open < 2; ++open) {
        JestrelDatabase db(file);
        RawDb r(file);
        EXPECT_THAT(r.column("SELECT name FROM pragma_table_info('jokes')"),
                    ElementsAre("id", "joke_text", "style", "source", "created_at", "clarity", "originality",
                                "laugh_potential", "brand_fit", "score", "approved", "status", "notes", "audio_path",
                                "image_path", "image_look", "queue_hint"));
        EXPECT_THAT(r.column("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE "
                             "'sqlite_%' ORDER BY name"),
                    ::testing::IsSupersetOf({"engagement", "idx_jokes_status", "idx_posts_joke", "jokes", "posts"}));
        const auto row = db.get_joke(1).value();
        EXPECT_EQ(row.joke_text, "old one");
        EXPECT_EQ(row.image_path, std::nullopt);
        EXPECT_EQ(row.image_look, std::nullopt);
        EXPECT_EQ(db.next_postable_joke()->id, 1);
    }
}

// The running totals behind the statistics, whoever changes the jokes: this
// program, or an older one (or a person) writing plain SQL to the file.
TEST(DatabaseTalliesTest, TotalsMatchTheJokesAfterEveryKindOfChangeFromAFileThatPredatesThem) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "old.db";
    {
        JestrelDatabase created(file);
        RawDb old(file);
        // A file from before the totals: neither the table nor its triggers.
        old.exec("DROP TRIGGER joke_tallies_insert; DROP TRIGGER joke_tallies_update; "
                 "DROP TRIGGER joke_tallies_delete; DROP TABLE joke_tallies; PRAGMA user_version = 0;");
        for (const char* row : {"('a', 'pun', 30, 1, 'approved', 'offline', '2024-01-01T00:00:00+00:00')",
                                "('b', 'pun', 12, 0, 'rejected', 'offline', '2024-01-01T00:00:00+00:00')",
                                "('c', 'tech', 33, 1, 'posted', 'offline', '2024-01-01T00:00:00+00:00')"})
            old.exec(std::string("INSERT INTO jokes (joke_text, style, score, approved, status, source, created_at) "
                                 "VALUES ") + row + ";");
    }
    JestrelDatabase db(file);
    RawDb raw(file);
    const auto totals = [&] {
        return raw.column("SELECT style || '/' || status || '=' || jokes || ',' || score_sum || ',' || approved_sum "
                          "FROM joke_tallies ORDER BY style, status");
    };
    const auto recount = [&] {
        return raw.column("SELECT style || '/' || status || '=' || COUNT(*) || ',' || SUM(score) || ',' || "
                          "SUM(approved) FROM jokes GROUP BY style, status ORDER BY style, status");
    };
    EXPECT_THAT(totals(), ElementsAre("pun/approved=1,30,1", "pun/rejected=1,12,0", "tech/posted=1,33,1"));

    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"a joke saved", [&] { ASSERT_TRUE(db.save_joke(JokeInput{"d", "pun"}, score_of(31, true))); }},
        {"a repeated text refused", [&] { EXPECT_FALSE(db.save_joke(JokeInput{"d", "pun"}, score_of(31, true))); }},
        {"a status changed", [&] { db.set_status(1, STATUS_POSTED); }},
        {"a style, score and approval changed by hand",
         [&] { raw.exec("UPDATE jokes SET style = 'tech', score = 20, approved = 0 WHERE joke_text = 'b'"); }},
        {"an unrelated column changed", [&] { db.set_audio_path(3, "/tmp/c.mp3"); }},
        {"the last joke of a group deleted", [&] { db.delete_joke(3); }},
        {"every joke deleted by hand", [&] { raw.exec("DELETE FROM jokes"); }},
    };
    for (const auto& [change, apply] : changes) {
        apply();
        EXPECT_EQ(totals(), recount()) << "after " << change;
    }
    EXPECT_TRUE(totals().empty());
    EXPECT_EQ(db.stats().totals.total, 0);
}

// Opening a file whose schema is current writes nothing, so a command that
// only reads is not held up by a run that is writing (a beat posting, say).
TEST(DatabaseOpenTest, ACurrentFileOpensAndReadsWhileAnotherRunHoldsTheWriteLock) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "jokes.db";
    { JestrelDatabase(file).save_joke(JokeInput{"Held.", "tech"}, score_of(33, true)); }
    RawDb writer(file);
    writer.exec("BEGIN IMMEDIATE; UPDATE jokes SET notes = '[]';");
    JestrelDatabase reader(file);
    EXPECT_EQ(reader.stats().totals.total, 1);
    writer.exec("COMMIT");
}

TEST(DatabaseReadOnlyTest, ReadsWithoutWritingAndRefusesFilesItWouldHaveToChange) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "jokes.db";
    EXPECT_THROW(JestrelDatabase::open_read_only(file), DatabaseError);  // nothing there yet
    EXPECT_FALSE(fs::exists(file));
    long long id = 0;
    {
        JestrelDatabase db(file);
        id = *db.save_joke(JokeInput{"A joke to read.", "tech", "manual", std::nullopt},
                           Json{{"total", 33}, {"approved", true}});
        db.set_queue_hint(id, QUEUE_NEXT);
    }
    const std::string bytes = testing::read_text(file);
    const JestrelDatabase reader = JestrelDatabase::open_read_only(file);
    const std::vector<PostableJoke> postable = reader.postable_jokes({"tech"}, 3, 10);
    ASSERT_EQ(postable.size(), 1u);
    EXPECT_EQ(postable[0].joke.queue_hint, "next");
    JestrelDatabase writer = JestrelDatabase::open_read_only(file);
    EXPECT_THROW(writer.set_status(id, STATUS_REJECTED), DatabaseError);
    EXPECT_EQ(testing::read_text(file), bytes);
    EXPECT_EQ(fs::directory_iterator(dir.path())->path(), file);  // no journal left beside it

    // A file from before queue hints would need a new column first.
    {
        RawDb old(file);
        old.exec("DROP INDEX idx_jokes_queue_hint; ALTER TABLE jokes DROP COLUMN queue_hint");
    }
    EXPECT_THROW(JestrelDatabase::open_read_only(file), DatabaseError);
}

TEST(DatabaseOpenTest, CreatesMissingParentsAndReportsFilesItCannotUse) {
    testing::TempDir dir;
    EXPECT_NO_THROW(JestrelDatabase(dir.path() / "a" / "b" / "jokes.db"));
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "jokes.db"));

    testing::write_text(dir.path() / "plain_file", "x");
    testing::write_text(dir.path() / "garbage.db", std::string(4096, 'g'));
    const fs::path unusable[] = {dir.path() / "plain_file" / "jokes.db", dir.path() / "garbage.db"};
    for (const auto& path : unusable) {
        try {
            JestrelDatabase db(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const DatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path.parent_path().string())) << path;
        }
    }
}

TEST_F(DatabaseTest, AFailureMidOperationRollsBackEveryStatement) {
    const long long id = add("guarded", 33);
    // The post insert succeeds; the status update that follows it fails.
    raw().exec("CREATE TRIGGER no_status BEFORE UPDATE OF status ON jokes BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
    try {
        db.save_post(id, "twitter", "r-1");
        ADD_FAILURE() << "save_post did not fail";
    } catch (const DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("frozen"));
    }
    EXPECT_EQ(raw().count("posts"), 0);
    EXPECT_EQ(db.get_joke(id)->status, STATUS_APPROVED);

    // Nothing stays locked: the next operation goes through at once.
    raw().exec("DROP TRIGGER no_status");
    EXPECT_GT(db.save_post(id, "twitter", "r-1"), 0);
    EXPECT_EQ(db.get_joke(id)->status, STATUS_POSTED);
}

TEST_F(DatabaseTest, OneObjectServesManyThreadsAtOnce) {
    constexpr int writers = 4;
    constexpr int per_writer = 15;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                try {
                    const std::string text = "thread " + std::to_string(w) + " joke " + std::to_string(i);
                    const auto id = db.save_joke(JokeInput{text, "pun"}, score_of(30 + i % 5, true));
                    if (!id)
                        ++failures;
                    else if (i % 3 == 0)
                        db.save_post(*id, "twitter");
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            try {
                (void)db.stats();
                (void)db.next_postable_joke();
                (void)db.list_jokes(STATUS_APPROVED, 20);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db.stats().totals.total, writers * per_writer);
    EXPECT_EQ(db.list_posts().size(), static_cast<std::size_t>(writers * 5));
}

// ---- Claims: each joke goes out once ----

// A process that has come and gone: its id and start stamp as a claim of a
// run killed mid-post would hold them.
ProcessIdentity finished_process() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ProcessIdentity gone{child, process_start_stamp(child), this_process().host};
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return gone;
}

// Another live process on this machine: the init process.
ProcessIdentity other_live_process() { return ProcessIdentity{1, process_start_stamp(1), this_process().host}; }

class ClaimTest : public DatabaseTest {
protected:
    const std::vector<std::string> both{"twitter", "facebook"};
};

TEST_F(ClaimTest, AHeldJokeIsRefusedToEveryOtherRunUntilReleased) {
    const long long id = add("Claimed once", 35);
    const ClaimOutcome mine = db.claim_post(id, this_process(), both, ClaimMode::beat);
    ASSERT_EQ(mine.kind, ClaimOutcome::Kind::claimed);
    EXPECT_EQ(db.get_joke(id)->status, "posting");
    EXPECT_FALSE(db.next_postable_joke());  // beats look past it
    EXPECT_EQ(db.claim_post(id, other_live_process(), both, ClaimMode::direct).kind, ClaimOutcome::Kind::busy);
    EXPECT_EQ(db.claim_post(id, other_live_process(), both, ClaimMode::again).kind, ClaimOutcome::Kind::busy);
    EXPECT_EQ(db.set_review_status(id, STATUS_REJECTED), "posting");  // a verdict changes nothing meanwhile
    EXPECT_THAT(db.unknown_outcomes(), ::testing::IsEmpty());

    // Nothing delivered: the joke goes back to what it was; a beat that read
    // it as next before the release finds it taken only while it is held.
    db.record_post_result(*mine.claim, "twitter", std::nullopt, std::nullopt, false, "refused", false, false);
    db.record_post_result(*mine.claim, "facebook", std::nullopt, std::nullopt, false, "refused", false, true);
    EXPECT_EQ(db.get_joke(id)->status, "approved");
    EXPECT_EQ(raw().count("post_claims"), 0);
    EXPECT_EQ(db.claim_post(id, other_live_process(), both, ClaimMode::beat).kind, ClaimOutcome::Kind::claimed);
}

TEST_F(ClaimTest, ABeatFindsAJokeThatLeftApprovedTakenAndDeliveryEndsAsPosted) {
    const long long id = add("Taken meanwhile", 35);
    const ClaimOutcome first = db.claim_post(id, this_process(), both, ClaimMode::direct);
    db.record_post_result(*first.claim, "twitter", "t1", std::nullopt, true, std::nullopt, false, false);
    db.record_post_result(*first.claim, "facebook", std::nullopt, std::nullopt, false, "refused", false, true);
    EXPECT_EQ(db.get_joke(id)->status, "posted");
    EXPECT_EQ(db.claim_post(id, this_process(), both, ClaimMode::beat).kind, ClaimOutcome::Kind::taken);
}

TEST_F(ClaimTest, ARunThatDiedLeavesTheNetworksItNeverHeardFromUnknown) {
    const long long id = add("Killed mid-post", 35);
    const long long other = add("The next one", 31);
    ClaimOutcome dead = db.claim_post(id, finished_process(), both, ClaimMode::beat);
    ASSERT_EQ(dead.kind, ClaimOutcome::Kind::claimed);
    // The run recorded X's answer, then died before Facebook answered.
    db.record_post_result(*dead.claim, "twitter", "t1", std::nullopt, true, std::nullopt, false, false);

    const auto unknown = db.unknown_outcomes();
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].joke_id, id);
    EXPECT_EQ(unknown[0].platform, "facebook");
    EXPECT_THAT(unknown[0].reason, HasSubstr("stopped before facebook answered"));
    EXPECT_EQ(db.next_postable_joke()->id, other);
    EXPECT_FALSE(db.live_claim(id));

    // A plain post is refused; posting again goes to Facebook alone.
    const ClaimOutcome plain = db.claim_post(id, this_process(), both, ClaimMode::direct);
    EXPECT_EQ(plain.kind, ClaimOutcome::Kind::outcome_unknown);
    EXPECT_THAT(plain.platforms, ElementsAre("facebook"));
    EXPECT_EQ(db.get_joke(id)->status, "posted");  // X took it: settling kept that
    const ClaimOutcome again = db.claim_post(id, this_process(), both, ClaimMode::again);
    ASSERT_EQ(again.kind, ClaimOutcome::Kind::claimed);
    EXPECT_THAT(again.claim->platforms, ElementsAre("facebook"));
    EXPECT_THAT(db.unknown_outcomes(), ::testing::IsEmpty());  // held by a live run now
}

TEST_F(ClaimTest, AnOldClaimIsAbandonedWhateverItsProcessAndCanBeMarkedPosted) {
    const long long id = add("Hung for an hour", 35);
    ASSERT_EQ(db.claim_post(id, other_live_process(), both, ClaimMode::beat).kind, ClaimOutcome::Kind::claimed);
    EXPECT_TRUE(db.live_claim(id));
    EXPECT_TRUE(db.mark_unknown_posted(id).busy);
    raw().exec("UPDATE post_claims SET claimed_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-31 minutes')");
    EXPECT_FALSE(db.live_claim(id));
    ASSERT_EQ(db.unknown_outcomes(id).size(), 2u);
    EXPECT_THAT(db.unknown_outcomes(id)[0].reason, HasSubstr("did not finish within 30 minutes"));

    const JestrelDatabase::Resolution resolution = db.mark_unknown_posted(id);
    EXPECT_FALSE(resolution.busy);
    EXPECT_THAT(resolution.platforms, ElementsAre("twitter", "facebook"));
    EXPECT_EQ(db.get_joke(id)->status, "posted");
    EXPECT_THAT(raw().column("SELECT platform || ':' || success FROM posts ORDER BY id"),
                ElementsAre("twitter:1", "facebook:1"));
    EXPECT_THAT(db.unknown_outcomes(), ::testing::IsEmpty());
    EXPECT_THAT(db.mark_unknown_posted(id).platforms, ::testing::IsEmpty());
}

TEST_F(ClaimTest, ANetworkThatMayHavePublishedIsMarkedAsItsAnswerIsRecorded) {
    const long long id = add("Timed out after sending", 35);
    const ClaimOutcome claim = db.claim_post(id, this_process(), both, ClaimMode::beat);
    db.record_post_result(*claim.claim, "twitter", std::nullopt, std::nullopt, false, "POST x timed out", true, false);
    db.record_post_result(*claim.claim, "facebook", std::nullopt, std::nullopt, false, "refused", false, true);
    EXPECT_EQ(db.get_joke(id)->status, "approved");
    ASSERT_EQ(db.unknown_outcomes().size(), 1u);
    EXPECT_EQ(db.unknown_outcomes()[0].reason, "POST x timed out");
    EXPECT_FALSE(db.next_postable_joke());  // never reposted by a beat
}

TEST_F(ClaimTest, AFileThatCannotRecordAPostStopsTheClaimBeforeAnythingGoesOut) {
    const long long id = add("Newer schema", 35);
    // A later version of the program made a column that every post must fill.
    raw().exec("DROP TABLE posts; CREATE TABLE posts (id INTEGER PRIMARY KEY AUTOINCREMENT, joke_id INTEGER NOT NULL, "
               "platform TEXT NOT NULL, posted_at TEXT NOT NULL, remote_id TEXT, permalink TEXT, "
               "success INTEGER NOT NULL DEFAULT 1, error TEXT, reviewed_by TEXT NOT NULL)");
    try {
        db.claim_post(id, this_process(), both, ClaimMode::beat);
        ADD_FAILURE() << "claimed";
    } catch (const DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("posts.reviewed_by"));
    }
    EXPECT_EQ(db.get_joke(id)->status, "approved");
    EXPECT_EQ(raw().count("post_claims"), 0);
}

TEST_F(DatabaseTest, OnlyARepeatedJokeTextIsADuplicateOtherConstraintsAreErrors) {
    add("Stored once", 30);
    EXPECT_FALSE(db.save_joke(JokeInput{"Stored once", "pun"}, score_of(30, true)));
    raw().exec("CREATE TRIGGER no_puns BEFORE INSERT ON jokes WHEN NEW.style = 'pun' "
               "BEGIN SELECT RAISE(ABORT, 'no puns on Fridays'); END");
    try {
        db.save_joke(JokeInput{"A new pun", "pun"}, score_of(30, true));
        ADD_FAILURE() << "stored";
    } catch (const DatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("no puns on Fridays"));
    }
}

}  // namespace
}  // namespace jestrel
