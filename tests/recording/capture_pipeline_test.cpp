// The capture loop stepped pass by pass on the test thread: a scripted device pumped by hand,
// a manual clock, real SQLite level rows, a disk-space probe the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "capture_test_support.hpp"
#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "recording/capture_pipeline.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestan::testing::CollectingFinisher;
using kestan::testing::FakeDisk;
using kestan::testing::MemoryLevelSink;
using kestan::testing::Signal;
using Pass = CapturePipeline::Pass;
using Open = CapturePipeline::Open;

class CapturePipelineTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        core::RecorderSettings settings;
        settings.save_dir = data() / "recordings";
        handle = std::make_shared<RecorderHandle>(settings);
        handle->set_recorder_state(RecorderState::Listening);
    }

    // A 16 kHz mono float device: one buffer is one block.
    std::shared_ptr<ScriptedDevice> add_device(std::vector<float> samples, std::string name = "Built-in Mic") {
        auto d = std::make_shared<ScriptedDevice>(std::move(name), 16000, 1, std::move(samples), 2048);
        host.add_device(d);
        return d;
    }

    CapturePipeline& pipeline(LevelRowSink* sink = nullptr) {
        if (!pipe)
            pipe = std::make_unique<CapturePipeline>(
                *handle, CaptureServices{host, clock, sink ? *sink : levels, finisher, disk, &stats, 1ms});
        return *pipe;
    }

    // Pumps and processes up to n buffers, 128 ms apart; returns how many passed before the
    // stream ended (n when it did not).
    std::size_t feed(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto* stream = devices_stream();
            if (stream->pump(1) != 1) return i;
            clock.advance(128ms);
            if (pipe->receive_once() == Pass::StreamEnded) return i;
        }
        return n;
    }

    ScriptedStream* devices_stream() {
        auto d = std::dynamic_pointer_cast<ScriptedDevice>(host.default_input_device());
        return d->last_stream();
    }

    std::shared_ptr<RecorderHandle> handle;
    ScriptedCaptureHost host;
    platform::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'772'370'000}}};
    MemoryLevelSink levels;
    CollectingFinisher finisher;
    FakeDisk disk;
    CaptureStats stats;
    ListeningMemory memory;  // kept across loops, when a case hands it to them
    std::unique_ptr<CapturePipeline> pipe;
};

TEST_F(CapturePipelineTest, SpeechBurstBecomesAFragmentWithLevelRowsInTheDatabase) {
    ASSERT_TRUE(core::prepare_database(root()));
    DbLevelSink db_sink{root()};
    Signal sig;
    sig.quiet(12).speech(3).quiet(40);
    add_device(sig.samples);
    ASSERT_EQ(pipeline(&db_sink).open_stream(), Open::Opened);
    const double t0 = clock.unix_seconds();

    ASSERT_EQ(feed(sig.block_count()), sig.block_count());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);

    auto frags = finisher.fragments();
    ASSERT_EQ(frags.size(), 1u);
    auto info = read_wav_info(frags[0].wav_path);
    ASSERT_TRUE(info) << info.error();
    const double seconds = static_cast<double>(info->total_samples()) / 16000.0;
    // Pre-roll of about 5 s, the burst, the silence window and its hangover.
    EXPECT_GT(seconds, 30.0);
    EXPECT_LT(seconds, 45.0);
    EXPECT_EQ(info->total_samples() % 2048, 0u);
    EXPECT_EQ(frags[0].m4a_path.extension(), ".m4a");

    auto db = core::open_db(root());
    ASSERT_TRUE(db);
    auto rows = core::load_volume_rows(*db, 0, 1e12);
    ASSERT_TRUE(rows);
    const std::string path = frags[0].m4a_path.string();
    // The marker row stamps the first pre-roll sample, about 5 s before the start.
    std::size_t markers = 0, recording_rows = 0;
    for (const auto& r : *rows) {
        if (r.is_recording && r.rms == 0.0) {
            ++markers;
            EXPECT_EQ(r.file_path, path);
        } else if (r.is_recording) {
            ++recording_rows;
            EXPECT_EQ(r.file_path, path);
        } else {
            EXPECT_FALSE(r.file_path);
        }
    }
    EXPECT_EQ(markers, 1u);
    EXPECT_GT(recording_rows, 25u);
    // One row per second of the stream, the first after its first second.
    std::vector<double> ticks;
    for (const auto& r : *rows)
        if (!(r.is_recording && r.rms == 0.0)) ticks.push_back(r.timestamp);
    ASSERT_GT(ticks.size(), 2u);
    EXPECT_GE(ticks.front() - t0, 1.0);
    // Each row at the block that completes its second, so rows lie within a block of the pace
    // and no second goes without one.
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GT(ticks[i] - ticks[i - 1], 1.0 - 0.128 - 1e-9);
        EXPECT_LT(ticks[i] - ticks[i - 1], 1.0 + 0.128 + 1e-9);
    }
    const double total = 0.128 * static_cast<double>(sig.block_count());
    EXPECT_NEAR(static_cast<double>(ticks.size()), total, 2.0);
}

TEST_F(CapturePipelineTest, LiveLevelAndFloorArePublishedPerBlock) {
    Signal sig;
    sig.quiet(2);
    add_device(sig.samples);
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(sig.block_count()), sig.block_count());
    EXPECT_NEAR(handle->live_input_level(), 0.00115, 0.0003);
    EXPECT_EQ(handle->live_noise_floor(), pipe->recorder()->detector().effective_noise_floor());
    EXPECT_GE(handle->live_noise_floor(), 0.0005);
}

TEST_F(CapturePipelineTest, FullChannelDropsFurtherBuffers) {
    Signal sig;
    sig.quiet(20);
    add_device(sig.samples);
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    // The recorder thread is busy: nothing is taken out while the device delivers 100.
    EXPECT_EQ(devices_stream()->pump(100), 100u);
    EXPECT_EQ(pipe->channel()->queued(), BufferChannel::kCapacity);
    EXPECT_EQ(pipe->channel()->dropped(), 36u);
    EXPECT_EQ(stats.buffers_dropped.load(), 36u);
    for (std::size_t i = 0; i < BufferChannel::kCapacity; ++i) {
        clock.advance(128ms);
        ASSERT_EQ(pipe->receive_once(), Pass::Continue);
    }
    EXPECT_EQ(stats.buffers_processed.load(), 64u);
    EXPECT_EQ(pipe->channel()->queued(), 0u);
    // Empty again: a pass times out without ending the stream.
    EXPECT_EQ(pipe->receive_once(), Pass::Continue);
    EXPECT_EQ(stats.buffers_processed.load(), 64u);
}

TEST(BufferChannelTest, ClosedChannelRefusesAndReportsClosed) {
    BufferChannel ch;
    EXPECT_TRUE(ch.try_send({1.0f}));
    ch.close();
    EXPECT_FALSE(ch.try_send({2.0f}));
    std::vector<float> out;
    EXPECT_EQ(ch.recv_for(out, 1ms), BufferChannel::Recv::Buffer);  // what was queued is still read
    EXPECT_EQ(out, std::vector<float>{1.0f});
    EXPECT_EQ(ch.recv_for(out, 1ms), BufferChannel::Recv::Closed);
}

TEST_F(CapturePipelineTest, SampleFormatsAndLayoutsReachTheDetectorAtFullScale) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        ScriptedDevice::Samples samples;
        std::size_t buffer_frames;
        std::size_t buffers;
    };
    const std::size_t n = 48000 * 2;
    std::vector<Case> cases;
    cases.push_back({"i16 mono 16k", 16000, 1, std::vector<std::int16_t>(16000, 8192), 2048, 2});
    cases.push_back({"i32 mono 16k", 16000, 1, std::vector<std::int32_t>(16000, 1 << 29), 2048, 2});
    cases.push_back({"f32 mono 16k", 16000, 1, std::vector<float>(16000, 0.25f), 2048, 2});
    cases.push_back({"i16 stereo 48k", 48000, 2, std::vector<std::int16_t>(n, 8192), 480, 13});
    cases.push_back({"f32 stereo 44.1k", 44100, 2, std::vector<float>(n, 0.25f), 448, 13});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCaptureHost h;
        auto d = std::make_shared<ScriptedDevice>("dev", c.rate, c.channels, std::move(c.samples), c.buffer_frames);
        h.add_device(d);
        CaptureStats st;
        CapturePipeline p(*handle, CaptureServices{h, clock, levels, finisher, disk, &st, 1ms});
        ASSERT_EQ(p.open_stream(), Open::Opened);
        for (std::size_t i = 0; i < c.buffers; ++i) {
            ASSERT_EQ(d->last_stream()->pump(1), 1u);
            clock.advance(10ms);
            ASSERT_EQ(p.receive_once(), Pass::Continue);
        }
        EXPECT_NEAR(handle->live_input_level(), 0.25, 1e-6);
        p.end_stream();
    }
}

TEST_F(CapturePipelineTest, LowDiskStopsTheRecorderAndFinishesTheFragment) {
    Signal sig;
    sig.quiet(30);
    add_device(sig.samples);
    disk.bytes = 50ull << 20;
    handle->manual_start_requested = true;  // a fragment is open when the check comes
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    const std::size_t passed = feed(sig.block_count());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The first disk check is 10 s after the stream started.
    EXPECT_NEAR(0.128 * static_cast<double>(passed + 1), 10.0, 0.2);
    EXPECT_NE(err.find("[recorder] disk space low: 50 MB remaining, stopping"), std::string::npos) << err;
    EXPECT_TRUE(handle->stop_requested.load());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    auto status = handle->status_snapshot();
    EXPECT_TRUE(status.disk_low);
    EXPECT_EQ(status.last_error, std::string("disk_full"));
    EXPECT_EQ(finisher.fragments().size(), 1u);

    const auto before = clock.steady_now();
    pipe->end_stream();
    EXPECT_EQ(clock.steady_now(), before);  // stopping: no retry sleep
    EXPECT_EQ(pipe->open_stream(), Open::Stop);
}

TEST_F(CapturePipelineTest, DiskCheckClearsTheLowFlagAndSurvivesAProbeFailure) {
    Signal sig;
    sig.quiet(25);
    add_device(sig.samples);
    handle->set_disk_low(true);
    disk.fail = true;
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(feed(80), 80u);  // first check at 10 s fails and is only logged
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recorder] failed to check disk space: probe failed"), std::string::npos);
    EXPECT_TRUE(handle->disk_low());
    disk.fail = false;
    ASSERT_EQ(feed(80), 80u);
    EXPECT_FALSE(handle->disk_low());
}

TEST_F(CapturePipelineTest, SettingsChangedMidStreamApplyFromTheNextOpen) {
    Signal sig;
    sig.quiet(12).speech(3).quiet(110);
    add_device(sig.samples);
    auto fragment_seconds = [&](std::size_t i) {
        auto info = read_wav_info(finisher.fragments().at(i).wav_path);
        return info ? static_cast<double>(info->total_samples()) / 16000.0 : -1.0;
    };

    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(5), 5u);
    // A longer silence window now must not stretch the fragment of this stream.
    handle->set_silence_range(60, 60);
    ASSERT_EQ(feed(sig.block_count() - 5), sig.block_count() - 5);
    ASSERT_EQ(finisher.fragments().size(), 1u);
    EXPECT_LT(fragment_seconds(0), 45.0);

    pipe->end_stream();
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    ASSERT_EQ(feed(sig.block_count()), sig.block_count());
    ASSERT_EQ(finisher.fragments().size(), 2u);
    // Pre-roll, the burst, the 60 s window and the hangover.
    EXPECT_GT(fragment_seconds(1), 80.0);
}

TEST_F(CapturePipelineTest, DeviceChangeWhileRecordingReopensAndResumesInANewFragment) {
    Signal sig;
    sig.quiet(30);
    auto dev = add_device(sig.samples);
    handle->manual_start_requested = true;
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(10), 10u);
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);

    dev->rename("USB Headset");
    ::testing::internal::CaptureStderr();
    EXPECT_LT(feed(20), 20u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recorder] audio device changed: Built-in Mic -> USB Headset"), std::string::npos) << err;
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_EQ(finisher.fragments().size(), 1u);
    EXPECT_TRUE(handle->manual_start_requested.load());

    const auto before = clock.steady_now();
    pipe->end_stream();
    EXPECT_EQ(clock.steady_now() - before, 1s);
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    EXPECT_EQ(pipe->device_name(), "USB Headset");
    // Past the new stream's warm-up the pending start opens the next fragment.
    ASSERT_EQ(feed(6), 6u);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    ASSERT_TRUE(pipe->recorder()->open_recording());
    EXPECT_NE(pipe->recorder()->open_recording()->wav_path, finisher.fragments()[0].wav_path);
    EXPECT_EQ(stats.streams_opened.load(), 2u);
}

TEST_F(CapturePipelineTest, DeviceChangeWhileListeningOnlyReopens) {
    Signal sig;
    sig.quiet(10);
    auto dev = add_device(sig.samples);
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(3), 3u);
    dev->set_name_error(true);  // an unreadable name counts as a change to ""
    EXPECT_LT(feed(20), 20u);
    EXPECT_FALSE(handle->manual_start_requested.load());
    pipe->end_stream();
    dev->set_name_error(false);
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    EXPECT_EQ(feed(20), 20u);
}

TEST_F(CapturePipelineTest, StreamErrorEndsTheStreamAndReopens) {
    Signal sig;
    sig.quiet(10);
    add_device(sig.samples);
    handle->manual_start_requested = true;
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(8), 8u);
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    ::testing::internal::CaptureStderr();
    devices_stream()->raise_error("device unplugged");
    EXPECT_EQ(pipe->receive_once(), Pass::StreamEnded);
    pipe->end_stream();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recorder] stream error: device unplugged"), std::string::npos);
    EXPECT_NE(err.find("[recorder] stream error detected, reopening"), std::string::npos);
    EXPECT_NE(err.find("[recorder] stream ended during recording; state -> listening"), std::string::npos);
    EXPECT_NE(err.find("[recorder] stream ended, will retry in 1s"), std::string::npos);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_EQ(finisher.fragments().size(), 1u);
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    EXPECT_EQ(feed(8), 8u);
}

TEST_F(CapturePipelineTest, SleepOrWakeOfTheSystemFinishesTheFragmentAndReopensOnce) {
    Signal sig;
    sig.quiet(20);
    add_device(sig.samples);
    handle->manual_start_requested = true;
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(8), 8u);
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    ::testing::internal::CaptureStderr();
    handle->reopen_requested = true;
    EXPECT_EQ(pipe->receive_once(), Pass::StreamEnded);
    pipe->end_stream();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recorder] the system sleeps or has woken, reopening stream"), std::string::npos) << err;
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Listening);
    EXPECT_EQ(finisher.fragments().size(), 1u);
    // A request that came while no stream was open is served by the next open.
    handle->reopen_requested = true;
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    EXPECT_EQ(feed(8), 8u);
    EXPECT_EQ(stats.streams_opened.load(), 2u);
}

TEST_F(CapturePipelineTest, StallAndNearZeroInputEndTheStream) {
    Signal sig;
    sig.quiet(2);
    add_device(sig.samples);
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(3), 3u);
    clock.advance(4900ms);
    EXPECT_EQ(pipe->receive_once(), Pass::Continue);
    clock.advance(200ms);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pipe->receive_once(), Pass::StreamEnded);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[recorder] input stalled for >5s, reopening stream"),
              std::string::npos);
    pipe->end_stream();

    // Digital silence: the stream is reopened once 5 s have passed without an audible block;
    // still silent after that, the source is muted, and reopened only after a minute.
    host.remove_all();
    add_device(std::vector<float>(16000 * 200, 0.0f));
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    std::size_t passed = feed(100);
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("[recorder] near-zero input for too long, reopening stream"),
        std::string::npos);
    EXPECT_NEAR(0.128 * static_cast<double>(passed + 1), 5.1, 0.2);
    for (int reopen = 0; reopen < 2; ++reopen) {
        pipe->end_stream();
        ASSERT_EQ(pipe->open_stream(), Open::Opened);
        passed = feed(1000);
        EXPECT_NEAR(0.128 * static_cast<double>(passed + 1), 60.1, 0.2) << reopen;
    }
}

TEST_F(CapturePipelineTest, WhatListeningLearntOutlivesTheLoopThatLearntIt) {
    // The room learnt, then the low-disk stop ends the loop; the loop started when space is
    // back (the watchdog's, on another recorder thread) begins with that room as its floor, so
    // speech at once starts a fragment on its onset instead of after ten seconds of learning.
    Signal sig;
    sig.quiet(24);
    add_device(sig.samples);
    CaptureServices services{host, clock, levels, finisher, disk, &stats, 1ms};
    services.memory = &memory;
    pipe = std::make_unique<CapturePipeline>(*handle, services);
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    feed(Signal::blocks(11));
    disk.bytes = 10ull << 20;
    ::testing::internal::CaptureStderr();
    feed(Signal::blocks(11));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pipe->recorder()->detector().history_full());
    const double learnt = pipe->recorder()->detector().effective_noise_floor();
    pipe->end_stream();
    pipe.reset();
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Stopped);

    disk.bytes = 10ull << 30;
    handle->stop_requested = false;
    handle->set_recorder_state(RecorderState::Listening);
    pipe = std::make_unique<CapturePipeline>(*handle, services);
    host.remove_all();
    add_device(Signal().speech(6).samples);
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    EXPECT_TRUE(pipe->recorder()->detector().floor_settled());
    EXPECT_DOUBLE_EQ(pipe->recorder()->detector().effective_noise_floor(), learnt);
    ::testing::internal::CaptureStdout();
    feed(Signal::blocks(3));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Recording);
}

TEST_F(CapturePipelineTest, OpenFailuresAreLoggedAndRetriedAfterTwoSeconds) {
    struct Case {
        const char* name;
        std::function<void(ScriptedDevice&)> setup;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"no device", nullptr, "[recorder] no input device available, retrying in 2s"},
        {"config", [](ScriptedDevice& d) { d.set_config_error("busy"); },
         "[recorder] cannot query input config: busy, retrying in 2s"},
        {"build", [](ScriptedDevice& d) { d.set_build_error("denied"); }, "[recorder] failed to build stream: denied"},
        {"start", [](ScriptedDevice& d) { d.set_start_error("gone"); }, "[recorder] failed to start stream: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCaptureHost h;
        auto d = std::make_shared<ScriptedDevice>("dev", 16000, 1, std::vector<float>(4096, 0.1f), 2048);
        if (c.setup) {
            c.setup(*d);
            h.add_device(d);
        }
        CaptureStats st;
        CapturePipeline p(*handle, CaptureServices{h, clock, levels, finisher, disk, &st, 1ms});
        const auto before = clock.steady_now();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(p.open_stream(), Open::Retry);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        EXPECT_EQ(clock.steady_now() - before, 2s);
        EXPECT_EQ(st.open_failures.load(), 1u);
        EXPECT_FALSE(p.stream_open());
    }
}

// Counts the lines of `text` that hold `what`.
std::size_t lines_with(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(CapturePipelineTest, ALastingFailureIsToldWhenItStartsAndWhenItEnds) {
    CaptureStats st;
    CapturePipeline p(*handle, CaptureServices{host, clock, levels, finisher, disk, &st, 1ms});
    ::testing::internal::CaptureStderr();
    // A minute without a microphone: 30 tries, one line.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(p.open_stream(), Open::Retry);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] no input device available, retrying in 2s"), 1u) << err;
    EXPECT_EQ(st.open_failures.load(), 30u);

    // A device that cannot be read yet is a new failure: told once more.
    auto d = std::make_shared<ScriptedDevice>("Built-in Mic", 16000, 1, std::vector<float>(4096, 0.1f), 2048);
    d->set_config_error("busy");
    host.add_device(d);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p.open_stream(), Open::Retry);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] cannot query input config: busy"), 1u) << err;
    EXPECT_EQ(lines_with(err, "no input device"), 0u) << err;

    // The end is told once.
    d->set_config_error("");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(p.open_stream(), Open::Opened);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] input available again after 35 failed attempts"), 1u) << err;
}

TEST_F(CapturePipelineTest, AStreamThatNeverDeliversIsToldOnceUntilInputFlows) {
    Signal sig;
    sig.quiet(5);
    auto d = add_device(sig.samples);
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    // Ten reopens of a source that stays silent (no buffers at all): 5 s stall, end, reopen.
    for (int i = 0; i < 10; ++i) {
        clock.advance(5100ms);
        ASSERT_EQ(pipe->receive_once(), Pass::StreamEnded);
        pipe->end_stream();
        ASSERT_EQ(pipe->open_stream(), Open::Opened);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] input stalled for >5s, reopening stream"), 1u) << err;
    EXPECT_EQ(lines_with(err, "[recorder] stream ended, will retry in 1s"), 1u) << err;

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(d->last_stream()->pump(1), 1u);
    ASSERT_EQ(pipe->receive_once(), Pass::Continue);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] input flows again after 10 stalled streams"), 1u) << err;
}

TEST_F(CapturePipelineTest, ASourceOfOnlySilenceIsToldOnceUntilItIsAudible) {
    // A source that delivers digital silence (a microphone-less sound server's null input).
    auto d = add_device(std::vector<float>(16000 * 700, 0.0f));
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        feed(500);  // ends the stream once 5 s (then 60 s) passed without an audible block
        pipe->end_stream();
        ASSERT_EQ(pipe->open_stream(), Open::Opened);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] near-zero input for too long, reopening stream"), 1u) << err;
    EXPECT_EQ(lines_with(err, "[recorder] stream ended, will retry in 1s"), 1u) << err;

    Signal sig;
    sig.quiet(5);
    host.remove_all();
    add_device(sig.samples);
    pipe->end_stream();
    ASSERT_EQ(pipe->open_stream(), Open::Opened);
    ::testing::internal::CaptureStderr();
    feed(20);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[recorder] audible input again after 10 near-silent streams"), 1u) << err;
    (void)d;
}

TEST_F(CapturePipelineTest, StopRequestEndsTheLoopWithStateStopped) {
    Signal sig;
    sig.quiet(5);
    add_device(sig.samples);
    handle->manual_start_requested = true;
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    ASSERT_EQ(feed(10), 10u);
    handle->stop_requested = true;
    EXPECT_EQ(pipe->receive_once(), Pass::StreamEnded);
    pipe->end_stream();
    EXPECT_EQ(finisher.fragments().size(), 1u);  // the open fragment was finished
    EXPECT_EQ(pipe->open_stream(), Open::Stop);
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
}

TEST_F(CapturePipelineTest, VanishedDeviceIsLeftToTheStreamsOwnErrorOrStall) {
    struct Case {
        const char* name;
        bool stall;  // else the stream reports an error
    } cases[] = {{"stream error", false}, {"stall", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signal sig;
        sig.quiet(5);
        ScriptedCaptureHost h;
        auto d = std::make_shared<ScriptedDevice>("Built-in Mic", 16000, 1, sig.samples, 2048);
        h.add_device(d);
        CaptureStats st;
        CapturePipeline p(*handle, CaptureServices{h, clock, levels, finisher, disk, &st, 1ms});
        ASSERT_EQ(p.open_stream(), Open::Opened);
        auto step = [&] {
            ASSERT_EQ(d->last_stream()->pump(1), 1u);
            clock.advance(128ms);
            ASSERT_EQ(p.receive_once(), Pass::Continue);
        };
        for (int i = 0; i < 3; ++i) step();

        h.remove_all();
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 20; ++i) step();  // two device checks see no device and do nothing
        if (c.stall) {
            clock.advance(5100ms);
        } else {
            d->last_stream()->raise_error("device removed");
        }
        EXPECT_EQ(p.receive_once(), Pass::StreamEnded);
        p.end_stream();
        // Reopening waits 2 s per try while there is no device.
        for (int i = 0; i < 2; ++i) {
            const auto before = clock.steady_now();
            EXPECT_EQ(p.open_stream(), Open::Retry);
            EXPECT_EQ(clock.steady_now() - before, 2s);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("audio device changed"), std::string::npos) << err;
        EXPECT_NE(err.find(c.stall ? "[recorder] input stalled for >5s, reopening stream"
                                   : "[recorder] stream error detected, reopening"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[recorder] no input device available, retrying in 2s"), std::string::npos) << err;
        EXPECT_EQ(st.open_failures.load(), 2u);
    }
}

TEST_F(CapturePipelineTest, UnreadableNameAtOpenThenAReadableOneIsADeviceChange) {
    Signal sig;
    sig.quiet(10);
    auto dev = add_device(sig.samples);
    dev->set_name_error(true);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[recorder] opening stream: device=\"\" native_rate=16000 channels=1 format=f32"),
              std::string::npos)
        << out;
    EXPECT_EQ(pipe->device_name(), "");
    ASSERT_EQ(feed(20), 20u);  // still unreadable: the same empty name, no change
    dev->set_name_error(false);
    ::testing::internal::CaptureStderr();
    EXPECT_LT(feed(20), 9u);  // within the next second's check
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recorder] audio device changed:  -> Built-in Mic"), std::string::npos) << err;
}

TEST_F(CapturePipelineTest, DeviceBuffersBecomeBlocksAtTheirResampledLength) {
    // 48 kHz: 480 frames give 160 samples, a block every 12.8 buffers. 44.1 kHz: 448 frames
    // give 162.5 samples; the remainder is carried, so 101 buffers (45,248 frames, 16,416.6
    // samples) make eight blocks, not the seven that 101 x 162 would.
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::size_t buffers;
        std::size_t blocks;
    } cases[] = {{48000, 480, 12, 0}, {48000, 480, 13, 1}, {48000, 480, 51, 3}, {48000, 480, 64, 5},
                 {44100, 448, 12, 0}, {44100, 448, 13, 1}, {44100, 448, 101, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz, {} buffers", c.rate, c.buffers));
        ScriptedCaptureHost h;
        auto d =
            std::make_shared<ScriptedDevice>("dev", c.rate, 2, std::vector<float>(c.frames * 2 * 200, 0.25f), c.frames);
        h.add_device(d);
        CaptureStats st;
        CapturePipeline p(*handle, CaptureServices{h, clock, levels, finisher, disk, &st, 1ms});
        ASSERT_EQ(p.open_stream(), Open::Opened);
        for (std::size_t i = 0; i < c.buffers; ++i) {
            ASSERT_EQ(d->last_stream()->pump(1), 1u);
            clock.advance(10ms);
            ASSERT_EQ(p.receive_once(), Pass::Continue);
        }
        // Every block, warm-up or not, leaves one silence flag.
        EXPECT_EQ(p.recorder()->detector().silence_flags.size(), c.blocks);
        p.end_stream();
    }
}

TEST_F(CapturePipelineTest, SixteenKilohertzMonoReachesTheFragmentUnchanged) {
    // Buffers of 480 frames, not a whole block: the accumulator must keep order and remainder,
    // and the part of a block left at the stream's end still goes into the fragment.
    std::vector<float> samples(16000 * 2);
    std::uint32_t seed = 7;
    for (auto& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * 0.3f;
    }
    auto d = std::make_shared<ScriptedDevice>("Built-in Mic", 16000, 1, samples, 480);
    host.add_device(d);
    handle->manual_start_requested = true;  // recording from the first block after the warm-up
    ASSERT_EQ(pipeline().open_stream(), Open::Opened);
    for (int i = 0; i < 43; ++i) {  // 20,640 samples: ten whole blocks and 160
        ASSERT_EQ(d->last_stream()->pump(1), 1u);
        clock.advance(30ms);
        ASSERT_EQ(pipe->receive_once(), Pass::Continue);
    }
    ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
    pipe->end_stream();
    auto frags = finisher.fragments();
    ASSERT_EQ(frags.size(), 1u);
    auto audio = read_wav_mono(frags[0].wav_path);
    ASSERT_TRUE(audio) << audio.error();
    std::vector<std::int16_t> want(43 * 480);
    std::transform(samples.begin(), samples.begin() + want.size(), want.begin(), float_to_i16);
    EXPECT_EQ(audio->sample_rate, 16000u);
    EXPECT_EQ(audio->samples, want);
}

namespace stop_cases {

// What stop_listening does to the handle: the request first, then the state.
void stop_listening_now(RecorderHandle& h) {
    h.stop_requested.store(true);
    h.set_recorder_state(RecorderState::Stopped);
}

// Makes the stop land at the first recording row after it is armed: inside a buffer, between
// the blocks the recorder cuts from it.
class StopAtRecordingRow final : public LevelRowSink {
public:
    explicit StopAtRecordingRow(RecorderHandle& h) : h_(h) {}
    void store_volume_sample(double, double, bool is_recording, const std::optional<std::string>&) override {
        if (armed && is_recording && !fired) {
            fired = true;
            stop_listening_now(h_);
        }
    }
    bool armed = false;
    bool fired = false;

private:
    RecorderHandle& h_;
};

// A clock whose next reading of the wall time makes the stop land: the first such reading
// while a recording starts is the fragment's name, after the block's state was read.
class StopOnWallClock final : public platform::Clock {
public:
    StopOnWallClock(platform::ManualClock& inner, RecorderHandle& h) : inner_(inner), h_(h) {}
    std::chrono::system_clock::time_point now() const override {
        if (armed.exchange(false)) stop_listening_now(h_);
        return inner_.now();
    }
    std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override { inner_.sleep_for(d); }
    mutable std::atomic<bool> armed{false};

private:
    platform::ManualClock& inner_;
    RecorderHandle& h_;
};

}  // namespace stop_cases

TEST_F(CapturePipelineTest, AStopWritesEverySampleCapturedBeforeIt) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;  // per buffer
        bool inside_buffer;  // the stop lands between the blocks of one buffer
        std::size_t queued;  // buffers captured but not yet taken when it lands
    } cases[] = {
        {"48 kHz stereo, 10 ms buffers, three queued", 48000, 2, 480, false, 3},
        {"44.1 kHz mono, 128 ms pieces, two queued", 44100, 1, 5645, false, 2},
        {"48 kHz stereo, three-block buffers, inside one", 48000, 2, 18432, true, 0},
        {"44.1 kHz stereo, three-block buffers, inside one", 44100, 2, 16934, true, 0},
        {"16 kHz mono, part of a block left", 16000, 1, 3000, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle->stop_requested = false;
        handle->set_recorder_state(RecorderState::Listening);
        std::vector<float> samples(static_cast<std::size_t>(c.rate) * c.channels * 20);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i / c.channels) * 0.05));
        ScriptedCaptureHost h;
        auto d = std::make_shared<ScriptedDevice>("dev", c.rate, c.channels, std::move(samples), c.frames);
        h.add_device(d);
        stop_cases::StopAtRecordingRow sink(*handle);
        CollectingFinisher fin;
        CaptureStats st;
        CapturePipeline p(*handle, CaptureServices{h, clock, sink, fin, disk, &st, 1ms});
        handle->manual_start_requested = true;  // from the first block after the warm-up, with its pre-roll
        ASSERT_EQ(p.open_stream(), Open::Opened);
        const auto period = std::chrono::nanoseconds(1'000'000'000ull * c.frames / c.rate);
        std::size_t delivered = 0;
        auto step = [&] {
            ASSERT_EQ(d->last_stream()->pump(1), 1u);
            ++delivered;
            clock.advance(period);
            ASSERT_EQ(p.receive_once(), Pass::Continue);
        };
        while (delivered * period < 3s) step();
        ASSERT_EQ(handle->get_recorder_state(), RecorderState::Recording);
        if (c.inside_buffer) {
            sink.armed = true;
            while (!sink.fired) step();
        }
        ASSERT_EQ(d->last_stream()->pump(c.queued), c.queued);
        delivered += c.queued;
        if (!c.inside_buffer) stop_cases::stop_listening_now(*handle);
        EXPECT_EQ(p.receive_once(), Pass::StreamEnded);
        p.end_stream();

        EXPECT_EQ(st.buffers_dropped.load(), 0u);
        EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
        auto frags = fin.fragments();
        ASSERT_EQ(frags.size(), 1u);
        auto info = read_wav_info(frags[0].wav_path);
        ASSERT_TRUE(info) << info.error();
        const std::uint64_t frames_in = delivered * c.frames;
        EXPECT_EQ(info->total_samples(), (frames_in * 16000 + c.rate - 1) / c.rate) << frames_in << " frames in";
    }
}

TEST_F(CapturePipelineTest, AStopAfterABlocksStateWasReadStartsNoFragment) {
    // The manual start is taken at the first block after the warm-up; the stop lands while that
    // block starts its fragment (when the fragment is named), after its state was read as
    // Listening and after the check for a stop at the top of the decision.
    stop_cases::StopOnWallClock wall(clock, *handle);
    CollectingFinisher fin;
    StreamRecorder rec({*handle, wall, levels, fin}, handle->settings_snapshot(), {16000, 1, SampleFormat::F32}, "mic");
    rec.on_stream_started();
    handle->manual_start_requested = true;
    Signal sig;
    sig.speech(1);
    wall.armed = true;
    for (std::size_t b = 0; b < 6; ++b) {
        clock.advance(128ms);
        rec.on_buffer(std::span<const float>(sig.samples.data() + b * 2048, 2048));
    }
    EXPECT_FALSE(wall.armed.load());  // the stop did land
    EXPECT_FALSE(rec.has_open_recording());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    rec.end_stream();
    EXPECT_TRUE(fin.fragments().empty());
    EXPECT_EQ(handle->get_recorder_state(), RecorderState::Stopped);
    for (const auto& r : levels.rows()) EXPECT_FALSE(r.is_recording);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data() / "recordings", ec) || fs::is_empty(data() / "recordings", ec));
}

}  // namespace
}  // namespace kestan::recording
