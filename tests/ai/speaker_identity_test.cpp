#include "ai/speaker_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "ai/voice_features.hpp"
#include "ai/voice_profile.hpp"
#include "platform/clock.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"
#include "voice_synth.hpp"

namespace kestan::ai {
namespace {

namespace fs = std::filesystem;
using core::json;
using kestan::testing::kVoiceHigh;
using kestan::testing::kVoiceLow;
using kestan::testing::synth_voice;
using kestan::testing::SynthVoice;

// 2026-12-15T10:00:00.25+00:00
platform::ManualClock fixed_clock() {
    return platform::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1797328800)) +
                                 std::chrono::milliseconds(250));
}

json sentence(json begin, json end, json speaker, json text = "你好") {
    json s = {{"begin_time", begin}, {"end_time", end}, {"text", text}};
    if (!speaker.is_null()) s["speaker_id"] = speaker;
    return s;
}

json transcripts_of(std::vector<json> sentences) { return json::array({json{{"sentences", sentences}}}); }

// A session of consecutive sentences, each a take of one synthetic voice, 0.4 s apart.
struct Session {
    std::vector<float> audio;
    std::vector<json> sentences;
};

struct Turn {
    const SynthVoice* voice;
    std::uint32_t speaker;
    double seconds;
};

Session build_session(const std::vector<Turn>& turns) {
    Session s;
    std::uint32_t seed = 100;
    for (const auto& t : turns) {
        s.audio.insert(s.audio.end(), 6400, 0.0f);
        const std::uint64_t begin = s.audio.size() / 16;
        const auto take = synth_voice(*t.voice, t.seconds, seed++);
        s.audio.insert(s.audio.end(), take.begin(), take.end());
        s.sentences.push_back(sentence(begin, s.audio.size() / 16, t.speaker));
    }
    s.audio.insert(s.audio.end(), 6400, 0.0f);
    return s;
}

VoiceProfile profile_of(const SynthVoice& v, double threshold = kDefaultVoiceThreshold) {
    VoiceProfile p;
    p.threshold = threshold;
    p.embedding = *compute_voice_embedding(synth_voice(v, 12.0, 1));
    return p;
}

TEST(SpeakerIdentitySentences, UsableSentenceRules) {
    struct Case {
        const char* name;
        json sentence;
        std::optional<UsableSentence> expected;
    };
    const std::vector<Case> cases = {
        {"exactly 700 ms", sentence(1000, 1700, 3), UsableSentence{1000, 1700, 3}},
        {"699 ms", sentence(1000, 1699, 3), std::nullopt},
        {"begin as a float", sentence(1500.0, 3000, 3), std::nullopt},
        {"end as a string", sentence(1500, "3000", 3), std::nullopt},
        {"negative begin", sentence(-5, 3000, 3), std::nullopt},
        {"end before begin", sentence(3000, 1000, 3), std::nullopt},
        {"blank text", sentence(0, 3000, 3, " \t\u3000"), std::nullopt},
        {"text not a string", sentence(0, 3000, 3, 5), std::nullopt},
        {"no speaker id", sentence(0, 3000, nullptr), UsableSentence{0, 3000, 0}},
        {"negative speaker id", sentence(0, 3000, -2), UsableSentence{0, 3000, 0}},
        {"float speaker id", sentence(0, 3000, 2.0), UsableSentence{0, 3000, 0}},
        {"speaker id above 32 bits", sentence(0, 3000, (std::uint64_t{1} << 32) + 7), UsableSentence{0, 3000, 7}},
    };
    for (const auto& c : cases) {
        const auto got = collect_usable_sentences(transcripts_of({c.sentence}));
        if (c.expected) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0], *c.expected) << c.name;
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
        }
    }
    json missing_text = sentence(0, 3000, 1);
    missing_text.erase("text");
    EXPECT_TRUE(collect_usable_sentences(transcripts_of({missing_text})).empty());

    // Shapes that hold no sentences are skipped, the rest kept in order.
    const json mixed = json::array({5, json{{"sentences", "x"}}, json{{"other", 1}},
                                    json{{"sentences", json::array({7, sentence(0, 1000, 2)})}},
                                    json{{"sentences", json::array({sentence(2000, 3000, 1)})}}});
    EXPECT_EQ(collect_usable_sentences(mixed), (std::vector<UsableSentence>{{0, 1000, 2}, {2000, 3000, 1}}));
    EXPECT_TRUE(collect_usable_sentences(json::object()).empty());
    EXPECT_TRUE(collect_usable_sentences(json(nullptr)).empty());
}

TEST(SpeakerIdentitySpans, LongestFirstWithinTheBudgetThenInTimeOrder) {
    // Sentences of 10 s, 6 s, 5 s and 9 s: the 10 s one and the first 8 s of the 9 s one.
    const auto chosen = choose_speaker_spans({{0, 10000}, {11000, 17000}, {18000, 23000}, {24000, 33000}});
    EXPECT_EQ(chosen.duration_ms, 18000u);
    EXPECT_EQ(chosen.spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 10000}, {24000, 32000}}));

    // Equal lengths keep transcript order; short totals take everything.
    const auto small = choose_speaker_spans({{5000, 6000}, {0, 1000}, {2000, 2999}});
    EXPECT_EQ(small.duration_ms, 2999u);
    EXPECT_EQ(small.spans,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}, {2000, 2999}, {5000, 6000}}));
}

TEST(SpeakerIdentitySpans, TrimmingAndChunkQuality) {
    auto voice = synth_voice(kVoiceLow, 4.0, 5);
    std::vector<float> audio(16000, 0.0f);  // 1 s silence, then 4 s of voice
    audio.insert(audio.end(), voice.begin(), voice.end());

    ChosenSpans c;
    c.spans = {{1000, 5000}};
    // 1300 ms .. 4700 ms -> samples 20800 .. 75200.
    const auto got = speaker_audio(audio, c);
    ASSERT_EQ(got.size(), 75200u - 20800u);
    EXPECT_EQ(got.front(), audio[20800]);
    EXPECT_EQ(got.back(), audio[75199]);

    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        std::size_t samples;
    };
    const std::vector<Case> cases = {
        {"600 ms span is trimmed away", {{2000, 2600}}, 0},
        {"silent span fails the quality test", {{0, 1000}}, 0},
        {"span past the end of the audio", {{90000, 95000}}, 0},
        {"span running past the end is cut", {{4000, 9000}}, 80000 - 68800},
        {"an absurd end time is cut too", {{4000, std::uint64_t{1} << 62}}, 80000 - 68800},
        {"chunks are joined in order", {{1000, 2000}, {3000, 4000}}, 2 * 6400},
    };
    for (const auto& k : cases) {
        ChosenSpans s;
        s.spans = k.spans;
        EXPECT_EQ(speaker_audio(audio, s).size(), k.samples) << k.name;
    }
}

TEST(SpeakerIdentityScores, WindowsAndRobustMiddle) {
    const auto profile = profile_of(kVoiceLow);
    const auto voice = synth_voice(kVoiceLow, 7.0, 8);
    struct Case {
        std::size_t samples;
        std::size_t windows;
    };
    for (auto [samples, windows] :
         {Case{31999, 0}, Case{47999, 1}, Case{48000, 1}, Case{71999, 1}, Case{72000, 2}, Case{96000, 3}}) {
        const auto scores = speaker_window_scores(std::span(voice).first(samples), profile.embedding);
        EXPECT_EQ(scores.size(), windows) << samples << " samples";
        for (double s : scores) EXPECT_GT(s, 0.99);
    }
    // A profile vector of the wrong length correlates with nothing.
    EXPECT_TRUE(speaker_window_scores(voice, std::vector<float>(10, 0.5f)).empty());

    struct Robust {
        std::vector<double> scores;
        double expected;
    };
    for (const auto& [scores, expected] : std::vector<Robust>{{{0.5}, 0.5},
                                                              {{0.2, 0.4}, 0.3},
                                                              {{0.9, 0.1, 0.5}, 0.5},
                                                              {{0.2, 0.9, 0.8, 0.7}, 0.85},
                                                              {{5, 1, 4, 2, 3}, 4},
                                                              {{6, 1, 5, 2, 4, 3}, 5},
                                                              {{7, 1, 6, 2, 5, 3, 4}, 5.5}}) {
        EXPECT_DOUBLE_EQ(robust_window_score(scores), expected);
    }
}

TEST(SpeakerIdentityDecision, ThresholdAndMargin) {
    struct Case {
        double best, margin, threshold;
        bool identified;
    };
    for (const auto& c : std::vector<Case>{
             {0.93, 1.0, 0.92, true},           // single candidate
             {0.95, 0.95 - 0.93, 0.92, true},   // required 0.017
             {0.93, 0.93 - 0.91, 0.92, false},  // required 0.029
             {0.92, 0.035, 0.92, true},         // both equalities pass
             {0.91, 1.0, 0.92, false},          // below the threshold
             {0.99, 0.012, 0.92, true},         // the floor
             {0.99, 0.0119, 0.92, false},
             {0.95, 0.0, 0.92, false},  // equal best scores
         }) {
        EXPECT_EQ(is_self_match(c.best, c.margin, c.threshold), c.identified)
            << c.best << " / " << c.margin << " / " << c.threshold;
    }
}

TEST(SpeakerIdentity, PicksTheEnrolledSpeaker) {
    auto clock = fixed_clock();
    // Speaker 4 is the enrolled voice, speaker 9 another voice; speaker 2 speaks too little.
    const auto session = build_session({{&kVoiceHigh, 9, 4.0},
                                        {&kVoiceLow, 4, 5.0},
                                        {&kVoiceHigh, 9, 3.5},
                                        {&kVoiceLow, 4, 4.0},
                                        {&kVoiceLow, 2, 1.9}});
    const auto r =
        identify_self_speaker_in_audio(session.audio, transcripts_of(session.sentences), profile_of(kVoiceLow), clock);
    EXPECT_TRUE(r.self_identified);
    EXPECT_EQ(r.self_speaker_id, 4u);
    ASSERT_EQ(r.speaker_scores.size(), 2u);
    EXPECT_EQ(r.speaker_scores[0].speaker_id, 4u);
    EXPECT_GT(r.speaker_scores[0].score, 0.99);
    EXPECT_EQ(r.speaker_scores[1].speaker_id, 9u);
    EXPECT_LT(r.speaker_scores[1].score, 0.5);
    EXPECT_EQ(r.self_match_score, r.speaker_scores[0].score);
    EXPECT_DOUBLE_EQ(*r.self_score_margin, r.speaker_scores[0].score - r.speaker_scores[1].score);
    EXPECT_EQ(r.self_threshold_used, 0.92);
    EXPECT_EQ(r.profile_version, 7u);
    EXPECT_EQ(r.updated_at, "2026-12-15T10:00:00.250+00:00");
    // duration_ms counts the untrimmed spans (sentence times are whole milliseconds).
    EXPECT_NEAR(static_cast<double>(r.speaker_scores[0].duration_ms), 9000.0, 2.0);
    EXPECT_NEAR(static_cast<double>(r.speaker_scores[1].duration_ms), 7500.0, 2.0);
}

// A voice close to kVoiceLow but not it.
SynthVoice near_low_voice() {
    SynthVoice v = kVoiceLow;
    v.f0 = 125.0;
    v.formants[1][0] = 1150.0;
    return v;
}

TEST(SpeakerIdentity, RefusesBelowThresholdAndOnANarrowMargin) {
    auto clock = fixed_clock();
    // A voice close to the enrolled one but not it (about 0.97 against the 0.98 threshold).
    const SynthVoice near = near_low_voice();
    const auto below = build_session({{&near, 1, 5.0}, {&kVoiceHigh, 2, 5.0}});
    auto r = identify_self_speaker_in_audio(below.audio, transcripts_of(below.sentences), profile_of(kVoiceLow, 0.98),
                                            clock);
    EXPECT_FALSE(r.self_identified);
    EXPECT_FALSE(r.self_speaker_id.has_value());
    ASSERT_TRUE(r.self_match_score.has_value());
    EXPECT_LT(*r.self_match_score, 0.98);
    EXPECT_GT(*r.self_match_score, 0.9);
    EXPECT_EQ(r.speaker_scores.size(), 2u);

    // Two speakers with the enrolled voice: both match, but nobody stands out.
    const auto twins = build_session({{&kVoiceLow, 1, 5.0}, {&kVoiceLow, 2, 5.0}});
    r = identify_self_speaker_in_audio(twins.audio, transcripts_of(twins.sentences), profile_of(kVoiceLow), clock);
    EXPECT_FALSE(r.self_identified);
    ASSERT_EQ(r.speaker_scores.size(), 2u);
    EXPECT_GT(r.speaker_scores[1].score, 0.99);
    EXPECT_LT(*r.self_score_margin, 0.012);
    EXPECT_GE(r.speaker_scores[0].score, r.speaker_scores[1].score);
}

// A profile vector whose correlation with each of two given vectors is chosen exactly: built
// in the plane of their centred, unit-length forms plus a third direction orthogonal to both.
std::vector<float> profile_correlating(std::span<const float> a, std::span<const float> b, double ca, double cb) {
    const std::size_t n = a.size();
    auto centred_unit = [n](std::vector<double> v) {
        double mean = 0.0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(n);
        double norm = 0.0;
        for (double& x : v) {
            x -= mean;
            norm += x * x;
        }
        for (double& x : v) x /= std::sqrt(norm);
        return v;
    };
    auto dot = [](const std::vector<double>& x, const std::vector<double>& y) {
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
        return s;
    };
    auto remove_along = [&](std::vector<double>& v, const std::vector<double>& u) {
        const double d = dot(v, u);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] -= d * u[i];
    };
    const auto u1 = centred_unit({a.begin(), a.end()});
    const auto u2 = centred_unit({b.begin(), b.end()});
    const double rho = dot(u1, u2);
    auto v = u2;
    remove_along(v, u1);
    v = centred_unit(v);
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = std::sin(1.7 * static_cast<double>(i)) + std::cos(0.3 * static_cast<double>(i * i));
    r = centred_unit(r);
    remove_along(r, u1);
    remove_along(r, v);
    r = centred_unit(r);
    const double alpha = ca;
    const double beta = (cb - ca * rho) / std::sqrt(1.0 - rho * rho);
    const double gamma_sq = 1.0 - alpha * alpha - beta * beta;
    EXPECT_GE(gamma_sq, 0.0) << "scores " << ca << " and " << cb << " cannot both be reached (rho " << rho << ")";
    const double gamma = std::sqrt(std::max(gamma_sq, 0.0));
    std::vector<float> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<float>(alpha * u1[i] + beta * v[i] + gamma * r[i]);
    return p;
}

TEST(SpeakerIdentity, NarrowMarginResultKeepsScoreAndMargin) {
    auto clock = fixed_clock();
    // Two similar voices, one sentence each: 3 s trimmed to 2.4 s, scored as one vector.
    const SynthVoice near = near_low_voice();
    const auto session = build_session({{&kVoiceLow, 3, 3.0}, {&near, 6, 3.0}});
    const json t = transcripts_of(session.sentences);
    std::vector<std::vector<float>> vectors;
    for (const auto& s : session.sentences) {
        ChosenSpans c =
            choose_speaker_spans({{s["begin_time"].get<std::uint64_t>(), s["end_time"].get<std::uint64_t>()}});
        const auto audio = speaker_audio(session.audio, c);
        ASSERT_GE(audio.size(), kVoiceMinEmbeddingSamples);
        ASSERT_LT(audio.size(), kScoreWindowSamples);
        auto e = compute_voice_embedding(audio);
        ASSERT_TRUE(e.has_value());
        vectors.push_back(*e);
    }

    struct Case {
        double first, second, threshold;
        bool identified;
    };
    for (const auto& c : std::vector<Case>{
             {0.93, 0.91, 0.92, false},  // needs 0.029, has 0.02
             {0.95, 0.93, 0.92, true},   // needs 0.017, has 0.02
             {0.91, 0.80, 0.92, false},  // below the threshold
             {0.91, 0.93, 0.92, false},  // the other speaker leads, by too little
             {0.93, 0.95, 0.92, true},   // the other speaker leads and is identified
         }) {
        SCOPED_TRACE(::testing::Message() << c.first << " / " << c.second << " against " << c.threshold);
        VoiceProfile profile;
        profile.threshold = c.threshold;
        profile.embedding = profile_correlating(vectors[0], vectors[1], c.first, c.second);
        const auto r = identify_self_speaker_in_audio(session.audio, t, profile, clock);

        const double best = std::max(c.first, c.second);
        const double margin = std::fabs(c.first - c.second);
        const std::uint32_t leader = c.first > c.second ? 3 : 6;
        EXPECT_EQ(r.self_identified, c.identified);
        EXPECT_EQ(r.self_speaker_id, c.identified ? std::optional<std::uint32_t>(leader) : std::nullopt);
        ASSERT_TRUE(r.self_match_score.has_value());
        EXPECT_NEAR(*r.self_match_score, best, 1e-5);
        ASSERT_TRUE(r.self_score_margin.has_value());
        EXPECT_NEAR(*r.self_score_margin, margin, 1e-5);
        EXPECT_EQ(r.self_threshold_used, c.threshold);
        ASSERT_EQ(r.speaker_scores.size(), 2u);
        EXPECT_EQ(r.speaker_scores[0].speaker_id, leader);
        EXPECT_NEAR(r.speaker_scores[0].score, best, 1e-5);
        EXPECT_NEAR(r.speaker_scores[1].score, std::min(c.first, c.second), 1e-5);
        EXPECT_EQ(r.updated_at, "2026-12-15T10:00:00.250+00:00");
    }
}

TEST(SpeakerIdentity, SpeakersWithoutEnoughSpeechAreNoCandidates) {
    auto clock = fixed_clock();
    // 1,999 ms of spans: dropped before cutting. 2,000 ms in one sentence: trimmed to 1.4 s,
    // too short for a vector. All on speaker 0 since no ids are given.
    std::vector<float> audio = synth_voice(kVoiceLow, 8.0, 3);
    auto t = transcripts_of({sentence(0, 1999, nullptr)});
    auto r = identify_self_speaker_in_audio(audio, t, profile_of(kVoiceLow), clock);
    EXPECT_TRUE(r.speaker_scores.empty());
    EXPECT_FALSE(r.self_match_score.has_value());
    EXPECT_FALSE(r.self_score_margin.has_value());

    r = identify_self_speaker_in_audio(audio, transcripts_of({sentence(0, 2000, nullptr)}), profile_of(kVoiceLow),
                                       clock);
    EXPECT_TRUE(r.speaker_scores.empty());

    // 2,600 ms is the shortest single sentence that yields a vector.
    r = identify_self_speaker_in_audio(audio, transcripts_of({sentence(1000, 3600, nullptr)}), profile_of(kVoiceLow),
                                       clock);
    ASSERT_EQ(r.speaker_scores.size(), 1u);
    EXPECT_EQ(r.speaker_scores[0].speaker_id, 0u);
    EXPECT_TRUE(r.self_identified);
    EXPECT_EQ(r.self_score_margin, 1.0);
}

class SpeakerIdentityFiles : public kestan::testing::TempEnvTest {};

TEST_F(SpeakerIdentityFiles, NoUsableSentenceNeedsNoAudio) {
    auto clock = fixed_clock();
    auto r = identify_self_speaker(data() / "missing.m4a", json::array(), profile_of(kVoiceLow, 0.7), clock);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->self_identified);
    EXPECT_EQ(r->self_threshold_used, 0.7);
    EXPECT_TRUE(r->speaker_scores.empty());

    // With a usable sentence the decoder's error is the result.
    r = identify_self_speaker(data() / "missing.mp3", transcripts_of({sentence(0, 3000, 1)}), profile_of(kVoiceLow),
                              clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "暂不支持的音频格式: mp3");
}

TEST_F(SpeakerIdentityFiles, ResultFileFormatAndRoundTrip) {
    const fs::path audio = data() / "Sessions" / "session_12_1700000000.m4a";
    EXPECT_EQ(speaker_identity_file(audio), data() / "Sessions" / "session_12_1700000000_speaker_identity.json");

    SpeakerIdentityResult r;
    r.self_identified = true;
    r.self_speaker_id = 3;
    r.self_match_score = 0.95;
    r.self_threshold_used = 0.92;
    r.self_score_margin = 0.1;
    r.profile_version = 7;
    r.speaker_scores = {{3, 0.95, 18000}, {1, 0.85, 4200}};
    r.updated_at = "2026-12-15T10:00:00+00:00";
    ASSERT_TRUE(save_speaker_identity(audio, r).has_value());
    EXPECT_EQ(kestan::testing::read_text(speaker_identity_file(audio)),
              "{\n"
              "  \"self_identified\": true,\n"
              "  \"self_speaker_id\": 3,\n"
              "  \"self_match_score\": 0.95,\n"
              "  \"self_threshold_used\": 0.92,\n"
              "  \"self_score_margin\": 0.1,\n"
              "  \"profile_version\": 7,\n"
              "  \"speaker_scores\": [\n"
              "    {\n"
              "      \"speaker_id\": 3,\n"
              "      \"score\": 0.95,\n"
              "      \"duration_ms\": 18000\n"
              "    },\n"
              "    {\n"
              "      \"speaker_id\": 1,\n"
              "      \"score\": 0.85,\n"
              "      \"duration_ms\": 4200\n"
              "    }\n"
              "  ],\n"
              "  \"updated_at\": \"2026-12-15T10:00:00+00:00\"\n"
              "}");
    EXPECT_EQ(load_speaker_identity(audio), r);

    auto clock = fixed_clock();
    const auto none = unidentified_speaker_result(0.92, 7, std::nullopt, std::nullopt, {}, clock);
    ASSERT_TRUE(save_speaker_identity(audio, none).has_value());
    const std::string text = kestan::testing::read_text(speaker_identity_file(audio));
    EXPECT_NE(text.find("\"self_speaker_id\": null"), std::string::npos);
    EXPECT_NE(text.find("\"self_score_margin\": null"), std::string::npos);
    EXPECT_NE(text.find("\"speaker_scores\": []"), std::string::npos);
    EXPECT_EQ(load_speaker_identity(audio), none);

    ASSERT_TRUE(remove_speaker_identity(audio).has_value());
    EXPECT_FALSE(fs::exists(speaker_identity_file(audio)));
    EXPECT_TRUE(remove_speaker_identity(audio).has_value());
    EXPECT_FALSE(load_speaker_identity(audio).has_value());
}

TEST(SpeakerIdentityReader, RequiredAndOptionalKeys) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"minimal", R"({"self_identified":false,"self_threshold_used":0.9,"profile_version":7,"updated_at":"x"})",
         true},
        {"nulls and extra key",
         R"({"self_identified":false,"self_speaker_id":null,"self_match_score":null,"self_threshold_used":0.9,)"
         R"("self_score_margin":null,"profile_version":7,"speaker_scores":[],"updated_at":"x","extra":1})",
         true},
        {"missing updated_at", R"({"self_identified":false,"self_threshold_used":0.9,"profile_version":7})", false},
        {"missing threshold", R"({"self_identified":false,"profile_version":7,"updated_at":"x"})", false},
        {"candidate without duration",
         R"({"self_identified":false,"self_threshold_used":0.9,"profile_version":7,"updated_at":"x",)"
         R"("speaker_scores":[{"speaker_id":1,"score":0.5}]})",
         false},
        {"negative speaker id",
         R"({"self_identified":true,"self_speaker_id":-1,"self_threshold_used":0.9,"profile_version":7,"updated_at":"x"})",
         false},
        {"repeated key",
         R"({"self_identified":false,"self_identified":true,"self_threshold_used":0.9,"profile_version":7,"updated_at":"x"})",
         false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(deserialize_speaker_identity(c.text).has_value(), c.ok) << c.name;
    auto r = deserialize_speaker_identity(cases[0].text);
    EXPECT_TRUE(r->speaker_scores.empty());
    EXPECT_FALSE(r->self_speaker_id.has_value());
}

// The identification job from the session's transcript and audio path on.
class SpeakerIdentityJob : public kestan::testing::TempEnvTest {
protected:
    fs::path session_audio(const Session& s) {
        const fs::path p = data() / "Sessions" / "session_5_1700000000.wav";
        fs::create_directories(p.parent_path());
        std::vector<std::int16_t> pcm;
        for (float v : s.audio) pcm.push_back(recording::float_to_i16(v));
        EXPECT_TRUE(recording::write_wav_file(p, pcm, 16000).has_value());
        return p;
    }
    void enroll_low_voice() {
        VoiceProfile p = profile_of(kVoiceLow);
        p.created_at = p.updated_at = "2026-12-01T00:00:00+00:00";
        ASSERT_TRUE(save_voice_profile(root(), p).has_value());
    }
};

TEST_F(SpeakerIdentityJob, FailuresInOrder) {
    auto clock = fixed_clock();
    const auto session = build_session({{&kVoiceLow, 1, 4.0}});
    EXPECT_EQ(identify_self_for_session(root(), "  ", "x.wav", clock).error(), "暂无转写文本，请先完成转写");
    EXPECT_EQ(identify_self_for_session(root(), "text", (data() / "nothing.wav").string(), clock).error(),
              "无可用音频文件，请等待片段生成完成后再试");
    const fs::path audio = session_audio(session);
    EXPECT_EQ(identify_self_for_session(root(), "text", audio.string(), clock).error(), "请先录入你的声纹");
    enroll_low_voice();
    const fs::path asr = audio.parent_path() / "session_5_1700000000_asr.json";
    EXPECT_EQ(identify_self_for_session(root(), "text", audio.string(), clock).error(),
              "缺少 ASR 结果文件，请先重新转写一次：" + asr.string());
    kestan::testing::write_text(asr, "{\"transcripts\": [");
    EXPECT_TRUE(
        identify_self_for_session(root(), "text", audio.string(), clock).error().starts_with("ASR 结果文件无效: "));
    kestan::testing::write_text(asr, "{\"other\": []}");
    EXPECT_EQ(identify_self_for_session(root(), "text", audio.string(), clock).error(),
              "ASR 结果文件缺少 transcripts 字段，请先重新转写一次");
    EXPECT_FALSE(load_speaker_identity(audio).has_value());
}

TEST_F(SpeakerIdentityJob, IdentifiesFromTheStoredFilesAndSavesTheResult) {
    auto clock = fixed_clock();
    const auto session = build_session({{&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 5.0}, {&kVoiceHigh, 0, 4.0}});
    const fs::path audio = session_audio(session);
    enroll_low_voice();
    kestan::testing::write_text(audio.parent_path() / "session_5_1700000000_asr.json",
                                core::dump_pretty(json{{"transcripts", transcripts_of(session.sentences)}}));
    auto r = identify_self_for_session(root(), "transcript", audio.string(), clock);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->self_identified);
    EXPECT_EQ(r->self_speaker_id, 1u);
    EXPECT_EQ(load_speaker_identity(audio), *r);
}

TEST_F(SpeakerIdentityJob, AFailedSaveFailsTheJob) {
    auto clock = fixed_clock();
    const auto session = build_session({{&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 5.0}, {&kVoiceHigh, 0, 4.0}});
    const fs::path audio = session_audio(session);
    enroll_low_voice();
    kestan::testing::write_text(audio.parent_path() / "session_5_1700000000_asr.json",
                                core::dump_pretty(json{{"transcripts", transcripts_of(session.sentences)}}));
    // A folder where the identity file goes: the identification succeeds, the save cannot.
    const fs::path blocker = speaker_identity_file(audio);
    fs::create_directories(blocker);
    kestan::testing::write_text(blocker / "keep", "x");

    auto r = identify_self_for_session(root(), "transcript", audio.string(), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(fs::is_directory(blocker));
    EXPECT_FALSE(load_speaker_identity(audio).has_value());

    // The same session once the path is free: identified and saved.
    fs::remove_all(blocker);
    r = identify_self_for_session(root(), "transcript", audio.string(), clock);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->self_speaker_id, 1u);
    EXPECT_EQ(load_speaker_identity(audio), *r);
}

}  // namespace
}  // namespace kestan::ai
