// Idle cost of listening: one minute of quiet 48 kHz stereo input, 10 ms buffers, through the
// capture loop (channel, mixing, resampling, detector, level rows, periodic checks) on a
// manual clock. "audio_x" is seconds of audio handled per second of CPU; an hour of listening
// costs 3600 / audio_x seconds.
#include <benchmark/benchmark.h>

#include "recording/capture_pipeline.hpp"

namespace {

using namespace kestan::recording;
using namespace std::chrono_literals;

struct NullSink final : LevelRowSink {
    void store_volume_sample(double, double, bool, const std::optional<std::string>&) override {}
};
struct NullFinisher final : FragmentFinisher {
    void submit(ClosedFragment) override {}
    void drain() override {}
};
struct PlentyDisk final : DiskSpaceProbe {
    std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path&) override { return 1ull << 40; }
};

void BM_ListeningIdleMinute(benchmark::State& state) {
    constexpr std::size_t kFrames = 480;
    constexpr std::size_t kBuffers = 6000;  // 60 s
    std::vector<float> samples(kFrames * 2 * kBuffers);
    std::uint32_t seed = 1;
    for (auto& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = 0.002f * (static_cast<float>((seed >> 8) & 0xFFFF) / 32768.0f - 1.0f);
    }
    auto device = std::make_shared<ScriptedDevice>("bench", 48000, 2, std::move(samples), kFrames);
    device->set_loop(true);
    ScriptedCaptureHost host;
    host.add_device(device);
    kestan::platform::ManualClock clock;
    NullSink sink;
    NullFinisher finisher;
    PlentyDisk disk;
    kestan::core::RecorderSettings settings;
    settings.save_dir = std::filesystem::temp_directory_path();
    RecorderHandle handle(settings);
    handle.set_recorder_state(RecorderState::Listening);
    CapturePipeline pipe(handle, CaptureServices{host, clock, sink, finisher, disk, nullptr, 1ms});
    if (pipe.open_stream() != CapturePipeline::Open::Opened) {
        state.SkipWithError("stream did not open");
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBuffers; ++i) {
            device->last_stream()->pump(1);
            clock.advance(10ms);
            if (pipe.receive_once() != CapturePipeline::Pass::Continue) {
                state.SkipWithError("stream ended");
                return;
            }
        }
    }
    state.counters["audio_x"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListeningIdleMinute)->Unit(benchmark::kMillisecond);

}  // namespace
