// The voice-profile channels: show, enroll, tune and delete the user's voice profile.
#include "ai/voice_profile.hpp"
#include "shell/bridge_channels.hpp"

namespace kestan::shell {

namespace {

using recording::RecorderState;

ChannelResult status_answer(const std::optional<ai::VoiceProfile>& p) {
    return ai::serialize_voice_profile_status(ai::voice_profile_status(p));
}

RecorderState recorder_state(const ShellContext& ctx) {
    return ctx.state ? ctx.state->recorder->get_recorder_state() : RecorderState::Stopped;
}

std::expected<std::vector<float>, std::string> capture(const ShellContext& ctx) {
    if (!ctx.capture_enrollment_sample) return std::unexpected(std::string("没有可用的输入设备，请检查麦克风权限"));
    return ctx.capture_enrollment_sample();
}

// Starts listening again when the capture is over, however it ended.
struct ResumeListening {
    const ShellContext& ctx;
    ~ResumeListening() {
        if (ctx.start_listening) ctx.start_listening();
    }
};

// Which text was read aloud: one of the known ids; none given (no payload, or no member) is
// the Chinese one. Anything else is refused before the microphone is touched.
std::expected<std::string_view, std::string> read_script_id(const json& payload) {
    if (payload.is_null()) return ai::kVoiceScriptId;
    if (!payload.is_object()) return std::unexpected(std::string("invalid payload: expected an object"));
    auto it = payload.find("script_id");
    if (it == payload.end() || it->is_null()) return ai::kVoiceScriptId;
    if (it->is_string()) {
        for (std::string_view id : ai::kVoiceScriptIds) {
            if (*it == id) return id;
        }
    }
    return std::unexpected(std::string("unknown script_id"));
}

}  // namespace

ChannelResult voice_profile_get_channel(const ShellContext& ctx) {
    return status_answer(ai::load_voice_profile(ctx.data_root, *ctx.clock));
}

ChannelResult voice_profile_enroll_channel(const ShellContext& ctx, const json& payload) {
    auto script_id = read_script_id(payload);
    if (!script_id) return std::unexpected(script_id.error());
    if (recorder_state(ctx) == RecorderState::Recording) {
        return std::unexpected(std::string("请先结束当前录音，再录入你的声纹"));
    }
    std::expected<std::vector<float>, std::string> sample;
    if (recorder_state(ctx) != RecorderState::Stopped) {
        // The capture needs the microphone the recorder holds.
        if (ctx.stop_listening) ctx.stop_listening();
        ResumeListening resume{ctx};
        sample = capture(ctx);
    } else {
        sample = capture(ctx);
    }
    if (!sample) return std::unexpected(sample.error());
    auto profile = ai::enroll_voice_profile(ctx.data_root, *sample, *ctx.clock, *script_id);
    if (!profile) return std::unexpected(profile.error());
    return status_answer(*profile);
}

ChannelResult voice_profile_set_threshold_channel(const ShellContext& ctx, const json& payload) {
    const json* t = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("threshold");
        if (it != payload.end()) t = &*it;
    }
    if (!t || !t->is_number()) return std::unexpected(std::string("missing threshold"));
    auto profile = ai::set_voice_profile_threshold(ctx.data_root, t->get<double>(), *ctx.clock);
    if (!profile) return std::unexpected(profile.error());
    return status_answer(*profile);
}

ChannelResult voice_profile_delete_channel(const ShellContext& ctx) {
    (void)ctx;
    if (auto r = ai::delete_voice_profile(ctx.data_root); !r) return std::unexpected(r.error());
    return status_answer(std::nullopt);
}

}  // namespace kestan::shell
