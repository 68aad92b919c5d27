#pragma once
// Which speaker of a transcript is the user: each speaker's speech is cut from the session
// audio, scored against the voice profile and decided by a threshold with a margin rule. The
// result is kept beside the session audio as "{stem}_speaker_identity.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/voice_profile.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace kestan::ai {

inline constexpr std::uint64_t kShortestSentenceMs = 700;
inline constexpr std::uint64_t kSpeechBudgetMs = 18000;
inline constexpr std::uint64_t kLeastCandidateSpeechMs = 2000;
inline constexpr std::uint64_t kSentenceTrimMs = 300;
inline constexpr double kChunkLeastRms = 0.008;
inline constexpr double kChunkLeastVoicedRatio = 0.2;
inline constexpr std::size_t kScoreWindowSamples = 48000;
inline constexpr std::size_t kScoreHopSamples = 24000;

struct SpeakerIdentityCandidateScore {
    std::uint32_t speaker_id = 0;
    double score = 0.0;
    std::uint64_t duration_ms = 0;

    bool operator==(const SpeakerIdentityCandidateScore&) const = default;
};

struct SpeakerIdentityResult {
    bool self_identified = false;
    std::optional<std::uint32_t> self_speaker_id;
    std::optional<double> self_match_score;
    double self_threshold_used = 0.0;
    std::optional<double> self_score_margin;
    std::uint32_t profile_version = 0;
    std::vector<SpeakerIdentityCandidateScore> speaker_scores;
    std::string updated_at;

    bool operator==(const SpeakerIdentityResult&) const = default;
};

// A sentence of the transcript that can be used: times in ms from the start of the audio.
struct UsableSentence {
    std::uint64_t begin_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint32_t speaker_id = 0;

    bool operator==(const UsableSentence&) const = default;
};

// A millisecond count when the value is a non-negative JSON integer; otherwise none.
std::optional<std::uint64_t> read_ms_field(const core::json* value);

// The usable sentences of the "transcripts" value, in transcript order.
std::vector<UsableSentence> collect_usable_sentences(const core::json& transcripts);

// One speaker's spans chosen for scoring: longest first up to the 18 s budget (the last one
// cut short), then in time order; duration_ms is their total.
struct ChosenSpans {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // (begin, end) in ms
    std::uint64_t duration_ms = 0;
};
ChosenSpans choose_speaker_spans(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans);

// The speaker's usable audio: each chosen span trimmed by 300 ms at both ends, kept when its
// quality passes (rms >= 0.008, voiced_ratio >= 0.2), concatenated.
std::vector<float> speaker_audio(std::span<const float> audio_16k, const ChosenSpans& chosen);

// Correlations of the profile vector with 3 s windows (hop 1.5 s), or with one vector over
// the whole audio when it is shorter than one window.
std::vector<double> speaker_window_scores(std::span<const float> audio, std::span<const float> profile_embedding);

// The robust middle of window scores (must not be empty): the median of the upper half from
// four scores on.
double robust_window_score(std::vector<double> scores);

// best >= threshold and margin >= max(0.035 - 0.6 (best - threshold), 0.012).
bool is_self_match(double best, double margin, double threshold);

SpeakerIdentityResult unidentified_speaker_result(double threshold, std::uint32_t profile_version,
                                                  std::optional<double> best, std::optional<double> margin,
                                                  std::vector<SpeakerIdentityCandidateScore> candidates,
                                                  platform::Clock& clock = platform::system_clock());

// Identification over session audio already decoded to 16 kHz mono.
SpeakerIdentityResult identify_self_speaker_in_audio(std::span<const float> audio_16k, const core::json& transcripts,
                                                     const VoiceProfile& profile,
                                                     platform::Clock& clock = platform::system_clock());

// Decodes the session audio (only when some sentence is usable) and identifies; the decoder's
// error text is the only failure.
std::expected<SpeakerIdentityResult, std::string> identify_self_speaker(
    const std::filesystem::path& audio_path, const core::json& transcripts, const VoiceProfile& profile,
    platform::Clock& clock = platform::system_clock(),
    platform::ProcessRunner& runner = platform::default_process_runner());

// --- the speaker identity file ---

// "{stem}_speaker_identity.json" in the folder of the audio file.
std::filesystem::path speaker_identity_file(const std::filesystem::path& audio_path);

// Pretty, two-space indent, declared key order, no final newline, absent values as null.
std::string serialize_speaker_identity(const SpeakerIdentityResult& r);
std::expected<SpeakerIdentityCandidateScore, std::string> deserialize_candidate_score(const core::ordered_json& j);
std::expected<SpeakerIdentityResult, std::string> deserialize_speaker_identity(std::string_view text);

std::expected<void, std::string> save_speaker_identity(const std::filesystem::path& audio_path,
                                                       const SpeakerIdentityResult& r);
std::optional<SpeakerIdentityResult> load_speaker_identity(const std::filesystem::path& audio_path);
std::expected<void, std::string> remove_speaker_identity(const std::filesystem::path& audio_path);

// The identification job from the session's transcript text and stored audio path on: audio
// file, profile, ASR result file, identification, save. The caller reads the session row.
std::expected<SpeakerIdentityResult, std::string> identify_self_for_session(
    const core::DataRoot& root, std::string_view transcription_text, std::string_view stored_file_path,
    platform::Clock& clock = platform::system_clock(),
    platform::ProcessRunner& runner = platform::default_process_runner());

}  // namespace kestan::ai
