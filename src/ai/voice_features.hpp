#pragma once
// Voice measures of 16 kHz mono speech: frame levels, the voiced-frame gate, sample quality,
// the 69-value voice feature vector and the correlation that compares two vectors.
// Pure functions; the arithmetic (and where it is single or double precision) is fixed, since
// stored profiles are compared with vectors computed later.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestan::ai {

inline constexpr std::size_t kVoiceSampleRate = 16000;
inline constexpr std::size_t kVoiceFrameLength = 400;  // 25 ms
inline constexpr std::size_t kVoiceFrameHop = 160;     // 10 ms
inline constexpr std::size_t kVoiceEmbeddingSize = 69;
inline constexpr std::size_t kVoiceMinEmbeddingSamples = 32000;  // two seconds
inline constexpr std::size_t kVoiceMinVoicedFrames = 8;
inline constexpr float kVoiceClipLevel = 0.985f;

using VoiceEmbedding = std::vector<float>;  // always kVoiceEmbeddingSize values

struct VoiceSampleQuality {
    double sample_duration_sec = 0.0;
    double rms = 0.0;
    double peak = 0.0;
    double voiced_ratio = 0.0;
    double clipping_ratio = 0.0;

    bool operator==(const VoiceSampleQuality&) const = default;
};

// Count, sum and sum of squares; values arrive as floats and are widened.
struct RunningMoments {
    std::uint64_t count = 0;
    double sum = 0.0;
    double sum_sq = 0.0;

    void add(float v) {
        const double d = v;
        ++count;
        sum += d;
        sum_sq += d * d;
    }
    double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
};

// Population standard deviation; 0 with fewer than two values.
double running_std_dev(const RunningMoments& m);

// Number of frames of a signal of n samples (frames exist while start + 400 <= n).
std::size_t voice_frame_count(std::size_t n);

// RMS of the 400 samples that begin at `start` (the caller keeps start + 400 <= size).
float frame_rms(std::span<const float> samples, std::size_t start);

// The level of every frame in frame order; empty below 400 samples.
std::vector<float> frame_rms_list(std::span<const float> samples);

// Level threshold from which a frame counts as voiced.
float energy_gate(std::span<const float> levels);

VoiceSampleQuality compute_sample_quality(std::span<const float> samples);

// The unit-length voice feature vector, or none when the audio is shorter than two seconds or
// has fewer than eight voiced frames.
std::optional<VoiceEmbedding> compute_voice_embedding(std::span<const float> samples);

// Pearson correlation; none when the lengths differ or are 0, or a sequence is (nearly) constant.
std::optional<double> pearson_correlation(std::span<const float> a, std::span<const float> b);

namespace detail {
// Pitch value (pitch in Hz / 400) of one 400-sample frame, none when it has no clear period.
std::optional<float> frame_pitch(std::span<const float, kVoiceFrameLength> x);
// Zero-crossing rate of one frame (a sample of exactly 0 counts as non-negative).
float frame_zero_crossing_rate(std::span<const float, kVoiceFrameLength> x);
// The 64 band centres in Hz and the Hamming window, as the feature vector uses them.
const std::array<float, 64>& band_centres();
const std::array<float, kVoiceFrameLength>& hamming_window();
// Scales the vector to unit length; a vector of (nearly) zero length is left as it is.
void normalise_embedding(std::span<float> v);
}  // namespace detail

}  // namespace kestan::ai
