#pragma once
// The user's enrolled voice profile (voice_profile.json and voice_profile_sample.wav in the
// data root), the status the voice-profile dialog is shown, the twelve-second enrollment
// capture and the steps of an enrollment after the capture.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/voice_features.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"

namespace kestan::recording {
class CaptureHost;
}

namespace kestan::ai {

inline constexpr std::uint32_t kVoiceProfileVersion = 7;
inline constexpr double kDefaultVoiceThreshold = 0.92;
inline constexpr double kMinVoiceThreshold = 0.55;
inline constexpr double kMaxVoiceThreshold = 0.98;
inline constexpr std::string_view kVoiceScriptId = "self-voice-cn-v1";
// The texts the pages offer to read aloud, one per page language; the stored id tells which.
inline constexpr std::string_view kVoiceScriptIds[] = {kVoiceScriptId, "self-voice-en-v1", "self-voice-ar-v1"};
inline constexpr std::string_view kVoiceScriptText =
    "你好，我正在录入自己的声纹。今天的会议请继续正常进行，我会把语音转写结果里的自己区分出来。";
inline constexpr std::uint32_t kVoiceCaptureSeconds = 12;
inline constexpr std::chrono::milliseconds kVoiceCapturePoll{40};

struct VoiceProfile {
    bool enrolled = true;
    std::uint32_t version = kVoiceProfileVersion;
    double threshold = kDefaultVoiceThreshold;
    std::string script_id{kVoiceScriptId};
    std::string created_at;
    std::string updated_at;
    VoiceEmbedding embedding;
    VoiceSampleQuality quality;

    bool operator==(const VoiceProfile&) const = default;
};

struct VoiceProfileStatus {
    bool enrolled = false;
    double threshold = kDefaultVoiceThreshold;
    double min_threshold = kMinVoiceThreshold;
    double max_threshold = kMaxVoiceThreshold;
    std::string script_id{kVoiceScriptId};
    std::string script_text{kVoiceScriptText};
    std::uint32_t capture_seconds = kVoiceCaptureSeconds;
    std::optional<std::string> updated_at;
    std::optional<VoiceSampleQuality> quality;

    bool operator==(const VoiceProfileStatus&) const = default;
};

// Clamped to [0.55, 0.98]; NaN becomes the default threshold.
double clamp_voice_threshold(double t);

// --- records and their JSON forms ---

// The five quality keys in declared order.
core::ordered_json voice_sample_quality_to_json(const VoiceSampleQuality& q);
// All five keys required, numbers; other keys skipped.
std::expected<VoiceSampleQuality, std::string> deserialize_voice_sample_quality(const core::ordered_json& j);

// The file text: pretty, two-space indent, declared key order, no final newline; embedding
// values in their shortest single-precision form.
std::string serialize_voice_profile(const VoiceProfile& p);
// All eight keys required with their types; a repeated key or trailing text is refused;
// unknown keys are skipped. The threshold is returned as stored.
std::expected<VoiceProfile, std::string> deserialize_voice_profile(std::string_view text);

// --- the profile file ---

// The usable profile, or none (missing, unreadable, malformed, empty embedding, failed
// rebuild). A profile of another version is rebuilt from the stored sample and saved.
// The returned threshold is clamped.
std::optional<VoiceProfile> load_voice_profile(const core::DataRoot& root,
                                               platform::Clock& clock = platform::system_clock());

// Creates the data root when missing and replaces voice_profile.json atomically (threshold
// clamped).
std::expected<void, std::string> save_voice_profile(const core::DataRoot& root, const VoiceProfile& p);

VoiceProfileStatus voice_profile_status(const std::optional<VoiceProfile>& p);
// Keys in alphabetical order (a generic JSON object), the quality's keys too.
std::expected<core::json, std::string> serialize_voice_profile_status(const VoiceProfileStatus& s);

// --- enrollment ---

// Records from the default input device for 12 s and returns mono samples at 16 kHz, or the
// Chinese error text the dialog shows. Blocks the caller for the whole recording.
std::expected<std::vector<float>, std::string> capture_enrollment_sample(
    recording::CaptureHost& host, platform::Clock& clock = platform::system_clock());

// Quality gates 1 to 4 of an enrollment, in order: the error text of the first that fails.
std::optional<std::string> enrollment_quality_error(const VoiceSampleQuality& q);

// The steps of an enrollment after the capture: gates, feature vector, the new profile
// (created_at and threshold kept from a previous profile), the sample WAV, then the profile
// file. Returns the stored profile or the error text to answer. Another writer of the
// profile waits while these steps run.
std::expected<VoiceProfile, std::string> enroll_voice_profile(const core::DataRoot& root,
                                                              std::span<const float> samples_16k,
                                                              platform::Clock& clock = platform::system_clock(),
                                                              std::string_view script_id = kVoiceScriptId);

// A changed threshold (clamped), stored with a new updated_at; "请先录入你的声纹，再调整识别阈值"
// without a profile.
std::expected<VoiceProfile, std::string> set_voice_profile_threshold(const core::DataRoot& root, double threshold,
                                                                     platform::Clock& clock = platform::system_clock());

// Removes voice_profile.json, then voice_profile_sample.wav, each when it exists; a failed
// removal of the profile leaves the sample alone.
std::expected<void, std::string> delete_voice_profile(const core::DataRoot& root);

}  // namespace kestan::ai
