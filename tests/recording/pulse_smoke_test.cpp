// The PulseAudio backend against a private daemon with a sine source: started here in user
// mode in a temporary runtime folder, stopped at the end. Skipped where no daemon can start.
#include <gtest/gtest.h>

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
        std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix socket=" << socket_.string()
                                          << " auth-anonymous=1\n"
                                          << "load-module module-sine-source source_name=kestan_sine rate=16000 "
                                             "frequency=440\n"
                                          << "load-module module-null-sink sink_name=kestan_out\n"
                                          << "set-default-source " << default_source << "\n";
        const std::string d = dir.string();
        std::vector<std::string> env_s = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                          "PULSE_STATE_PATH=" + d, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args_s = {"pulseaudio", "-n", "-F", (dir / "default.pa").string(),
                                           "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                           "--disable-shm=1", "--log-target=file:" + (dir / "daemon.log").string()};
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
        if (recording_since && !levels.rows().empty() &&
            std::chrono::steady_clock::now() - *recording_since > 1500ms)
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

}  // namespace
}  // namespace kestan::recording
