#pragma once
// data.db: the connection rule and the schema with its start-up migration. A thin RAII layer
// over the SQLite C API; every value reaches SQL through a bound parameter. The statements on
// the tables live beside it, one module per table or job (session_rows, level_rows, ...).
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/paths.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestan::core {

// A value bound to one "?N" parameter: NULL, integer, float or text.
class DbValue {
public:
    DbValue() = default;
    DbValue(std::nullptr_t) {}
    DbValue(std::nullopt_t) {}
    template <std::integral T>
    DbValue(T v) : v_(static_cast<std::int64_t>(v)) {}
    template <std::floating_point T>
    DbValue(T v) : v_(static_cast<double>(v)) {}
    DbValue(const char* s) : v_(std::string(s)) {}
    DbValue(std::string_view s) : v_(std::string(s)) {}
    DbValue(const std::string& s) : v_(s) {}
    DbValue(std::string&& s) : v_(std::move(s)) {}
    template <class T>
    DbValue(const std::optional<T>& o) {
        if (o) *this = DbValue(*o);
    }

    using Storage = std::variant<std::monostate, std::int64_t, double, std::string>;
    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

using DbParams = std::initializer_list<DbValue>;

enum class DbType { Null, Integer, Real, Text, Blob };
const char* db_type_name(DbType t);

// The current result row of a query, valid only inside the query_rows callback. Ask type()
// before reading a value: reading converts it and may change what type() reports.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int size() const;
    DbType type(int col) const;
    std::string name(int col) const;
    bool is_null(int col) const { return type(col) == DbType::Null; }
    // SQLite's own conversions: NULL reads as 0 / 0.0.
    std::int64_t int64(int col) const;
    double real(int col) const;
    // NULL reads as none; any other value as its text.
    std::optional<std::string> text(int col) const;
    // The text of a column whose type() is Text, without a copy: valid until the next row or
    // the next read of this column.
    std::string_view text_of(int col) const;
    // Error text for a value of the wrong storage class.
    std::string type_error(int col) const;

private:
    sqlite3_stmt* stmt_;
};

// One open connection to a database file, with the connection pragmas applied. Owned by one
// caller on one thread; dropping it closes the file.
class DbConnection {
public:
    DbConnection() = default;
    explicit DbConnection(sqlite3* db) : db_(db) {}
    DbConnection(DbConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    DbConnection& operator=(DbConnection&& o) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    ~DbConnection();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs fixed SQL (one or more statements, no parameters).
    [[nodiscard]] std::expected<void, std::string> exec(std::string_view sql);
    // Runs one statement with bound parameters; returns the number of rows it changed.
    [[nodiscard]] std::expected<std::int64_t, std::string> exec_bound(std::string_view sql, DbParams params = {});
    // First column of the first row as an integer; no row or NULL is an error.
    [[nodiscard]] std::expected<std::int64_t, std::string> query_int64(std::string_view sql, DbParams params = {});
    // First column of the first row; no row or NULL gives none.
    [[nodiscard]] std::expected<std::optional<double>, std::string> query_optional_double(std::string_view sql,
                                                                                          DbParams params = {});
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> query_optional_text(std::string_view sql,
                                                                                             DbParams params = {});
    std::int64_t last_insert_rowid() const;
    std::string last_error() const;

private:
    sqlite3* db_ = nullptr;
};

// What a one-row query reports when there is no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";
// Reads a value as f64 the way a strict reader does: integers convert, everything else fails.
std::optional<double> as_f64(const Row& r, int col);

// Transactions on a connection. BEGIN IMMEDIATE takes the write lock at once (waiting up to the
// busy timeout); a plain BEGIN takes it at the first write.
std::expected<void, std::string> begin_immediate(DbConnection& db);
std::expected<void, std::string> begin(DbConnection& db);
std::expected<void, std::string> commit(DbConnection& db);
// Best effort: an error is ignored (there may be no transaction left to roll back).
void rollback(DbConnection& db);

// How often a connection flushes main's file: NORMAL (write-ahead mode stays consistent after a
// crash, only checkpoints flush) or FULL (every commit reaches the disk).
enum class Synchronous { Normal, Full };
std::expected<void, std::string> set_synchronous(DbConnection& db, Synchronous mode);

// Runs one statement with bound parameters and calls on_row for each result row.
[[nodiscard]] std::expected<void, std::string> query_rows(DbConnection& db, std::string_view sql, DbParams params,
                                                          const std::function<void(const Row&)>& on_row);

// --- Connection ---------------------------------------------------------------------------

// Opens (creating) data.db in the data root and applies the connection pragmas. An empty root
// is an error.
std::expected<DbConnection, std::string> open_db(const DataRoot& root);
// The same for another database file (archives, tools, tests).
std::expected<DbConnection, std::string> open_db_at(const std::filesystem::path& path);
// The busy timeout (5000 ms unless set) and foreign keys on.
std::expected<void, std::string> apply_connection_pragmas(DbConnection& db);
// How long a statement on a connection opened from now on waits for a locked database before it
// fails: 5000 ms. Process-wide; tests shorten it.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
void set_busy_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds busy_timeout();

// Start-up: write-ahead log, tables and indexes, missing columns added, interrupted AI jobs
// (and their template entries left "running") reset to "error". Its connection is then held
// for the life of the process (see below).
// Before anything is written it looks at what costs little whatever the file's size: that it
// is a database, holds every page its header names, and that the session table with its
// index is whole. A damaged page elsewhere (the level history) is left to
// check_database_pages, which reads the whole file.
std::expected<void, std::string> prepare_database(const DataRoot& root);

// Reads every page of data.db on a connection of its own (never writing); takes as long as
// reading the file. Damage is told in the words prepare_database uses for the user; a check
// that could not run (the file locked, a read error) says why.
struct PageCheck {
    enum class Outcome { Whole, Damaged, NotChecked };
    Outcome outcome = Outcome::Whole;
    std::string text;
};
PageCheck check_database_pages(const DataRoot& root);

// --- Full volume --------------------------------------------------------------------------

// The connection held by prepare_database keeps data.db's write-ahead log and shared-memory
// files in place between the callers' own connections: opening one on a volume with no free
// byte creates no file, and closing one never checkpoints or deletes them. Beyond the end of
// the log this much space is kept allocated and unused (zeros written past its end on a file
// system without fallocate), so a write on a full volume (above all
// the session delete that lets the user free space) can still commit.
inline constexpr std::int64_t kWalReserveBytes = 1 << 20;

// Refills the room beyond the log's end when `db` is a connection to the held database
// (connections from open_db do it after every commit). False only when that room is below half
// and the volume has no space to refill it: a writer that can do without (the recorder's level
// rows) then leaves the rest to the others.
bool keep_wal_reserve(DbConnection& db);

// After a pass that wrote much (the level archive): the log copied into the database and
// emptied when nobody is using it at that moment (it never waits), then its room kept again.
void shrink_wal(DbConnection& db);

}  // namespace kestan::core
