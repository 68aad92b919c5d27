#pragma once
// Drives a StreamRecorder the way the capture loop does, from a script of input kinds, on a
// ManualClock: one 10 ms buffer at a time, the periodic checks after each, a reopened stream
// after a stream end. No threads, no real time.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "recording/capture.hpp"
#include "recording/state_machine.hpp"
#include "support/temp_env.hpp"

// Its own namespace: other test programs in this folder have helpers of the same names.
namespace kestan::testing::harness {

using namespace kestan::recording;
using kestan::testing::TempDir;

struct LevelRow {
    double timestamp;
    double rms;
    bool is_recording;
    std::optional<std::string> file_path;
};

class MemoryLevels final : public LevelRowSink {
public:
    void store_volume_sample(double ts, double rms, bool rec, const std::optional<std::string>& path) override {
        rows.push_back({ts, rms, rec, path});
    }
    std::vector<LevelRow> rows;
};

class CollectingFinisher final : public FragmentFinisher {
public:
    void submit(ClosedFragment f) override { closed.push_back(std::move(f)); }
    void drain() override {}
    std::vector<ClosedFragment> closed;
};

class FakeDisk final : public DiskSpaceProbe {
public:
    std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path&) override { return free; }
    std::uint64_t free = 50ull << 30;
};

// Stop: the listening stop lands while the loop is inside one buffer of `seconds` of speech.
// StopRequest: the same, with only the stop request seen yet (the stop writes it before the
// state), so the state still reads as before. StreamError: the stream fails and is reopened.
// Stall: nothing arrives for `seconds` (a stuck device, the process stopped), then the stream is
// reopened, as the capture loop does once a buffer is more than 5 s late.
enum class Input {
    Background,
    Speech,
    Talk,
    Murmur,
    Zeros,
    Hiss,
    Tone,
    Voice,
    Fan,
    Ring,
    ManualStart,
    ManualStop,
    RenameDevice,
    DiskFree,
    Stop,
    StopRequest,
    StreamError,
    Stall
};

struct Step {
    Input input;
    double seconds = 0.0;     // the sounds, Stop
    std::string text = {};    // RenameDevice
    std::uint64_t bytes = 0;  // DiskFree
};

// 2026-03-01 14:05:09 UTC; the fixture runs with TZ=UTC so names are predictable.
inline std::chrono::system_clock::time_point scenario_start() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1772373909));
}

inline std::string local_stamp(double unix_seconds) {
    std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

struct Transition {
    double at;  // seconds since the script began
    RecorderState state;
};

class RecorderHarness {
public:
    explicit RecorderHarness(InputConfig config, core::RecorderSettings settings = {})
        : config_(config), clock(scenario_start()) {
        settings.save_dir = tmp.path() / "recordings";
        handle = std::make_shared<RecorderHandle>(std::move(settings));
        handle->set_recorder_state(RecorderState::Listening);
        device = std::make_shared<ScriptedDevice>("Built-in Microphone", config.sample_rate, config.channels,
                                                  std::vector<float>{});
        host.add_device(device);
        open_stream();
    }

    void open_stream() {
        auto name = device->name();
        rec = std::make_unique<StreamRecorder>(
            StreamRecorder::Deps{*handle, clock, levels, finisher, nullptr, nullptr, &memory},
            handle->settings_snapshot(), config_, name ? *name : "");
        rec->on_stream_started();
    }

    void run(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            switch (s.input) {
                case Input::ManualStart:
                    handle->manual_stop_requested = false;
                    handle->manual_start_requested = true;
                    break;
                case Input::ManualStop:
                    handle->manual_start_requested = false;
                    handle->manual_stop_requested = true;
                    break;
                case Input::RenameDevice: device->rename(s.text); break;
                case Input::DiskFree: disk.free = s.bytes; break;
                case Input::Stop: stop_during(s.seconds, true); break;
                case Input::StopRequest: stop_during(s.seconds, false); break;
                case Input::StreamError: reopen(); break;
                case Input::Stall:
                    clock.advance(std::chrono::milliseconds(std::llround(s.seconds * 1000)));
                    elapsed += s.seconds;
                    reopen();
                    break;
                default: feed(s.input, s.seconds); break;
            }
        }
    }

    void feed(Input kind, double seconds) {
        const std::size_t frames = config_.sample_rate / 100;  // 10 ms buffers
        const auto buffers = static_cast<std::size_t>(std::llround(seconds * 100));
        std::vector<float> buf(frames * config_.channels);
        for (std::size_t b = 0; b < buffers && !stopped; ++b) {
            clock.advance(std::chrono::milliseconds(10));
            elapsed += 0.01;
            fill(kind, buf);
            StreamFlow flow = rec->on_buffer(buf);
            if (flow == StreamFlow::Continue) flow = rec->periodic_checks(host, disk);
            note_state();
            if (flow == StreamFlow::EndStream) {
                reopen();
                if (stopped) break;
            }
        }
    }

    // The stream ends and, unless listening stops, is opened again after the loop's pause.
    void reopen() {
        if (stopped) return;
        rec->end_stream();
        ++stream_ends;
        note_state();
        if (handle->stop_requested) {
            stopped = true;
            return;
        }
        clock.advance(std::chrono::seconds(1));  // the loop's retry pause
        elapsed += 1.0;
        open_stream();
    }

    // What stop_listening does to the handle, while the capture loop is inside a buffer: the
    // loop finishes that buffer, then sees the request and ends the stream.
    void stop_during(double seconds, bool state_written) {
        if (stopped) return;
        handle->manual_start_requested = false;
        handle->manual_stop_requested = false;
        handle->stop_requested = true;
        if (state_written) handle->set_recorder_state(RecorderState::Stopped);
        const auto frames = static_cast<std::size_t>(std::llround(seconds * config_.sample_rate));
        std::vector<float> buf(frames * config_.channels);
        clock.advance(std::chrono::milliseconds(std::llround(seconds * 1000)));
        elapsed += seconds;
        fill(Input::Speech, buf);
        (void)rec->on_buffer(buf);
        note_state();
        rec->end_stream();
        ++stream_ends;
        note_state();
        stopped = true;
    }

    // The first time the state became `state`, from `after` on.
    std::optional<double> first(RecorderState state, double after = 0.0) const {
        for (const auto& t : transitions)
            if (t.state == state && t.at >= after) return t.at;
        return std::nullopt;
    }

    std::vector<std::int16_t> fragment_samples(std::size_t i) const {
        auto audio = read_wav_mono(finisher.closed.at(i).wav_path);
        EXPECT_TRUE(audio) << audio.error();
        return audio ? audio->samples : std::vector<std::int16_t>{};
    }

    TempDir tmp;
    InputConfig config_;
    platform::ManualClock clock;
    std::shared_ptr<RecorderHandle> handle;
    MemoryLevels levels;
    CollectingFinisher finisher;
    FakeDisk disk;
    ScriptedCaptureHost host;
    std::shared_ptr<ScriptedDevice> device;
    std::unique_ptr<StreamRecorder> rec;
    ListeningMemory memory;  // the capture loop's, across its streams

    double elapsed = 0.0;
    std::vector<Transition> transitions;
    std::vector<double> recording_started_unix;  // clock time of each start
    int stream_ends = 0;
    bool stopped = false;
    bool keep_input = false;
    std::vector<float> fed;  // the mono input, when keep_input

private:
    void note_state() {
        RecorderState s = handle->get_recorder_state();
        if (transitions.empty() || transitions.back().state != s) {
            transitions.push_back({elapsed, s});
            if (s == RecorderState::Recording) recording_started_unix.push_back(clock.unix_seconds());
        }
    }

    void fill(Input kind, std::vector<float>& buf) {
        const std::size_t frames = buf.size() / config_.channels;
        for (std::size_t f = 0; f < frames; ++f) {
            const float v = sample(kind, frame_index_++);
            for (std::size_t c = 0; c < config_.channels; ++c) buf[f * config_.channels + c] = v;
            if (keep_input) fed.push_back(v);
        }
    }

    float noise() {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<float>(seed_ >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f) * 0.001f;
    }

    float sample(Input kind, std::uint64_t k) {
        const double t = static_cast<double>(k) / config_.sample_rate;
        const float bg = noise();
        const float tone = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 400.0 * t));
        switch (kind) {
            case Input::Speech: return bg + tone;
            // Speech with pauses: one second on, one second off.
            case Input::Talk: return static_cast<std::uint64_t>(t) % 2 == 0 ? bg + tone : bg;
            // Above the silence threshold (1.8 x floor) but below the onset (3 x floor).
            case Input::Murmur: return bg + tone * 0.02f;
            // A muted microphone.
            case Input::Zeros: return 0.0f;
            // A louder room (a fan, a laptop's own noise): five times the background.
            case Input::Hiss: return 5.0f * bg;
            // A chime or a kettle: steady, about half as loud as the speech.
            case Input::Tone: return bg + static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 1000.0 * t));
            // Speech that stays loud but never steady: syllables, two a second, between 0.4 and
            // 1 of its full level.
            case Input::Voice:
                return bg + tone * static_cast<float>(0.4 + 0.6 * std::abs(std::sin(2 * std::numbers::pi * 1.0 * t)));
            // A fan or a printer: steady broadband noise as loud as the speech.
            case Input::Fan: return bg + 100.0f * noise();
            // A phone ringing: two bursts of a tone, then two seconds of quiet, every 3 s.
            case Input::Ring: {
                const double phase = std::fmod(t, 3.0);
                return (phase < 0.4 || (phase >= 0.6 && phase < 1.0)) ? bg + 0.5f * tone : bg;
            }
            default: return bg;
        }
    }

    std::uint64_t frame_index_ = 0;
    std::uint64_t seed_ = 42;
};

inline InputConfig stereo_48k() { return {48000, 2, SampleFormat::F32}; }
inline InputConfig mono_16k() { return {16000, 1, SampleFormat::F32}; }

}  // namespace kestan::testing::harness
