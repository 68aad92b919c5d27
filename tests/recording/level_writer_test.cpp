// Level rows on their way into data.db: the recorder hands them to a writer thread, so a
// database locked by another connection delays rows but never the audio, and the rows that let
// the merge find a fragment are on the disk when written.
#include "recording/level_writer.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture_test_support.hpp"
#include "core/db.hpp"
#include "fake_runner.hpp"
#include "recording/fragment_sync.hpp"
#include "recording/listening.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace {
std::atomic<long> g_flushes{0};
}

// Every fsync and fdatasync of this test program, SQLite's included, is counted: the program's
// own definitions take the place of the C library's and pass the call on.
extern "C" int fsync(int fd) {
    g_flushes.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
    g_flushes.fetch_add(1);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace kestan::recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LevelRowsTest : public kestan::testing::TempEnvTest {};

TEST_F(LevelRowsTest, RowsThatNameAFragmentAndTheRowThatClosesItAreOnTheDiskWhenWritten) {
    ASSERT_TRUE(core::prepare_database(root()));
    DbLevelSink sink{root()};
    const std::optional<std::string> frag = "/data/recordings/rec_2026-03-01_14-05-09.m4a";
    const std::optional<std::string> next = "/data/recordings/rec_2026-03-01_14-15-09.m4a";
    struct Step {
        const char* what;
        bool recording;
        std::optional<std::string> path;
        bool flushed;
    } steps[] = {
        {"listening", false, std::nullopt, false},
        {"listening", false, std::nullopt, false},
        {"marker row of a fragment", true, frag, true},
        {"recording row", true, frag, true},
        {"recording row of the next fragment (rotation)", true, next, true},
        {"first listening row: closes the fragment", false, std::nullopt, true},
        {"listening", false, std::nullopt, false},
        {"listening", false, std::nullopt, false},
    };
    double t = 1.7e9;
    // The sink's first row opens its connection, whose set-up may flush the log on its own.
    ASSERT_EQ(sink.write_row(t, 0.01, false, std::nullopt), RowWrite::Stored);
    t += 1.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const long before = g_flushes.load();
        EXPECT_EQ(sink.write_row(t, s.recording ? 0.1 : 0.01, s.recording, s.path), RowWrite::Stored);
        EXPECT_EQ(g_flushes.load() > before, s.flushed);
        t += 1.0;
    }
    auto db = core::open_db(root());
    ASSERT_TRUE(db);
    EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM volume_data").value_or(-1), std::ssize(steps) + 1);
}

// How many descriptors of this process are open on `path`.
int open_descriptors_of(const fs::path& path) {
    const fs::path want = fs::canonical(path);
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == want && !ec) ++n;
    }
    return n;
}

// The fragment's flushes run on their own thread, on a descriptor of their own, and a request
// made while one waits takes its place.
TEST_F(LevelRowsTest, FragmentFlushesRunOnTheirOwnThreadAndLeaveNoDescriptorBehind) {
    const fs::path path = data() / "rec_sync.wav";
    fs::create_directories(data());
    auto wav = create_stream_wav(path);
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_TRUE(append_stream_wav(*wav, std::vector<float>(16000, 0.25f)));
    const long flushes0 = g_flushes.load();
    std::uint64_t asked = 0;
    {
        FragmentSyncThread syncer;
        syncer.request_sync(*wav);
        ++asked;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (syncer.syncs() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(syncer.syncs(), 1u) << "the flush never ran";
        EXPECT_GE(g_flushes.load() - flushes0, 1);
        EXPECT_EQ(open_descriptors_of(path), 1);  // the recorder's own

        for (int i = 0; i < 50; ++i, ++asked) syncer.request_sync(*wav);
        // The fragment closes while flushes may still be on their way.
        (void)finish_stream_wav(*wav);
        EXPECT_LE(syncer.syncs(), asked);
    }  // the last request still waiting is flushed before the thread ends
    EXPECT_GE(g_flushes.load() - flushes0, 2);
    EXPECT_LE(g_flushes.load() - flushes0, static_cast<long>(asked));
    EXPECT_EQ(open_descriptors_of(path), 0);
}

// Quit and SIGTERM end the process without running destructors: the rows queued while
// another connection holds data.db are stored first, within a bound, and none is given up
// while the bound lasts.
TEST_F(LevelRowsTest, TheEndOfTheProcessStoresTheRowsQueuedUnderALock) {
    ASSERT_TRUE(core::prepare_database(root()));
    auto writer = std::make_shared<LevelRowWriter>(std::make_shared<DbLevelSink>(root()));
    ListeningServices services;
    services.host = std::make_shared<ScriptedCaptureHost>();
    services.levels = writer;
    Listener listener(std::make_shared<RecorderHandle>(core::RecorderSettings{}), services);
    auto other = core::open_db(root());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    constexpr double T0 = 1'700'000'000.0;
    for (int i = 0; i < 8; ++i) writer->store_volume_sample(T0 + i, 0.1, true, std::string("rec.m4a"));

    // Held all through the bound: the wait ends with it, and the rows are still queued.
    EXPECT_FALSE(listener.drain_level_rows(300ms));
    EXPECT_EQ(writer->dropped(), 0u);

    // Let go during the wait: every row is in when it returns.
    std::thread commit([&] {
        std::this_thread::sleep_for(200ms);
        (void)other->exec("COMMIT");
    });
    EXPECT_TRUE(listener.drain_level_rows(30s));
    commit.join();
    std::int64_t rows = 0;
    ASSERT_TRUE(core::query_rows(*other, "SELECT COUNT(*) FROM volume_data WHERE timestamp >= ?1", {T0},
                                 [&](const core::Row& r) { rows = r.int64(0); }));
    EXPECT_EQ(rows, 8);
}

TEST_F(LevelRowsTest, WhileAnotherConnectionHoldsTheWriteLockTheRecorderDropsNoAudioAndNoRow) {
    ASSERT_TRUE(core::prepare_database(root()));
    core::RecorderSettings settings;
    settings.save_dir = data() / "recordings";
    // No silence stop within the run: the one fragment is the whole stream.
    settings.silence_stop_min_sec = 120;
    settings.silence_stop_max_sec = 120;
    auto handle = std::make_shared<RecorderHandle>(settings);

    // A 48 kHz stereo device delivering 10 ms buffers in real time: 64 buffers are 0.64 s.
    std::vector<float> samples(48000 * 2 * 30);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i / 2) * 0.0524));
    auto device = std::make_shared<ScriptedDevice>("Built-in Mic", 48000, 2, std::move(samples), 480);
    device->set_clock(&platform::system_clock());
    device->set_loop(true);
    auto host = std::make_shared<ScriptedCaptureHost>();
    host->add_device(device);
    // The encoder fails, so the fragment stays a WAV to count.
    kestan::testing::FakeRunner runner([](const kestan::testing::ProcessCall&) {
        return std::expected<platform::ProcessResult, std::string>(kestan::testing::exited(1));
    });
    auto writer = std::make_shared<LevelRowWriter>(std::make_shared<DbLevelSink>(root()));
    CaptureStats stats;
    ListeningServices services;
    services.host = host;
    services.levels = writer;
    services.disk = std::make_shared<kestan::testing::FakeDisk>();
    services.runner = &runner;
    services.stats = &stats;
    Listener listener(handle, services);

    const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    listener.request_manual_start();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    {
        // As the retention archive does: another connection takes the write lock and keeps it
        // longer than a writer's busy wait.
        auto other = core::open_db(root());
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
        std::this_thread::sleep_for(7s);
        ASSERT_TRUE(other->exec("COMMIT"));
    }
    std::this_thread::sleep_for(2s);
    listener.stop_listening();
    const double t1 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    EXPECT_EQ(stats.buffers_dropped.load(), 0u);
    EXPECT_EQ(stats.streams_opened.load(), 1u);
    std::vector<fs::path> wavs;
    for (const auto& e : fs::directory_iterator(settings.save_dir))
        if (e.path().extension() == ".wav") wavs.push_back(e.path());
    ASSERT_EQ(wavs.size(), 1u);
    auto info = read_wav_info(wavs[0]);
    ASSERT_TRUE(info) << info.error();
    // Every buffer the device delivered, from the stream's first (the pre-roll) to the stop.
    EXPECT_EQ(info->total_samples(), stats.buffers_processed.load() * 160);
    EXPECT_GT(info->total_samples(), 16000u * 5);

    // The rows waited for the lock and went in afterwards, in order, one for every second.
    EXPECT_EQ(writer->dropped(), 0u);
    auto db = core::open_db(root());
    ASSERT_TRUE(db);
    std::vector<double> stamps;
    ASSERT_TRUE(core::query_rows(*db,
                                 "SELECT timestamp FROM volume_data WHERE NOT (is_recording = 1 AND rms = 0) "
                                 "ORDER BY id",
                                 {}, [&](const core::Row& r) { stamps.push_back(r.real(0)); }));
    ASSERT_GE(stamps.size(), 2u);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GT(stamps[i], stamps[i - 1]);
        EXPECT_LT(stamps[i] - stamps[i - 1], 1.5) << "a second without its row";
    }
    // One a second of the audio that came in (a device paced by sleeps runs a little slow).
    EXPECT_NEAR(static_cast<double>(stamps.size()), static_cast<double>(info->total_samples()) / 16000.0, 2.0);
    EXPECT_LT(static_cast<double>(stamps.size()), t1 - t0 + 1.0);
}

}  // namespace
}  // namespace kestan::recording
