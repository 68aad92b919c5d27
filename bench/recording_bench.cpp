// One hour of 48 kHz stereo input through the recorder's per-buffer path: mixing to mono,
// resampling to 16 kHz, detection, level rows and fragment writing (with 600 s rotation).
// Encoding is left out: it runs on its own worker, off this path. "fragment_sync" 1 flushes the
// open fragment every 5 s (of the manual clock) on its own thread, as the program does, 0 leaves
// it to the kernel; "flushes" counts the fsync and fdatasync calls of the process, "cpu_s" its
// CPU time (the flush thread's included), "wakeups" its context switches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "flush_count.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "recording/state_machine.hpp"

namespace {

using namespace kestan::recording;
namespace fs = std::filesystem;

class NullLevels final : public LevelRowSink {
public:
    void store_volume_sample(double, double, bool, const std::optional<std::string>&) override { ++rows; }
    std::size_t rows = 0;
};

// Closed fragments are deleted at once so an hour of audio does not pile up on disk.
class DiscardingFinisher final : public FragmentFinisher {
public:
    void submit(ClosedFragment f) override {
        std::error_code ec;
        fs::remove(f.wav_path, ec);
        ++fragments;
    }
    void drain() override {}
    std::size_t fragments = 0;
};

void BM_OneHourOf48kStereo(benchmark::State& state) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::size_t kFrames = 480;  // 10 ms buffers, as a desktop input delivers them
    constexpr std::size_t kBuffers = 3600 * 100;

    // Four seconds of speech-like input (a tone for three seconds, then a pause, over noise),
    // replayed: the recorder starts on the onset, keeps recording and rotates every 600 s.
    std::vector<std::vector<float>> script(400, std::vector<float>(kFrames * 2));
    std::uint64_t seed = 7;
    for (std::size_t b = 0; b < script.size(); ++b) {
        for (std::size_t f = 0; f < kFrames; ++f) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            const float noise = (static_cast<float>(seed >> 40) / 16777216.0f * 2.0f - 1.0f) * 0.001f;
            const double t = static_cast<double>(b * kFrames + f) / kRate;
            const float tone = b < 300 ? static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 300 * t)) : 0.0f;
            script[b][2 * f] = noise + tone;
            script[b][2 * f + 1] = noise - tone * 0.5f;
        }
    }

    auto dir = kestan::platform::make_private_temp_dir("kestan-bench-");
    if (!dir) {
        state.SkipWithError("no temporary folder");
        return;
    }
    for (auto _ : state) {
        kestan::platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1772373909)));
        kestan::core::RecorderSettings settings;
        settings.save_dir = *dir;
        RecorderHandle handle(settings);
        handle.set_recorder_state(RecorderState::Listening);
        NullLevels levels;
        DiscardingFinisher finisher;
        std::optional<FragmentSyncThread> syncer;
        if (state.range(0) != 0) syncer.emplace();
        StreamRecorder rec({handle, clock, levels, finisher, nullptr, syncer ? &*syncer : nullptr}, settings,
                           {kRate, 2, SampleFormat::F32}, "bench");
        rec.on_stream_started();
        const long flushes0 = kestan::bench::flushes.load();
        const auto u0 = kestan::bench::usage_now();

        double worst = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBuffers; ++i) {
            clock.advance(std::chrono::milliseconds(10));
            const auto b0 = std::chrono::steady_clock::now();
            rec.on_buffer(script[i % script.size()]);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
            worst = std::max(worst, took);
        }
        rec.end_stream();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        syncer.reset();  // its last flush counts
        const auto u1 = kestan::bench::usage_now();
        state.counters["flushes"] = static_cast<double>(kestan::bench::flushes.load() - flushes0);
        state.counters["cpu_s"] = u1.cpu_s - u0.cpu_s;
        state.counters["wakeups"] = static_cast<double>(u1.switches - u0.switches);
        state.SetIterationTime(wall);
        state.counters["realtime_factor"] = 3600.0 / wall;
        state.counters["worst_buffer_us"] = worst * 1e6;
        state.counters["fragments"] = static_cast<double>(finisher.fragments);
        state.counters["level_rows"] = static_cast<double>(levels.rows);
        fmt::print(
            "one hour of 48 kHz stereo in {:.3f} s: {:.0f}x real time, worst buffer {:.1f} us, "
            "{} fragments, {} level rows\n",
            wall, 3600.0 / wall, worst * 1e6, finisher.fragments, levels.rows);
    }
    std::error_code ec;
    fs::remove_all(*dir, ec);
}
BENCHMARK(BM_OneHourOf48kStereo)
    ->ArgName("fragment_sync")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
