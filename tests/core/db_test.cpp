#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/ai_records.hpp"
#include "core/paths.hpp"
#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

const std::vector<std::string> kAllSessionColumns{"id",
                                                  "name",
                                                  "start_time",
                                                  "end_time",
                                                  "file_path",
                                                  "created_at",
                                                  "transcription_text",
                                                  "summary_markdown",
                                                  "report_markdown",
                                                  "methodology_markdown",
                                                  "review_markdown",
                                                  "ai_status",
                                                  "ai_error",
                                                  "analysis_outputs_json",
                                                  "template_tab_snapshot_json",
                                                  "session_analysis_templates_json"};

class DbTest : public kestan::testing::TempEnvTest {
protected:
    DbConnection open() {
        auto db = open_db(root());
        EXPECT_TRUE(db.has_value()) << db.error();
        return std::move(*db);
    }

    DbConnection prepared() {
        auto r = prepare_database(root());
        EXPECT_TRUE(r.has_value()) << r.error();
        return open();
    }

    static std::vector<std::string> columns(DbConnection& db, const std::string& table) {
        std::vector<std::string> out;
        auto r = query_rows(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table},
                            [&](const Row& row) { out.push_back(*row.text(0)); });
        EXPECT_TRUE(r.has_value()) << r.error();
        return out;
    }

    // Every schema object and every row of both tables, as one text.
    static std::string dump(DbConnection& db) {
        std::string out;
        auto collect = [&](const Row& row) {
            for (int i = 0; i < row.size(); ++i) out += row.text(i).value_or("<null>") + "|";
            out += "\n";
        };
        EXPECT_TRUE(query_rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name", {}, collect));
        EXPECT_TRUE(
            query_rows(db, fmt::format("SELECT {} FROM recording_sessions ORDER BY id", kSessionColumns), {}, collect));
        EXPECT_TRUE(query_rows(db, "SELECT * FROM volume_data ORDER BY id", {}, collect));
        return out;
    }

    static std::int64_t add_session(DbConnection& db, const char* name = "S") {
        auto id = insert_session(db, name, 100.0, 200.0);
        EXPECT_TRUE(id.has_value()) << id.error();
        return *id;
    }
};

TEST_F(DbTest, FreshDatabaseHasEveryColumnIndexAndWriteAheadLog) {
    auto db = prepared();
    EXPECT_TRUE(fs::exists(data() / "data.db"));
    EXPECT_EQ(columns(db, "recording_sessions"), kAllSessionColumns);
    EXPECT_EQ(columns(db, "volume_data"),
              (std::vector<std::string>{"id", "timestamp", "rms", "is_recording", "file_path"}));
    std::vector<std::string> indexes;
    ASSERT_TRUE(query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%' ORDER BY name",
                           {}, [&](const Row& r) { indexes.push_back(*r.text(0)); }));
    EXPECT_EQ(indexes, (std::vector<std::string>{"ix_recording_sessions_created_at", "ix_volume_data_file_path",
                                                 "ix_volume_data_file_path_timestamp", "ix_volume_data_timestamp"}));
    EXPECT_EQ(db.query_optional_text("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(db.query_int64("PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(db.query_int64("PRAGMA foreign_keys").value(), 1);
}

TEST_F(DbTest, PreparingTwiceChangesNothingAndResetsNothing) {
    auto db = prepared();
    auto id = add_session(db);
    ASSERT_TRUE(update_session_text_column(db, id, "ai_status", "done"));
    ASSERT_TRUE(insert_volume_row(db, 1.5, 0.25, true, "/r/a.m4a"));
    const std::string before = dump(db);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_database(root()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dump(db), before);
}

TEST_F(DbTest, OlderDatabasesGainTheMissingColumnsAtTheEndAndKeepTheirRows) {
    struct Case {
        const char* label;
        const char* create;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"first schema",
         "CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT DEFAULT 'Untitled Session',"
         " start_time REAL, end_time REAL, file_path TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);",
         kAllSessionColumns},
        {"without ai_status and ai_error",
         "CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, start_time REAL,"
         " end_time REAL, file_path TEXT, created_at TIMESTAMP, transcription_text TEXT, summary_markdown TEXT,"
         " report_markdown TEXT, methodology_markdown TEXT, review_markdown TEXT, analysis_outputs_json TEXT,"
         " template_tab_snapshot_json TEXT, session_analysis_templates_json TEXT);",
         {"id", "name", "start_time", "end_time", "file_path", "created_at", "transcription_text", "summary_markdown",
          "report_markdown", "methodology_markdown", "review_markdown", "analysis_outputs_json",
          "template_tab_snapshot_json", "session_analysis_templates_json", "ai_status", "ai_error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(data());
        {
            auto old = open();
            ASSERT_TRUE(old.exec(c.create));
            ASSERT_TRUE(
                old.exec("CREATE TABLE volume_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL,"
                         " rms REAL, is_recording INTEGER DEFAULT 0, file_path TEXT);"
                         "INSERT INTO volume_data (timestamp, rms, is_recording, file_path)"
                         " VALUES (10.0, 0.5, 1, '/r/x.m4a');"
                         "INSERT INTO recording_sessions (name, start_time, end_time, file_path, created_at)"
                         " VALUES ('Old', 1.0, 2.0, '/s/a.m4a', '2024-01-02 03:04:05');"));
        }
        auto db = prepared();
        EXPECT_EQ(columns(db, "recording_sessions"), c.want);
        auto row = load_session_row(db, 1);
        ASSERT_TRUE(row.has_value()) << row.error();
        ASSERT_TRUE(row->has_value());
        EXPECT_EQ((*row)->name, "Old");
        EXPECT_EQ((*row)->file_path, "/s/a.m4a");
        EXPECT_EQ((*row)->created_at, "2024-01-02 03:04:05");
        EXPECT_EQ((*row)->ai_status, std::nullopt);
        auto levels = load_volume_rows(db, 0, 100);
        ASSERT_TRUE(levels.has_value());
        EXPECT_EQ(*levels, (std::vector<VolumeRow>{{10.0, 0.5, true, "/r/x.m4a"}}));
    }
}

TEST_F(DbTest, StartUpResetsBusyJobsOnly) {
    struct Case {
        std::optional<std::string> status;
        bool busy;
    };
    const Case cases[] = {
        {"transcribing", true},
        {"analyzing:stpl_0_general_analysis", true},
        {"analyzing:", true},
        {"summarizing", true},
        {"generating_report", true},
        {"generating_methodology", true},
        {"generating_review", true},
        {"done", false},
        {"error", false},
        {std::nullopt, false},
        {"Transcribing", false},
        {"analyzing", false},
        {"Analyzing:x", false},
        {" analyzing:x", false},
        {"idle", false},
    };
    std::vector<std::int64_t> ids;
    {
        auto db = prepared();
        for (const auto& c : cases) {
            ids.push_back(add_session(db));
            ASSERT_TRUE(update_session_text_column(db, ids.back(), "ai_status", c.status));
            ASSERT_TRUE(update_session_text_column(db, ids.back(), "ai_error", "old error"));
        }
        EXPECT_TRUE(count_busy_ai_jobs(db).value());
        // The SQL form combines with a further condition without leaking into other rows.
        auto done_id = ids[7];
        EXPECT_EQ(
            db.query_int64(fmt::format("SELECT COUNT(*) FROM recording_sessions WHERE id = ?1 AND {}", kAiBusySql),
                           {done_id})
                .value(),
            0);
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_database(root()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "已重置 7 个因异常退出而卡住的 AI 任务\n");

    auto db = open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.status.value_or("<null>"));
        EXPECT_EQ(is_ai_busy(c.status), c.busy);
        auto row = load_session_row(db, ids[i]).value().value();
        if (c.busy) {
            EXPECT_EQ(row.ai_status, "error");
            EXPECT_EQ(row.ai_error, "应用异常退出，任务已中断");
        } else {
            EXPECT_EQ(row.ai_status, c.status);
            EXPECT_EQ(row.ai_error, "old error");
        }
    }
    EXPECT_FALSE(count_busy_ai_jobs(db).value());
}

TEST_F(DbTest, StartUpReturnsTemplateEntriesLeftRunningToError) {
    auto entry = [](const char* id, const char* status) {
        SessionAnalysisTemplate t;
        t.session_template_id = id;
        t.source_template_id = "general_analysis";
        t.title = "T";
        t.task_prompt = "P";
        t.status = status;
        t.result_markdown = std::string("old ") + id;
        return t;
    };
    std::int64_t running_id = 0, idle_id = 0, broken_id = 0;
    {
        auto db = prepared();
        running_id = add_session(db);
        idle_id = add_session(db);
        broken_id = add_session(db);
        auto list = serialize_session_templates({entry("stpl_0_a", "done"), entry("stpl_1_b", "running")}).value();
        ASSERT_TRUE(update_session_text_column(db, running_id, "session_analysis_templates_json", list));
        ASSERT_TRUE(update_session_text_column(db, running_id, "ai_status", "analyzing:stpl_1_b"));
        auto idle = serialize_session_templates({entry("stpl_0_running", "idle")}).value();
        ASSERT_TRUE(update_session_text_column(db, idle_id, "session_analysis_templates_json", idle));
        ASSERT_TRUE(update_session_text_column(db, broken_id, "session_analysis_templates_json", "[{\"running\""));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(prepare_database(root()).has_value());
    ::testing::internal::GetCapturedStderr();

    auto db = open();
    auto row = load_session_row(db, running_id).value().value();
    auto list = deserialize_session_template(row.session_analysis_templates_json).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], entry("stpl_0_a", "done"));
    EXPECT_EQ(list[1].status, "error");
    EXPECT_EQ(list[1].last_error, "应用异常退出，任务已中断");
    EXPECT_EQ(list[1].result_markdown, "old stpl_1_b");
    EXPECT_EQ(row.ai_status, "error");

    auto idle = load_session_row(db, idle_id).value().value();
    EXPECT_EQ(deserialize_session_template(idle.session_analysis_templates_json).value(),
              (std::vector<SessionAnalysisTemplate>{entry("stpl_0_running", "idle")}));
    EXPECT_EQ(load_session_row(db, broken_id).value()->session_analysis_templates_json, "[{\"running\"");
}

TEST_F(DbTest, PreparationFailsWhenTheFileCannotBeOpened) {
    fs::create_directories(data() / "data.db");
    auto r = prepare_database(root());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(open_db(root()).has_value());
}

// What a killed run leaves: data.db with a large write-ahead log that nobody checkpointed.
void leave_large_log(const fs::path& file, int rows) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE IF NOT EXISTS filler(b BLOB);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (int i = 0; i < rows; ++i)
        ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO filler VALUES (randomblob(65536))", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    sqlite3_close(raw);
}

// Two copies (a dev and a release one) start on one data root at the same moment; the other's
// log recovery or checkpoint holds data.db for a moment, here a connection with an exclusive
// lock. Both starts wait for it rather than fail with "database is locked".
TEST_F(DbTest, TwoStartsAtOnceBothWaitForALockHeldOnTheDatabase) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // A data root per round: the start keeps its connection to data.db for the process.
        const fs::path root = data() / fmt::format("round-{}", round);
        fs::create_directories(root);
        env_.set("KESTAN_DATA_DIR", root.string());
        const fs::path file = root / "data.db";
        leave_large_log(file, 144);  // 9 MiB of log
        ASSERT_GT(fs::file_size(fs::path(file.string() + "-wal")), 9u << 20);

        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        std::expected<void, std::string> first, second;
        std::thread a([&] { first = prepare_database(DataRoot(root)); });
        std::thread b([&] { second = prepare_database(DataRoot(root)); });
        // Held while both starts run into it (not a check: the starts must wait however long).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        a.join();
        b.join();
        EXPECT_TRUE(first.has_value()) << first.error();
        EXPECT_TRUE(second.has_value()) << second.error();
        auto db = std::move(open_db(DataRoot(root)).value());
        EXPECT_EQ(db.query_int64("SELECT COUNT(*) FROM filler").value(), 144);
        EXPECT_EQ(columns(db, "recording_sessions"), kAllSessionColumns);
    }
}

// A database file made with SQLite from `sql`, as bytes.
std::string database_bytes(const fs::path& file, const char* sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    return kestan::testing::read_text(file);
}

// A data.db that is not a database, was cut short, has a damaged page in the session table, or
// is a folder stops the start with a text that names the file and where it is and says what
// the user can do; the file stays as it was.
TEST_F(DbTest, ADamagedDatabaseIsNamedWithAdviceAndLeftAsItIs) {
    const std::string whole =
        database_bytes(tmp_.path() / "good.db",
                       "PRAGMA journal_mode=WAL; CREATE TABLE t(b BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
                       " INSERT INTO t SELECT randomblob(3000) FROM n;");
    const std::string sessions =
        database_bytes(tmp_.path() / "sessions.db",
                       "PRAGMA journal_mode=WAL; CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY, name TEXT,"
                       " transcription_text TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
                       " INSERT INTO recording_sessions (name, transcription_text) SELECT 'm', hex(randomblob(1500))"
                       " FROM n;");
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: a folder
        const char* says;
    };
    const Case cases[] = {
        {"not a database", std::string(400, 'x'), "is damaged (file is not a database)"},
        {"cut short", whole.substr(0, whole.size() / 2), "is damaged ("},
        {"a page of the session table overwritten", kestan::testing::middle_page_overwritten(sessions), "is damaged ("},
        {"a folder", std::nullopt, "is not a database file but a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = data() / c.name;
        env_.set("KESTAN_DATA_DIR", root.string());
        const fs::path file = root / "data.db";
        fs::create_directories(c.bytes ? root : file);
        if (c.bytes) kestan::testing::write_text(file, *c.bytes);

        auto r = prepare_database(DataRoot(root));
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(file.string() + " " + c.says), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("left as it is"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("cannot start"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("it aside"), std::string::npos) << r.error();
        if (c.bytes) {
            EXPECT_EQ(kestan::testing::read_text(file), *c.bytes);
        } else {
            EXPECT_TRUE(fs::is_directory(file));
            EXPECT_TRUE(fs::is_empty(file));
        }
    }
}

// A damaged page in the level history costs the start nothing: it is found by the look through
// every page, which names it as the start names damage, saying the program cannot go on.
TEST_F(DbTest, ADamagedLevelPageIsLeftToTheWholeCheck) {
    const std::string made = database_bytes(
        tmp_.path() / "levels.db",
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE volume_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, rms REAL,"
        " is_recording INTEGER DEFAULT 0, file_path TEXT);"
        "CREATE INDEX ix_volume_data_timestamp ON volume_data(timestamp);"
        "CREATE INDEX ix_volume_data_file_path ON volume_data(file_path);"
        "CREATE INDEX ix_volume_data_file_path_timestamp ON volume_data(file_path, timestamp);"
        "CREATE TABLE recording_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, start_time REAL,"
        " end_time REAL, file_path TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO recording_sessions (name, start_time, end_time, file_path) VALUES ('m', 1, 2, '');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
        " INSERT INTO volume_data (timestamp, rms, is_recording, file_path)"
        " SELECT i, 0.01, 1, '/data/recordings/recording_' || (i / 600) || '.m4a' FROM n;");
    struct Case {
        const char* name;
        std::string bytes;
        PageCheck::Outcome found;
    };
    const Case cases[] = {
        {"whole", made, PageCheck::Outcome::Whole},
        {"a level page overwritten", kestan::testing::middle_page_overwritten(made), PageCheck::Outcome::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = data() / c.name;
        const fs::path file = root / "data.db";
        kestan::testing::write_text(file, c.bytes);
        env_.set("KESTAN_DATA_DIR", root.string());
        auto started = prepare_database(DataRoot(root));
        ASSERT_TRUE(started.has_value()) << started.error();

        const PageCheck check = check_database_pages(DataRoot(root));
        EXPECT_EQ(check.outcome, c.found) << check.text;
        if (c.found == PageCheck::Outcome::Whole) {
            EXPECT_EQ(check.text, "");
            continue;
        }
        EXPECT_NE(check.text.find(file.string() + " is damaged ("), std::string::npos) << check.text;
        EXPECT_NE(check.text.find("cannot go on with it"), std::string::npos) << check.text;
        EXPECT_NE(check.text.find("it aside"), std::string::npos) << check.text;
    }
}

TEST_F(DbTest, InsertedSessionHasEmptyPathCurrentDateAndNoAiColumns) {
    auto db = prepared();
    auto id = add_session(db, "会议");
    EXPECT_EQ(add_session(db), id + 1);
    auto row = load_session_row(db, id).value().value();
    EXPECT_EQ(row.name, "会议");
    EXPECT_EQ(row.start_time, 100.0);
    EXPECT_EQ(row.end_time, 200.0);
    EXPECT_EQ(row.file_path, "");
    EXPECT_TRUE(std::regex_match(row.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << row.created_at;
    SessionRow blank_ai = row;
    blank_ai.transcription_text = blank_ai.summary_markdown = blank_ai.report_markdown = std::nullopt;
    blank_ai.methodology_markdown = blank_ai.review_markdown = blank_ai.ai_status = blank_ai.ai_error = std::nullopt;
    blank_ai.analysis_outputs_json = blank_ai.template_tab_snapshot_json = std::nullopt;
    blank_ai.session_analysis_templates_json = std::nullopt;
    EXPECT_EQ(row, blank_ai);

    ASSERT_TRUE(update_session_file_path(db, id, "/s/x.m4a"));
    EXPECT_EQ(load_session_row(db, id).value()->file_path, "/s/x.m4a");
    EXPECT_EQ(load_session_row(db, 999).value(), std::nullopt);

    EXPECT_EQ(delete_session_row(db, id).value(), 1);
    EXPECT_EQ(delete_session_row(db, id).value(), 0);
    EXPECT_EQ(load_session_row(db, id).value(), std::nullopt);
}

TEST_F(DbTest, TextColumnUpdateWritesOnlyTheFixedColumns) {
    auto db = prepared();
    auto id = add_session(db, "Keep");
    const char* accepted[] = {"transcription_text",
                              "summary_markdown",
                              "report_markdown",
                              "methodology_markdown",
                              "review_markdown",
                              "analysis_outputs_json",
                              "template_tab_snapshot_json",
                              "session_analysis_templates_json",
                              "ai_status",
                              "ai_error"};
    for (const char* col : accepted) {
        ASSERT_TRUE(update_session_text_column(db, id, col, std::string("v-") + col)) << col;
        auto v = db.query_optional_text(fmt::format("SELECT {} FROM recording_sessions WHERE id = ?1", col), {id});
        EXPECT_EQ(v.value(), std::string("v-") + col);
        ASSERT_TRUE(update_session_text_column(db, id, col, std::nullopt));
        EXPECT_EQ(
            db.query_optional_text(fmt::format("SELECT {} FROM recording_sessions WHERE id = ?1", col), {id}).value(),
            std::nullopt);
    }
    const std::string before = dump(db);
    for (const char* col :
         {"name", "file_path", "AI_STATUS", "ai_status = 'x', name", "ai_status; DROP TABLE volume_data"}) {
        EXPECT_TRUE(update_session_text_column(db, id, col, "changed").has_value()) << col;
    }
    EXPECT_EQ(dump(db), before);
    // A missing id is no error.
    EXPECT_TRUE(update_session_text_column(db, 999, "ai_status", "done").has_value());
    // Values are bound, never spliced.
    ASSERT_TRUE(update_session_text_column(db, id, "ai_error", "x'); DROP TABLE volume_data; --"));
    EXPECT_EQ(load_session_row(db, id).value()->ai_error, "x'); DROP TABLE volume_data; --");
    EXPECT_EQ(columns(db, "volume_data").size(), 5u);
}

TEST_F(DbTest, NameStatusSuffixReplacesEarlierSuffixes) {
    struct Case {
        const char* name;
        const char* suffix;
        const char* want;
    };
    const Case cases[] = {
        {"会议", " (音频处理失败)", "会议 (音频处理失败)"},
        {"会议 (无音频数据) (无音频数据)", " (音频处理失败)", "会议 (音频处理失败)"},
        {"会议 (音频处理失败)", " (无音频数据)", "会议 (无音频数据)"},
        {"会议 (无音频数据) (音频处理失败)", " (音频处理失败)", "会议 (无音频数据) (音频处理失败)"},
        {"会议 (音频处理失败) (无音频数据)", " (无音频数据)", "会议 (无音频数据)"},
        {"会议(无音频数据)", " (无音频数据)", "会议(无音频数据) (无音频数据)"},
    };
    auto db = prepared();
    for (const auto& c : cases) {
        auto id = add_session(db, c.name);
        ASSERT_TRUE(append_session_name_status(db, id, c.suffix));
        EXPECT_EQ(load_session_row(db, id).value()->name, c.want) << c.name;
    }
    EXPECT_FALSE(append_session_name_status(db, 999, " (无音频数据)").has_value());
}

TEST_F(DbTest, SessionLoadRefusesValuesOfTheWrongType) {
    struct Case {
        const char* label;
        const char* set;  // SQL assignment applied to a fresh row
        bool ok;
    };
    const Case cases[] = {
        // Numbers stored in TEXT columns become text, so blobs stand for the wrong type there.
        {"integer times convert", "start_time = 5, end_time = 6", true},
        {"non-text path and date read empty", "file_path = x'41', created_at = NULL", true},
        {"NULL name", "name = NULL", false},
        {"blob name", "name = x'41'", false},
        {"NULL start", "start_time = NULL", false},
        {"text end", "end_time = 'late'", false},
        {"blob ai_status", "ai_status = x'41'", false},
        {"blob outputs", "analysis_outputs_json = x'00'", false},
    };
    auto db = prepared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = add_session(db);
        ASSERT_TRUE(db.exec_bound(fmt::format("UPDATE recording_sessions SET {} WHERE id = ?1", c.set), {id}));
        auto row = load_session_row(db, id);
        ASSERT_EQ(row.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_NE(row.error().find("Invalid column type"), std::string::npos) << row.error();
        }
    }
    auto row = load_session_row(db, 1).value().value();
    EXPECT_EQ(row.start_time, 5.0);
    auto odd = load_session_row(db, 2).value().value();
    EXPECT_EQ(odd.file_path, "");
    EXPECT_EQ(odd.created_at, "");
}

TEST_F(DbTest, LevelRowsAreReadInRangeInOrderAndBadRowsAreSkipped) {
    auto db = prepared();
    ASSERT_TRUE(insert_volume_row(db, 30.0, 0.3, false, std::nullopt));
    ASSERT_TRUE(insert_volume_row(db, 10.0, 0.1, true, "/r/a.m4a"));
    ASSERT_TRUE(insert_volume_row(db, 20.0, 0.2, true, "/r/a.m4a"));
    ASSERT_TRUE(insert_volume_row(db, 40.0, 0.4, true, "/r/b.m4a"));
    ASSERT_TRUE(
        db.exec("INSERT INTO volume_data (timestamp, rms, is_recording, file_path) VALUES"
                " (NULL, 0.5, 0, NULL), (15.0, 'loud', 0, NULL), (16.0, 0.5, 'yes', NULL),"
                " (17.0, 0.5, 0, x'00'), (18, 1, 7, NULL), (19.0, 0.5, 4294967296, NULL);"));

    auto rows = load_volume_rows(db, 10.0, 30.0);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(*rows, (std::vector<VolumeRow>{{10.0, 0.1, true, "/r/a.m4a"},
                                             {18.0, 1.0, true, std::nullopt},
                                             {20.0, 0.2, true, "/r/a.m4a"},
                                             {30.0, 0.3, false, std::nullopt}}));
    EXPECT_TRUE(load_volume_rows(db, 30.0, 10.0).value().empty());
    EXPECT_EQ(load_volume_rows(db, 40.0, 40.0).value().size(), 1u);

    EXPECT_EQ(first_volume_timestamp(db, "/r/a.m4a").value(), 10.0);
    EXPECT_EQ(first_volume_timestamp(db, "/r/b.m4a").value(), 40.0);
    EXPECT_EQ(first_volume_timestamp(db, "/r/A.m4a").value(), std::nullopt);
}

TEST_F(DbTest, StatementsRefuseWrongParameterCountsAndSecondStatements) {
    auto db = prepared();
    auto few = db.exec_bound("UPDATE recording_sessions SET name = ?1 WHERE id = ?2", {"x"});
    ASSERT_FALSE(few.has_value());
    EXPECT_NE(few.error().find("Wrong number of parameters"), std::string::npos);
    EXPECT_FALSE(db.exec_bound("SELECT 1; DROP TABLE volume_data").has_value());
    EXPECT_EQ(columns(db, "volume_data").size(), 5u);
    auto bad = db.exec_bound("SELEC 1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("syntax error"), std::string::npos);
    EXPECT_FALSE(db.query_int64("SELECT 1 WHERE 0").has_value());
    EXPECT_EQ(db.query_optional_double("SELECT 1 WHERE 0").value(), std::nullopt);
}

}  // namespace
}  // namespace kestan::core
