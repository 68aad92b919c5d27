#pragma once
// Voice-activity detector: smoothed block level, background noise floor, silence flags for the
// stop test, the onset streak for the start trigger, and a steady-tone check after recordings.
// Owned by the recorder thread; no locking.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "core/settings.hpp"

namespace kestan::recording {

inline constexpr std::size_t kBlockSamples = 2048;
inline constexpr double kBlockSec = 0.128;
inline constexpr double kMinFloor = 0.0005;
// A block at or below this level is digital silence: a muted microphone, a mute key, an idle
// headset.
inline constexpr double kNearZeroLevel = 1e-6;

// The 10th-percentile rule shared by the floor and the recording's level window:
// entry min(floor((n - 1) x 0.1), n - 1) of the sorted values; 0 when empty.
double percentile_10(std::span<const double> values);

class NoiseFloorEstimator {
public:
    static constexpr std::size_t kCapacity = 79;

    double noise_floor_percentile() const;
    // The pinned floor, else the percentile; never below 0.0005.
    double effective_noise_floor() const;

    std::optional<double> pinned_floor;
    std::deque<double> history;
    std::size_t capacity = kCapacity;

    void push(double level);
    // A block's level into the history. Digital silence (a block whose own RMS is near zero,
    // whatever its smoothed level) says nothing of the room: a full history keeps what it has
    // learnt through it, while one still filling takes it as the floor at its minimum, so that
    // speech right after it counts at once.
    void learn(double level, bool digital_silence);
    // The floor is known: the history is full, or holds enough levels at or below the minimum
    // floor that the percentile of the full history will be the minimum too.
    bool settled() const;
};

// A steady loud stretch after a recording: 8 blocks of at least 4 x the floor within a factor
// 1.25 of each other restart the floor's learning. Speech can hold that long, a chime or a
// kettle for a few seconds, a hum holds on: the restart is taken back when the level leaves that
// band before the new history is full. In the 16 blocks (about 2 s) after the restart the
// stretch may still be speech that began steadily, and counts toward its onset.
inline constexpr std::size_t kSteadyBlocks = 8;
inline constexpr double kSteadyRatio = 4.0;
inline constexpr double kSteadySpread = 1.25;
inline constexpr std::size_t kSteadyHoldBlocks = 16;

// A loud background that ends (a fan, a printer): while the floor stands well above the room's,
// the quietest floor known of the room, a block this far below the floor says the background has
// stopped, and the floor is the room's again at once rather than once the history has turned
// over (ten seconds in which speech right after it would count as the background). A floor that
// stays above the room's for kRoomMemoryBlocks (about five minutes) is the room's from then on.
inline constexpr double kFallRatio = 2.0;
inline constexpr std::size_t kRoomMemoryBlocks = 2344;

class VoiceActivityDetector {
public:
    VoiceActivityDetector(double start_ratio, double onset_sec, double silence_stop_max_sec);
    static VoiceActivityDetector from_settings(const core::RecorderSettings& settings);

    // True when the block is silent.
    bool process_vad_block(std::span<const float> block);
    // Listening after a silence or manual stop: keep the floor, arm the steady-tone check.
    void rebaseline_after_recording();
    // Every field back to its constructed state; settings-derived values kept.
    void reset();
    // Unpinned with an emptied history; nothing else touched.
    void unpin_and_clear_history();
    // A new stream after one that ended (digital silence, an error, a stall, another device):
    // listening goes on with what `learnt` knew of the room (a recording it was in counts as
    // ended).
    void resume_learning(VoiceActivityDetector learnt);

    double effective_noise_floor() const { return noise.effective_noise_floor(); }
    double noise_floor_percentile() const { return noise.noise_floor_percentile(); }
    bool history_full() const { return noise.history.size() >= noise.capacity; }
    bool floor_settled() const { return noise.settled(); }

    std::optional<double> smoothed_level;
    NoiseFloorEstimator noise;
    bool rebaseline_armed = false;
    double rebaseline_reference = 0.0;
    std::deque<bool> silence_flags;
    std::deque<double> steady_levels;
    double start_ratio;
    double silence_ratio;
    double block_sec = kBlockSec;
    std::size_t onset_blocks;
    std::size_t silence_window_capacity;
    std::size_t loud_streak = 0;
    double last_level = 0.0;
    // The quietest floor learnt of the room lately, and the blocks since the floor was last
    // near it.
    std::optional<double> room_floor;
    std::size_t room_floor_age = 0;

    // Silent flags among the newest n (n <= silence_flags.size()).
    std::size_t silent_among_newest(std::size_t n) const;

    // After a steady-tone restart while listening, until the new history is full: the floor it
    // replaced (carried on as if no restart had happened while `blocks_left`, then as it was),
    // with the band the stretch has kept so far.
    struct HeldFloor {
        NoiseFloorEstimator noise;
        std::size_t loud_streak = 0;
        double low = 0.0;
        double high = 0.0;
        std::size_t blocks_left = 0;
    };
    std::optional<HeldFloor> held_floor;

private:
    void revisit_steady_restart(double level, bool digital_silence);
    // True when the floor went back to the room's.
    bool follow_room(double level, double floor, bool digital_silence);
};

// Level, floor and zero-crossing rate say whether the block sounds like a voice.
bool is_voice_like(std::span<const float> block, double level, double floor);

}  // namespace kestan::recording
