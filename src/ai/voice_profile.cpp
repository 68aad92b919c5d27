#include "ai/voice_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/paths.hpp"
#include "core/time_format.hpp"
#include "platform/fs.hpp"
#include "recording/capture.hpp"
#include "recording/wav.hpp"

namespace kestan::ai {

namespace fs = std::filesystem;
using core::ordered_json;

namespace {

constexpr const char* kQualityRecord = "struct VoiceSampleQuality";
constexpr const char* kProfileRecord = "struct VoiceProfile";

// The double whose shortest decimal form is the float's shortest form, so the writer prints
// 0.1 for 0.1f rather than the widened 0.10000000149011612.
double shortest_float_as_double(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) return static_cast<double>(v);
    double d = 0.0;
    std::from_chars(buf, end, d);
    return d;
}

std::string missing(const char* record, const char* key) {
    return fmt::format("missing field `{}` in {}", key, record);
}
std::string wrong_type(const char* record, const char* key, const char* expected) {
    return fmt::format("invalid type for `{}` in {}: expected {}", key, record, expected);
}

std::expected<double, std::string> number_field(const ordered_json& j, const char* key, const char* record) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(missing(record, key));
    if (!it->is_number()) return std::unexpected(wrong_type(record, key, "f64"));
    return it->get<double>();
}

std::expected<std::string, std::string> string_field(const ordered_json& j, const char* key, const char* record) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(missing(record, key));
    if (!it->is_string()) return std::unexpected(wrong_type(record, key, "a string"));
    return it->get<std::string>();
}

std::mutex& profile_mutex(const core::DataRoot& root) { return platform::file_mutex(root.voice_profile()); }

// The threshold is never stored outside its range, whoever built the record.
std::expected<void, std::string> save_unlocked(const core::DataRoot& root, VoiceProfile p) {
    const fs::path path = root.voice_profile();
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    p.threshold = clamp_voice_threshold(p.threshold);
    return platform::atomic_write_file(path, serialize_voice_profile(p));
}

// Recomputes vector and quality from the stored sample, for a profile of another version.
std::optional<VoiceProfile> rebuild_from_sample(const core::DataRoot& root, VoiceProfile p, platform::Clock& clock) {
    auto decoded = recording::decode_audio_samples(root.voice_sample());
    if (!decoded) return std::nullopt;
    const auto samples =
        recording::resample_to_16k(recording::samples_i16_to_f32(decoded->samples), decoded->sample_rate);
    auto embedding = compute_voice_embedding(samples);
    if (!embedding) return std::nullopt;
    p.version = kVoiceProfileVersion;
    p.embedding = std::move(*embedding);
    p.quality = compute_sample_quality(samples);
    p.threshold = clamp_voice_threshold(p.threshold);
    p.updated_at = core::rfc3339_offset(clock.now());
    // A failed save still gives the rebuilt profile; the next load tries again.
    (void)save_unlocked(root, p);
    return p;
}

std::optional<VoiceProfile> load_unlocked(const core::DataRoot& root, platform::Clock& clock) {
    auto text = platform::read_file(root.voice_profile());
    if (!text) return std::nullopt;
    auto parsed = deserialize_voice_profile(*text);
    if (!parsed) return std::nullopt;
    VoiceProfile p = std::move(*parsed);
    if (p.version != kVoiceProfileVersion) return rebuild_from_sample(root, std::move(p), clock);
    if (p.embedding.empty()) return std::nullopt;
    p.threshold = clamp_voice_threshold(p.threshold);
    return p;
}

}  // namespace

double clamp_voice_threshold(double t) {
    if (std::isnan(t)) return kDefaultVoiceThreshold;
    return std::clamp(t, kMinVoiceThreshold, kMaxVoiceThreshold);
}

ordered_json voice_sample_quality_to_json(const VoiceSampleQuality& q) {
    ordered_json j = ordered_json::object();
    j["sample_duration_sec"] = q.sample_duration_sec;
    j["rms"] = q.rms;
    j["peak"] = q.peak;
    j["voiced_ratio"] = q.voiced_ratio;
    j["clipping_ratio"] = q.clipping_ratio;
    return j;
}

std::expected<VoiceSampleQuality, std::string> deserialize_voice_sample_quality(const ordered_json& j) {
    if (!j.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", kQualityRecord));
    VoiceSampleQuality q;
    struct Field {
        const char* key;
        double* slot;
    };
    for (auto [key, slot] :
         {Field{"sample_duration_sec", &q.sample_duration_sec}, Field{"rms", &q.rms}, Field{"peak", &q.peak},
          Field{"voiced_ratio", &q.voiced_ratio}, Field{"clipping_ratio", &q.clipping_ratio}}) {
        auto v = number_field(j, key, kQualityRecord);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
    }
    return q;
}

std::string serialize_voice_profile(const VoiceProfile& p) {
    ordered_json j = ordered_json::object();
    j["enrolled"] = p.enrolled;
    j["version"] = p.version;
    j["threshold"] = p.threshold;
    j["script_id"] = p.script_id;
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
    ordered_json emb = ordered_json::array();
    for (float v : p.embedding) emb.push_back(shortest_float_as_double(v));
    j["embedding"] = std::move(emb);
    j["quality"] = voice_sample_quality_to_json(p.quality);
    return core::dump_pretty(j);
}

std::expected<VoiceProfile, std::string> deserialize_voice_profile(std::string_view text) {
    auto parsed = core::parse_strict_ordered(text);
    if (!parsed) return std::unexpected(parsed.error());
    const ordered_json& j = *parsed;
    if (!j.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", kProfileRecord));
    VoiceProfile p;

    auto enrolled = j.find("enrolled");
    if (enrolled == j.end()) return std::unexpected(missing(kProfileRecord, "enrolled"));
    if (!enrolled->is_boolean()) return std::unexpected(wrong_type(kProfileRecord, "enrolled", "a boolean"));
    p.enrolled = enrolled->get<bool>();

    auto version = j.find("version");
    if (version == j.end()) return std::unexpected(missing(kProfileRecord, "version"));
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(wrong_type(kProfileRecord, "version", "u32"));
    }
    p.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());

    auto threshold = number_field(j, "threshold", kProfileRecord);
    if (!threshold) return std::unexpected(threshold.error());
    p.threshold = *threshold;

    for (auto [key, slot] : {std::pair{"script_id", &p.script_id}, std::pair{"created_at", &p.created_at},
                             std::pair{"updated_at", &p.updated_at}}) {
        auto v = string_field(j, key, kProfileRecord);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }

    auto embedding = j.find("embedding");
    if (embedding == j.end()) return std::unexpected(missing(kProfileRecord, "embedding"));
    if (!embedding->is_array()) return std::unexpected(wrong_type(kProfileRecord, "embedding", "a sequence"));
    p.embedding.reserve(embedding->size());
    for (const auto& v : *embedding) {
        if (!v.is_number()) return std::unexpected(wrong_type(kProfileRecord, "embedding", "f32"));
        p.embedding.push_back(static_cast<float>(v.get<double>()));
    }

    auto quality = j.find("quality");
    if (quality == j.end()) return std::unexpected(missing(kProfileRecord, "quality"));
    auto q = deserialize_voice_sample_quality(*quality);
    if (!q) return std::unexpected(q.error());
    p.quality = *q;
    return p;
}

std::optional<VoiceProfile> load_voice_profile(const core::DataRoot& root, platform::Clock& clock) {
    std::lock_guard lock(profile_mutex(root));
    return load_unlocked(root, clock);
}

std::expected<void, std::string> save_voice_profile(const core::DataRoot& root, const VoiceProfile& p) {
    std::lock_guard lock(profile_mutex(root));
    return save_unlocked(root, p);
}

VoiceProfileStatus voice_profile_status(const std::optional<VoiceProfile>& p) {
    VoiceProfileStatus s;
    if (p) {
        s.enrolled = true;
        s.threshold = p->threshold;
        s.updated_at = p->updated_at;
        s.quality = p->quality;
    }
    return s;
}

std::expected<core::json, std::string> serialize_voice_profile_status(const VoiceProfileStatus& s) {
    try {
        core::json j = core::json::object();
        j["enrolled"] = s.enrolled;
        j["threshold"] = s.threshold;
        j["min_threshold"] = s.min_threshold;
        j["max_threshold"] = s.max_threshold;
        j["script_id"] = s.script_id;
        j["script_text"] = s.script_text;
        j["capture_seconds"] = s.capture_seconds;
        j["updated_at"] = s.updated_at ? core::json(*s.updated_at) : core::json(nullptr);
        if (s.quality) {
            core::json q = core::json::object();
            q["sample_duration_sec"] = s.quality->sample_duration_sec;
            q["rms"] = s.quality->rms;
            q["peak"] = s.quality->peak;
            q["voiced_ratio"] = s.quality->voiced_ratio;
            q["clipping_ratio"] = s.quality->clipping_ratio;
            j["quality"] = std::move(q);
        } else {
            j["quality"] = nullptr;
        }
        return j;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// --- enrollment capture ---

namespace {

// Shared between the capture thread's callbacks and the polling caller; each part has its own
// lock, held for one append or one replacement.
struct CaptureShared {
    std::mutex buffer_mu;
    std::vector<float> buffer;
    std::uint16_t channels = 1;
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::optional<std::string> error;
};

template <typename T, typename Scale>
void append_mono(CaptureShared& shared, std::span<const T> data, Scale scale) {
    const std::size_t ch = shared.channels == 0 ? 1 : shared.channels;
    std::lock_guard lock(shared.buffer_mu);
    if (ch == 1) {
        for (T v : data) shared.buffer.push_back(scale(v));
        return;
    }
    const float count = static_cast<float>(ch);
    for (std::size_t f = 0; f + ch <= data.size(); f += ch) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) sum += scale(data[f + c]);
        shared.buffer.push_back(sum / count);
    }
}

void on_enrollment_samples_i16(CaptureShared& shared, std::span<const std::int16_t> data) {
    append_mono(shared, data, [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

void on_enrollment_samples_i32(CaptureShared& shared, std::span<const std::int32_t> data) {
    append_mono(shared, data, [](std::int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); });
}

void on_enrollment_samples_f32(CaptureShared& shared, std::span<const float> data) {
    append_mono(shared, data, [](float v) { return v; });
}

void on_enrollment_stream_error(CaptureShared& shared, const std::string& message) {
    // The flag goes first: the poller may see it before the text and then uses a fallback.
    shared.failed.store(true);
    std::lock_guard lock(shared.error_mu);
    shared.error = message;
}

// The sample callback for the device's format; a delivery of another type is ignored.
template <typename T>
recording::DataCallback callback_for(std::shared_ptr<CaptureShared> shared,
                                     void (*handler)(CaptureShared&, std::span<const T>)) {
    return [shared = std::move(shared), handler](const recording::InputSamples& samples) {
        if (auto* data = std::get_if<std::span<const T>>(&samples)) handler(*shared, *data);
    };
}

}  // namespace

std::expected<std::vector<float>, std::string> capture_enrollment_sample(recording::CaptureHost& host,
                                                                         platform::Clock& clock) {
    auto device = host.default_input_device();
    if (!device) return std::unexpected(std::string("没有可用的输入设备，请检查麦克风权限"));
    auto config = device->default_input_config();
    if (!config) return std::unexpected("无法读取麦克风配置: " + config.error());

    auto shared = std::make_shared<CaptureShared>();
    shared->channels = config->channels;

    recording::DataCallback on_data;
    switch (config->format) {
        case recording::SampleFormat::I16:
            on_data = callback_for<std::int16_t>(shared, on_enrollment_samples_i16);
            break;
        case recording::SampleFormat::I32:
            on_data = callback_for<std::int32_t>(shared, on_enrollment_samples_i32);
            break;
        case recording::SampleFormat::F32: on_data = callback_for<float>(shared, on_enrollment_samples_f32); break;
        case recording::SampleFormat::Other:
            // The capture layer names no other format more precisely.
            return std::unexpected(std::string("暂不支持的麦克风采样格式: Other"));
    }
    auto on_error = [shared](const std::string& message) { on_enrollment_stream_error(*shared, message); };

    auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
    if (!stream) return std::unexpected("无法启动麦克风采集: " + stream.error());
    if (auto started = (*stream)->play(); !started) {
        stream->reset();
        return std::unexpected("无法开始录样: " + started.error());
    }

    const auto start = clock.steady_now();
    const auto length = std::chrono::seconds(kVoiceCaptureSeconds);
    while (clock.steady_now() - start < length) {
        if (shared->failed.load()) {
            std::string text;
            {
                std::lock_guard lock(shared->error_mu);
                text = shared->error.value_or("未知采集错误");
            }
            (*stream)->stop();
            stream->reset();
            return std::unexpected("录样失败: " + text);
        }
        clock.sleep_for(kVoiceCapturePoll);
    }

    // Stopped before the copy, so no callback appends while it is taken.
    (*stream)->stop();
    stream->reset();
    std::vector<float> captured;
    {
        std::lock_guard lock(shared->buffer_mu);
        captured = shared->buffer;
    }
    if (captured.empty()) return std::unexpected(std::string("没有采集到有效音频，请检查麦克风权限或设备输入"));
    return recording::resample_to_16k(captured, config->sample_rate);
}

// --- enrollment steps ---

std::optional<std::string> enrollment_quality_error(const VoiceSampleQuality& q) {
    if (q.sample_duration_sec < 10.0) return "录样时间太短，请完整朗读固定文案后再试";
    if (q.rms < 0.015 || q.peak < 0.08) return "录样声音太小，请靠近麦克风并提高音量后重试";
    if (q.voiced_ratio < 0.35) return "有效语音占比太低，请在安静环境里连续朗读固定文案";
    if (q.clipping_ratio > 0.03) return "录样出现明显爆音，请稍微远离麦克风后重试";
    return std::nullopt;
}

std::expected<VoiceProfile, std::string> enroll_voice_profile(const core::DataRoot& root,
                                                              std::span<const float> samples_16k,
                                                              platform::Clock& clock, std::string_view script_id) {
    const VoiceSampleQuality quality = compute_sample_quality(samples_16k);
    if (auto refused = enrollment_quality_error(quality)) return std::unexpected(*refused);
    auto embedding = compute_voice_embedding(samples_16k);
    if (!embedding) return std::unexpected(std::string("录样有效语音不足，请在安静环境里完整朗读文案后重试"));

    // Load, build and store as one step, so a threshold change cannot slip in between.
    std::lock_guard lock(profile_mutex(root));
    const std::string now = core::rfc3339_offset(clock.now());
    VoiceProfile p;
    if (auto previous = load_unlocked(root, clock)) {
        p.created_at = previous->created_at;
        p.threshold = previous->threshold;
    } else {
        p.created_at = now;
        p.threshold = kDefaultVoiceThreshold;
    }
    p.threshold = clamp_voice_threshold(p.threshold);
    p.enrolled = true;
    p.version = kVoiceProfileVersion;
    p.script_id = std::string(script_id);
    p.updated_at = now;
    p.embedding = std::move(*embedding);
    p.quality = quality;

    const fs::path sample_path = root.voice_sample();
    std::error_code ec;
    if (sample_path.has_parent_path()) fs::create_directories(sample_path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<std::int16_t> pcm;
    pcm.reserve(samples_16k.size());
    for (float s : samples_16k) pcm.push_back(recording::float_to_i16(s));
    if (auto written = recording::write_wav_file(sample_path, pcm, 16000); !written) {
        return std::unexpected(written.error());
    }
    if (auto saved = save_unlocked(root, p); !saved) return std::unexpected(saved.error());
    return p;
}

std::expected<VoiceProfile, std::string> set_voice_profile_threshold(const core::DataRoot& root, double threshold,
                                                                     platform::Clock& clock) {
    std::lock_guard lock(profile_mutex(root));
    auto p = load_unlocked(root, clock);
    if (!p) return std::unexpected(std::string("请先录入你的声纹，再调整识别阈值"));
    p->threshold = clamp_voice_threshold(threshold);
    p->updated_at = core::rfc3339_offset(clock.now());
    if (auto saved = save_unlocked(root, *p); !saved) return std::unexpected(saved.error());
    return *p;
}

std::expected<void, std::string> delete_voice_profile(const core::DataRoot& root) {
    std::lock_guard lock(profile_mutex(root));
    for (const fs::path& path : {root.voice_profile(), root.voice_sample()}) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
        }
    }
    return {};
}

}  // namespace kestan::ai
