#include "recording/retention.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <optional>
#include <system_error>
#include <vector>

#include "core/db.hpp"
#include "core/level_archive.hpp"
#include "core/level_rows.hpp"
#include "core/paths.hpp"
#include "core/session_store.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"
#include "recording/wav.hpp"

namespace kestan::recording {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

system_clock::time_point cutoff_time(std::uint32_t days, const platform::Clock& clock) {
    auto now = clock.now();
    auto back = std::chrono::seconds(static_cast<std::int64_t>(days) * kSecondsPerDay);
    if (now.time_since_epoch() < back) return system_clock::time_point{};
    return now - back;
}

std::int64_t unix_millis(const platform::Clock& clock) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

std::string lower_ext(const fs::path& p) {
    auto e = p.extension().string();
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    return core::to_lower_ascii(e);
}

// Entries of a folder taken before anything is moved, so moves cannot disturb the listing.
std::expected<std::vector<fs::directory_entry>, std::string> list_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<fs::directory_entry> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

bool is_plain_file(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec) && !e.is_symlink(ec);
}

std::optional<system_clock::time_point> modified_time(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

void report_fragments(const std::expected<std::size_t, std::string>& r, bool after_change) {
    if (!r) {
        if (after_change) {
            fmt::print(stderr, "[cleanup] error after retention change: {}\n", r.error());
        } else {
            fmt::print(stderr, "[cleanup] {}\n", r.error());
        }
    } else if (*r > 0) {
        if (after_change) {
            fmt::print("[cleanup] moved {} fragment(s) to Trash after retention change\n", *r);
        } else {
            fmt::print("[cleanup] moved {} expired recording fragment(s) to Trash\n", *r);
        }
    }
    std::fflush(stdout);
}

void report_rows(const std::expected<std::int64_t, std::string>& r, bool after_change) {
    if (!r) {
        if (after_change) {
            fmt::print(stderr, "[cleanup] volume_data cleanup error after retention change: {}\n", r.error());
        } else {
            fmt::print(stderr, "[cleanup] volume_data cleanup error: {}\n", r.error());
        }
    } else if (*r > 0) {
        if (after_change) {
            fmt::print("[cleanup] deleted {} volume_data row(s) outside session ranges after retention change\n", *r);
        } else {
            fmt::print("[cleanup] deleted {} expired volume_data row(s) outside session ranges\n", *r);
        }
    }
    std::fflush(stdout);
}

}  // namespace

std::expected<std::size_t, std::string> move_expired_fragments(const core::DataRoot& root, std::uint32_t days,
                                                               const platform::Clock& clock) {
    std::error_code ec;
    fs::path rec = root.recordings();
    if (!fs::is_directory(rec, ec)) return 0;
    fs::path rec_canon = fs::canonical(rec, ec);
    if (ec) rec_canon = rec;

    const auto cutoff = cutoff_time(days, clock);
    auto entries = list_dir(rec_canon);
    if (!entries) return std::unexpected(entries.error());

    std::optional<fs::path> batch;
    std::size_t moved = 0;
    const core::SessionStore store(root);
    for (const auto& entry : *entries) {
        if (!is_plain_file(entry)) continue;
        auto ext = lower_ext(entry.path());
        // An encoder's output in the making ends in ".part", so it is never taken here.
        if (ext != "m4a" && ext != "wav") continue;
        auto mtime = modified_time(entry.path());
        if (!mtime || !(*mtime < cutoff)) continue;

        fs::path canon = fs::canonical(entry.path(), ec);
        if (ec) continue;
        if (!core::path_is_within(canon, rec_canon)) {
            fmt::print(stderr, "[cleanup] skip path outside recordings: {}\n", entry.path().string());
            continue;
        }
        if (!batch) {
            fs::path dir = root.trash() / fmt::format("recordings_expired_{}", unix_millis(clock));
            fs::create_directories(dir, ec);
            if (ec) {
                fmt::print(stderr, "[cleanup] failed to create trash batch dir {}: {}\n", dir.string(), ec.message());
                return std::unexpected(ec.message());
            }
            batch = dir;
        }
        // Never over a file already in Trash; across file systems the copy is on disk, under
        // its name, before the fragment goes.
        auto r = store.move_into_trash(entry.path(), *batch);
        if (r) {
            ++moved;
            fmt::print("[cleanup] moved expired fragment to Trash: {}\n", entry.path().string());
        } else {
            fmt::print(stderr, "[cleanup] failed to move {}: {}\n", entry.path().string(), r.error());
        }
    }
    std::fflush(stdout);
    return moved;
}

namespace {

constexpr const char* kArchiveFile = "volume_data.sqlite";
// The archive is made under this name and takes its own once its rows have left data.db.
constexpr const char* kPendingArchiveFile = "volume_data.sqlite.part";
// Held for a whole pass by every copy of the program on this data root (copies of different app
// environments share it): a pass settling what a killed run left must never meet an archive
// another pass is still making.
constexpr const char* kArchiveLockFile = ".volume_archive.lock";
// Work per write transaction on data.db, whatever its row count: the recorder and the routes,
// which write beside a pass, never wait long for the lock, also on a slow machine.
constexpr auto kBatchWork = std::chrono::milliseconds(60);
// The pause after a transaction is at least as long as it, and longer than SQLite's longest sleep
// between two tries of a waiting writer (100 ms), so every writer that waited tries while the
// lock is free; a user's write waits at most about one batch and one such sleep.
constexpr auto kBatchPause = std::chrono::milliseconds(110);
// Archive rows per delete statement at first; halved or doubled so one statement takes a small
// part of a batch's time.
constexpr std::int64_t kFirstChunk = 32;
constexpr std::int64_t kMaxChunk = 16384;

// One archive at a time in this process as well (the file lock serialises the threads too, but
// this keeps a pass from opening the lock file while another thread holds it).
std::mutex g_archive_mu;

void remove_pending(const fs::path& pending) {
    std::error_code ec;
    fs::remove(pending, ec);
    fs::remove(fs::path(pending.string() + "-journal"), ec);
    fs::remove(pending.parent_path(), ec);  // only when empty
}

// Deletes from data.db the rows of the attached archive `trash_db` that still match the rule,
// in write transactions of a bounded time, each followed by a pause so that waiting writers get
// their turn. On an error, `deleted` holds what was deleted before.
std::expected<void, std::string> delete_archived_rows(core::DbConnection& db, double cutoff, std::int64_t& deleted) {
    using steady = std::chrono::steady_clock;
    auto last = core::last_archived_rowid(db);
    if (!last) return std::unexpected(last.error());
    std::int64_t chunk = kFirstChunk;
    for (std::int64_t from = 0; from < *last;) {
        const auto began = steady::now();
        if (auto r = core::begin_immediate(db); !r) return r;
        // Sessions made since the copy keep their rows: the ranges are read under the lock.
        auto cover = core::refresh_session_cover(db);
        std::int64_t in_batch = 0;
        std::expected<std::int64_t, std::string> n = std::unexpected(cover ? std::string() : cover.error());
        while (cover) {
            const auto t0 = steady::now();
            n = core::delete_archived_batch(db, cutoff, from, from + chunk);
            if (!n) break;
            in_batch += *n;
            from += chunk;
            const auto took = steady::now() - t0;
            if (took > kBatchWork / 4) {
                chunk = std::max<std::int64_t>(1, chunk / 2);
            } else if (took < kBatchWork / 16) {
                chunk = std::min(kMaxChunk, chunk * 2);
            }
            if (from >= *last || steady::now() - began >= kBatchWork) break;
        }
        if (!n) {
            core::rollback(db);
            return std::unexpected(n.error());
        }
        if (auto r = core::commit(db); !r) {
            core::rollback(db);
            return r;
        }
        deleted += in_batch;
        if (from >= *last) break;
        const auto held = steady::now() - began;
        std::this_thread::sleep_for(std::max<steady::duration>(held, kBatchPause));
    }
    return {};
}

// A run cut short (the process killed) left a pending archive. When none of its rows has left
// data.db it goes; when some have, the rest of its delete is finished and it takes its name. A
// check that cannot be made leaves the file for a later pass. True when rows left data.db.
bool settle_pending_archives(const core::DataRoot& root, core::DbConnection& db) {
    bool wrote = false;
    std::error_code ec;
    std::vector<fs::path> pending;
    for (fs::directory_iterator it(root.trash(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("volume_data_expired_")) continue;
        fs::path p = it->path() / kPendingArchiveFile;
        if (fs::is_regular_file(p, ec)) pending.push_back(p);
    }
    for (const auto& p : pending) {
        if (auto r = core::attach_archive(db, p); !r) {
            fmt::print(stderr, "[cleanup] cannot check an earlier archive, left in place: {}: {}\n", p.string(),
                       r.error());
            continue;
        }
        // No table yet: the run was killed before it archived anything.
        auto made = core::count_archive_tables(db);
        auto gone = made && *made == 0 ? made : core::count_archived_rows_gone(db);
        bool whole = false;
        if (gone && *gone > 0) {
            // What the cut run archived, under its own cut-off.
            std::int64_t deleted = 0;
            whole = delete_archived_rows(db, std::numeric_limits<double>::infinity(), deleted).has_value();
            wrote = wrote || deleted > 0;
        }
        core::detach_archive(db);
        if (!gone) {
            fmt::print(stderr, "[cleanup] cannot check an earlier archive, left in place: {}: {}\n", p.string(),
                       gone.error());
        } else if (*gone == 0) {
            remove_pending(p);
        } else if (whole) {
            fs::rename(p, p.parent_path() / kArchiveFile, ec);
            if (!ec) fmt::print(stderr, "[cleanup] completed an archive cut short: {}\n", p.parent_path().string());
        }
    }
    return wrote;
}

}  // namespace

std::expected<std::int64_t, std::string> archive_expired_volume_data(const core::DataRoot& root, std::uint32_t days,
                                                                     const platform::Clock& clock) {
    std::lock_guard archive_lock(g_archive_mu);
    std::error_code ec;
    fs::create_directories(root.dir(), ec);
    auto pass_lock = platform::FileLock::acquire(root.dir() / kArchiveLockFile);
    if (!pass_lock) return std::unexpected("cannot lock the level archive: " + pass_lock.error());

    const double cutoff = std::chrono::duration<double>(cutoff_time(days, clock).time_since_epoch()).count();
    auto db = core::open_db(root);
    if (!db) return std::unexpected(db.error());
    // The deletes need not reach the disk one by one: one lost to a power cut leaves its rows in
    // data.db as well as in the archive, which was made durable before them.
    (void)core::use_normal_sync_on_main(*db);
    // Whatever ends the pass, a log grown by its deletes goes back to its kept size.
    struct ShrinkAfterDeletes {
        core::DbConnection& db;
        bool wrote;
        ~ShrinkAfterDeletes() {
            if (wrote) core::shrink_wal(db);
        }
    } shrink{*db, settle_pending_archives(root, *db)};

    fs::path folder = root.trash() / fmt::format("volume_data_expired_{}", unix_millis(clock));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path pending = folder / kPendingArchiveFile;

    // data.db is in write-ahead mode, where one transaction over attached databases is not
    // atomic as a whole. So the archive commits first, under its pending name, from a read of
    // data.db that takes no lock there; then the rows it holds leave data.db in short
    // transactions; then it takes its name. A kill in between leaves every row in data.db or in
    // the pending archive (or both), which the next pass settles.
    if (auto r = core::attach_archive(*db, pending); !r) {
        remove_pending(pending);
        return std::unexpected(r.error());
    }
    auto fail = [&](const std::string& err) -> std::expected<std::int64_t, std::string> {
        core::rollback(*db);
        core::detach_archive(*db);
        remove_pending(pending);
        return std::unexpected(err);
    };
    if (auto r = core::create_archive_table(*db); !r) return fail(r.error());
    if (auto r = core::begin(*db); !r) return fail(r.error());
    if (auto r = core::refresh_session_cover(*db); !r) return fail(r.error());
    auto copied = core::copy_expired_rows(*db, cutoff);
    if (!copied) return fail(copied.error());
    if (auto r = core::commit(*db); !r) return fail(r.error());
    if (*copied == 0) {
        core::detach_archive(*db);
        remove_pending(pending);
        return 0;
    }

    // Exactly the archived rows, and only while they are still outside every session.
    std::int64_t deleted = 0;
    auto removed = delete_archived_rows(*db, cutoff, deleted);
    shrink.wrote = shrink.wrote || deleted > 0;
    core::detach_archive(*db);
    if (!removed) {
        // Rows already gone live only in the pending archive: it stays for the next pass.
        if (deleted == 0) remove_pending(pending);
        return std::unexpected(removed.error());
    }
    fs::rename(pending, folder / kArchiveFile, ec);
    if (ec) return std::unexpected(ec.message());
    return deleted;
}

void run_daily_cleanup(const core::DataRoot& root, platform::Clock& clock, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The default period could be shorter than the one the user chose: nothing is moved.
        if (auto days = core::stored_retention_days(root); !days) {
            fmt::print(stderr, "[cleanup] skipped: {}\n", days.error());
            std::fflush(stderr);
        } else {
            report_fragments(move_expired_fragments(root, static_cast<std::uint32_t>(*days), clock), false);
            report_rows(archive_expired_volume_data(root, static_cast<std::uint32_t>(*days), clock), false);
        }
        clock.sleep_for(std::chrono::seconds(kSecondsPerDay));
    }
}

void run_retention_change_cleanup(const core::DataRoot& root, std::uint32_t days, const platform::Clock& clock) {
    report_fragments(move_expired_fragments(root, days, clock), true);
    report_rows(archive_expired_volume_data(root, days, clock), true);
}

std::size_t recover_orphan_wavs(const core::DataRoot& root, platform::ProcessRunner& runner) {
    std::error_code ec;
    fs::path rec = root.recordings();
    if (!fs::is_directory(rec, ec)) return 0;
    auto entries = list_dir(rec);
    if (!entries) {
        fmt::print(stderr, "[kestan] orphan WAV recovery failed: {}\n", entries.error());
        return 0;
    }
    std::size_t converted = 0;
    for (const auto& entry : *entries) {
        if (!is_plain_file(entry) || lower_ext(entry.path()) != "wav") continue;
        const fs::path& wav = entry.path();
        // A WAV that a running recorder (another copy of the program) holds is its open
        // fragment, or one waiting for its encoder: not a leftover. The hold is kept through
        // the repair and the encode, so two copies starting together never both take one.
        auto hold = try_hold_wav(wav);
        if (!hold) {
            fmt::print(stderr, "[recovery] cannot open WAV {}: {}\n", wav.string(), hold.error());
            continue;
        }
        if (!*hold) {
            fmt::print("[recovery] {} is being recorded by a running copy, left alone\n", wav.string());
            continue;
        }
        if (auto r = repair_wav_header(wav); !r) {
            fmt::print(stderr, "[recovery] failed to repair WAV header {}: {}\n", wav.string(), r.error());
            continue;
        }
        fs::path m4a = wav;
        m4a.replace_extension(".m4a");
        if (wav_to_m4a(wav, m4a, runner)) {
            fs::remove(wav, ec);
            ++converted;
            fmt::print("[recovery] converted orphan WAV: {}\n", m4a.string());
        } else {
            fmt::print(stderr, "[recovery] failed to convert {}, keeping WAV\n", wav.string());
        }
    }
    if (converted > 0) fmt::print("[kestan] recovered {} orphan WAV file(s)\n", converted);
    std::fflush(stdout);
    return converted;
}

namespace {

// "recording_<unix seconds>" of the older naming scheme.
std::optional<std::uint64_t> legacy_start(const fs::path& p) {
    constexpr std::string_view prefix = "recording_";
    std::string stem = p.stem().string();
    if (!stem.starts_with(prefix)) return std::nullopt;
    std::string_view digits = std::string_view(stem).substr(prefix.size());
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (err != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::expected<std::size_t, std::string> backfill_pass(const core::DataRoot& root, platform::ProcessRunner& runner,
                                                      std::size_t& inserted) {
    auto db = core::open_db(root);
    if (!db) return std::unexpected(db.error());
    auto entries = list_dir(root.recordings());
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!is_plain_file(entry)) continue;
        auto ext = lower_ext(entry.path());
        if (ext != "m4a" && ext != "wav") continue;
        auto start = legacy_start(entry.path());
        if (!start) continue;
        auto duration = audio_duration(entry.path(), runner);
        if (!duration || !(*duration > 0.2)) continue;

        const std::string path = entry.path().string();
        auto first = core::first_volume_timestamp(*db, path);
        if (!first) return std::unexpected(first.error());
        auto latest = core::last_volume_timestamp(*db, path);
        if (!latest) return std::unexpected(latest.error());

        const double s = static_cast<double>(*start);
        double t = first->has_value() ? (latest->has_value() ? **latest + 1.0 : s + 1.0) : s;
        while (t <= s + *duration) {
            if (auto r = core::insert_volume_row(*db, t, 0.0, true, path); !r) return std::unexpected(r.error());
            ++inserted;
            t += 1.0;
        }
    }
    return inserted;
}

}  // namespace

std::size_t backfill_legacy_volume_rows(const core::DataRoot& root, platform::Clock& clock,
                                        platform::ProcessRunner& runner) {
    clock.sleep_for(std::chrono::seconds(3));
    std::error_code ec;
    if (!fs::is_directory(root.recordings(), ec)) return 0;
    std::size_t inserted = 0;
    if (auto r = backfill_pass(root, runner, inserted); !r) {
        // Rows inserted before the error stay.
        fmt::print(stderr, "[kestan] volume_data backfill failed: {}\n", r.error());
        return inserted;
    }
    if (inserted > 0) fmt::print("[kestan] backfilled {} volume_data row(s) for recordings\n", inserted);
    std::fflush(stdout);
    return inserted;
}

}  // namespace kestan::recording
