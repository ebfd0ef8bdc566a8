#pragma once

// The joke database's access layer, shared by the files that implement
// JestrelDatabase: one connection and one transaction per operation, and
// prepared statements whose outside values only enter as bound parameters.

#include <sqlite3.h>

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "jestrel/core/database.h"

namespace jestrel::sqlite_session {

inline constexpr int BUSY_TIMEOUT_MS = 15000;

enum class Access { read, write };

// One connection with one transaction, for the length of one operation. The
// destructor rolls back whatever was not committed and closes the connection, so
// every way out of an operation, exceptions included, leaves the file consistent
// and unlocked.
class Transaction {
public:
    // A read-only file is opened without write access, so not even a journal
    // can be created next to it.
    Transaction(const std::filesystem::path& path, Access access, bool read_only_file = false) : path_(path) {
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

    std::filesystem::path path_;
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

    // Reads columns `first`, `first` + 1, ... into the outputs in order, each as
    // its type asks: the mirror of bind, so a row is read in one place.
    template <typename... Out>
    void columns(int first, Out&... out) const {
        int index = first;
        (column_into(index++, out), ...);
    }

    // Every remaining row, each made by `read` from this statement.
    template <typename Read>
    auto rows(Read&& read) {
        std::vector<std::decay_t<std::invoke_result_t<Read&, const Statement&>>> out;
        while (step()) out.push_back(read(std::as_const(*this)));
        return out;
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) tx_.fail(rc);
    }
    template <std::integral T>
    void column_into(int column, T& out) const {
        out = static_cast<T>(integer(column));
    }
    void column_into(int column, std::string& out) const { out = text(column); }
    void column_into(int column, std::optional<std::string>& out) const { out = optional_text(column); }
    void column_into(int column, std::optional<long long>& out) const { out = optional_integer(column); }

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

// One row of the older `engagement` table, which programs that know nothing
// newer still read; both a count by hand and every successful reading add one.
inline void insert_engagement(Transaction& tx, long long post_id, long long likes, long long comments,
                              long long shares, std::string_view checked_at) {
    Statement(tx, "INSERT INTO engagement (post_id, likes, comments, shares, checked_at) VALUES (?, ?, ?, ?, ?)")
        .bind(post_id, likes, comments, shares, checked_at)
        .run();
}

}  // namespace jestrel::sqlite_session
