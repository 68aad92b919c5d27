#pragma once
// Listening and recording, block by block: pre-roll, start triggers (onset, quick re-arm,
// manual request), fragments and their rotation, the silence stop with its adaptive window,
// the voice guard, floor adaptation while recording, and the stops the capture loop raises.
//
// `StreamRecorder` holds everything that lives for one open input stream. The capture loop
// feeds it buffers (`on_buffer`), runs `periodic_checks` after each one and calls
// `end_stream` when the stream ends; all of it runs on the recorder thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "platform/clock.hpp"
#include "recording/capture.hpp"
#include "recording/detector.hpp"
#include "recording/fragment_encoder.hpp"
#include "recording/fragment_sync.hpp"
#include "recording/level_sink.hpp"
#include "recording/recorder_handle.hpp"
#include "recording/wav.hpp"

namespace kestan::recording {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint64_t kLowDiskBytes = 104'857'600;  // 100 MiB
inline constexpr double kRotationSec = 600.0;
inline constexpr double kWarmupSec = 0.6;
// Digital silence this long ends a stream, in case the device is stuck. A source still silent
// after such a reopen is muted (a mute key, an idle headset), which no reopen mends: it is
// reopened less often, since the recorder hears nothing while a stream reopens, and the
// speech after the mute may begin just then.
inline constexpr double kNearZeroReopenSec = 5.0;
inline constexpr double kMutedReopenSec = 60.0;
inline constexpr double kHangoverSec = 20.0;
inline constexpr double kStopRatio = 0.85;
inline constexpr std::size_t kLevelWindow = 235;
// The wall clock may move against the monotonic one by this much before it counts as stepped
// (set by hand or by a time service) or as having run on while the machine slept.
inline constexpr double kClockStepSec = 1.0;

// Free space of the volume that holds a folder; tests replace it.
class DiskSpaceProbe {
public:
    virtual ~DiskSpaceProbe() = default;
    virtual std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path& folder) = 0;
};

class StatvfsDiskSpaceProbe final : public DiskSpaceProbe {
public:
    std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path& folder) override;
};

struct RecordingControl {
    std::deque<std::vector<float>> preroll;
    std::optional<Instant> silence_since;
    std::optional<Instant> run_started_at;
    std::optional<Instant> rearm_since;
    std::size_t preroll_limit = 80'000;
    std::size_t preroll_samples = 0;
    std::size_t rearm_count = 0;
    std::size_t rearm_blocks = 16;
};

void push_preroll(RecordingControl& control, std::span<const float> block);

struct OpenRecording {
    std::filesystem::path m4a_path;
    std::filesystem::path wav_path;
    Instant started_at;
    StreamWav wav;
    // Unix time of its first sample. Its level rows are stamped from here by the samples
    // written, so they agree with the audio whatever the wall clock does meanwhile.
    double origin = 0.0;
};

// "rec_<local time>.m4a" and ".wav" in the save folder (created). A name whose WAV or m4a
// already exists gets "_2", "_3", ... so a fragment never overwrites another.
std::pair<std::filesystem::path, std::filesystem::path> recording_file_paths(const std::filesystem::path& save_dir,
                                                                             const platform::Clock& clock);

// The adaptive silence window in seconds after `run_sec` of recording.
double silence_window_sec(double run_sec, double min_sec, double max_sec);

// What listening has learnt, kept from the end of one stream to the next: every reopen (digital
// silence, an error, a stall, a resume after the process was stopped, a restarted sound server,
// another device, a restart of the recorder after a low disk) goes on with it. A detector
// learning afresh would take the speech going on after the reopen for the room's floor.
struct ListeningMemory {
    std::optional<VoiceActivityDetector> detector;
};

enum class StreamFlow { Continue, EndStream };

enum class StopKind { Silence, Manual, WriteError, FailedRotation, Inconsistent, DeviceChange, LowDisk };

class StreamRecorder {
public:
    struct Deps {
        RecorderHandle& handle;
        platform::Clock& clock;
        LevelRowSink& levels;
        FragmentFinisher& finisher;
        // Streams in a row that ended near-silent (the capture loop's count, kept across its
        // streams): a source that only ever gives silence is told once, and its end once, and
        // is reopened after kMutedReopenSec.
        std::uint64_t* near_silent_streams = nullptr;
        // Flushes the open fragment every kFragmentSyncSec; none: left to the kernel.
        FragmentSyncer* syncer = nullptr;
        // Kept across the capture loop's streams; none: every stream learns afresh.
        ListeningMemory* memory = nullptr;
    };

    // `settings` is the snapshot read at stream open; `device_name` the device's name then.
    StreamRecorder(Deps deps, core::RecorderSettings settings, InputConfig config, std::string device_name);

    // The stream has started: full detector reset (what the memory holds from the stream before
    // taken over), every instant = now, accumulators empty.
    void on_stream_started();

    // One delivered buffer of interleaved full-scale samples: mixed, resampled to 16 kHz,
    // cut into blocks, each processed. EndStream when the input went near-silent too long.
    StreamFlow on_buffer(std::span<const float> interleaved);

    // Device check (every second) and disk check (every 10 s), after every buffer.
    StreamFlow periodic_checks(CaptureHost& host, DiskSpaceProbe& disk);

    // A buffer still queued when the stream ended (it was captured before the end): mixed and
    // resampled into the accumulator, not cut into blocks or decided.
    void take_final_buffer(std::span<const float> interleaved);

    // Stream end: everything captured that the accumulator still holds goes into an open
    // fragment (a stop writes all audio from before it), which is then finished; Recording
    // becomes Listening. The memory keeps what the detector learnt.
    void end_stream();

    // One 16 kHz block (warm-up handling included).
    StreamFlow process_block(std::span<const float> block);
    // The decision for a block after the warm-up.
    // An audible block: ends a near-silent streak (and says so).
    void heard(Instant now);
    void decide_block(std::span<const float> block, bool silent, double level, bool voice_like, RecorderState state);

    // Stops the capture loop raises.
    void device_change_stop();
    void low_disk_stop();

    // --- for the capture loop and tests ---
    const VoiceActivityDetector& detector() const { return detector_; }
    VoiceActivityDetector& detector() { return detector_; }
    const RecordingControl& control() const { return control_; }
    bool has_open_recording() const { return open_.has_value(); }
    const std::optional<OpenRecording>& open_recording() const { return open_; }
    const std::optional<std::string>& row_path() const { return row_path_; }
    std::size_t voice_hold() const { return voice_hold_; }
    Instant last_buffer_at() const { return last_buffer_at_; }
    const core::RecorderSettings& settings() const { return settings_; }

private:
    double since(Instant t, Instant now) const { return std::chrono::duration<double>(now - t).count(); }
    void publish();
    void count_level(double level, bool recording, const std::optional<std::string>& path);
    void start_recording(std::span<const float> block, Instant now);
    void decide_recording(std::span<const float> block, bool silent, double level, bool voice_like, Instant now);
    // Finishes the open fragment and opens the next one, whose first sample lies at `origin`.
    // False (after the failed-rotation stop) when the next one cannot be created.
    bool next_fragment(double origin, Instant now);
    // How far the wall clock has moved against the monotonic one since the last block, when
    // that is more than kClockStepSec.
    std::optional<double> wall_clock_step(Instant now);
    void finalize_recording();
    void stop(StopKind kind);
    void mix_and_resample(std::span<const float> interleaved);
    // What the accumulator holds beyond its whole blocks, into the open fragment.
    void write_pending_audio();
    void clear_counters();
    void clear_window();
    void log_out(const std::string& line);
    void log_err(const std::string& line);

    Deps deps_;
    core::RecorderSettings settings_;
    InputConfig config_;
    std::string device_name_;

    VoiceActivityDetector detector_;
    RecordingControl control_;
    std::optional<OpenRecording> open_;
    std::optional<std::string> row_path_;
    Instant header_refresh_at_{};
    Instant sync_at_{};
    std::size_t voice_hold_ = 0;
    std::deque<double> level_window_;
    std::uint32_t floor_raise_count_ = 0;
    Instant floor_check_at_{};
    // Unix time minus monotonic time at the last block, in seconds.
    double clock_offset_ = 0.0;
    // A fragment has begun without a marker row: the next row is written at once, at its origin.
    bool row_due_ = false;

    // 16 kHz accumulator (read position + storage, compacted as it goes) and level counter.
    std::vector<float> acc_;
    std::size_t acc_pos_ = 0;
    std::vector<float> mono_;
    StreamResampler resampler_;
    double level_sum_ = 0.0;
    std::size_t level_count_ = 0;
    bool warmup_logged_ = false;

    Instant stream_start_{};
    Instant last_buffer_at_{};
    Instant last_audible_{};
    Instant last_device_check_{};
    Instant last_level_row_{};
    Instant last_disk_check_{};
};

}  // namespace kestan::recording
