#include "ai/voice_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace kestan::ai {
namespace {

// Same construction as golden_signal() in voice_features_golden.py (same libm sin, same order
// of operations), so both sides start from identical float samples.
std::vector<float> golden_signal() {
    const double pi = std::numbers::pi;
    std::vector<float> x(33600);
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        double v;
        if (n < 4000) {
            v = 0.02 * std::sin(2.0 * pi * 2500.0 * t);
        } else {
            const double env = 0.5 + 0.5 * std::sin(2.0 * pi * 3.0 * t);
            v = env * (0.4 * std::sin(2.0 * pi * 140.0 * t) + 0.15 * std::sin(2.0 * pi * 910.0 * t + 0.3));
        }
        x[n] = static_cast<float>(v);
    }
    x[20000] = 0.99f;
    x[20001] = -0.985f;
    return x;
}

std::vector<float> tone(std::size_t n, double freq, double amp, std::size_t phase = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amp *
                                  std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i + phase) / 16000.0));
    }
    return x;
}

// Reference values printed by tests/ai/voice_features_golden.py, a plain-Python evaluation of
// the formulas that emulates every single-precision step by rounding through struct('f').
TEST(VoiceFeaturesGolden, QualityMatchesReference) {
    const auto x = golden_signal();
    const auto levels = frame_rms_list(x);
    ASSERT_EQ(levels.size(), 208u);
    EXPECT_FLOAT_EQ(energy_gate(levels), 0.025910573080182076f);

    const auto q = compute_sample_quality(x);
    EXPECT_DOUBLE_EQ(q.sample_duration_sec, 2.1);
    EXPECT_NEAR(q.rms, 0.17512296287165888, 1e-12);
    EXPECT_DOUBLE_EQ(q.peak, 0.9900000095367432);
    EXPECT_DOUBLE_EQ(q.voiced_ratio, 154.0 / 208.0);  // 0.7403846153846154
    EXPECT_DOUBLE_EQ(q.clipping_ratio, 2.0 / 33600.0);
}

TEST(VoiceFeaturesGolden, EmbeddingMatchesReference) {
    const auto v = compute_voice_embedding(golden_signal());
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), kVoiceEmbeddingSize);
    // The reference uses Python's correctly rounded cos/log/pow where the code calls the float
    // functions of libm, which may differ by one unit in the last place.
    const std::vector<double> first = {0.6763070225715637,   0.1458883285522461,  0.15340881049633026,
                                       0.33088529109954834,  0.3199126720428467,  0.14738599956035614,
                                       -0.02252606488764286, 0.030611082911491394};
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NEAR((*v)[i], first[i], 2e-6) << "index " << i;
    const std::vector<double> tail = {0.002028837101534009, 6.475892587332055e-05, 0.0001428027608199045,
                                      1.2942352441314142e-05, 0.001679673558101058};
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_NEAR((*v)[64 + i], tail[i], 1e-8) << "index " << 64 + i;
    // 154 voiced frames / 500, before normalisation, fixes the norm the reference found.
    const double norm = (154.0 / 500.0) / (*v)[68];
    double sum_sq = 0.0;
    for (float e : *v) sum_sq += static_cast<double>(e) * e;
    EXPECT_NEAR(sum_sq, 1.0, 1e-6);
    EXPECT_GT(norm, 1.0);
}

TEST(VoiceFeatures, BandCentresAndWindowFollowTheMelScale) {
    const auto& f = detail::band_centres();
    EXPECT_NEAR(f.front(), 80.0f, 0.01f);
    EXPECT_NEAR(f.back(), 3800.0f, 0.5f);
    for (std::size_t k = 1; k < f.size(); ++k) {
        const double m0 = 2595.0 * std::log10(1.0 + f[k - 1] / 700.0);
        const double m1 = 2595.0 * std::log10(1.0 + f[k] / 700.0);
        EXPECT_NEAR(m1 - m0, 1975.1011 / 63.0, 0.01);
    }
    const auto& w = detail::hamming_window();
    EXPECT_FLOAT_EQ(w[0], 0.08f);
    EXPECT_FLOAT_EQ(w[399], 0.08f);
    EXPECT_FLOAT_EQ(w[200], static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * 200.0 / 399.0)));
}

TEST(VoiceFeatures, FramingAndGate) {
    EXPECT_EQ(voice_frame_count(399), 0u);
    EXPECT_EQ(voice_frame_count(400), 1u);
    EXPECT_EQ(voice_frame_count(559), 1u);
    EXPECT_EQ(voice_frame_count(560), 2u);
    EXPECT_TRUE(frame_rms_list(std::vector<float>(399, 0.5f)).empty());

    // Constant 0.5: every frame level is exactly 0.5.
    std::vector<float> dc(800, 0.5f);
    EXPECT_EQ(frame_rms(dc, 0), 0.5f);

    struct Case {
        const char* name;
        std::vector<float> levels;
        float gate;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, 0.01f},
        {"all silent", {0.0f, 0.0f, 0.0f}, 0.01f},
        // Equal levels L > 0.0139: 2.4 L is above 0.72 L, so the gate is 0.72 L.
        {"equal levels", {0.1f, 0.1f, 0.1f, 0.1f}, 0.72f * 0.1f},
        // k = ceil(0.2 * 5) = 1: low mean is the smallest level, 0.02 -> 0.048.
        {"low mean wins", {0.5f, 0.02f, 0.3f, 0.4f, 0.6f}, 2.4f * 0.02f},
        // k = ceil(0.2 * 6) = 2: mean of 0.01 and 0.03.
        {"two lowest", {0.2f, 0.03f, 0.01f, 0.2f, 0.2f, 0.2f}, 2.4f * static_cast<float>((0.01f + 0.03) / 2.0)},
        // Loudest below 0.0139: the 0.01 floor of the upper bound.
        {"quiet signal", {0.005f, 0.004f, 0.006f}, 0.01f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(energy_gate(c.levels), c.gate) << c.name;
}

TEST(VoiceFeatures, QualityEdgeCases) {
    EXPECT_EQ(compute_sample_quality({}), VoiceSampleQuality{});

    const auto silence = compute_sample_quality(std::vector<float>(32000, 0.0f));
    EXPECT_EQ(silence, (VoiceSampleQuality{2.0, 0.0, 0.0, 0.0, 0.0}));

    // Below one frame: no voiced ratio, the rest from the samples; +-0.985 count as clipped.
    const std::vector<float> short_clip = {0.985f, -0.985f, 0.98f, -0.5f};
    const auto q = compute_sample_quality(short_clip);
    EXPECT_DOUBLE_EQ(q.sample_duration_sec, 4.0 / 16000.0);
    EXPECT_DOUBLE_EQ(q.voiced_ratio, 0.0);
    EXPECT_DOUBLE_EQ(q.clipping_ratio, 0.5);
    EXPECT_DOUBLE_EQ(q.peak, static_cast<double>(0.985f));
    const double ss = 2.0 * 0.985f * static_cast<double>(0.985f) + 0.98f * static_cast<double>(0.98f) + 0.25;
    EXPECT_DOUBLE_EQ(q.rms, std::sqrt(ss / 4.0));

    // Constant level: every frame voiced.
    EXPECT_DOUBLE_EQ(compute_sample_quality(std::vector<float>(4000, 0.2f)).voiced_ratio, 1.0);
}

TEST(VoiceFeatures, EmbeddingNeedsTwoSecondsAndEightVoicedFrames) {
    EXPECT_FALSE(compute_voice_embedding(tone(31999, 200.0, 0.3)).has_value());
    EXPECT_TRUE(compute_voice_embedding(tone(32000, 200.0, 0.3)).has_value());
    EXPECT_FALSE(compute_voice_embedding(std::vector<float>(32000, 0.0f)).has_value());

    // A burst at the start of silence: frame f is voiced while 160 f lies inside the burst
    // (even one loud sample lifts a frame above the 0.01 gate).
    auto burst = [](std::size_t len) {
        std::vector<float> x(32000, 0.0f);
        for (std::size_t i = 0; i < len; ++i) x[i] = (i % 7 < 3) ? 0.5f : -0.4f;
        return x;
    };
    for (auto [len, frames] : {std::pair{std::size_t{1120}, 7}, std::pair{std::size_t{1121}, 8}}) {
        const auto x = burst(len);
        const auto levels = frame_rms_list(x);
        const float gate = energy_gate(levels);
        EXPECT_EQ(std::count_if(levels.begin(), levels.end(), [&](float l) { return l >= gate; }), frames);
        EXPECT_EQ(compute_voice_embedding(x).has_value(), frames >= 8) << frames << " voiced frames";
    }
}

TEST(VoiceFeatures, PitchSearch) {
    std::array<float, kVoiceFrameLength> x{};
    // Impulses at 0, 60 and 130: lags 60, 70 and 130 all give exactly 1/3; the smallest wins.
    x[0] = x[60] = x[130] = 1.0f;
    auto p = detail::frame_pitch(x);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, 16000.0f / 60.0f / 400.0f);

    // One pair at lag 100 with r = 1 / (2 + c^2) just below 0.25: no pitch.
    x = {};
    x[0] = x[100] = 1.0f;
    x[399] = static_cast<float>(std::sqrt(1.0 / 0.2499 - 2.0));
    EXPECT_FALSE(detail::frame_pitch(x).has_value());

    // No positive correlation at all (an alternating sign pattern at every lag tested).
    x = {};
    x[0] = 1.0f;
    x[300] = -1.0f;
    EXPECT_FALSE(detail::frame_pitch(x).has_value());

    // A 160 Hz tone: period 100 samples.
    const auto t = tone(400, 160.0, 0.5);
    p = detail::frame_pitch(std::span<const float, kVoiceFrameLength>(t.data(), kVoiceFrameLength));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, 16000.0f / 100.0f / 400.0f);

    // Silence has no energy, hence no pitch.
    x = {};
    EXPECT_FALSE(detail::frame_pitch(x).has_value());
}

TEST(VoiceFeatures, ZeroCrossingsTreatZeroAsNonNegative) {
    std::array<float, kVoiceFrameLength> x{};
    EXPECT_EQ(detail::frame_zero_crossing_rate(x), 0.0f);
    x[10] = -1.0f;  // 0 -> -1 -> 0: two crossings
    EXPECT_EQ(detail::frame_zero_crossing_rate(x), 2.0f / 399.0f);
}

TEST(VoiceFeatures, UnpitchedVoiceLeavesPitchValuesZero) {
    // White noise (a fixed linear congruential sequence) has no period: r stays well below
    // 0.25 at every lag from 48 to 229, yet every frame is voiced.
    std::vector<float> x(32000);
    std::uint32_t state = 12345;
    for (auto& v : x) {
        state = state * 1664525u + 1013904223u;
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    const auto e = compute_voice_embedding(x);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)[64], 0.0f);
    EXPECT_EQ((*e)[65], 0.0f);
    // Undo the normalisation with the voiced share (all 198 frames / 500): noise crosses zero
    // about every other sample.
    const auto levels = frame_rms_list(x);
    const float gate = energy_gate(levels);
    ASSERT_EQ(std::count_if(levels.begin(), levels.end(), [&](float l) { return l >= gate; }), 198);
    const double zcr_mean = (*e)[66] / (*e)[68] * (198.0 / 500.0);
    EXPECT_NEAR(zcr_mean, 0.5, 0.05);
}

TEST(VoiceFeatures, NormalisationLeavesZeroVectorAlone) {
    std::vector<float> zero(kVoiceEmbeddingSize, 0.0f);
    detail::normalise_embedding(zero);
    EXPECT_EQ(zero, std::vector<float>(kVoiceEmbeddingSize, 0.0f));
    std::vector<float> v = {3.0f, 4.0f};
    detail::normalise_embedding(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
}

TEST(VoiceFeatures, PearsonCorrelation) {
    const std::vector<float> a = {1.0f, 2.0f, 3.0f, 5.0f};
    EXPECT_NEAR(*pearson_correlation(a, a), 1.0, 1e-12);
    const std::vector<float> neg = {-2.0f, -4.0f, -6.0f, -10.0f};
    EXPECT_NEAR(*pearson_correlation(a, neg), -1.0, 1e-12);
    // By hand: means 2.75 and 2.5; cov = 5.5, ssa = 8.75, ssb = 5 -> 5.5 / sqrt(43.75).
    const std::vector<float> b = {1.0f, 3.0f, 2.0f, 4.0f};
    EXPECT_NEAR(*pearson_correlation(a, b), 5.5 / std::sqrt(43.75), 1e-12);

    EXPECT_FALSE(pearson_correlation(a, std::vector<float>{1.0f, 2.0f}).has_value());
    EXPECT_FALSE(pearson_correlation(std::vector<float>{}, std::vector<float>{}).has_value());
    EXPECT_FALSE(pearson_correlation(a, std::vector<float>(4, 0.7f)).has_value());
    EXPECT_FALSE(pearson_correlation(std::vector<float>(4, 0.7f), a).has_value());
}

TEST(VoiceFeatures, RunningStdDevIsThePopulationDeviation) {
    RunningMoments m;
    m.add(2.0f);
    EXPECT_EQ(running_std_dev(m), 0.0);
    for (float v : {4.0f, 4.0f, 4.0f, 5.0f, 5.0f, 7.0f, 9.0f}) m.add(v);
    EXPECT_DOUBLE_EQ(m.mean(), 5.0);
    EXPECT_DOUBLE_EQ(running_std_dev(m), 2.0);
}

}  // namespace
}  // namespace kestan::ai
