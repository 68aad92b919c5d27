// The PulseAudio backend against a private daemon with a sine source: started here in user
// mode in a temporary runtime folder, stopped at the end. Skipped where no daemon can start.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "capture_test_support.hpp"
#include "recording/capture_pipeline.hpp"
#include "recording/pulse_capture.hpp"
#include "recording/wav.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace kestan::recording {
namespace {

using namespace std::chrono_literals;

class PrivatePulseDaemon {
public:
    explicit PrivatePulseDaemon(const std::filesystem::path& dir, const std::string& default_source = "kestan_sine")
        : dir_(dir) {
        socket_ = dir / "native";
        std::ofstream(dir / "default.pa")
            << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n"
            << "load-module module-sine-source source_name=kestan_sine rate=16000 "
               "frequency=440\n"
            << "load-module module-null-sink sink_name=kestan_out\n"
            << "set-default-source " << default_source << "\n";
        const std::string d = dir.string();
        std::vector<std::string> env_s = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                          "PULSE_STATE_PATH=" + d, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args_s = {"pulseaudio",
                                           "-n",
                                           "-F",
                                           (dir / "default.pa").string(),
                                           "--daemonize=no",
                                           "--exit-idle-time=-1",
                                           "--use-pid-file=no",
                                           "--disable-shm=1",
                                           "--log-target=file:" + (dir / "daemon.log").string()};
        std::vector<char*> env, args;
        for (auto& s : env_s) env.push_back(s.data());
        env.push_back(nullptr);
        for (auto& s : args_s) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            why_ = "pulseaudio cannot be started: " + std::string(std::strerror(rc));
            return;
        }
        for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
        if (!std::filesystem::exists(socket_)) why_ = "pulseaudio did not open its socket within 5 s";
    }
    ~PrivatePulseDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return why_.empty(); }
    const std::string& why_not() const { return why_; }
    std::string server() const { return "unix:" + socket_.string(); }

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    std::string why_;
};

TEST(PulseSmokeTest, AMonitorAsTheDefaultSourceCountsAsNoInputDevice) {
    kestan::testing::TempDir tmp;
    PrivatePulseDaemon daemon(tmp.path(), "kestan_out.monitor");
    if (!daemon.running()) GTEST_SKIP() << "no private PulseAudio daemon: " << daemon.why_not();
    kestan::testing::ScopedEnv env;
    env.set("PULSE_SERVER", daemon.server());

    PulseCaptureHost host("kestan-smoke");
    ASSERT_TRUE(host.connect());
    EXPECT_FALSE(host.default_input_device());
    EXPECT_EQ(host.input_devices().size(), 1u);
}

TEST(PulseSmokeTest, RecorderSeesTheLevelAndRecordsAFragmentFromARealDaemon) {
    kestan::testing::TempDir tmp;
    PrivatePulseDaemon daemon(tmp.path());
    if (!daemon.running()) GTEST_SKIP() << "no private PulseAudio daemon: " << daemon.why_not();
    kestan::testing::ScopedEnv env;
    env.set("PULSE_SERVER", daemon.server());

    PulseCaptureHost host("kestan-smoke");
    ASSERT_TRUE(host.connect());
    auto dev = host.default_input_device();
    ASSERT_TRUE(dev);
    auto name = dev->name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    auto cfg = dev->default_input_config();
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->sample_rate, 16000u);
    // The output's monitor is no microphone: only the sine source is listed.
    auto listed = host.input_devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->name().value_or(""), *name);

    core::RecorderSettings settings;
    settings.save_dir = tmp.path() / "recordings";
    RecorderHandle handle(settings);
    handle.set_recorder_state(RecorderState::Listening);
    handle.manual_start_requested = true;
    kestan::testing::MemoryLevelSink levels;
    kestan::testing::CollectingFinisher finisher;
    kestan::testing::FakeDisk disk;
    CaptureStats stats;
    CapturePipeline pipe(handle, CaptureServices{host, platform::system_clock(), levels, finisher, disk, &stats});
    ASSERT_EQ(pipe.open_stream(), CapturePipeline::Open::Opened);
    // The sine source hands out half-second chunks. Run until the warm-up, a level row and a
    // second of recording have gone by; the generous limit only guards a loaded machine.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> recording_since;
    while (std::chrono::steady_clock::now() < limit) {
        ASSERT_EQ(pipe.receive_once(), CapturePipeline::Pass::Continue);
        if (!recording_since && handle.get_recorder_state() == RecorderState::Recording)
            recording_since = std::chrono::steady_clock::now();
        if (recording_since && !levels.rows().empty() && std::chrono::steady_clock::now() - *recording_since > 1500ms)
            break;
    }
    EXPECT_GT(handle.live_input_level(), 0.01);
    EXPECT_GE(levels.rows().size(), 1u);
    EXPECT_EQ(handle.get_recorder_state(), RecorderState::Recording);
    handle.stop_requested = true;
    EXPECT_EQ(pipe.receive_once(), CapturePipeline::Pass::StreamEnded);
    pipe.end_stream();
    auto frags = finisher.fragments();
    ASSERT_EQ(frags.size(), 1u);
    auto info = read_wav_info(frags[0].wav_path);
    ASSERT_TRUE(info);
    EXPECT_GT(info->total_samples(), 8000u);
}

TEST(PulseSmokeTest, AStreamWhoseMicrophoneIsUnpluggedEndsAndNeverHearsTheSpeakers) {
    // The microphone goes (its source is unloaded, as when a headset is pulled out); the server
    // would move the stream to the monitor of the speakers, and a tone played there must never
    // reach the recorder. The stream ends with an error instead, and the default input the
    // loop then looks for is no monitor.
    kestan::testing::TempDir tmp;
    kestan::testing::PrivatePulse pulse(tmp.path(), {.noise_seconds = 60});
    if (!pulse.running()) GTEST_SKIP() << "no private PulseAudio daemon: " << pulse.why_not();
    kestan::testing::ScopedEnv env;
    env.set("PULSE_SERVER", pulse.server());
    std::vector<std::int16_t> tone(16000 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 16000));
    ASSERT_TRUE(write_wav_file(tmp.path() / "tone.wav", tone, 16000));

    PulseCaptureHost host("kestan-unplug");
    auto dev = host.default_input_device();
    ASSERT_TRUE(dev);
    auto cfg = dev->default_input_config();
    ASSERT_TRUE(cfg) << cfg.error();
    std::atomic<std::uint64_t> samples{0};
    std::atomic<int> loudest{0};  // of 1000 full scale, after the microphone went
    std::atomic<bool> gone{false}, failed{false};
    auto stream = dev->build_input_stream(
        *cfg,
        [&](const InputSamples& s) {
            samples += std::visit([](const auto& span) { return span.size(); }, s);
            if (!gone) return;
            for (float v : input_samples_to_f32(s))
                loudest = std::max(loudest.load(), static_cast<int>(std::abs(v) * 1000));
        },
        [&](const std::string&) { failed = true; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (samples.load() < 16000 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    ASSERT_GE(samples.load(), 16000u) << "no audio from the microphone";

    gone = true;
    ASSERT_TRUE(pulse.pactl({"unload-module", "module-remap-source"}));
    ASSERT_TRUE(pulse.play(tmp.path() / "tone.wav"));
    EXPECT_TRUE(failed) << "the stream went on after its microphone went";
    EXPECT_LT(loudest.load(), 100) << "the speakers' sound reached the recorder as the microphone";
    (*stream)->stop();
    EXPECT_FALSE(host.default_input_device()) << "the speakers' monitor was taken for a microphone";
}

// Counts the frames the sound server hands to a stream's data callback, before the recorder
// sees them.
class CountingHost final : public CaptureHost {
public:
    explicit CountingHost(std::shared_ptr<CaptureHost> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<InputDevice> default_input_device() override {
        auto d = inner_->default_input_device();
        return d ? std::make_shared<Device>(std::move(d), frames_) : nullptr;
    }
    std::vector<std::shared_ptr<InputDevice>> input_devices() override { return inner_->input_devices(); }
    std::uint64_t frames() const { return frames_->load(); }

private:
    class Device final : public InputDevice {
    public:
        Device(std::shared_ptr<InputDevice> inner, std::shared_ptr<std::atomic<std::uint64_t>> frames)
            : inner_(std::move(inner)), frames_(std::move(frames)) {}
        std::expected<std::string, std::string> name() const override { return inner_->name(); }
        std::expected<InputConfig, std::string> default_input_config() const override {
            return inner_->default_input_config();
        }
        std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                    DataCallback on_data,
                                                                                    ErrorCallback on_error) override {
            DataCallback counted = [frames = frames_, channels = config.channels,
                                    on_data = std::move(on_data)](const InputSamples& s) {
                frames->fetch_add(std::visit([](const auto& span) { return span.size(); }, s) / channels);
                on_data(s);
            };
            return inner_->build_input_stream(config, std::move(counted), std::move(on_error));
        }

    private:
        std::shared_ptr<InputDevice> inner_;
        std::shared_ptr<std::atomic<std::uint64_t>> frames_;
    };
    std::shared_ptr<CaptureHost> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A minute of a room through a real daemon at a desktop rate, recorded from the stream's first
// frame to the stop: the server hands out 128 ms pieces that are no whole number of 16 kHz
// samples (5,644 frames at 44.1 kHz), so a piece-by-piece resampling would lose a little of
// every piece.
class PulseFramesTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PulseFramesTest, EveryFrameTakenInOverAMinuteIsWritten) {
    const unsigned rate = GetParam();
    kestan::testing::TempDir tmp;
    // 44.1 kHz as 16-bit through the socket, 48 kHz as float over shared memory (a desktop's).
    kestan::testing::PrivatePulse pulse(tmp.path(), {.rate = rate,
                                                     .channels = 2,
                                                     .float_samples = rate == 48000,
                                                     .noise_seconds = 120,
                                                     .shared_memory = rate == 48000});
    if (!pulse.running()) GTEST_SKIP() << "no private PulseAudio daemon: " << pulse.why_not();
    kestan::testing::ScopedEnv env;
    env.set("PULSE_SERVER", pulse.server());
    auto pulse_host = std::make_shared<PulseCaptureHost>("kestan-frames");
    ASSERT_TRUE(pulse_host->connect());
    CountingHost host(pulse_host);

    core::RecorderSettings settings;
    settings.save_dir = tmp.path() / "recordings";
    settings.silence_stop_min_sec = 120;  // the quiet room must not end the fragment
    settings.silence_stop_max_sec = 120;
    RecorderHandle handle(settings);
    handle.set_recorder_state(RecorderState::Listening);
    handle.manual_start_requested = true;  // from the first block after the warm-up, with its pre-roll
    kestan::testing::MemoryLevelSink levels;
    kestan::testing::CollectingFinisher finisher;
    kestan::testing::FakeDisk disk;
    CaptureStats stats;
    CapturePipeline pipe(handle, CaptureServices{host, platform::system_clock(), levels, finisher, disk, &stats});
    std::thread recorder([&] { pipe.run(); });
    std::this_thread::sleep_for(61s);
    handle.stop_requested = true;
    handle.set_recorder_state(RecorderState::Stopped);
    recorder.join();

    EXPECT_EQ(stats.streams_opened.load(), 1u);
    EXPECT_EQ(stats.buffers_dropped.load(), 0u);
    auto frags = finisher.fragments();
    ASSERT_EQ(frags.size(), 1u);
    auto info = read_wav_info(frags[0].wav_path);
    ASSERT_TRUE(info) << info.error();
    const std::uint64_t in = host.frames();
    EXPECT_GT(in, 55ull * rate);  // the stream opens a moment after the start
    EXPECT_EQ(info->sample_rate, 16000u);
    // Each frame taken in is in the fragment: ceil(frames x 16000 / rate) samples.
    EXPECT_EQ(info->total_samples(), (in * 16000 + rate - 1) / rate) << in << " frames taken in at " << rate << " Hz";
    std::printf("%u Hz: %llu frames taken in, %llu samples written\n", rate, static_cast<unsigned long long>(in),
                static_cast<unsigned long long>(info->total_samples()));
}

INSTANTIATE_TEST_SUITE_P(Rates, PulseFramesTest, ::testing::Values(44100u, 48000u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "Hz" + std::to_string(i.param); });

}  // namespace
}  // namespace kestan::recording
