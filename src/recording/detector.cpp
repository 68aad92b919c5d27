#include "recording/detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "recording/recorder_handle.hpp"

namespace kestan::recording {

double percentile_10(std::span<const double> values) {
    if (values.empty()) return 0.0;
    // Small fixed-size rings (79, 235): a copy and a partial sort are cheap.
    double buf[256];
    std::vector<double> heap;
    double* data = buf;
    if (values.size() > std::size(buf)) {
        heap.assign(values.begin(), values.end());
        data = heap.data();
    } else {
        std::copy(values.begin(), values.end(), buf);
    }
    const std::size_t n = values.size();
    const std::size_t idx = std::min(static_cast<std::size_t>(std::floor((n - 1) * 0.1)), n - 1);
    std::nth_element(data, data + idx, data + n);
    return data[idx];
}

void NoiseFloorEstimator::push(double level) {
    if (history.size() >= capacity) history.pop_front();
    history.push_back(level);
}

void NoiseFloorEstimator::learn(double level, bool digital_silence) {
    if (!digital_silence || history.size() < capacity) push(level);
}

bool NoiseFloorEstimator::settled() const {
    if (history.size() >= capacity) return true;
    // Index 7 of a full history of 79: eight levels at the minimum hold it there.
    const auto needed = static_cast<std::size_t>(std::floor((capacity - 1) * 0.1)) + 1;
    return static_cast<std::size_t>(
               std::count_if(history.begin(), history.end(), [](double v) { return v <= kMinFloor; })) >= needed;
}

double NoiseFloorEstimator::noise_floor_percentile() const {
    if (history.empty()) return 0.0;
    double buf[NoiseFloorEstimator::kCapacity + 1];
    std::size_t n = 0;
    for (double v : history) {
        if (n == std::size(buf)) break;
        buf[n++] = v;
    }
    return percentile_10(std::span<const double>(buf, n));
}

double NoiseFloorEstimator::effective_noise_floor() const {
    double f = pinned_floor ? *pinned_floor : noise_floor_percentile();
    return std::max(f, kMinFloor);
}

VoiceActivityDetector::VoiceActivityDetector(double start_ratio_in, double onset_sec, double silence_stop_max_sec)
    : start_ratio(start_ratio_in),
      silence_ratio(std::max(0.6 * start_ratio_in, 0.0)),
      onset_blocks(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(onset_sec / kBlockSec)))),
      silence_window_capacity(
          std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(silence_stop_max_sec / kBlockSec)))) {}

VoiceActivityDetector VoiceActivityDetector::from_settings(const core::RecorderSettings& settings) {
    return VoiceActivityDetector(start_ratio_for(settings), settings.onset_sec, settings.silence_stop_max_sec);
}

bool VoiceActivityDetector::process_vad_block(std::span<const float> block) {
    double sum = 0.0;
    for (float s : block) sum += static_cast<double>(s) * static_cast<double>(s);
    const double rms = block.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(block.size()));

    const double level = smoothed_level ? 0.45 * rms + 0.55 * *smoothed_level : rms;
    smoothed_level = level;
    last_level = level;

    const bool digital_silence = rms <= kNearZeroLevel;
    if (!noise.pinned_floor) noise.learn(level, digital_silence);

    if (held_floor) revisit_steady_restart(level, digital_silence);

    if (rebaseline_armed) {
        const double ratio = level / std::max(rebaseline_reference, kMinFloor);
        if (ratio < kSteadyRatio) {
            steady_levels.clear();
        } else {
            if (steady_levels.size() >= kSteadyBlocks) steady_levels.pop_front();
            steady_levels.push_back(level);
            if (steady_levels.size() >= kSteadyBlocks) {
                double lo = std::numeric_limits<double>::infinity();
                double hi = 0.0;
                for (double v : steady_levels) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                if (lo > 0.0 && hi / lo <= kSteadySpread) {
                    // A steady loud background, not speech: learn the floor afresh. While
                    // listening the floor it replaces is kept aside, for speech that only
                    // began steadily.
                    if (!noise.pinned_floor) {
                        const double floor = noise.effective_noise_floor();
                        const bool loud = level >= start_ratio * floor && floor_settled();
                        held_floor = HeldFloor{noise, loud ? loud_streak + 1 : 0, lo, hi, kSteadyHoldBlocks};
                    }
                    noise.pinned_floor.reset();
                    noise.history.clear();
                    rebaseline_armed = false;
                    steady_levels.clear();
                    silence_flags.clear();
                    smoothed_level.reset();
                    loud_streak = 0;
                    last_level = 0.0;
                    return true;
                }
            }
        }
    }

    double floor = noise.effective_noise_floor();
    if (!noise.pinned_floor && !held_floor && follow_room(level, floor, digital_silence))
        floor = noise.effective_noise_floor();
    const bool silent = level < silence_ratio * floor;
    if (silence_flags.size() >= silence_window_capacity) silence_flags.pop_front();
    silence_flags.push_back(silent);

    if (level >= start_ratio * floor && floor_settled())
        ++loud_streak;
    else
        loud_streak = 0;
    return silent;
}

void VoiceActivityDetector::revisit_steady_restart(double level, bool digital_silence) {
    // A recording began meanwhile (a manual start): its floor is pinned, nothing to take back.
    if (noise.pinned_floor) {
        held_floor.reset();
        return;
    }
    HeldFloor& held = *held_floor;
    const bool holding = held.blocks_left > 0;
    if (holding) held.noise.learn(level, digital_silence);
    held.low = std::min(held.low, level);
    held.high = std::max(held.high, level);
    const bool steady = level / std::max(rebaseline_reference, kMinFloor) >= kSteadyRatio && held.low > 0.0 &&
                        held.high / held.low <= kSteadySpread;
    if (steady) {
        if (holding) {
            const double floor = held.noise.effective_noise_floor();
            const bool loud = level >= start_ratio * floor && held.noise.settled();
            held.loud_streak = loud ? held.loud_streak + 1 : 0;
            --held.blocks_left;
        }
        if (history_full()) held_floor.reset();  // a hum that lasts: learnt as the background
        return;
    }
    // The level left the band: the stretch has ended. This block counts on the old floor below.
    // Within the hold the stretch may have been speech that began steadily, and its blocks count
    // toward the onset as if nothing had restarted; after it, it was a sound of its own, and
    // the onset starts with what follows.
    if (!holding) held.noise.learn(level, digital_silence);
    noise = std::move(held.noise);
    loud_streak = holding ? held.loud_streak : 0;
    rebaseline_armed = true;
    steady_levels.clear();
    held_floor.reset();
}

bool VoiceActivityDetector::follow_room(double level, double floor, bool digital_silence) {
    if (!floor_settled()) return false;
    if (room_floor && !digital_silence && level * kFallRatio < floor && *room_floor * kFallRatio < floor) {
        // The background has stopped: what is left is the room.
        noise.history.assign(noise.capacity, *room_floor);
        room_floor_age = 0;
        return true;
    }
    if (!room_floor || floor <= *room_floor) {
        room_floor = floor;
        room_floor_age = 0;
    } else if (floor <= kFallRatio * *room_floor) {
        room_floor_age = 0;
    } else if (++room_floor_age >= kRoomMemoryBlocks) {
        room_floor = floor;
        room_floor_age = 0;
    }
    return false;
}

void VoiceActivityDetector::rebaseline_after_recording() {
    const double f = noise.effective_noise_floor();
    noise.pinned_floor.reset();
    noise.history.assign(noise.capacity, std::max(f, kMinFloor));
    rebaseline_armed = true;
    rebaseline_reference = f;
    held_floor.reset();
    steady_levels.clear();
    silence_flags.clear();
    smoothed_level.reset();
    loud_streak = 0;
    last_level = 0.0;
}

void VoiceActivityDetector::reset() {
    smoothed_level.reset();
    noise.pinned_floor.reset();
    noise.history.clear();
    rebaseline_armed = false;
    rebaseline_reference = 0.0;
    held_floor.reset();
    silence_flags.clear();
    steady_levels.clear();
    loud_streak = 0;
    last_level = 0.0;
    room_floor.reset();
    room_floor_age = 0;
}

void VoiceActivityDetector::resume_learning(VoiceActivityDetector learnt) {
    if (learnt.noise.pinned_floor) learnt.rebaseline_after_recording();
    noise = std::move(learnt.noise);
    rebaseline_armed = learnt.rebaseline_armed;
    rebaseline_reference = learnt.rebaseline_reference;
    held_floor = std::move(learnt.held_floor);
    room_floor = learnt.room_floor;
    room_floor_age = learnt.room_floor_age;
}

void VoiceActivityDetector::unpin_and_clear_history() {
    noise.pinned_floor.reset();
    noise.history.clear();
    held_floor.reset();  // a floor taken back later would undo the emptying
}

std::size_t VoiceActivityDetector::silent_among_newest(std::size_t n) const {
    n = std::min(n, silence_flags.size());
    return static_cast<std::size_t>(
        std::count(silence_flags.end() - static_cast<std::ptrdiff_t>(n), silence_flags.end(), true));
}

bool is_voice_like(std::span<const float> block, double level, double floor) {
    if (level < 0.02 || !(floor > 0.0) || level / floor < 2.2) return false;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < block.size(); ++i) {
        const bool a = block[i - 1] >= 0.0f;
        const bool b = block[i] >= 0.0f;
        crossings += (a != b) ? 1 : 0;
    }
    const double n = block.empty() ? 1.0 : static_cast<double>(block.size());
    const double rate = static_cast<double>(crossings) / n;
    return rate >= 0.02 && rate <= 0.20;
}

}  // namespace kestan::recording
