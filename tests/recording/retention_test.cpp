#include "recording/retention.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <cstdint>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/settings.hpp"
#include "fake_converter.hpp"
#include "platform/lock.hpp"
#include "recording/wav.hpp"
#include "support/other_file_system.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

using testing::CopyingConverter;
using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr double T0 = 1'700'000'000.0;
// "Now" of the tests, with milliseconds so folder names and cut-offs show their precision.
const auto kNow = system_clock::time_point(1'800'000'000s + 123ms);
constexpr std::int64_t kNowMs = 1'800'000'000'123;
constexpr auto kDay = std::chrono::seconds(86'400);

void set_mtime(const fs::path& p, system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<fs::path> folders_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), e; !ec && it != e; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    return out;
}

class RetentionTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value());
        db_ = std::move(*db);
    }
    fs::path recordings() const { return data() / "recordings"; }
    fs::path trash() const { return data() / "Trash"; }

    fs::path fragment(const std::string& name, system_clock::time_point mtime) {
        fs::path p = recordings() / name;
        testing::write_text(p, "audio of " + name);
        set_mtime(p, mtime);
        return p;
    }

    void level(double ts, const char* path = nullptr) {
        ASSERT_TRUE(core::insert_volume_row(db_, ts, 0.25, path != nullptr,
                                            path ? std::optional<std::string_view>(path) : std::nullopt)
                        .has_value());
    }

    std::vector<double> level_times() {
        std::vector<double> out;
        EXPECT_TRUE(
            core::query_rows(db_, "SELECT timestamp FROM volume_data ORDER BY timestamp", {}, [&](const core::Row& r) {
                out.push_back(r.real(0));
            }).has_value());
        return out;
    }

    core::DbConnection db_;
    platform::ManualClock clock_{kNow};
};

// --- fragments -----------------------------------------------------------------------------

TEST_F(RetentionTest, ExpiredFragmentsMoveIntoOneBatchFolder) {
    const auto cutoff = kNow - 3 * kDay;
    fragment("old.m4a", cutoff - 1s);
    fragment("OLD_CAPS.WAV", cutoff - 10 * kDay);
    fragment("at_cutoff.m4a", cutoff);  // only strictly earlier times expire
    fragment("recent.wav", kNow - 1h);
    fragment("notes.txt", cutoff - 5 * kDay);        // not a fragment
    fragment(".rec_x.m4a.part", cutoff - 5 * kDay);  // an encoder's output in the making
    fs::create_directories(recordings() / "old_folder.wav");
    fs::create_symlink(recordings() / "old.m4a", recordings() / "link.m4a");

    ::testing::internal::CaptureStdout();
    auto moved = move_expired_fragments(root(), 3, clock_);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, 2u);

    const fs::path batch = trash() / fmt::format("recordings_expired_{}", kNowMs);
    EXPECT_EQ(testing::read_text(batch / "old.m4a"), "audio of old.m4a");
    EXPECT_TRUE(fs::exists(batch / "OLD_CAPS.WAV"));
    EXPECT_FALSE(fs::exists(recordings() / "old.m4a"));
    for (const char* stays : {"at_cutoff.m4a", "recent.wav", "notes.txt", "old_folder.wav", ".rec_x.m4a.part"}) {
        EXPECT_TRUE(fs::exists(recordings() / stays)) << stays;
    }
    EXPECT_TRUE(fs::is_symlink(recordings() / "link.m4a"));
    EXPECT_NE(out.find("[cleanup] moved expired fragment to Trash: " + (recordings() / "old.m4a").string()),
              std::string::npos)
        << out;
}

// "recordings" linked to another disk to make room: the rename into Trash crosses file systems,
// so the fragment is copied whole and only then removed.
TEST_F(RetentionTest, FragmentsOnAnotherFileSystemAreCopiedIntoTrashAndThenRemoved) {
    const testing::OtherFileSystem other(tmp_.path());
    if (other.dir().empty()) GTEST_SKIP() << "no second file system: " << other.how();
    fs::create_directories(other.dir() / "recordings");
    fs::create_directory_symlink(other.dir() / "recordings", recordings());
    const auto cutoff = kNow - 3 * kDay;
    const fs::path old = fragment("old.m4a", cutoff - 1s);
    testing::write_text(old, std::string(300'000, 'a'));
    set_mtime(old, cutoff - 1s);
    fragment("recent.m4a", kNow - 1h);

    ::testing::internal::CaptureStdout();
    auto moved = move_expired_fragments(root(), 3, clock_);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, 1u);
    const fs::path batch = trash() / fmt::format("recordings_expired_{}", kNowMs);
    EXPECT_EQ(testing::read_text(batch / "old.m4a"), std::string(300'000, 'a'));
    EXPECT_FALSE(fs::exists(other.dir() / "recordings" / "old.m4a"));
    EXPECT_TRUE(fs::exists(other.dir() / "recordings" / "recent.m4a"));
}

TEST_F(RetentionTest, NothingExpiredMakesNoTrashFolder) {
    // No "recordings" folder at all.
    auto none = move_expired_fragments(root(), 3, clock_);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);

    fragment("recent.m4a", kNow - 2 * kDay);
    auto moved = move_expired_fragments(root(), 3, clock_);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 0u);
    EXPECT_FALSE(fs::exists(trash()));
}

TEST_F(RetentionTest, ANameAlreadyInTheBatchFolderIsNeverOverwritten) {
    const fs::path batch = trash() / fmt::format("recordings_expired_{}", kNowMs);
    testing::write_text(batch / "rec_a.m4a", "earlier");
    testing::write_text(batch / "rec_b.wav", "earlier b");
    testing::write_text(batch / "rec_b_2.wav", "earlier b2");
    fragment("rec_a.m4a", kNow - 4 * kDay);
    fragment("rec_b.wav", kNow - 4 * kDay);

    auto moved = move_expired_fragments(root(), 3, clock_);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 2u);
    EXPECT_EQ(testing::read_text(batch / "rec_a.m4a"), "earlier");
    EXPECT_EQ(testing::read_text(batch / "rec_a_2.m4a"), "audio of rec_a.m4a");
    EXPECT_EQ(testing::read_text(batch / "rec_b_2.wav"), "earlier b2");
    EXPECT_EQ(testing::read_text(batch / "rec_b_3.wav"), "audio of rec_b.wav");
}

TEST_F(RetentionTest, BatchFolderThatCannotBeMadeMovesNothing) {
    fragment("old.m4a", kNow - 4 * kDay);
    testing::write_text(trash(), "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    auto moved = move_expired_fragments(root(), 3, clock_);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moved.has_value());
    EXPECT_NE(err.find("[cleanup] failed to create trash batch dir "), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(recordings() / "old.m4a"));
}

TEST_F(RetentionTest, WithoutARecordingsFolderRecoveryAndBackfillDoNothingSilently) {
    const double now_s = std::chrono::duration<double>(kNow.time_since_epoch()).count();
    level(now_s - 30 * 86'400.0);
    CopyingConverter conv;
    platform::ManualClock clock(kNow);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 0u);
    EXPECT_EQ(backfill_legacy_volume_rows(root(), clock, conv.runner), 0u);
    auto moved = move_expired_fragments(root(), 3, clock_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(conv.runner.calls().empty());
    EXPECT_FALSE(fs::exists(recordings()));
    EXPECT_FALSE(fs::exists(trash()));
    // The level rows are archived as usual.
    auto archived = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(archived.has_value()) << archived.error();
    EXPECT_EQ(*archived, 1);
}

// A clock that runs a hook on its n-th reading.
class HookClock final : public platform::Clock {
public:
    HookClock(system_clock::time_point t, int on_read, std::function<void()> hook)
        : inner_(t), on_read_(on_read), hook_(std::move(hook)) {}
    system_clock::time_point now() const override {
        if (++reads_ == on_read_) hook_();
        return inner_.now();
    }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { inner_.advance(d); }

private:
    platform::ManualClock inner_;
    int on_read_;
    std::function<void()> hook_;
    mutable int reads_ = 0;
};

TEST_F(RetentionTest, AFragmentSwappedForALinkOutOfTheFolderIsSkipped) {
    const auto old = kNow - 10 * kDay;
    fragment("a.m4a", old);
    fragment("b.m4a", old);
    // The pass handles them in listing order: the first is moved, the second is swapped for
    // a link to a file elsewhere while the first one's batch folder is made (the clock's
    // second reading; the first gives the cut-off). The listing still calls it a plain file,
    // so only the check of where its path leads can keep it in place.
    std::vector<fs::path> order;
    for (const auto& e : fs::directory_iterator(recordings())) order.push_back(e.path());
    ASSERT_EQ(order.size(), 2u);
    const fs::path first = order[0], second = order[1];
    const fs::path outside = data() / "elsewhere" / "private.m4a";
    testing::write_text(outside, "not a fragment");
    set_mtime(outside, old);
    HookClock clock(kNow, 2, [&] {
        fs::remove(second);
        fs::create_symlink(outside, second);
        set_mtime(second, old);
    });

    ::testing::internal::CaptureStderr();
    auto moved = move_expired_fragments(root(), 3, clock);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, 1u);
    EXPECT_NE(err.find("[cleanup] skip path outside recordings: " + second.string()), std::string::npos) << err;
    const fs::path batch = trash() / fmt::format("recordings_expired_{}", kNowMs);
    EXPECT_TRUE(fs::exists(batch / first.filename()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch / second.filename())));
    EXPECT_TRUE(fs::is_symlink(second));
    EXPECT_EQ(testing::read_text(outside), "not a fragment");
}

// --- level rows ----------------------------------------------------------------------------

class ArchiveTest : public RetentionTest {
protected:
    // Cut-off of a 3-day period at kNow.
    const double cutoff = std::chrono::duration<double>((kNow - 3 * kDay).time_since_epoch()).count();

    void SetUp() override {
        RetentionTest::SetUp();
        ASSERT_TRUE(core::insert_session(db_, "s", cutoff - 500, cutoff - 400).has_value());
        level(cutoff - 900, "/r/rec_1.m4a");  // old, outside: archived
        level(cutoff - 500);                  // session start: inside
        level(cutoff - 450);                  // inside
        level(cutoff - 400);                  // session end: inside
        level(cutoff - 100);                  // old, outside: archived
        level(cutoff);                        // at the cut-off: stays
        level(cutoff + 100);                  // recent
    }

    fs::path archive_db() const {
        return trash() / fmt::format("volume_data_expired_{}", kNowMs) / "volume_data.sqlite";
    }
};

TEST_F(ArchiveTest, OldRowsOutsideSessionsMoveToTheArchiveDatabase) {
    auto deleted = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(*deleted, 2);
    EXPECT_EQ(level_times(), (std::vector<double>{cutoff - 500, cutoff - 450, cutoff - 400, cutoff, cutoff + 100}));

    auto arch = core::open_db_at(archive_db());
    ASSERT_TRUE(arch.has_value());
    struct Archived {
        std::int64_t id;
        double ts, rms;
        std::int64_t rec;
        std::optional<std::string> path;
        double archived_at;
    };
    std::vector<Archived> rows;
    ASSERT_TRUE(core::query_rows(*arch,
                                 "SELECT id, timestamp, rms, is_recording, file_path, archived_at "
                                 "FROM volume_data_archive ORDER BY timestamp",
                                 {},
                                 [&](const core::Row& r) {
                                     rows.push_back(
                                         {r.int64(0), r.real(1), r.real(2), r.int64(3), r.text(4), r.real(5)});
                                 })
                    .has_value());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].ts, cutoff - 900);
    EXPECT_EQ(rows[0].rms, 0.25);
    EXPECT_EQ(rows[0].rec, 1);
    EXPECT_EQ(rows[0].path, "/r/rec_1.m4a");
    EXPECT_EQ(rows[1].id, 5);
    EXPECT_EQ(rows[1].path, std::nullopt);
    EXPECT_GT(rows[0].archived_at, 1.6e9);  // SQLite's own clock

    // Nothing left to archive: no second folder.
    auto again = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(folders_starting(trash(), "volume_data_expired_").size(), 1u);
}

TEST_F(ArchiveTest, AFailedDeleteLeavesNoCopyInTheArchive) {
    ASSERT_TRUE(db_.exec("CREATE TRIGGER keep BEFORE DELETE ON volume_data "
                         "BEGIN SELECT RAISE(ABORT, 'rows are pinned'); END;")
                    .has_value());
    auto deleted = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_NE(deleted.error().find("rows are pinned"), std::string::npos) << deleted.error();
    EXPECT_EQ(level_times().size(), 7u);

    // The archive holds none of the rows still in place: it is gone, with its folder.
    EXPECT_FALSE(fs::exists(archive_db()));
    EXPECT_FALSE(fs::exists(archive_db().parent_path()));

    // The connection is usable again afterwards (no transaction or attachment left open).
    ASSERT_TRUE(db_.exec("DROP TRIGGER keep;").has_value());
    auto retry = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(retry.has_value()) << retry.error();
    EXPECT_EQ(*retry, 2);
}

// A run killed before its delete began, between two of its delete batches, or before the
// archive took its name, leaves a pending archive; the next pass makes it untouched or whole, so
// every row ends up in exactly one place.
TEST_F(ArchiveTest, AnArchiveCutShortIsSettledByTheNextPass) {
    struct Case {
        const char* killed;
        int rows_left_data_db;  // of the two archived
        std::int64_t archived_by_next_pass;
    } cases[] = {{"before the delete began", 0, 2},
                 {"between two delete batches", 1, 0},
                 {"before the archive took its name", 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.killed);
        std::error_code ec;
        fs::remove_all(trash(), ec);
        ASSERT_TRUE(db_.exec("DELETE FROM volume_data;").has_value());
        level(cutoff - 900, "/r/rec_1.m4a");
        level(cutoff - 100);
        level(cutoff + 100);
        const fs::path left = trash() / "volume_data_expired_1" / "volume_data.sqlite.part";
        fs::create_directories(left.parent_path());
        ASSERT_TRUE(db_.exec_bound("ATTACH DATABASE ?1 AS cut", {left.string()}).has_value());
        ASSERT_TRUE(db_.exec("CREATE TABLE cut.volume_data_archive (id INTEGER, timestamp REAL, rms REAL, "
                             "is_recording INTEGER, file_path TEXT, archived_at REAL);")
                        .has_value());
        ASSERT_TRUE(db_.exec_bound("INSERT INTO cut.volume_data_archive SELECT id, timestamp, rms, is_recording, "
                                   "file_path, 0 FROM main.volume_data WHERE timestamp < ?1",
                                   {cutoff})
                        .has_value());
        const double gone_below[] = {cutoff - 900, cutoff - 500, cutoff};
        ASSERT_TRUE(db_.exec_bound("DELETE FROM volume_data WHERE timestamp < ?1", {gone_below[c.rows_left_data_db]})
                        .has_value());
        ASSERT_TRUE(db_.exec("DETACH DATABASE cut;").has_value());

        auto archived = archive_expired_volume_data(root(), 3, clock_);
        ASSERT_TRUE(archived.has_value()) << archived.error();
        EXPECT_EQ(*archived, c.archived_by_next_pass);
        EXPECT_EQ(level_times(), (std::vector<double>{cutoff + 100}));
        EXPECT_FALSE(fs::exists(left));
        std::int64_t in_archives = 0;
        for (const auto& folder : folders_starting(trash(), "volume_data_expired_")) {
            auto arch = core::open_db_at(folder / "volume_data.sqlite");
            ASSERT_TRUE(arch.has_value());
            in_archives += arch->query_int64("SELECT COUNT(*) FROM volume_data_archive").value_or(-100);
        }
        EXPECT_EQ(in_archives, 2) << "each old row in exactly one archive";
    }
}

// A pass with nothing new to archive that only finishes the delete of a run cut short leaves the
// write-ahead log at its kept size, as a pass that archives does.
TEST_F(ArchiveTest, APassThatOnlySettlesAnArchiveCutShortLeavesTheLogSmall) {
    constexpr int kRows = 100'000;
    ASSERT_TRUE(db_.exec("DELETE FROM volume_data;").has_value());
    ASSERT_TRUE(db_.exec_bound("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                               "INSERT INTO volume_data (timestamp, rms, is_recording, file_path) "
                               "SELECT ?2 - 1000 - i, 0.01, 1, '/r/rec_2.m4a' FROM n",
                               {kRows, cutoff})
                    .has_value());
    level(cutoff + 100);
    const fs::path left = trash() / "volume_data_expired_1" / "volume_data.sqlite.part";
    fs::create_directories(left.parent_path());
    ASSERT_TRUE(db_.exec_bound("ATTACH DATABASE ?1 AS cut", {left.string()}).has_value());
    ASSERT_TRUE(db_.exec("CREATE TABLE cut.volume_data_archive AS SELECT id, timestamp, rms, is_recording, file_path, "
                         "0 AS archived_at FROM main.volume_data WHERE timestamp < " +
                         fmt::format("{}", cutoff))
                    .has_value());
    ASSERT_TRUE(db_.exec("DETACH DATABASE cut;").has_value());
    // The run was cut after its first delete batch.
    ASSERT_TRUE(db_.exec("DELETE FROM volume_data WHERE id <= 1000;").has_value());
    core::shrink_wal(db_);

    auto archived = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(archived.has_value()) << archived.error();
    EXPECT_EQ(*archived, 0);
    EXPECT_EQ(level_times(), (std::vector<double>{cutoff + 100}));
    EXPECT_TRUE(fs::exists(left.parent_path() / "volume_data.sqlite"));
    std::error_code ec;
    const auto wal = fs::file_size(data() / "data.db-wal", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_LE(wal, static_cast<std::uintmax_t>(core::kWalReserveBytes) + (64 << 10));
}

TEST_F(ArchiveTest, APendingArchiveThatCannotBeCheckedIsLeftInPlace) {
    const fs::path left = trash() / "volume_data_expired_1" / "volume_data.sqlite.part";
    testing::write_text(left, std::string(8192, 'x'));  // not a database: the check fails
    ::testing::internal::CaptureStderr();
    auto archived = archive_expired_volume_data(root(), 3, clock_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(archived.has_value()) << archived.error();
    EXPECT_EQ(*archived, 2);
    EXPECT_EQ(testing::read_text(left), std::string(8192, 'x'));
    EXPECT_NE(err.find("[cleanup] cannot check an earlier archive, left in place: " + left.string()), std::string::npos)
        << err;
}

// The pass holds a lock on a file of the data root, which another process (here another open
// file of the same lock) holding it makes the pass wait for; a pending archive it finds once it
// has the lock is never one in the making.
TEST_F(ArchiveTest, APassWaitsForTheArchiveLockOfAnotherCopy) {
    auto other = platform::FileLock::try_acquire(data() / ".volume_archive.lock");
    ASSERT_TRUE(other.has_value() && other->has_value());
    auto pass = std::async(std::launch::async, [&] { return archive_expired_volume_data(root(), 3, clock_); });
    EXPECT_EQ(pass.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(level_times().size(), 7u);
    other->reset();
    ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
    auto deleted = pass.get();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(*deleted, 2);
}

// Connections opened on a thread marked slow run SQLite's steps at a fraction of their speed,
// as on a loaded machine: a pause of 100 µs every 8 virtual-machine steps.
thread_local bool t_slow = false;
int slow_step(void*) {
    ::usleep(100);
    return 0;
}
int slow_if_marked(sqlite3* db, char**, const sqlite3_api_routines*) {
    if (t_slow) sqlite3_progress_handler(db, 8, slow_step, nullptr);
    return SQLITE_OK;
}

// A user's rename beside an archive of many rows on a slow machine is never refused: each of the
// pass's write transactions ends after a bounded time of work whatever its row count, and the
// pause after it lets every waiting writer in. (Batches of a fixed number of rows held the lock
// here for longer than a writer waits.)
TEST_F(ArchiveTest, RenamesBesideASlowArchiveAreNeverRefused) {
    const auto restore = core::busy_timeout();
    core::set_busy_timeout(1000ms);
    struct Restore {
        std::chrono::milliseconds t;
        ~Restore() {
            core::set_busy_timeout(t);
            sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(slow_if_marked));
        }
    } restored{restore};
    constexpr int kRows = 1500;
    ASSERT_TRUE(db_.exec_bound("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                               "INSERT INTO volume_data (timestamp, rms, is_recording, file_path) "
                               "SELECT ?2 - 2000 - i, 0.01, 0, NULL FROM n",
                               {kRows, cutoff})
                    .has_value());
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(slow_if_marked)), SQLITE_OK);

    auto pass = std::async(std::launch::async, [&] {
        t_slow = true;
        return archive_expired_volume_data(root(), 3, clock_);
    });
    int renames = 0;
    std::vector<std::string> refused;
    double longest = 0;
    while (pass.wait_for(20ms) != std::future_status::ready) {
        auto db = core::open_db(root());
        ASSERT_TRUE(db.has_value()) << db.error();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = db->exec_bound("UPDATE recording_sessions SET name = ?1", {fmt::format("rename {}", ++renames)});
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r) refused.push_back(r.error());
    }
    auto deleted = pass.get();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(*deleted, kRows + 2);
    EXPECT_GT(renames, 1) << "the pass ended before a rename could meet it";
    EXPECT_TRUE(refused.empty()) << refused.size() << " of " << renames << " renames refused, first: " << refused[0];
    std::printf("%d renames beside the pass, the longest waited %.3f s\n", renames, longest);
}

// The rule on merged session ranges picks exactly the rows the plain statement picks, for
// ranges that overlap, nest, touch, run backwards, lack an end or end in a text, over more rows
// than one delete batch.
TEST_F(ArchiveTest, SessionRangesCoverTheRowsThePlainRuleCovers) {
    ASSERT_TRUE(db_.exec("DELETE FROM volume_data; DELETE FROM recording_sessions;").has_value());
    const double t = cutoff - 5000;
    struct Range {
        std::optional<double> start;
        core::DbValue end;
    } ranges[] = {{t + 100, t + 300},  {t + 200, t + 250},       {t + 250, t + 400},   {t + 400, t + 410},
                  {t + 900, t + 800},  {t + 1000, nullptr},      {t + 1500, t + 1500}, {std::nullopt, t + 2000},
                  {t + 4000, "later"}, {t + 2500.5, t + 2600.25}};
    for (const auto& r : ranges) {
        ASSERT_TRUE(db_.exec_bound("INSERT INTO recording_sessions (name, start_time, end_time) VALUES ('s', ?1, ?2)",
                                   {r.start, r.end})
                        .has_value());
    }
    ASSERT_TRUE(db_.exec("BEGIN;").has_value());
    for (int i = 0; i < 5000; ++i) level(t + i * 1.0 + (i % 7 == 0 ? 0.5 : 0.0));
    level(cutoff + 10);
    ASSERT_TRUE(db_.exec("COMMIT;").has_value());
    std::vector<double> expected;
    ASSERT_TRUE(core::query_rows(
                    db_,
                    fmt::format("SELECT timestamp FROM volume_data WHERE NOT ({}) ORDER BY timestamp", kArchiveRowRule),
                    {cutoff}, [&](const core::Row& r) { expected.push_back(r.real(0)); })
                    .has_value());

    auto deleted = archive_expired_volume_data(root(), 3, clock_);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(level_times(), expected);
    EXPECT_EQ(*deleted, 5001 - static_cast<std::int64_t>(expected.size()));
    EXPECT_GT(*deleted, 3000);
}

// --- the passes ----------------------------------------------------------------------------

// Sleeps move the manual clock; the thread body is stopped after a given number of days.
class DayClock final : public platform::Clock {
public:
    DayClock(system_clock::time_point start, int days) : inner_(start), days_(days) {}
    system_clock::time_point now() const override { return inner_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        sleeps.push_back(d);
        inner_.advance(d);
        if (static_cast<int>(sleeps.size()) == days_) stop.request_stop();
    }
    std::vector<std::chrono::nanoseconds> sleeps;
    std::stop_source stop;

private:
    platform::ManualClock inner_;
    int days_;
};

TEST_F(RetentionTest, DailyCleanupRunsAtOnceAndThenEveryDay) {
    ASSERT_TRUE(
        core::update_recorder_settings(root(), [](core::json& s) { s["recording_retention_days"] = 3; }).has_value());
    fragment("four_days.m4a", kNow - 4 * kDay);
    fragment("two_and_a_half_days.m4a", kNow - 60h);
    const double now_s = std::chrono::duration<double>(kNow.time_since_epoch()).count();
    level(now_s - 4 * 86'400.0);
    level(now_s - 60 * 3'600.0);

    DayClock clock(kNow, 2);
    ::testing::internal::CaptureStdout();
    run_daily_cleanup(root(), clock, clock.stop.get_token());
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{kDay, kDay}));
    EXPECT_FALSE(fs::exists(recordings() / "four_days.m4a"));
    EXPECT_FALSE(fs::exists(recordings() / "two_and_a_half_days.m4a"));  // expired by the second pass
    EXPECT_EQ(folders_starting(trash(), "recordings_expired_").size(), 2u);
    EXPECT_EQ(folders_starting(trash(), "volume_data_expired_").size(), 2u);
    EXPECT_TRUE(level_times().empty());
    EXPECT_NE(out.find("[cleanup] moved 1 expired recording fragment(s) to Trash"), std::string::npos) << out;
    EXPECT_NE(out.find("[cleanup] deleted 1 expired volume_data row(s) outside session ranges"), std::string::npos)
        << out;
}

// While recorder_settings.json cannot be read, or its period is not a number, the default 15 days
// may be shorter than what the user chose: the daily pass moves nothing and says why.
TEST_F(RetentionTest, DailyCleanupMovesNothingWhileTheStoredPeriodCannotBeRead) {
    const std::string file = (data() / "recorder_settings.json").string();
    struct Case {
        const char* text;
        std::string says;
    };
    const Case cases[] = {
        {R"({"recording_retention_days": 30,)", file + " cannot be read"},
        {R"({"recording_retention_days": "thirty"})", "recording_retention_days in " + file + R"( is not a number)"},
    };
    const double now_s = std::chrono::duration<double>(kNow.time_since_epoch()).count();
    fragment("twenty_days.m4a", kNow - 20 * kDay);
    level(now_s - 20 * 86'400.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::write_text(data() / "recorder_settings.json", c.text);
        DayClock clock(kNow, 1);
        ::testing::internal::CaptureStderr();
        run_daily_cleanup(root(), clock, clock.stop.get_token());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::exists(recordings() / "twenty_days.m4a"));
        EXPECT_EQ(level_times().size(), 1u);
        EXPECT_NE(err.find("[cleanup] skipped: " + c.says), std::string::npos) << err;
    }
}

TEST_F(RetentionTest, RetentionChangeUsesTheGivenPeriod) {
    // The file still says 15 days; the route passes the new value.
    fragment("four_days.m4a", kNow - 4 * kDay);
    const double now_s = std::chrono::duration<double>(kNow.time_since_epoch()).count();
    level(now_s - 5 * 86'400.0);

    ::testing::internal::CaptureStdout();
    run_retention_change_cleanup(root(), 3, clock_);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(recordings() / "four_days.m4a"));
    EXPECT_NE(out.find("[cleanup] moved 1 fragment(s) to Trash after retention change"), std::string::npos) << out;
    EXPECT_NE(out.find("[cleanup] deleted 1 volume_data row(s) outside session ranges after retention change"),
              std::string::npos)
        << out;
}

// --- start-up recovery ---------------------------------------------------------------------

// A fragment as a crash leaves it: the header still says 0 frames.
fs::path crashed_wav(const fs::path& p, std::size_t samples) {
    auto h = wav_header(0, 16000, 1);
    std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
    bytes.append(samples * 2, '\x01');
    testing::write_text(p, bytes);
    return p;
}

std::uint32_t u32_at(const std::string& s, std::size_t off) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[off])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 3])) << 24;
}

TEST_F(RetentionTest, LeftoverWavsAreRepairedAndEncoded) {
    crashed_wav(recordings() / "rec_2026-03-01_14-05-09.WAV", 478);  // 1,000 bytes
    testing::write_text(recordings() / "tiny.wav", std::string(40, 'R'));
    testing::write_text(recordings() / "plain.wav", std::string(100, 'x'));
    testing::write_text(recordings() / "done.m4a", "encoded");

    CopyingConverter conv;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 1u);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();

    const fs::path m4a = recordings() / "rec_2026-03-01_14-05-09.m4a";
    EXPECT_FALSE(fs::exists(recordings() / "rec_2026-03-01_14-05-09.WAV"));
    // The fake encoder copied the repaired WAV: its sizes now follow the file length.
    std::string encoded = testing::read_text(m4a);
    ASSERT_EQ(encoded.size(), 1000u);
    EXPECT_EQ(u32_at(encoded, 4), 992u);
    EXPECT_EQ(u32_at(encoded, 40), 956u);
    EXPECT_EQ(conv.encode_calls(), 1u);

    EXPECT_TRUE(fs::exists(recordings() / "tiny.wav"));
    EXPECT_TRUE(fs::exists(recordings() / "plain.wav"));
    EXPECT_EQ(testing::read_text(recordings() / "done.m4a"), "encoded");
    EXPECT_NE(err.find("[recovery] failed to repair WAV header " + (recordings() / "tiny.wav").string() +
                       ": file too small for WAV header"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("plain.wav: not a RIFF file"), std::string::npos) << err;
    EXPECT_NE(out.find("[recovery] converted orphan WAV: " + m4a.string()), std::string::npos) << out;
    EXPECT_NE(out.find("[kestan] recovered 1 orphan WAV file(s)"), std::string::npos) << out;
}

// A recorder in a process of its own: it opens a fragment, writes `first` samples, says so on
// `ready`, and then either waits for a byte on `go` to write `then` more and finish, or (go
// -1) waits to be killed.
pid_t recorder_process(const fs::path& wav, std::size_t first, std::size_t then, int ready, int go) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto w = create_stream_wav(wav);
    if (!w) ::_exit(2);
    std::vector<float> block(first, 0.25f);
    if (!append_stream_wav(*w, block)) ::_exit(3);
    char c = 'r';
    if (::write(ready, &c, 1) != 1) ::_exit(4);
    if (go < 0) {
        for (;;) ::pause();
    }
    if (::read(go, &c, 1) != 1) ::_exit(5);
    block.assign(then, -0.25f);
    if (!append_stream_wav(*w, block)) ::_exit(6);
    (void)finish_stream_wav(*w);
    ::_exit(0);
}

TEST_F(RetentionTest, AWavARunningRecorderHoldsIsLeftAndOneOfAKilledRecorderIsRecovered) {
    fs::create_directories(recordings());
    const fs::path live = recordings() / "rec_live.wav";
    const fs::path dead = recordings() / "rec_dead.wav";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t live_pid = recorder_process(live, 1600, 3200, ready[1], go[0]);
    const pid_t dead_pid = recorder_process(dead, 800, 0, ready[1], -1);
    ASSERT_GT(live_pid, 0);
    ASSERT_GT(dead_pid, 0);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::kill(dead_pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead_pid, &status, 0), dead_pid);

    CopyingConverter conv;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 1u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(live.string() + " is being recorded by a running copy, left alone"), std::string::npos) << out;
    EXPECT_EQ(conv.encode_calls(), 1u);
    // The killed one's fragment is repaired and encoded as before.
    EXPECT_FALSE(fs::exists(dead));
    const std::string encoded = testing::read_text(recordings() / "rec_dead.m4a");
    EXPECT_EQ(u32_at(encoded, 40), 1600u);
    // The running one's is untouched: no repair, no encode, and it goes on growing.
    EXPECT_FALSE(fs::exists(recordings() / "rec_live.m4a"));
    EXPECT_EQ(u32_at(testing::read_text(live), 40), 0u);

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::waitpid(live_pid, &status, 0), live_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto whole = read_wav_mono(live);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->samples.size(), 4800u);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // Its recorder has let go of it now: the next start takes it for a leftover.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 1u);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(RetentionTest, AFinishedFragmentStaysHeldUntilItsEncoderIsDone) {
    fs::create_directories(recordings());
    const fs::path wav = recordings() / "rec_closed.wav";
    auto w = create_stream_wav(wav);
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE(append_stream_wav(*w, std::vector<float>(320, 0.5f)));
    std::optional<WavHold> hold(finish_stream_wav(*w));
    ASSERT_TRUE(hold->held());
    // A second recorder that picked the same name cannot take it over either.
    auto other = create_stream_wav(wav);
    EXPECT_FALSE(other.has_value());
    EXPECT_EQ(read_wav_mono(wav)->samples.size(), 320u);

    CopyingConverter conv;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 0u);
    hold.reset();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 1u);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(recordings() / "rec_closed.m4a"));
}

TEST_F(RetentionTest, AWavThatCannotBeEncodedStays) {
    const fs::path wav = crashed_wav(recordings() / "rec_x.wav", 100);
    CopyingConverter conv;
    conv.encode_ok = false;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_orphan_wavs(root(), conv.runner), 0u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(u32_at(testing::read_text(wav), 40), 200u);  // repaired all the same
    // The encoder's partial output went with the failure: the next start tries again, and
    // until then the level rows' m4a path leads to the WAV.
    EXPECT_EQ(folders_starting(recordings(), ""), std::vector<fs::path>{wav});
    EXPECT_NE(err.find("[recovery] failed to convert " + wav.string() + ", keeping WAV"), std::string::npos) << err;
}

TEST_F(RetentionTest, RealEncoderTurnsACrashedFragmentIntoM4a) {
    platform::SpawnProcessRunner real;
    auto probe = real.run("ffmpeg", {"-version"});
    if (!probe || !probe->success()) GTEST_SKIP() << "ffmpeg not installed";
    crashed_wav(recordings() / "rec_real.wav", 16000);  // one second, header says nothing
    EXPECT_EQ(recover_orphan_wavs(root(), real), 1u);
    EXPECT_FALSE(fs::exists(recordings() / "rec_real.wav"));
    EXPECT_GE(fs::file_size(recordings() / "rec_real.m4a"), 32u);
}

// --- legacy level rows ---------------------------------------------------------------------

TEST_F(RetentionTest, LegacyRecordingsGetOneLevelRowPerSecond) {
    const std::uint64_t T = 1'650'000'000;
    const fs::path wav = recordings() / fmt::format("recording_{}.wav", T);
    fs::create_directories(recordings());
    ASSERT_TRUE(write_wav_file(wav, std::vector<std::int16_t>(3500), 1000).has_value());  // 3.5 s
    // An m4a that already has rows up to U + 1 continues from there.
    const std::uint64_t U = 1'660'000'000;
    const fs::path m4a = recordings() / fmt::format("recording_{}.m4a", U);
    testing::write_text(m4a, "m4a");
    level(static_cast<double>(U), m4a.c_str());
    level(static_cast<double>(U + 1), m4a.c_str());
    // Not of the old scheme, or too short.
    ASSERT_TRUE(write_wav_file(recordings() / "rec_2026-03-01_14-05-09.wav", std::vector<std::int16_t>(3000), 1000));
    ASSERT_TRUE(write_wav_file(recordings() / "recording_12ab.wav", std::vector<std::int16_t>(3000), 1000));
    ASSERT_TRUE(write_wav_file(recordings() / "recording_1600000000.wav", std::vector<std::int16_t>(150), 1000));

    CopyingConverter conv;
    conv.probe_seconds = 2.2;
    platform::ManualClock clock(kNow);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(backfill_legacy_volume_rows(root(), clock, conv.runner), 5u);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clock.now(), kNow + 3s);  // it waits 3 s first
    EXPECT_NE(out.find("[kestan] backfilled 5 volume_data row(s) for recordings"), std::string::npos) << out;

    std::vector<core::VolumeRow> rows;
    auto loaded = core::load_volume_rows(db_, 0, 2e9);
    ASSERT_TRUE(loaded.has_value());
    std::vector<double> wav_times, m4a_times;
    for (const auto& r : *loaded) {
        ASSERT_TRUE(r.file_path.has_value());
        EXPECT_TRUE(r.is_recording);
        if (*r.file_path == wav.string()) {
            wav_times.push_back(r.timestamp);
            EXPECT_EQ(r.rms, 0.0);
        } else if (*r.file_path == m4a.string()) {
            m4a_times.push_back(r.timestamp);
        } else {
            ADD_FAILURE() << "row for " << *r.file_path;
        }
    }
    const double t = static_cast<double>(T), u = static_cast<double>(U);
    EXPECT_EQ(wav_times, (std::vector<double>{t, t + 1, t + 2, t + 3}));
    EXPECT_EQ(m4a_times, (std::vector<double>{u, u + 1, u + 2}));

    EXPECT_EQ(backfill_legacy_volume_rows(root(), clock, conv.runner), 0u);  // a second pass adds none
}

}  // namespace
}  // namespace kestan::recording
