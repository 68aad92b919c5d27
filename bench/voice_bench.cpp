// Voice feature vector per second of voiced audio, and speaker identification over a one-hour
// session with ten speakers (from decoded samples, and from a WAV file on disk).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/speaker_identity.hpp"
#include "ai/voice_features.hpp"
#include "ai/voice_synth.hpp"
#include "recording/wav.hpp"

namespace {

using kestan::core::json;

void BM_EmbeddingPerVoicedSecond(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    // A constant-level voice: every frame passes the gate, so all of it is analysed.
    kestan::testing::SynthVoice v = kestan::testing::kVoiceLow;
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
    const auto take = kestan::testing::synth_voice(v, seconds, 1);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = take[i];
    const auto levels = kestan::ai::frame_rms_list(audio);
    const float gate = kestan::ai::energy_gate(levels);
    std::size_t voiced = 0;
    for (float l : levels) voiced += l >= gate ? 1 : 0;
    for (auto _ : state) benchmark::DoNotOptimize(kestan::ai::compute_voice_embedding(audio));
    // Voiced frames advance by 10 ms: time per iteration / voiced_s is the cost per voiced second.
    state.counters["voiced_s"] = static_cast<double>(voiced) * 0.01;
}
BENCHMARK(BM_EmbeddingPerVoicedSecond)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

// One hour: 720 sentences of 5 s, ten speakers in turn, each a distinct synthetic voice.
struct Hour {
    std::vector<float> audio;
    json transcripts;
    kestan::ai::VoiceProfile profile;
};

const Hour& one_hour() {
    static const Hour hour = [] {
        Hour h;
        std::vector<std::vector<float>> takes;
        for (int s = 0; s < 10; ++s) {
            kestan::testing::SynthVoice v = kestan::testing::kVoiceLow;
            v.f0 = 100.0 + 15.0 * s;
            v.formants[0][0] = 400.0 + 40.0 * s;
            v.formants[1][0] = 1000.0 + 120.0 * s;
            takes.push_back(kestan::testing::synth_voice(v, 20.0, static_cast<std::uint32_t>(s + 1)));
        }
        h.profile.embedding = *kestan::ai::compute_voice_embedding(kestan::testing::synth_voice(
            [] {
                kestan::testing::SynthVoice v = kestan::testing::kVoiceLow;
                v.f0 = 145.0;
                v.formants[0][0] = 520.0;
                v.formants[1][0] = 1360.0;
                return v;
            }(),
            12.0, 99));
        json sentences = json::array();
        const std::size_t sentence = 5 * 16000;
        h.audio.reserve(3600 * 16000);
        for (std::size_t i = 0; i < 720; ++i) {
            const std::size_t speaker = i % 10;
            const std::size_t offset = ((i / 10) % 4) * sentence;
            const std::uint64_t begin = h.audio.size() / 16;
            h.audio.insert(h.audio.end(), takes[speaker].begin() + static_cast<std::ptrdiff_t>(offset),
                           takes[speaker].begin() + static_cast<std::ptrdiff_t>(offset + sentence));
            sentences.push_back({{"begin_time", begin},
                                 {"end_time", h.audio.size() / 16},
                                 {"speaker_id", speaker},
                                 {"text", "一句话"}});
        }
        h.transcripts = json::array({json{{"sentences", sentences}}});
        return h;
    }();
    return hour;
}

void BM_IdentifyOneHourTenSpeakers(benchmark::State& state) {
    const Hour& h = one_hour();
    bool identified = false;
    for (auto _ : state) {
        auto r = kestan::ai::identify_self_speaker_in_audio(h.audio, h.transcripts, h.profile);
        identified = r.self_identified && r.self_speaker_id == 3u;
        benchmark::DoNotOptimize(r);
    }
    state.counters["identified"] = identified ? 1 : 0;
}
BENCHMARK(BM_IdentifyOneHourTenSpeakers)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IdentifyOneHourFromWav(benchmark::State& state) {
    const Hour& h = one_hour();
    const auto dir = std::filesystem::temp_directory_path() / ("kestan-voice-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "session.wav";
    std::vector<std::int16_t> pcm;
    pcm.reserve(h.audio.size());
    for (float v : h.audio) pcm.push_back(kestan::recording::float_to_i16(v));
    if (!kestan::recording::write_wav_file(wav, pcm, 16000)) state.SkipWithError("cannot write the WAV");
    for (auto _ : state) benchmark::DoNotOptimize(kestan::ai::identify_self_speaker(wav, h.transcripts, h.profile));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdentifyOneHourFromWav)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
