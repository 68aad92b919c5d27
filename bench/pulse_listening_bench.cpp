// What listening to a quiet room costs through a real sound server: a private PulseAudio
// daemon started here, a microphone-like source remapped from a null sink's monitor (48 kHz
// stereo float, as a desktop server hands it out), quiet noise played into that sink by
// pacat, and the program's own listener (capture thread, level rows in data.db, watchdog) on
// it for a minute of real time.
// "cpu_pct_core" is the process's CPU time over the window (the daemon and pacat are other
// processes); "flushes_per_min" counts every fsync and fdatasync of the process;
// "wakeups_per_s" counts its context switches, "buffers_per_s" the buffers the capture loop
// took; "rows_per_min" and "max_row_gap_s" show that every second has its level row (a lost
// row leaves a gap of about two seconds).
// "recording" 1 starts a recording by hand after the warm-up and keeps it open through the
// window (the silence stop is pushed past it): the fragment's writes and flushes are counted too.
// KESTAN_BENCH_LISTEN_SEC sets the window (60 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/db.hpp"
#include "flush_count.hpp"
#include "platform/env.hpp"
#include "recording/listening.hpp"
#include "recording/pulse_capture.hpp"
#include "support/private_pulse.hpp"

namespace {

using namespace kestan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

void BM_ListeningThroughPulseAudio(benchmark::State& state) {
    int window_s = 60;
    if (auto v = platform::get_env("KESTAN_BENCH_LISTEN_SEC")) window_s = std::max(5, std::atoi(v->c_str()));
    const fs::path dir = *platform::make_private_temp_dir("kestan-pulse-bench-");
    for (auto _ : state) {
        kestan::testing::PrivatePulse server(dir, kestan::testing::desktop_room(window_s + 30));
        if (!server.running()) {
            state.SkipWithError(server.why_not().c_str());
            break;
        }
        ::setenv("PULSE_SERVER", server.server().c_str(), 1);
        ::setenv("KESTAN_DATA_DIR", (dir / "data").c_str(), 1);
        if (!core::prepare_database(core::data_root_from_environment())) {
            state.SkipWithError("no database");
            break;
        }
        core::RecorderSettings settings;
        settings.save_dir = dir / "data" / "recordings";
        const bool recording = state.range(0) != 0;
        if (recording) settings.silence_stop_min_sec = settings.silence_stop_max_sec = 600.0;
        fs::create_directories(settings.save_dir);
        auto handle = std::make_shared<recording::RecorderHandle>(settings);
        recording::CaptureStats stats;
        recording::ListeningServices services;
        services.data_root = core::data_root_from_environment();
        services.host = std::make_shared<recording::PulseCaptureHost>("kestan-bench");
        services.stats = &stats;
        recording::Listener listener(handle, services);
        listener.start_listening();
        // The stream opens and the detector warms up before the window starts.
        std::this_thread::sleep_for(4s);
        if (recording) {
            listener.request_manual_start();
            std::this_thread::sleep_for(1s);
            if (handle->get_recorder_state() != recording::RecorderState::Recording) {
                state.SkipWithError("the recording did not start");
                break;
            }
        }
        const double t0 = unix_now();
        const long flushes0 = bench::flushes.load();
        const bench::Usage u0 = bench::usage_now();
        const auto buffers0 = stats.buffers_processed.load();
        std::this_thread::sleep_for(std::chrono::seconds(window_s));
        const bench::Usage u1 = bench::usage_now();
        const auto buffers1 = stats.buffers_processed.load();
        const long flushes1 = bench::flushes.load();
        const double t1 = unix_now();
        const bool kept_recording = handle->get_recorder_state() == recording::RecorderState::Recording;
        listener.stop_listening();

        std::vector<double> stamps;
        double level_sum = 0;
        {
            auto db = core::open_db(core::data_root_from_environment());
            if (db)
                (void)core::query_rows(
                    *db,
                    "SELECT timestamp, rms FROM volume_data WHERE timestamp >= ?1 AND timestamp < ?2 "
                    "ORDER BY timestamp",
                    {t0, t1}, [&](const core::Row& r) {
                        stamps.push_back(r.real(0));
                        level_sum += r.real(1);
                    });
        }
        double max_gap =
            stamps.empty() ? static_cast<double>(window_s) : std::max(stamps.front() - t0, t1 - stamps.back());
        for (std::size_t i = 1; i < stamps.size(); ++i) max_gap = std::max(max_gap, stamps[i] - stamps[i - 1]);
        std::size_t fragments = 0;
        for (const auto& e : fs::directory_iterator(settings.save_dir)) fragments += e.is_regular_file() ? 1 : 0;

        const double secs = t1 - t0;
        state.counters["cpu_pct_core"] = (u1.cpu_s - u0.cpu_s) / secs * 100.0;
        state.counters["flushes_per_min"] = static_cast<double>(flushes1 - flushes0) / secs * 60.0;
        state.counters["wakeups_per_s"] = static_cast<double>(u1.switches - u0.switches) / secs;
        state.counters["buffers_per_s"] = static_cast<double>(buffers1 - buffers0) / secs;
        state.counters["rows_per_min"] = static_cast<double>(stamps.size()) / secs * 60.0;
        state.counters["max_row_gap_s"] = max_gap;
        state.counters["mean_level"] = stamps.empty() ? 0.0 : level_sum / static_cast<double>(stamps.size());
        state.counters["buffers_dropped"] = static_cast<double>(stats.buffers_dropped.load());
        state.counters["streams_opened"] = static_cast<double>(stats.streams_opened.load());
        // A quiet room records nothing: a fragment here would mean the noise set the detector off.
        state.counters["fragments"] = static_cast<double>(fragments);
        if (recording && !kept_recording) state.SkipWithError("the recording ended before the window did");
        if (max_gap > 1.6) state.SkipWithError("a level row is missing");
        ::unsetenv("PULSE_SERVER");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ListeningThroughPulseAudio)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
