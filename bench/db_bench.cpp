// A level row written on a fresh connection (opening and pragmas included; the recorder's own
// sink keeps its connection, see level_rows_bench) and the read of one day of level rows that
// the timeline and the session merge do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench_support.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"

namespace {

using namespace kestan;

void BM_LevelRowWritePath(benchmark::State& state) {
    bench::BenchDb env;
    double t = 1.7e9;
    for (auto _ : state) {
        auto db = core::open_db(core::data_root_from_environment());
        if (!db || !core::insert_volume_row(*db, t, 0.01, true, "/data/recordings/rec_20260101_000000.m4a"))
            state.SkipWithError("write failed");
        t += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("rows/s = items_per_second");
}
BENCHMARK(BM_LevelRowWritePath)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadOneDayOfLevels(benchmark::State& state) {
    bench::BenchDb env;
    constexpr int kRows = 86'400;
    const double t0 = 1.7e9;
    {
        auto db = core::open_db(core::data_root_from_environment());
        if (!db || !db->exec("BEGIN;")) std::abort();
        for (int i = 0; i < kRows; ++i) {
            std::optional<std::string_view> path;
            if (i % 3 == 0) path = "/data/recordings/rec_20260101_000000.m4a";
            if (!core::insert_volume_row(*db, t0 + i, 0.001 * (i % 100), path.has_value(), path)) std::abort();
        }
        if (!db->exec("COMMIT;")) std::abort();
    }
    for (auto _ : state) {
        auto db = core::open_db(core::data_root_from_environment());
        auto rows = core::load_volume_rows(*db, t0, t0 + kRows);
        if (!rows || rows->size() != kRows) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetLabel("rows/s = items_per_second");
}
BENCHMARK(BM_ReadOneDayOfLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
