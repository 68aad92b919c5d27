#include "core/db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ai_records.hpp"
#include "core/paths.hpp"
#include "core/session_rows.hpp"

namespace kestan::core {

namespace {

// A prepared statement, finalized when dropped.
class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

std::string errmsg(sqlite3* db) { return db ? std::string(sqlite3_errmsg(db)) : std::string("out of memory"); }

bool only_separators(const char* p, const char* end) {
    for (; p < end; ++p) {
        char c = *p;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
    }
    return true;
}

std::expected<Stmt, std::string> prepare_bound(sqlite3* db, std::string_view sql, DbParams params) {
    if (!db) return std::unexpected(std::string("database connection is closed"));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(errmsg(db));
    if (!raw) return std::unexpected(std::string("empty SQL statement"));
    if (tail && !only_separators(tail, sql.data() + sql.size()))
        return std::unexpected(std::string("Multiple statements provided"));
    const int needed = sqlite3_bind_parameter_count(raw);
    if (static_cast<int>(params.size()) != needed)
        return std::unexpected(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
    int index = 1;
    for (const DbValue& p : params) {
        const auto& v = p.storage();
        if (std::holds_alternative<std::int64_t>(v)) {
            rc = sqlite3_bind_int64(raw, index, std::get<std::int64_t>(v));
        } else if (std::holds_alternative<double>(v)) {
            rc = sqlite3_bind_double(raw, index, std::get<double>(v));
        } else if (std::holds_alternative<std::string>(v)) {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text64(raw, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(raw, index);
        }
        if (rc != SQLITE_OK) return std::unexpected(errmsg(db));
        ++index;
    }
    return stmt;
}

// Steps to the end; calls on_row for every row.
std::expected<void, std::string> run(sqlite3* db, Stmt& stmt, const std::function<void(const Row&)>* on_row) {
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(errmsg(db));
        if (on_row) (*on_row)(Row(stmt.get()));
    }
}

std::atomic<std::int64_t> g_busy_timeout_ms{kDefaultBusyTimeout.count()};
int busy_timeout_ms() { return static_cast<int>(g_busy_timeout_ms.load()); }

constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=4194304;";

constexpr const char* kCreateSchema = R"(
CREATE TABLE IF NOT EXISTS volume_data (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp REAL,
    rms REAL,
    is_recording INTEGER DEFAULT 0,
    file_path TEXT
);
CREATE INDEX IF NOT EXISTS ix_volume_data_timestamp ON volume_data(timestamp);
CREATE INDEX IF NOT EXISTS ix_volume_data_file_path ON volume_data(file_path);
CREATE INDEX IF NOT EXISTS ix_volume_data_file_path_timestamp ON volume_data(file_path, timestamp);
CREATE TABLE IF NOT EXISTS recording_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT DEFAULT 'Untitled Session',
    start_time REAL,
    end_time REAL,
    file_path TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    transcription_text TEXT,
    summary_markdown TEXT,
    report_markdown TEXT,
    methodology_markdown TEXT,
    review_markdown TEXT,
    ai_status TEXT,
    ai_error TEXT
);
CREATE INDEX IF NOT EXISTS ix_recording_sessions_created_at ON recording_sessions(created_at);
)";

struct ColumnAddition {
    std::string_view name;
    std::string_view statement;
};

constexpr std::array<ColumnAddition, 10> kColumnAdditions{{
    {"transcription_text", "ALTER TABLE recording_sessions ADD COLUMN transcription_text TEXT"},
    {"summary_markdown", "ALTER TABLE recording_sessions ADD COLUMN summary_markdown TEXT"},
    {"report_markdown", "ALTER TABLE recording_sessions ADD COLUMN report_markdown TEXT"},
    {"methodology_markdown", "ALTER TABLE recording_sessions ADD COLUMN methodology_markdown TEXT"},
    {"review_markdown", "ALTER TABLE recording_sessions ADD COLUMN review_markdown TEXT"},
    {"ai_status", "ALTER TABLE recording_sessions ADD COLUMN ai_status TEXT"},
    {"ai_error", "ALTER TABLE recording_sessions ADD COLUMN ai_error TEXT"},
    {"analysis_outputs_json", "ALTER TABLE recording_sessions ADD COLUMN analysis_outputs_json TEXT"},
    {"template_tab_snapshot_json", "ALTER TABLE recording_sessions ADD COLUMN template_tab_snapshot_json TEXT"},
    {"session_analysis_templates_json",
     "ALTER TABLE recording_sessions ADD COLUMN session_analysis_templates_json TEXT"},
}};

// A crash leaves the entry the job was running marked "running"; nothing runs at start-up, so
// every such entry is stale.
std::expected<void, std::string> reset_running_session_templates(DbConnection& db) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    auto q = query_rows(db,
                        "SELECT id, session_analysis_templates_json FROM recording_sessions "
                        "WHERE session_analysis_templates_json LIKE ?1",
                        {"%running%"}, [&](const Row& r) {
                            if (r.type(0) == DbType::Integer && r.type(1) == DbType::Text)
                                rows.emplace_back(r.int64(0), *r.text(1));
                        });
    if (!q) return std::unexpected(q.error());
    for (auto& [id, text] : rows) {
        auto list = deserialize_session_template(text);
        if (!list) continue;  // an unreadable list is left for its reader to report
        bool changed = false;
        for (auto& t : *list) {
            if (t.status != "running") continue;
            t.status = "error";
            t.last_error = std::string(kInterruptedJobError);
            changed = true;
        }
        if (!changed) continue;
        auto out = serialize_session_templates(*list);
        if (!out) continue;
        auto u = db.exec_bound("UPDATE recording_sessions SET session_analysis_templates_json = ?1 WHERE id = ?2",
                               {*out, id});
        if (!u) return std::unexpected(u.error());
    }
    return {};
}

}  // namespace

std::optional<double> as_f64(const Row& r, int col) {
    DbType t = r.type(col);
    if (t == DbType::Real || t == DbType::Integer) return r.real(col);
    return std::nullopt;
}

// --- Row ----------------------------------------------------------------------------------

const char* db_type_name(DbType t) {
    switch (t) {
        case DbType::Null: return "Null";
        case DbType::Integer: return "Integer";
        case DbType::Real: return "Real";
        case DbType::Text: return "Text";
        case DbType::Blob: return "Blob";
    }
    return "Unknown";
}

int Row::size() const { return sqlite3_column_count(stmt_); }

DbType Row::type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return DbType::Integer;
        case SQLITE_FLOAT: return DbType::Real;
        case SQLITE_TEXT: return DbType::Text;
        case SQLITE_BLOB: return DbType::Blob;
        default: return DbType::Null;
    }
}

std::string Row::name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? std::string(n) : std::string();
}

std::int64_t Row::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<std::string> Row::text(int col) const {
    if (type(col) == DbType::Null) return std::nullopt;
    return std::string(text_of(col));
}

std::string_view Row::text_of(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string Row::type_error(int col) const {
    return fmt::format("Invalid column type {} at index: {}, name: {}", db_type_name(type(col)), col, name(col));
}

// --- Connection ---------------------------------------------------------------------------

DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

DbConnection::~DbConnection() {
    if (db_) sqlite3_close_v2(db_);
}

std::expected<void, std::string> DbConnection::exec(std::string_view sql) {
    if (!db_) return std::unexpected(std::string("database connection is closed"));
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? std::string(err) : errmsg(db_);
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

std::expected<std::int64_t, std::string> DbConnection::exec_bound(std::string_view sql, DbParams params) {
    auto stmt = prepare_bound(db_, sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = run(db_, *stmt, nullptr); !r) return std::unexpected(r.error());
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::expected<std::int64_t, std::string> DbConnection::query_int64(std::string_view sql, DbParams params) {
    std::optional<std::int64_t> value;
    std::string conversion;
    bool seen = false;
    auto r = query_rows(*this, sql, params, [&](const Row& row) {
        if (seen) return;
        seen = true;
        if (row.type(0) == DbType::Integer) {
            value = row.int64(0);
        } else {
            conversion = row.type_error(0);
        }
    });
    if (!r) return std::unexpected(r.error());
    if (!seen) return std::unexpected(std::string(kNoRows));
    if (!value) return std::unexpected(conversion);
    return *value;
}

std::expected<std::optional<double>, std::string> DbConnection::query_optional_double(std::string_view sql,
                                                                                      DbParams params) {
    std::optional<double> value;
    std::string conversion;
    bool seen = false;
    auto r = query_rows(*this, sql, params, [&](const Row& row) {
        if (seen) return;
        seen = true;
        if (row.is_null(0)) return;
        value = as_f64(row, 0);
        if (!value) conversion = row.type_error(0);
    });
    if (!r) return std::unexpected(r.error());
    if (!conversion.empty()) return std::unexpected(conversion);
    return value;
}

std::expected<std::optional<std::string>, std::string> DbConnection::query_optional_text(std::string_view sql,
                                                                                         DbParams params) {
    std::optional<std::string> value;
    std::string conversion;
    bool seen = false;
    auto r = query_rows(*this, sql, params, [&](const Row& row) {
        if (seen) return;
        seen = true;
        if (row.is_null(0)) return;
        if (row.type(0) == DbType::Text) {
            value = row.text(0);
        } else {
            conversion = row.type_error(0);
        }
    });
    if (!r) return std::unexpected(r.error());
    if (!conversion.empty()) return std::unexpected(conversion);
    return value;
}

std::int64_t DbConnection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
std::string DbConnection::last_error() const { return errmsg(db_); }

std::expected<void, std::string> query_rows(DbConnection& db, std::string_view sql, DbParams params,
                                            const std::function<void(const Row&)>& on_row) {
    auto stmt = prepare_bound(db.handle(), sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    return run(db.handle(), *stmt, &on_row);
}

std::expected<void, std::string> begin_immediate(DbConnection& db) { return db.exec("BEGIN IMMEDIATE;"); }
std::expected<void, std::string> begin(DbConnection& db) { return db.exec("BEGIN;"); }
std::expected<void, std::string> commit(DbConnection& db) { return db.exec("COMMIT;"); }
void rollback(DbConnection& db) { (void)db.exec("ROLLBACK;"); }

std::expected<void, std::string> set_synchronous(DbConnection& db, Synchronous mode) {
    return db.exec(mode == Synchronous::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

// --- Full volume --------------------------------------------------------------------------

namespace {

struct HeldDatabase {
    std::mutex mu;
    DbConnection keeper;
    std::string file;    // sqlite3_db_filename of the keeper
    int wal_fd = -1;     // our own descriptor of its log, for the room beyond the end
    bool zeros = false;  // the file system has no fallocate: the room is written zeros
};

// Never destroyed: threads may still write while the process exits, and the files stay held
// until the very end.
HeldDatabase& held() {
    static HeldDatabase* h = new HeldDatabase;
    return *h;
}

std::string main_file(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name ? std::string(name) : std::string();
}

constexpr std::int64_t kPage = 4096;

// SQLite writes its log front to back, so what the file has allocated past its last page is
// room we made. Only the part not yet allocated is asked for: a refused request then gives back
// nothing that was there before.
bool refill_wal_reserve(HeldDatabase& h) {
    if (h.zeros) return true;  // refilled where the log can be locked (refill_with_zeros)
    struct stat st{};
    if (::fstat(h.wal_fd, &st) != 0) return true;
    const std::int64_t in_use = (static_cast<std::int64_t>(st.st_size) + kPage - 1) / kPage * kPage;
    const std::int64_t allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    const std::int64_t kept = allocated > in_use ? allocated - in_use : 0;
    if (kept >= kWalReserveBytes / 2) return true;
    if (::fallocate(h.wal_fd, FALLOC_FL_KEEP_SIZE, in_use + kept, kWalReserveBytes - kept) == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        h.zeros = true;
        return true;
    }
    return errno != ENOSPC && errno != EDQUOT;
}

// Where the log's last valid frame ends, from the index header at the start of "-shm" (the
// documented layout: page size at byte 14, the last frame's number at byte 16, native order).
std::optional<std::int64_t> wal_end(const std::string& file) {
    int fd = ::open((file + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char hdr[20];
    const ssize_t n = ::pread(fd, hdr, sizeof hdr, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof hdr)) return std::nullopt;
    std::uint16_t page = 0;
    std::uint32_t frames = 0;
    std::memcpy(&page, hdr + 14, sizeof page);
    std::memcpy(&frames, hdr + 16, sizeof frames);
    const std::int64_t page_size = page == 1 ? 65536 : page;
    if (page_size < 512) return std::nullopt;
    return 32 + static_cast<std::int64_t>(frames) * (page_size + 24);
}

// Without fallocate the room is zeros written past the log's end. Only under the log's write
// lock (taken by the held connection, never waiting), so that no frame is being written there
// meanwhile; SQLite reads frames only up to the end its index names, and a frame of zeros ends
// a recovery. A busy log is left for the next commit. False only when the room is below half
// and cannot be refilled.
bool refill_with_zeros(HeldDatabase& h) {
    if (!h.zeros || h.wal_fd < 0 || !h.keeper) return true;
    auto room = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        struct stat st{};
        auto end = wal_end(h.file);
        if (!end || ::fstat(h.wal_fd, &st) != 0) return std::nullopt;
        return std::pair<std::int64_t, std::int64_t>{*end, static_cast<std::int64_t>(st.st_size)};
    };
    auto before = room();
    if (!before || before->second - before->first >= kWalReserveBytes / 2) return true;
    sqlite3* k = h.keeper.handle();
    sqlite3_busy_timeout(k, 0);
    const bool locked = sqlite3_exec(k, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(k, busy_timeout_ms());
    if (!locked) return true;
    bool ok = true;
    if (auto now = room(); now && now->second - now->first < kWalReserveBytes / 2) {
        const auto [end, size] = *now;
        const std::int64_t target = end + kWalReserveBytes;
        static const std::vector<char> zeros(64 * 1024, 0);
        for (std::int64_t at = size; at < target;) {
            const auto n = ::pwrite(h.wal_fd, zeros.data(),
                                    static_cast<std::size_t>(std::min<std::int64_t>(target - at, zeros.size())), at);
            if (n <= 0) {
                ok = at - end >= kWalReserveBytes / 2;
                break;
            }
            at += n;
        }
        (void)::fdatasync(h.wal_fd);
    }
    sqlite3_exec(k, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

// Holds `db` (a connection that has read data.db, so its log is open) in place of any earlier one.
void hold_database(DbConnection db) {
    int persist = 1;
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    std::string file = main_file(db.handle());
    int fd = file.empty() ? -1 : ::open((file + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    DbConnection old_keeper;
    int old_fd = -1;
    {
        HeldDatabase& h = held();
        std::lock_guard g(h.mu);
        old_keeper = std::exchange(h.keeper, std::move(db));
        old_fd = std::exchange(h.wal_fd, fd);
        h.file = std::move(file);
        h.zeros = false;
        if (h.wal_fd >= 0) {
            (void)refill_wal_reserve(h);
            (void)refill_with_zeros(h);
        }
    }
    if (old_fd >= 0) ::close(old_fd);
}

bool keep_wal_reserve_of(sqlite3* db) {
    const std::string file = main_file(db);
    HeldDatabase& h = held();
    std::lock_guard g(h.mu);
    if (h.wal_fd < 0 || file.empty() || file != h.file) return true;
    if (!refill_wal_reserve(h)) return false;
    return refill_with_zeros(h);
}

// Every commit refills what it took of the room, so a connection kept for a long run never
// leaves it used up (the hook runs once the commit has let go of the log's lock, so the held
// connection may take it). It also checkpoints as SQLite's own hook, which it replaces, does.
int after_commit(void*, sqlite3* db, const char* schema, int frames_in_log) {
    constexpr int kAutoCheckpointFrames = 1000;  // SQLite's default
    if (frames_in_log >= kAutoCheckpointFrames)
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    (void)keep_wal_reserve_of(db);
    return SQLITE_OK;
}

// Copies the log into the database and empties it, without waiting for anyone: a writer or an
// older reader present makes it a plain checkpoint, and the size limit shrinks the log later.
void truncate_wal(sqlite3* db) {
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, busy_timeout_ms());
}

}  // namespace

void shrink_wal(DbConnection& db) {
    truncate_wal(db.handle());
    (void)keep_wal_reserve_of(db.handle());
}

bool keep_wal_reserve(DbConnection& db) { return keep_wal_reserve_of(db.handle()); }

// --- Connection pragmas and opening -------------------------------------------------------

void set_busy_timeout(std::chrono::milliseconds timeout) { g_busy_timeout_ms = timeout.count(); }
std::chrono::milliseconds busy_timeout() { return std::chrono::milliseconds(g_busy_timeout_ms.load()); }

std::expected<void, std::string> apply_connection_pragmas(DbConnection& db) {
    return db.exec(fmt::format("PRAGMA busy_timeout={};\n         PRAGMA foreign_keys=ON;", busy_timeout_ms()));
}

namespace {

// Opens (creating) a database file. The busy time-out is set before any statement: a copy of
// the program started beside another finds the file locked for a moment (its log's recovery,
// its checkpoint at start), and even the first pragma then waits instead of failing.
std::expected<DbConnection, std::string> open_waiting(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    DbConnection db(raw);  // closes the handle on every path below
    if (rc != SQLITE_OK) return std::unexpected(raw ? errmsg(raw) : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

}  // namespace

std::expected<DbConnection, std::string> open_db_at(const std::filesystem::path& path) {
    auto opened = open_waiting(path);
    if (!opened) return opened;
    DbConnection db = std::move(*opened);
    sqlite3* raw = db.handle();
    if (auto r = apply_connection_pragmas(db); !r) return std::unexpected(r.error());
    // A log grown by a large write (an archive pass, a long reader holding it) shrinks again
    // at its next restart.
    if (auto r = db.exec(kJournalSizeLimit); !r) return std::unexpected(r.error());
    sqlite3_wal_hook(raw, after_commit, nullptr);
    return db;
}

std::expected<DbConnection, std::string> open_db(const DataRoot& root) {
    if (root.empty()) return std::unexpected(std::string("no data folder given"));
    return open_db_at(root.database());
}

namespace {

// Schema, migrations and resets on the connection prepare_database opened.
std::expected<void, std::string> prepare_opened(DbConnection& db);

// Why start-up cannot use data.db, for the user: which file, where, what to do. The file itself
// is never changed or moved by the program.
bool names_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || code == SQLITE_IOERR_SHORT_READ;
}

// `running`: found by the look through the whole file once the program runs.
std::string database_failure(const std::filesystem::path& path, int code, const std::string& detail,
                             bool running = false) {
    if (names_damage(code)) {
        return fmt::format(
            "The database file {} is damaged ({}); it was left as it is. Kestan keeps its sessions and level "
            "history in it and {}. To start with an empty database, move it aside (for "
            "example rename it to data.db.damaged, and move {}-wal and {}-shm with it if they exist); to keep "
            "your sessions, put back a copy from a backup.",
            path.string(), detail,
            running ? "cannot go on with it: it stops once no recording and no AI job is in progress"
                    : "cannot start with it",
            path.filename().string(), path.filename().string());
    }
    return fmt::format("The database file {} cannot be used: {}", path.string(), detail);
}

// The check's findings as one text for the user; `code` is SQLite's when it failed the check
// itself.
using CheckFailure = std::pair<int, std::string>;

std::expected<void, CheckFailure> run_check(DbConnection& db, const std::string& pragma) {
    std::vector<std::string> problems;
    auto checked = query_rows(db, pragma, {}, [&](const Row& row) {
        if (auto t = row.text(0)) problems.push_back(std::move(*t));
    });
    if (!checked) return std::unexpected(CheckFailure{sqlite3_extended_errcode(db.handle()), checked.error()});
    if (problems.size() == 1 && problems.front() == "ok") return {};
    std::string detail = "its check found: ";
    for (std::size_t i = 0; i < problems.size(); ++i) detail += (i ? "; " : "") + problems[i];
    return std::unexpected(CheckFailure{SQLITE_CORRUPT, detail});
}

// A damaged page deep in the file fails no statement of the start-up, only a later read or
// write of what it holds: this looks through the whole file (its structure, not its indexes'
// agreement with the tables).
std::expected<void, CheckFailure> quick_check(DbConnection& db) { return run_check(db, "PRAGMA quick_check(3)"); }

// What costs the same for any size of file, before anything is written: the header and the
// schema (a file cut short SQLite tells by the page count its header names), and the session
// table with its index whole. The level history is left to check_database_pages.
std::expected<void, CheckFailure> cheap_checks(DbConnection& db) {
    bool has_sessions = false;
    auto tables = query_rows(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'recording_sessions'", {},
                             [&](const Row&) { has_sessions = true; });
    if (!tables) return std::unexpected(CheckFailure{sqlite3_extended_errcode(db.handle()), tables.error()});
    if (!has_sessions) return {};
    return run_check(db, "PRAGMA quick_check(recording_sessions)");
}

}  // namespace

std::expected<void, std::string> prepare_database(const DataRoot& root) {
    if (root.empty()) return std::unexpected(std::string("no data folder given"));
    const auto path = root.database();
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) &&
        !std::filesystem::is_regular_file(path, ec)) {
        return std::unexpected(fmt::format(
            "{} is not a database file but a folder or another kind of file; it was left as it is. Kestan keeps "
            "its sessions and level history in that file and cannot start. Move it aside (or remove it if it "
            "holds nothing of yours) and Kestan makes a new, empty database at the next start.",
            path.string()));
    }
    auto opened = open_waiting(path);
    if (!opened) return std::unexpected(database_failure(path, SQLITE_CANTOPEN, opened.error()));
    DbConnection db = std::move(*opened);
    if (auto r = cheap_checks(db); !r)
        return std::unexpected(database_failure(path, r.error().first, r.error().second));
    if (auto r = prepare_opened(db); !r)
        return std::unexpected(database_failure(path, sqlite3_extended_errcode(db.handle()), r.error()));
    hold_database(std::move(db));
    return {};
}

PageCheck check_database_pages(const DataRoot& root) {
    if (root.empty()) return {PageCheck::Outcome::NotChecked, "no data folder given"};
    const auto path = root.database();
    auto opened = open_waiting(path);
    if (!opened) return {PageCheck::Outcome::NotChecked, opened.error()};
    // Its pages go through this connection once: a cache of its own would only push out others'.
    (void)opened->exec("PRAGMA cache_size=-256;");
    auto r = quick_check(*opened);
    if (r) return {};
    if (names_damage(r.error().first))
        return {PageCheck::Outcome::Damaged, database_failure(path, r.error().first, r.error().second, true)};
    return {PageCheck::Outcome::NotChecked, r.error().second};
}

namespace {

std::expected<void, std::string> prepare_opened(DbConnection& db) {
    if (auto r = apply_connection_pragmas(db); !r) return r;
    if (auto r = db.exec("PRAGMA journal_mode=WAL;"); !r) return r;
    if (auto r = db.exec(kCreateSchema); !r) return r;

    // Two copies starting on one data root both see a column missing: the look and the additions
    // hold the write lock together, so the second finds what the first added.
    if (auto r = db.exec("BEGIN IMMEDIATE;"); !r) return r;
    auto add_columns = [&]() -> std::expected<void, std::string> {
        std::vector<std::string> present;
        auto info = query_rows(db, "PRAGMA table_info(recording_sessions)", {}, [&](const Row& row) {
            if (row.size() > 1 && row.type(1) == DbType::Text) present.push_back(*row.text(1));
        });
        if (!info) return std::unexpected(info.error());
        for (const auto& add : kColumnAdditions) {
            bool found = false;
            for (const auto& name : present) found = found || name == add.name;
            if (found) continue;
            if (auto r = db.exec(add.statement); !r) return r;
        }
        return {};
    };
    if (auto r = add_columns(); !r) {
        (void)db.exec("ROLLBACK;");
        return r;
    }
    if (auto r = db.exec("COMMIT;"); !r) return r;

    auto reset = db.exec_bound(
        fmt::format("UPDATE recording_sessions SET ai_status = 'error', ai_error = ?1 WHERE {}", kAiBusySql),
        {kInterruptedJobError});
    if (!reset) return std::unexpected(reset.error());
    if (*reset > 0) {
        std::fputs(fmt::format("已重置 {} 个因异常退出而卡住的 AI 任务\n", *reset).c_str(), stderr);
        std::fflush(stderr);
    }
    if (auto r = reset_running_session_templates(db); !r) return r;
    if (auto r = db.exec(kJournalSizeLimit); !r) return r;
    // A log left large by an earlier run goes back to nothing before its room is kept.
    truncate_wal(db.handle());
    return {};
}

}  // namespace

}  // namespace kestan::core
