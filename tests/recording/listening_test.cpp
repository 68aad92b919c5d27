// Listening control on real threads: the capture loop's device is pumped block by block from
// the test, its clock moves only when the test moves it, and the watchdog ticks only when the
// test lets it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "capture_test_support.hpp"
#include "fake_converter.hpp"
#include "recording/file_capture.hpp"
#include "recording/listening.hpp"
#include "recording/pulse_capture.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

using namespace std::chrono_literals;
using kestan::testing::FakeDisk;
using kestan::testing::MemoryLevelSink;
using kestan::testing::Signal;

// Waits on real time for something another thread does; fails the test after 10 s.
template <class F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The watchdog's clock: each sleep waits until the test grants a tick, then moves time on by
// the slept amount. `free_run` lets every sleep pass at once.
class TickClock final : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point{}; }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard g(mu_);
        if (on_read) on_read();
        return steady_;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::unique_lock lk(mu_);
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return grants_ > 0 || free_run_; });
        if (grants_ > 0) --grants_;
        --sleepers_;
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        cv_.notify_all();
    }
    // Lets one sleeper through once one is waiting.
    bool tick() {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 10s, [&] { return sleepers_ > 0; })) return false;
        ++grants_;
        cv_.notify_all();
        return cv_.wait_for(lk, 10s, [&] { return grants_ == 0; });
    }
    bool sleeping() const {
        std::lock_guard g(mu_);
        return sleepers_ > 0;
    }
    void free_run() {
        std::lock_guard g(mu_);
        free_run_ = true;
        cv_.notify_all();
    }
    // Runs under the clock's lock, on the thread that reads the time.
    void set_on_read(std::function<void()> f) {
        std::lock_guard g(mu_);
        on_read = std::move(f);
    }

private:
    std::function<void()> on_read;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point steady_{};
    int sleepers_ = 0;
    int grants_ = 0;
    bool free_run_ = false;
};

std::string thread_name(std::thread& t) {
    char name[32] = {};
    pthread_getname_np(t.native_handle(), name, sizeof name);
    return name;
}

class ListeningTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        core::RecorderSettings settings;
        settings.save_dir = data() / "recordings";
        handle = std::make_shared<RecorderHandle>(settings);
        host = std::make_shared<ScriptedCaptureHost>();
    }

    void TearDown() override {
        if (listener) {
            watchdog_clock.free_run();
            listener->stop_listening();
        }
        TempEnvTest::TearDown();
    }

    void make_listener(std::vector<float> samples,
                       std::function<void(RecorderHandle&, const CaptureServices&)> loop = nullptr) {
        device = std::make_shared<ScriptedDevice>("Built-in Mic", 16000, 1, std::move(samples), 2048);
        host->add_device(device);
        ListeningServices s;
        s.host = host;
        s.levels = levels;
        s.disk = disk;
        s.runner = &converter.runner;
        s.clock = &clock;
        s.watchdog_clock = &watchdog_clock;
        s.exit_process = [this](int code) { exit_code = code; };
        s.stats = &stats;
        s.receive_wait = 2ms;
        s.capture_loop = std::move(loop);
        s.on_disk_space_back = [this] { ++space_back; };
        listener.emplace(handle, std::move(s));
    }

    // Quiet input with 10 MiB free: the disk check 10 s into the stream stops the recorder.
    void stop_for_low_disk() {
        Signal sig;
        sig.quiet(120);
        make_listener(sig.samples);
        disk->bytes = 10ull << 20;
        listener->start_listening();
        pump(80);
        ASSERT_TRUE(eventually([&] { return !handle->thread_alive.load(); }));
        EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
        EXPECT_TRUE(handle->waiting_for_disk_space());
        ASSERT_TRUE(eventually([&] { return watchdog_clock.sleeping(); }));
    }

    // Delivers n blocks one at a time, each processed before the clock moves on 128 ms.
    void pump(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ScriptedStream* stream = nullptr;
            ASSERT_TRUE(eventually([&] { return (stream = device->last_stream()) != nullptr; }));
            const auto before = stats.buffers_processed.load();
            ASSERT_EQ(stream->pump(1), 1u);
            ASSERT_TRUE(eventually([&] { return stats.buffers_processed.load() > before; }));
            clock.advance(128ms);
        }
    }

    std::shared_ptr<RecorderHandle> handle;
    std::shared_ptr<ScriptedCaptureHost> host;
    std::shared_ptr<ScriptedDevice> device;
    std::shared_ptr<MemoryLevelSink> levels = std::make_shared<MemoryLevelSink>();
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    kestan::testing::CopyingConverter converter;
    platform::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'772'370'000}}};
    TickClock watchdog_clock;
    CaptureStats stats;
    std::atomic<int> exit_code{-1};
    std::atomic<int> space_back{0};
    std::optional<Listener> listener;
};

TEST_F(ListeningTest, SpeechBurstIsRecordedAndStopJoinsBothThreads) {
    Signal sig;
    sig.quiet(12).speech(3).quiet(40);
    make_listener(sig.samples);
    listener->start_listening();
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    {
        std::lock_guard g(handle->recorder_thread.mu);
        ASSERT_TRUE(handle->recorder_thread.thread);
        EXPECT_EQ(thread_name(*handle->recorder_thread.thread), "kestan-recorder");
    }
    {
        std::lock_guard g(handle->watchdog_thread.mu);
        ASSERT_TRUE(handle->watchdog_thread.thread);
        EXPECT_EQ(thread_name(*handle->watchdog_thread.thread), "kestan-watchdog");
    }
    pump(sig.block_count());

    // The silence stop hands the fragment to the encoder; it becomes the m4a.
    std::vector<std::filesystem::path> m4a;
    ASSERT_TRUE(eventually([&] {
        m4a.clear();
        for (const auto& e : std::filesystem::directory_iterator(data() / "recordings"))
            if (e.path().extension() == ".m4a") m4a.push_back(e.path());
        return m4a.size() == 1;
    }));
    auto rows = levels->rows();
    std::size_t with_path = 0;
    for (const auto& r : rows) with_path += r.file_path == m4a[0].string();
    EXPECT_GT(with_path, 25u);
    EXPECT_NEAR(static_cast<double>(rows.size()), 0.128 * sig.block_count() / 1.024 + 1, 2.0);

    watchdog_clock.free_run();
    listener->stop_listening();
    EXPECT_FALSE(handle->recorder_thread.thread);
    EXPECT_FALSE(handle->watchdog_thread.thread);
    EXPECT_FALSE(handle->thread_alive.load());
    EXPECT_FALSE(listener->watchdog_running());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    listener.reset();
}

TEST_F(ListeningTest, StopWhileRecordingFinishesAndEncodesTheFragmentFirst) {
    Signal sig;
    sig.quiet(20);
    make_listener(sig.samples);
    handle->manual_start_requested = true;
    listener->start_listening();
    pump(10);
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    handle->manual_start_requested = true;
    handle->manual_stop_requested = true;
    handle->set_live_input_level(0.5);

    watchdog_clock.free_run();
    listener->stop_listening();
    // Both requests are gone, the live values zeroed, and the fragment is an m4a already.
    EXPECT_FALSE(handle->manual_start_requested.load());
    EXPECT_FALSE(handle->manual_stop_requested.load());
    EXPECT_EQ(handle->live_input_level(), 0.0);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data() / "recordings"))
        names.push_back(e.path().extension().string());
    EXPECT_EQ(names, std::vector<std::string>{".m4a"});
    EXPECT_EQ(converter.encode_calls(), 1u);
    listener.reset();
}

TEST_F(ListeningTest, SecondStartChangesNothing) {
    std::atomic<int> bodies{0};
    make_listener({}, [&](RecorderHandle& h, const CaptureServices&) {
        ++bodies;
        while (!h.stop_requested.load()) std::this_thread::sleep_for(1ms);
        h.set_recorder_state(RecorderState::Stopped);
    });
    listener->start_listening();
    ASSERT_TRUE(eventually([&] { return bodies.load() == 1; }));
    handle->set_last_error("m4a_conversion_failed");
    handle->set_recorder_state(RecorderState::Recording);
    listener->start_listening();
    EXPECT_EQ(handle->take_last_error(), std::string("m4a_conversion_failed"));
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bodies.load(), 1);
}

TEST_F(ListeningTest, StreamErrorMakesTheLoopReopen) {
    Signal sig;
    sig.quiet(20);
    make_listener(sig.samples);
    listener->start_listening();
    pump(5);
    ScriptedStream* first = device->last_stream();
    ASSERT_NE(first, nullptr);
    first->raise_error("device unplugged");
    ASSERT_TRUE(eventually([&] { return stats.streams_opened.load() == 2; }));
    pump(5);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_TRUE(handle->thread_alive.load());
}

TEST_F(ListeningTest, WatchdogRestartsADeadRecorderThread) {
    Signal sig;
    sig.quiet(20);
    std::atomic<int> bodies{0};
    make_listener(sig.samples, [&](RecorderHandle& h, const CaptureServices& s) {
        if (++bodies == 1) return;  // the first run dies at once
        run_capture_loop(h, s);
    });
    listener->start_listening();
    ASSERT_TRUE(eventually([&] { return !handle->thread_alive.load(); }));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(watchdog_clock.tick());
    ASSERT_TRUE(eventually([&] { return stats.streams_opened.load() == 1; }));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[watchdog] recording thread died, restarting"),
              std::string::npos);
    EXPECT_EQ(bodies.load(), 2);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    pump(10);  // the restarted loop is the one in the slot: it takes audio and stop joins it
    ASSERT_TRUE(watchdog_clock.tick());
    EXPECT_EQ(bodies.load(), 2);
    EXPECT_EQ(exit_code.load(), -1);
}

TEST_F(ListeningTest, WatchdogEndsTheProcessAfterFortyFiveSecondsWithoutARecorder) {
    std::atomic<int> bodies{0};
    make_listener({}, [&](RecorderHandle&, const CaptureServices&) { ++bodies; });
    listener->start_listening();
    int ticks = 0;
    ::testing::internal::CaptureStderr();
    while (exit_code.load() == -1 && ticks < 40) {
        ASSERT_TRUE(eventually([&] { return !handle->thread_alive.load(); }));
        if (!watchdog_clock.tick()) break;
        ++ticks;
        ASSERT_TRUE(eventually([&] { return watchdog_clock.sleeping() || exit_code.load() != -1; }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code.load(), 1);
    EXPECT_EQ(ticks, 23);          // 46 s > 45 s
    EXPECT_EQ(bodies.load(), 23);  // the first run and 22 restarts
    EXPECT_NE(err.find("[watchdog] FATAL: recording subsystem unrecoverable for >45s, exiting"), std::string::npos);
}

TEST_F(ListeningTest, StopRacingAWatchdogRestartLeavesTheRecorderStopped) {
    std::atomic<int> bodies{0};
    make_listener({}, [&](RecorderHandle&, const CaptureServices&) { ++bodies; });
    listener->start_listening();
    ASSERT_TRUE(eventually([&] { return !handle->thread_alive.load() && watchdog_clock.sleeping(); }));
    // The stop lands between the watchdog's stop check and its restart.
    bool fired = false;
    watchdog_clock.set_on_read([&] {
        if (!fired && !handle->thread_alive.load()) {
            fired = true;
            handle->stop_requested.store(true);
            handle->set_recorder_state(RecorderState::Stopped);
        }
    });
    ASSERT_TRUE(watchdog_clock.tick());
    ASSERT_TRUE(eventually([&] { return !listener->watchdog_running(); }));
    EXPECT_TRUE(fired);
    watchdog_clock.set_on_read(nullptr);
    listener->stop_listening();
    EXPECT_EQ(bodies.load(), 1);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    EXPECT_FALSE(handle->recorder_thread.thread);
}

TEST_F(ListeningTest, StartDuringAStopNeitherHangsNorLosesTheWatchdog) {
    make_listener({}, [](RecorderHandle& h, const CaptureServices&) {
        while (!h.stop_requested.load()) std::this_thread::sleep_for(1ms);
        h.set_recorder_state(RecorderState::Stopped);
    });
    listener->start_listening();
    ASSERT_TRUE(eventually([&] { return watchdog_clock.sleeping(); }));
    std::atomic<bool> stopped{false}, started{false};
    std::thread stopper([&] {
        listener->stop_listening();
        stopped = true;
    });
    // The stop has joined the recorder and now waits for the sleeping watchdog. (The recorder's
    // end alone is not enough: a start before the stop takes the slot would lose to the stop.)
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(handle->recorder_thread.mu);
        return !handle->recorder_thread.thread;
    }));
    std::thread starter([&] {
        listener->start_listening();
        started = true;
    });
    ASSERT_TRUE(eventually([&] { return !handle->stop_requested.load(); }));
    ASSERT_TRUE(watchdog_clock.tick());  // the old watchdog wakes to a cleared stop request
    ASSERT_TRUE(eventually([&] { return stopped.load() && started.load(); }));
    stopper.join();
    starter.join();
    EXPECT_TRUE(handle->thread_alive.load());
    EXPECT_TRUE(listener->watchdog_running());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
}

// After a low-disk stop the watchdog stays: each tick it looks at the space, and once the stop
// line plus the margin is free listening comes back by itself, within one 2 s tick. Space just
// above the line is not enough (the recorder would stop again at its next check), and however
// long the wait, it does not count as a dead recorder.
TEST_F(ListeningTest, AfterALowDiskStopListeningComesBackByItselfOnceSpaceIsFreeAgain) {
    ASSERT_NO_FATAL_FAILURE(stop_for_low_disk());
    EXPECT_EQ(handle->take_last_error(), std::string(kErrDiskFull));

    ::testing::internal::CaptureStderr();
    struct Wait {
        std::uint64_t free;
        bool fail;
    } waits[] = {{10ull << 20, false}, {0, true}, {0, true}, {kLowDiskBytes, false}, {kLowDiskResumeBytes - 1, false}};
    for (int round = 0; round < 6; ++round) {  // 30 ticks: a minute, more than the 45 s of a dead recorder
        for (const Wait& w : waits) {
            disk->bytes = w.free;
            disk->fail = w.fail;
            ASSERT_TRUE(watchdog_clock.tick());
            ASSERT_TRUE(eventually([&] { return watchdog_clock.sleeping(); }));
            EXPECT_FALSE(handle->thread_alive.load()) << w.free;
            EXPECT_TRUE(handle->status_snapshot().disk_low);
        }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code.load(), -1);
    EXPECT_EQ(stats.streams_opened.load(), 1u);
    EXPECT_TRUE(listener->watchdog_running());
    EXPECT_EQ(err.find("[watchdog]"), std::string::npos) << err;
    // One line per failing stretch of the probe, not one per tick.
    std::size_t failures = 0;
    for (auto at = err.find("[recorder] failed to check disk space: probe failed"); at != std::string::npos;
         at = err.find("[recorder] failed to check disk space: probe failed", at + 1))
        ++failures;
    EXPECT_EQ(failures, 6u) << err;

    disk->bytes = kLowDiskResumeBytes;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(watchdog_clock.tick());
    ASSERT_TRUE(eventually([&] { return stats.streams_opened.load() == 2; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[recorder] disk space back: 132 MB free, listening again"), std::string::npos) << out;
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    auto st = handle->status_snapshot();
    EXPECT_FALSE(st.disk_low);
    EXPECT_FALSE(st.last_error);
    EXPECT_FALSE(st.waiting_for_disk_space);
    EXPECT_EQ(space_back.load(), 1);
    // It listens: level rows again, and the watchdog looks after this thread as before.
    const auto rows_before = levels->rows().size();
    pump(20);
    EXPECT_GT(levels->rows().size(), rows_before);
    EXPECT_TRUE(handle->thread_alive.load());
    ASSERT_TRUE(watchdog_clock.tick());
    EXPECT_EQ(stats.streams_opened.load(), 2u);
}

// While the recorder waits for space, a start of the user's brings it back at once (the disk
// check stops it again 10 s later if space is still short) and the same watchdog goes on.
TEST_F(ListeningTest, AStartDuringTheWaitForSpaceListensAtOnceUnderTheSameWatchdog) {
    ASSERT_NO_FATAL_FAILURE(stop_for_low_disk());
    listener->start_listening();
    auto st = handle->status_snapshot();
    EXPECT_FALSE(st.disk_low);
    EXPECT_FALSE(st.last_error);
    EXPECT_FALSE(st.waiting_for_disk_space);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    ASSERT_TRUE(eventually([&] { return stats.streams_opened.load() == 2; }));
    pump(5);
    EXPECT_TRUE(handle->thread_alive.load());
    EXPECT_TRUE(listener->watchdog_running());
    ASSERT_TRUE(watchdog_clock.tick());
    EXPECT_EQ(stats.streams_opened.load(), 2u);
    EXPECT_EQ(space_back.load(), 0);
}

// A stop of the user's during the wait keeps the recorder off when the space returns, and the
// status no longer blames the disk.
TEST_F(ListeningTest, AStopDuringTheWaitForSpaceKeepsTheRecorderOffWhenSpaceReturns) {
    ASSERT_NO_FATAL_FAILURE(stop_for_low_disk());
    watchdog_clock.free_run();
    listener->stop_listening();
    EXPECT_FALSE(listener->watchdog_running());
    EXPECT_FALSE(handle->waiting_for_disk_space());
    disk->bytes = 10ull << 30;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle->thread_alive.load());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    EXPECT_EQ(stats.streams_opened.load(), 1u);
    EXPECT_EQ(space_back.load(), 0);
}

TEST_F(ListeningTest, AMissingInputDeviceShowsInTheStatusUntilOneAppearsAndListeningGoesOn) {
    Signal sig;
    sig.quiet(20);
    make_listener(sig.samples);
    host->set_default(1);  // no default device
    listener->start_listening();
    ASSERT_TRUE(eventually([&] { return stats.open_failures.load() >= 2; }));
    EXPECT_TRUE(handle->status_snapshot().no_input_device);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);

    host->set_default(0);
    ASSERT_TRUE(eventually([&] { return stats.streams_opened.load() == 1; }));
    pump(5);
    EXPECT_FALSE(handle->status_snapshot().no_input_device);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);

    // Gone again: the reopen after the stream's end finds none.
    host->set_default(1);
    device->last_stream()->raise_error("device unplugged");
    ASSERT_TRUE(eventually([&] { return handle->status_snapshot().no_input_device; }));

    // A stopped loop waits for no device.
    watchdog_clock.free_run();
    listener->stop_listening();
    EXPECT_FALSE(handle->status_snapshot().no_input_device);
}

TEST_F(ListeningTest, ManualStartWhileStoppedStartsListeningAndThenARecording) {
    Signal sig;
    sig.quiet(20);
    make_listener(sig.samples);
    listener->request_manual_start();
    EXPECT_TRUE(handle->thread_alive.load());
    pump(4);  // warm-up: nothing starts yet
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    pump(2);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    listener->request_manual_stop();
    pump(1);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
}

TEST_F(ListeningTest, AManualStartPendingAtAStopDoesNotSurviveIt) {
    Signal sig;
    sig.quiet(20);
    make_listener(sig.samples);
    listener->start_listening();
    pump(6);  // past the warm-up
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    // Asked for, but no block has been decided since.
    handle->manual_start_requested = true;
    watchdog_clock.free_run();
    listener->stop_listening();

    listener->start_listening();
    pump(12);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_FALSE(handle->manual_start_requested.load());
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(data() / "recordings", ec) ||
                std::filesystem::is_empty(data() / "recordings", ec));
    EXPECT_EQ(converter.encode_calls(), 0u);
}

TEST_F(ListeningTest, CaptureFileIsPlayedOnceThenSilence) {
    const auto wav = data() / "meeting.wav";
    std::filesystem::create_directories(data());
    std::vector<std::int16_t> pcm(1600, 1000);  // 0.1 s
    ASSERT_TRUE(write_wav_file(wav, pcm, 16000));
    platform::ManualClock fc;
    auto host_or = make_file_capture_host(wav, fc);
    ASSERT_TRUE(host_or) << host_or.error();
    auto dev = (*host_or)->default_input_device();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name().value(), "file:meeting.wav");
    auto cfg = dev->default_input_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sample_rate, 16000u);
    EXPECT_EQ(cfg->channels, 1u);
    EXPECT_EQ(cfg->format, SampleFormat::I16);

    std::mutex mu;
    std::vector<std::int16_t> got;
    auto collect = [&](const InputSamples& s) {
        std::lock_guard g(mu);
        auto span = std::get<std::span<const std::int16_t>>(s);
        got.insert(got.end(), span.begin(), span.end());
    };
    auto run_stream = [&](std::size_t until) {
        auto stream = dev->build_input_stream(*cfg, collect, nullptr);
        ASSERT_TRUE(stream);
        ASSERT_TRUE((*stream)->play());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(mu);
            return got.size() >= until;
        }));
        (*stream)->stop();
    };
    run_stream(1000);
    run_stream(4000);  // a reopened stream goes on where the first stopped: the file is heard once
    std::lock_guard g(mu);
    const auto loud = std::count(got.begin(), got.end(), std::int16_t{1000});
    EXPECT_EQ(loud, 1600);
    EXPECT_TRUE(std::all_of(got.begin() + 1600, got.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(PulseCaptureTest, WithoutASoundServerOpeningFailsWithAnErrorText) {
    kestan::testing::TempDir tmp;
    kestan::testing::ScopedEnv env;
    env.set("PULSE_SERVER", "unix:" + (tmp.path() / "no-such-socket").string());
    env.set("PULSE_RUNTIME_PATH", tmp.path().string());
    PulseCaptureHost host("kestan-test");
    auto r = host.connect();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot connect to the sound server"), std::string::npos) << r.error();
    EXPECT_EQ(host.default_input_device(), nullptr);
    EXPECT_TRUE(host.input_devices().empty());
}

}  // namespace
}  // namespace kestan::recording
