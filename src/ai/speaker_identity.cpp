#include "ai/speaker_identity.hpp"

#include "ai/ai_artifacts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "ai/voice_features.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "platform/fs.hpp"
#include "recording/wav.hpp"

namespace kestan::ai {

namespace fs = std::filesystem;
using core::ordered_json;

namespace {

constexpr const char* kResultRecord = "struct SpeakerIdentityResult";
constexpr const char* kCandidateRecord = "struct SpeakerIdentityCandidateScore";

using Span = std::pair<std::uint64_t, std::uint64_t>;

std::string missing(const char* record, const char* key) {
    return fmt::format("missing field `{}` in {}", key, record);
}
std::string wrong_type(const char* record, const char* key, const char* expected) {
    return fmt::format("invalid type for `{}` in {}: expected {}", key, record, expected);
}

template <typename T>
std::optional<T> unsigned_value(const ordered_json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(u);
}

ordered_json optional_json(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::optional<std::uint64_t> read_ms_field(const core::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::vector<UsableSentence> collect_usable_sentences(const core::json& transcripts) {
    std::vector<UsableSentence> out;
    if (!transcripts.is_array()) return out;
    auto field = [](const core::json& obj, const char* key) -> const core::json* {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    };
    for (const auto& item : transcripts) {
        if (!item.is_object()) continue;
        const core::json* sentences = field(item, "sentences");
        if (sentences == nullptr || !sentences->is_array()) continue;
        for (const auto& s : *sentences) {
            if (!s.is_object()) continue;
            const auto begin = read_ms_field(field(s, "begin_time"));
            const auto end = read_ms_field(field(s, "end_time"));
            if (!begin || !end || *end <= *begin || *end - *begin < kShortestSentenceMs) continue;
            const core::json* text = field(s, "text");
            if (text == nullptr || !text->is_string() || core::trim(text->get_ref<const std::string&>()).empty())
                continue;
            std::uint32_t speaker = 0;
            if (auto id = read_ms_field(field(s, "speaker_id")))
                speaker = static_cast<std::uint32_t>(*id & 0xffffffffu);
            out.push_back({*begin, *end, speaker});
        }
    }
    return out;
}

ChosenSpans choose_speaker_spans(const std::vector<Span>& spans) {
    std::vector<Span> by_length = spans;
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const Span& a, const Span& b) { return a.second - a.first > b.second - b.first; });
    ChosenSpans chosen;
    for (const auto& [begin, end] : by_length) {
        if (chosen.duration_ms >= kSpeechBudgetMs) break;
        const std::uint64_t left = kSpeechBudgetMs - chosen.duration_ms;
        const std::uint64_t stop = end - begin > left ? begin + left : end;
        chosen.spans.emplace_back(begin, stop);
        chosen.duration_ms += stop - begin;
    }
    std::stable_sort(chosen.spans.begin(), chosen.spans.end(),
                     [](const Span& a, const Span& b) { return a.first < b.first; });
    return chosen;
}

std::vector<float> speaker_audio(std::span<const float> audio_16k, const ChosenSpans& chosen) {
    std::vector<float> out;
    for (const auto& [begin, end] : chosen.spans) {
        const std::uint64_t start = begin + kSentenceTrimMs;
        const std::uint64_t stop = end < kSentenceTrimMs ? 0 : end - kSentenceTrimMs;
        if (stop <= start) continue;
        const double first_d = std::floor(static_cast<double>(start) / 1000.0 * 16000.0);
        const double end_d = std::ceil(static_cast<double>(stop) / 1000.0 * 16000.0);
        // Clamped as doubles first: a huge time must cut to the audio's end, not overflow the cast.
        const double size_d = static_cast<double>(audio_16k.size());
        const auto first = static_cast<std::size_t>(std::clamp(first_d, 0.0, size_d));
        const auto last = static_cast<std::size_t>(std::clamp(end_d, 0.0, size_d));
        if (first >= audio_16k.size() || last <= first) continue;
        const auto chunk = audio_16k.subspan(first, last - first);
        const auto q = compute_sample_quality(chunk);
        if (q.rms >= kChunkLeastRms && q.voiced_ratio >= kChunkLeastVoicedRatio) {
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }
    return out;
}

std::vector<double> speaker_window_scores(std::span<const float> audio, std::span<const float> profile_embedding) {
    std::vector<double> scores;
    auto score = [&](std::span<const float> window) {
        if (auto v = compute_voice_embedding(window)) {
            if (auto r = pearson_correlation(profile_embedding, *v)) scores.push_back(*r);
        }
    };
    if (audio.size() >= kScoreWindowSamples) {
        for (std::size_t s = 0; s + kScoreWindowSamples <= audio.size(); s += kScoreHopSamples) {
            score(audio.subspan(s, kScoreWindowSamples));
        }
    } else {
        score(audio);
    }
    return scores;
}

double robust_window_score(std::vector<double> s) {
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    if (n == 1) return s[0];
    if (n == 2) return (s[0] + s[1]) / 2.0;
    if (n == 3) return s[1];
    const std::size_t lo = n / 2;
    const std::size_t m = n - lo;
    if (m % 2 == 1) return s[lo + m / 2];
    return (s[lo + m / 2 - 1] + s[lo + m / 2]) / 2.0;
}

bool is_self_match(double best, double margin, double threshold) {
    const double required = std::max(0.035 - 0.6 * (best - threshold), 0.012);
    return best >= threshold && margin >= required;
}

SpeakerIdentityResult unidentified_speaker_result(double threshold, std::uint32_t profile_version,
                                                  std::optional<double> best, std::optional<double> margin,
                                                  std::vector<SpeakerIdentityCandidateScore> candidates,
                                                  platform::Clock& clock) {
    SpeakerIdentityResult r;
    r.self_identified = false;
    r.self_match_score = best;
    r.self_threshold_used = threshold;
    r.self_score_margin = margin;
    r.profile_version = profile_version;
    r.speaker_scores = std::move(candidates);
    r.updated_at = core::rfc3339_offset(clock.now());
    return r;
}

SpeakerIdentityResult identify_self_speaker_in_audio(std::span<const float> audio_16k, const core::json& transcripts,
                                                     const VoiceProfile& profile, platform::Clock& clock) {
    const auto sentences = collect_usable_sentences(transcripts);
    // Speaker order only shows among exactly equal scores, which never identify anyone.
    std::map<std::uint32_t, std::vector<Span>> by_speaker;
    for (const auto& s : sentences) by_speaker[s.speaker_id].emplace_back(s.begin_ms, s.end_ms);

    std::vector<SpeakerIdentityCandidateScore> candidates;
    for (const auto& [speaker, spans] : by_speaker) {
        const ChosenSpans chosen = choose_speaker_spans(spans);
        if (chosen.duration_ms < kLeastCandidateSpeechMs) continue;
        const auto audio = speaker_audio(audio_16k, chosen);
        const auto scores = speaker_window_scores(audio, profile.embedding);
        if (scores.empty()) continue;
        candidates.push_back({speaker, robust_window_score(scores), chosen.duration_ms});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });

    const double threshold = profile.threshold;
    if (candidates.empty()) {
        return unidentified_speaker_result(threshold, profile.version, std::nullopt, std::nullopt, {}, clock);
    }
    const double best = candidates[0].score;
    const double margin = candidates.size() > 1 ? best - candidates[1].score : 1.0;
    if (!is_self_match(best, margin, threshold)) {
        return unidentified_speaker_result(threshold, profile.version, best, margin, std::move(candidates), clock);
    }
    SpeakerIdentityResult r;
    r.self_identified = true;
    r.self_speaker_id = candidates[0].speaker_id;
    r.self_match_score = best;
    r.self_threshold_used = threshold;
    r.self_score_margin = margin;
    r.profile_version = profile.version;
    r.speaker_scores = std::move(candidates);
    r.updated_at = core::rfc3339_offset(clock.now());
    return r;
}

std::expected<SpeakerIdentityResult, std::string> identify_self_speaker(const fs::path& audio_path,
                                                                        const core::json& transcripts,
                                                                        const VoiceProfile& profile,
                                                                        platform::Clock& clock,
                                                                        platform::ProcessRunner& runner) {
    if (collect_usable_sentences(transcripts).empty()) {
        return unidentified_speaker_result(profile.threshold, profile.version, std::nullopt, std::nullopt, {}, clock);
    }
    auto decoded = recording::decode_audio_samples(audio_path, runner);
    if (!decoded) return std::unexpected(decoded.error());
    const auto audio =
        recording::resample_to_16k(recording::samples_i16_to_f32(decoded->samples), decoded->sample_rate);
    return identify_self_speaker_in_audio(audio, transcripts, profile, clock);
}

// --- the speaker identity file ---

fs::path speaker_identity_file(const fs::path& audio_path) { return speaker_identity_path(audio_path); }

std::string serialize_speaker_identity(const SpeakerIdentityResult& r) {
    ordered_json j = ordered_json::object();
    j["self_identified"] = r.self_identified;
    j["self_speaker_id"] = r.self_speaker_id ? ordered_json(*r.self_speaker_id) : ordered_json(nullptr);
    j["self_match_score"] = optional_json(r.self_match_score);
    j["self_threshold_used"] = r.self_threshold_used;
    j["self_score_margin"] = optional_json(r.self_score_margin);
    j["profile_version"] = r.profile_version;
    ordered_json scores = ordered_json::array();
    for (const auto& c : r.speaker_scores) {
        ordered_json cj = ordered_json::object();
        cj["speaker_id"] = c.speaker_id;
        cj["score"] = c.score;
        cj["duration_ms"] = c.duration_ms;
        scores.push_back(std::move(cj));
    }
    j["speaker_scores"] = std::move(scores);
    j["updated_at"] = r.updated_at;
    return core::dump_pretty(j);
}

std::expected<SpeakerIdentityCandidateScore, std::string> deserialize_candidate_score(const ordered_json& j) {
    if (!j.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", kCandidateRecord));
    SpeakerIdentityCandidateScore c;
    auto id = j.find("speaker_id");
    if (id == j.end()) return std::unexpected(missing(kCandidateRecord, "speaker_id"));
    auto id_value = unsigned_value<std::uint32_t>(*id);
    if (!id_value) return std::unexpected(wrong_type(kCandidateRecord, "speaker_id", "u32"));
    c.speaker_id = *id_value;
    auto score = j.find("score");
    if (score == j.end()) return std::unexpected(missing(kCandidateRecord, "score"));
    if (!score->is_number()) return std::unexpected(wrong_type(kCandidateRecord, "score", "f64"));
    c.score = score->get<double>();
    auto duration = j.find("duration_ms");
    if (duration == j.end()) return std::unexpected(missing(kCandidateRecord, "duration_ms"));
    auto duration_value = unsigned_value<std::uint64_t>(*duration);
    if (!duration_value) return std::unexpected(wrong_type(kCandidateRecord, "duration_ms", "u64"));
    c.duration_ms = *duration_value;
    return c;
}

std::expected<SpeakerIdentityResult, std::string> deserialize_speaker_identity(std::string_view text) {
    auto parsed = core::parse_strict_ordered(text);
    if (!parsed) return std::unexpected(parsed.error());
    const ordered_json& j = *parsed;
    if (!j.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", kResultRecord));
    SpeakerIdentityResult r;

    auto identified = j.find("self_identified");
    if (identified == j.end()) return std::unexpected(missing(kResultRecord, "self_identified"));
    if (!identified->is_boolean()) return std::unexpected(wrong_type(kResultRecord, "self_identified", "a boolean"));
    r.self_identified = identified->get<bool>();

    if (auto it = j.find("self_speaker_id"); it != j.end() && !it->is_null()) {
        auto v = unsigned_value<std::uint32_t>(*it);
        if (!v) return std::unexpected(wrong_type(kResultRecord, "self_speaker_id", "u32"));
        r.self_speaker_id = *v;
    }
    for (auto [key, slot] :
         {std::pair{"self_match_score", &r.self_match_score}, std::pair{"self_score_margin", &r.self_score_margin}}) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            if (!it->is_number()) return std::unexpected(wrong_type(kResultRecord, key, "f64"));
            *slot = it->get<double>();
        }
    }

    auto threshold = j.find("self_threshold_used");
    if (threshold == j.end()) return std::unexpected(missing(kResultRecord, "self_threshold_used"));
    if (!threshold->is_number()) return std::unexpected(wrong_type(kResultRecord, "self_threshold_used", "f64"));
    r.self_threshold_used = threshold->get<double>();

    auto version = j.find("profile_version");
    if (version == j.end()) return std::unexpected(missing(kResultRecord, "profile_version"));
    auto version_value = unsigned_value<std::uint32_t>(*version);
    if (!version_value) return std::unexpected(wrong_type(kResultRecord, "profile_version", "u32"));
    r.profile_version = *version_value;

    if (auto it = j.find("speaker_scores"); it != j.end()) {
        if (!it->is_array()) return std::unexpected(wrong_type(kResultRecord, "speaker_scores", "a sequence"));
        for (const auto& item : *it) {
            auto c = deserialize_candidate_score(item);
            if (!c) return std::unexpected(c.error());
            r.speaker_scores.push_back(*c);
        }
    }

    auto updated = j.find("updated_at");
    if (updated == j.end()) return std::unexpected(missing(kResultRecord, "updated_at"));
    if (!updated->is_string()) return std::unexpected(wrong_type(kResultRecord, "updated_at", "a string"));
    r.updated_at = updated->get<std::string>();
    return r;
}

std::expected<void, std::string> save_speaker_identity(const fs::path& audio_path, const SpeakerIdentityResult& r) {
    const fs::path path = speaker_identity_file(audio_path);
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return platform::atomic_write_file(path, serialize_speaker_identity(r));
}

std::optional<SpeakerIdentityResult> load_speaker_identity(const fs::path& audio_path) {
    auto text = platform::read_file(speaker_identity_file(audio_path));
    if (!text) return std::nullopt;
    auto r = deserialize_speaker_identity(*text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::expected<void, std::string> remove_speaker_identity(const fs::path& audio_path) {
    const fs::path path = speaker_identity_file(audio_path);
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
    return {};
}

std::expected<SpeakerIdentityResult, std::string> identify_self_for_session(const core::DataRoot& root,
                                                                            std::string_view transcription_text,
                                                                            std::string_view stored_file_path,
                                                                            platform::Clock& clock,
                                                                            platform::ProcessRunner& runner) {
    if (core::trim(transcription_text).empty()) return std::unexpected(std::string("暂无转写文本，请先完成转写"));
    auto audio = core::resolve_audio_path(root, stored_file_path);
    std::error_code ec;
    if (!audio || !fs::is_regular_file(*audio, ec)) {
        return std::unexpected(std::string("无可用音频文件，请等待片段生成完成后再试"));
    }
    auto profile = load_voice_profile(root, clock);
    if (!profile) return std::unexpected(std::string("请先录入你的声纹"));

    const fs::path asr_path = asr_result_path(*audio);
    auto text = platform::read_file(asr_path);
    if (!text) return std::unexpected("缺少 ASR 结果文件，请先重新转写一次：" + asr_path.string());
    core::json asr;
    try {
        asr = core::json::parse(*text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("ASR 结果文件无效: ") + e.what());
    }
    if (!asr.is_object() || !asr.contains("transcripts")) {
        return std::unexpected(std::string("ASR 结果文件缺少 transcripts 字段，请先重新转写一次"));
    }
    auto result = identify_self_speaker(*audio, asr["transcripts"], *profile, clock, runner);
    if (!result) return std::unexpected(result.error());
    if (auto saved = save_speaker_identity(*audio, *result); !saved) return std::unexpected(saved.error());
    return std::move(*result);
}

}  // namespace kestan::ai
