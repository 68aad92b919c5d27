// The level archive on a data root with many days of level rows and many sessions: how long a
// pass takes, how long a writer beside it waits for data.db at most (a writer every 20 ms, as
// the recorder's level rows and the routes write), and how large the write-ahead log is after
// the pass and after the next start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/paths.hpp"
#include "recording/retention.hpp"

namespace {

using namespace kestan;
using Clock = std::chrono::steady_clock;
constexpr double kDay = 86'400.0;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Level rows one a second over [from, to), and ten-minute sessions spread evenly over it.
void fill(double from, double to, int sessions) {
    auto db = core::open_db(core::data_root_from_environment());
    if (!db || !db->exec("BEGIN;")) std::abort();
    if (!db->exec_bound("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                        "INSERT INTO volume_data (timestamp, rms, is_recording, file_path) "
                        "SELECT ?2 + i, 0.01, 0, NULL FROM n",
                        {static_cast<std::int64_t>(to - from), from}))
        std::abort();
    const double step = (to - from) / sessions;
    for (int i = 0; i < sessions; ++i) {
        const double s = from + i * step + step / 2;
        if (!core::insert_session(*db, "s", s, s + 600)) std::abort();
    }
    if (!db->exec("COMMIT;")) std::abort();
}

double wal_mb() {
    std::error_code ec;
    auto n = std::filesystem::file_size(core::data_root_from_environment().dir() / "data.db-wal", ec);
    return ec ? 0.0 : static_cast<double>(n) / 1e6;
}

// One pass with a writer beside it; the figures go to the counters.
void measured_pass(benchmark::State& state, std::uint32_t days) {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread writer([&] {
        auto db = core::open_db(core::data_root_from_environment());
        if (!db) return;
        while (!done) {
            const auto t0 = Clock::now();
            if (db->exec("BEGIN IMMEDIATE;")) (void)db->exec("COMMIT;");
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto t0 = Clock::now();
    auto deleted = recording::archive_expired_volume_data(core::data_root_from_environment(), days);
    const double pass = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    writer.join();
    if (!deleted) {
        state.SkipWithError(deleted.error().c_str());
        return;
    }
    state.SetIterationTime(pass);
    state.counters["rows_archived"] = static_cast<double>(*deleted);
    state.counters["pass_s"] = pass;
    state.counters["longest_writer_wait_s"] = longest;
    state.counters["wal_MB_after_pass"] = wal_mb();
    // The next start of the program prepares the database again.
    if (!core::prepare_database(core::data_root_from_environment())) std::abort();
    state.counters["wal_MB_after_restart"] = wal_mb();
}

// A retention change from 15 to 3 days: twelve days of rows among 200 sessions.
void BM_RetentionChangeTwelveDays(benchmark::State& state) {
    for (auto _ : state) {
        bench::BenchDb env;
        const double now = unix_now();
        fill(now - 15 * kDay + 60, now - 3 * kDay - 60, 200);
        measured_pass(state, 3);
    }
}
BENCHMARK(BM_RetentionChangeTwelveDays)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Ten days archived at once (the log's size after it).
void BM_ArchiveTenDays(benchmark::State& state) {
    for (auto _ : state) {
        bench::BenchDb env;
        const double now = unix_now();
        fill(now - 13 * kDay + 60, now - 3 * kDay - 60, 200);
        measured_pass(state, 3);
    }
}
BENCHMARK(BM_ArchiveTenDays)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The daily pass: the oldest of sixteen days expires, with 600 sessions over the sixteen.
void BM_DailyPassOneDay(benchmark::State& state) {
    for (auto _ : state) {
        bench::BenchDb env;
        const double now = unix_now();
        fill(now - 16 * kDay, now, 600);
        measured_pass(state, 15);
    }
}
BENCHMARK(BM_DailyPassOneDay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
