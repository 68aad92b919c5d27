// What the recorder's once-per-second level rows cost while listening: disk flushes (every
// fsync and fdatasync of the process, counted by wrapping both calls) and CPU per row, over
// enough rows that the periodic checkpoints of the write-ahead log are included.
// "flushes_per_min" and "cpu_pct_core" are the figures at one row per second.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/db.hpp"
#include "flush_count.hpp"
#include "recording/capture_pipeline.hpp"

namespace {

using namespace kestan;

void BM_ListeningLevelRows(benchmark::State& state) {
    bench::BenchDb env;
    recording::DbLevelSink sink{core::data_root_from_environment()};
    const std::optional<std::string> path = "/data/recordings/rec_20260101_000000.m4a";
    double t = 1.7e9;
    const long flushes_before = bench::flushes.load();
    const double cpu_before = bench::usage_now().cpu_s;
    for (auto _ : state) {
        // Listening rows, with every tenth second recorded, as a meeting day has both.
        const bool recorded = static_cast<long>(t) % 10 == 0;
        sink.store_volume_sample(t, 0.01, recorded, recorded ? path : std::nullopt);
        t += 1.0;
    }
    const double rows = static_cast<double>(state.iterations());
    const double flushes = static_cast<double>(bench::flushes.load() - flushes_before);
    const double cpu = bench::usage_now().cpu_s - cpu_before;
    {
        auto db = core::open_db(core::data_root_from_environment());
        auto n = db ? db->query_int64("SELECT COUNT(*) FROM volume_data") : std::unexpected(std::string("no db"));
        if (!n || *n != static_cast<std::int64_t>(rows)) state.SkipWithError("rows were lost");
    }
    state.counters["flushes_per_row"] = flushes / rows;
    state.counters["flushes_per_min"] = flushes / rows * 60.0;
    state.counters["cpu_us_per_row"] = cpu / rows * 1e6;
    state.counters["cpu_pct_core"] = cpu / rows * 100.0;
}
// 3600 rows: one hour of listening.
BENCHMARK(BM_ListeningLevelRows)->Iterations(3600)->Unit(benchmark::kMicrosecond);

}  // namespace
