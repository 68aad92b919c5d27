#include "recording/retention.hpp"

#include <fmt/format.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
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

fs::path recordings_dir() { return core::data_root() / "recordings"; }
fs::path trash_dir() { return core::data_root() / "Trash"; }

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

fs::path candidate_name(const fs::path& batch, const fs::path& file, int n) {
    if (n == 1) return batch / file.filename();
    std::string stem = file.stem().string();
    if (stem.empty()) stem = "file";
    auto ext = file.extension().string();
    if (ext.empty()) return batch / fmt::format("{}_{}", stem, n);
    return batch / fmt::format("{}_{}{}", stem, n, ext);
}

// Moves `src` into `batch` under its own name or the first free "{stem}_{n}" one. Never
// replaces a file already in the trash: the rename refuses an existing target, and so does the
// copy of the fallback.
std::expected<fs::path, std::string> move_into(const fs::path& src, const fs::path& batch) {
    for (int n = 1; n <= 9999; ++n) {
        fs::path dst = candidate_name(batch, src, n);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(dst, ec))) continue;
        if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return dst;
        int err = errno;
        if (err == EEXIST) continue;
        if (!fs::copy_file(src, dst, fs::copy_options::none, ec)) {
            if (ec == std::errc::file_exists) continue;
            return std::unexpected(ec.message());
        }
        if (!fs::remove(src, ec) || ec) return std::unexpected(ec ? ec.message() : std::string("file vanished"));
        return dst;
    }
    return std::unexpected(std::string("no free name left in the trash folder"));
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

std::uint32_t retention_days() { return static_cast<std::uint32_t>(core::load_retention_days()); }

}  // namespace

std::expected<std::size_t, std::string> move_expired_fragments(std::uint32_t days, const platform::Clock& clock) {
    std::error_code ec;
    fs::path rec = recordings_dir();
    if (!fs::is_directory(rec, ec)) return 0;
    fs::path rec_canon = fs::canonical(rec, ec);
    if (ec) rec_canon = rec;

    const auto cutoff = cutoff_time(days, clock);
    auto entries = list_dir(rec_canon);
    if (!entries) return std::unexpected(entries.error());

    std::optional<fs::path> batch;
    std::size_t moved = 0;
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
            fs::path dir = trash_dir() / fmt::format("recordings_expired_{}", unix_millis(clock));
            fs::create_directories(dir, ec);
            if (ec) {
                fmt::print(stderr, "[cleanup] failed to create trash batch dir {}: {}\n", dir.string(), ec.message());
                return std::unexpected(ec.message());
            }
            batch = dir;
        }
        auto r = move_into(entry.path(), *batch);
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

// One archive at a time in this process: a pass settling what an earlier run left must never
// meet an archive another pass is still making.
std::mutex g_archive_mu;

void remove_pending(const fs::path& pending) {
    std::error_code ec;
    fs::remove(pending, ec);
    fs::remove(fs::path(pending.string() + "-journal"), ec);
    fs::remove(pending.parent_path(), ec);  // only when empty
}

// A run cut short (the process killed) between its two commits left a pending archive. Its rows
// either all still stand in data.db (the delete never committed: the archive goes) or have left
// it (the archive holds them: it takes its name).
void settle_pending_archives(core::DbConnection& db) {
    std::error_code ec;
    std::vector<fs::path> pending;
    for (fs::directory_iterator it(trash_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("volume_data_expired_")) continue;
        fs::path p = it->path() / kPendingArchiveFile;
        if (fs::is_regular_file(p, ec)) pending.push_back(p);
    }
    for (const auto& p : pending) {
        if (!db.exec_bound("ATTACH DATABASE ?1 AS pending_db", {p.string()})) continue;
        auto gone = db.query_int64(
            "SELECT COUNT(*) FROM pending_db.volume_data_archive a WHERE NOT EXISTS "
            "(SELECT 1 FROM main.volume_data v WHERE v.id = a.id AND v.timestamp IS a.timestamp)");
        (void)db.exec("DETACH DATABASE pending_db;");
        if (gone && *gone > 0) {
            fs::rename(p, p.parent_path() / kArchiveFile, ec);
            if (!ec) fmt::print(stderr, "[cleanup] completed an archive cut short: {}\n", p.parent_path().string());
        } else {
            remove_pending(p);
        }
    }
}

}  // namespace

std::expected<std::int64_t, std::string> archive_expired_volume_data(std::uint32_t days,
                                                                    const platform::Clock& clock) {
    std::lock_guard archive_lock(g_archive_mu);
    const double cutoff = std::chrono::duration<double>(cutoff_time(days, clock).time_since_epoch()).count();
    auto db = core::open_db();
    if (!db) return std::unexpected(db.error());
    settle_pending_archives(*db);

    auto count = db->query_int64(fmt::format("SELECT COUNT(*) FROM volume_data WHERE {}", kArchiveRowRule), {cutoff});
    if (!count) return std::unexpected(count.error());
    if (*count < 1) return 0;

    std::error_code ec;
    fs::path folder = trash_dir() / fmt::format("volume_data_expired_{}", unix_millis(clock));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path pending = folder / kPendingArchiveFile;

    // data.db is in write-ahead mode, where one transaction over attached databases is not
    // atomic as a whole: a kill between the databases' commits could drop the rows from data.db
    // and roll the archive back. So the archive commits first, under its pending name; then the
    // rows it holds leave data.db in one transaction; then the archive takes its name. A kill in
    // between leaves rows in both, which the next pass settles.
    if (auto r = db->exec_bound("ATTACH DATABASE ?1 AS trash_db", {pending.string()}); !r) {
        remove_pending(pending);
        return std::unexpected(r.error());
    }
    auto fail = [&](const std::string& err) -> std::expected<std::int64_t, std::string> {
        (void)db->exec("ROLLBACK;");
        (void)db->exec("DETACH DATABASE trash_db;");
        remove_pending(pending);
        return std::unexpected(err);
    };
    if (auto r = db->exec(
            "CREATE TABLE IF NOT EXISTS trash_db.volume_data_archive (id INTEGER, timestamp REAL, rms REAL, "
            "is_recording INTEGER, file_path TEXT, archived_at REAL);");
        !r)
        return fail(r.error());
    if (auto r = db->exec("BEGIN IMMEDIATE;"); !r) return fail(r.error());
    auto copied = db->exec_bound(
        fmt::format("INSERT INTO trash_db.volume_data_archive (id, timestamp, rms, is_recording, file_path, "
                    "archived_at) SELECT id, timestamp, rms, is_recording, file_path, strftime('%s','now') "
                    "FROM main.volume_data WHERE {}",
                    kArchiveRowRule),
        {cutoff});
    if (!copied) return fail(copied.error());
    if (auto r = db->exec("COMMIT;"); !r) return fail(r.error());
    // Exactly the archived rows, and only while they are still outside every session.
    if (auto r = db->exec("BEGIN IMMEDIATE;"); !r) return fail(r.error());
    auto deleted = db->exec_bound(
        fmt::format("DELETE FROM main.volume_data WHERE id IN (SELECT id FROM trash_db.volume_data_archive) AND {}",
                    kArchiveRowRule),
        {cutoff});
    if (!deleted) return fail(deleted.error());
    if (auto r = db->exec("COMMIT;"); !r) return fail(r.error());
    if (auto r = db->exec("DETACH DATABASE trash_db;"); !r) return std::unexpected(r.error());
    fs::rename(pending, folder / kArchiveFile, ec);
    if (ec) return std::unexpected(ec.message());
    return *deleted;
}

void run_daily_cleanup(platform::Clock& clock, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto days = retention_days();
        report_fragments(move_expired_fragments(days, clock), false);
        report_rows(archive_expired_volume_data(days, clock), false);
        clock.sleep_for(std::chrono::seconds(kSecondsPerDay));
    }
}

void run_retention_change_cleanup(std::uint32_t days, const platform::Clock& clock) {
    report_fragments(move_expired_fragments(days, clock), true);
    report_rows(archive_expired_volume_data(days, clock), true);
}

std::size_t recover_orphan_wavs(platform::ProcessRunner& runner) {
    std::error_code ec;
    fs::path rec = recordings_dir();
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

std::expected<std::size_t, std::string> backfill_pass(platform::ProcessRunner& runner, std::size_t& inserted) {
    auto db = core::open_db();
    if (!db) return std::unexpected(db.error());
    auto entries = list_dir(recordings_dir());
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
        auto latest = db->query_optional_double(
            "SELECT timestamp FROM volume_data WHERE file_path = ?1 ORDER BY timestamp DESC LIMIT 1", {path});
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

std::size_t backfill_legacy_volume_rows(platform::Clock& clock, platform::ProcessRunner& runner) {
    clock.sleep_for(std::chrono::seconds(3));
    std::error_code ec;
    if (!fs::is_directory(recordings_dir(), ec)) return 0;
    std::size_t inserted = 0;
    if (auto r = backfill_pass(runner, inserted); !r) {
        // Rows inserted before the error stay.
        fmt::print(stderr, "[kestan] volume_data backfill failed: {}\n", r.error());
        return inserted;
    }
    if (inserted > 0) fmt::print("[kestan] backfilled {} volume_data row(s) for recordings\n", inserted);
    std::fflush(stdout);
    return inserted;
}

}  // namespace kestan::recording
