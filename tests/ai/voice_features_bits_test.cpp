// Stored voice profiles are compared with vectors computed later, so the feature arithmetic
// must not change by a single bit: not by reordering a sum, nor by a fused multiply-add.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "ai/voice_features.hpp"
#include "ai/voice_synth.hpp"

namespace kestan::ai {
namespace {

// A voiced-like signal from integer and float arithmetic only (no library functions): a
// 125 Hz pulse train through two resonances, a little noise, every third stretch quiet.
std::vector<float> pulse_voice() {
    std::vector<float> x(3 * 16000);
    std::uint32_t seed = 12345;
    float r1 = 0, r1p = 0, r2 = 0, r2p = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(static_cast<int>(seed >> 20) - 2048) / 2048.0f;
        const float in = (i % 128 == 0 ? 1.0f : 0.0f) + 0.01f * noise;
        const float a = 1.8f * r1 - 0.9f * r1p + in;
        r1p = r1;
        r1 = a;
        const float b = 1.2f * r2 - 0.8f * r2p + in;
        r2p = r2;
        r2 = b;
        const float env = (i / 4000) % 3 == 2 ? 0.05f : 1.0f;
        x[i] = env * 0.05f * (a + b);
    }
    return x;
}

// The vector the plain loops of the feature formulas gave for pulse_voice() (x86-64, glibc).
TEST(VoiceFeatureBits, EmbeddingKeepsEveryBit) {
    const std::uint32_t expected[kVoiceEmbeddingSize] = {
        0x3f41cf5cu, 0xbe722a7fu, 0xbe1cb680u, 0xbe8351a2u, 0x3ec5aeabu, 0xbd5b7ca1u, 0xbcf9ebb3u, 0xbce66b11u,
        0x3d651f50u, 0xbd3991d2u, 0x3db06b18u, 0xbd12c4beu, 0x3c15a250u, 0x3d2feff7u, 0xbd505dd2u, 0x3d0c0a69u,
        0xbc06c32bu, 0x3d44e568u, 0xbd99cb8au, 0x3db0e388u, 0xbdb06430u, 0x3cae5ac1u, 0xbd912997u, 0xbd5f8329u,
        0xbd4bceb4u, 0xbde90afdu, 0xbdbc3998u, 0xbe13f6b7u, 0xbc0e2650u, 0xbdb2db47u, 0x3c9ce2e4u, 0x3dbded59u,
        0x3cfe6498u, 0x3c9d45b7u, 0x3ca69e68u, 0x3c957185u, 0x3cc35a5du, 0x3cac1e72u, 0x3ce0394cu, 0x3cc29adbu,
        0x3c8180bfu, 0x3c82241eu, 0x3c7728dcu, 0x3c83d6ccu, 0x3c8e7bc4u, 0x3cc340d3u, 0x3cf931a2u, 0x3c903a97u,
        0x3c82fd6au, 0x3c880e33u, 0x3cb53b2fu, 0x3cf8f5cfu, 0x3ce89145u, 0x3c8c718eu, 0x3cae9aadu, 0x3ca946afu,
        0x3c6a1c69u, 0x3c9a0c99u, 0x3d005341u, 0x3cda29d2u, 0x3c85288eu, 0x3cf3a159u, 0x3c976f39u, 0x3cb9b1f3u,
        0x3b559d38u, 0x00000000u, 0x3a98e692u, 0x38c7b259u, 0x3b8c2181u,
    };
    const auto v = compute_voice_embedding(pulse_voice());
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), kVoiceEmbeddingSize);
    for (std::size_t i = 0; i < kVoiceEmbeddingSize; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*v)[i]), expected[i]) << "index " << i;
}

// The pitch search against its definition, sum by sum: the best normalised autocorrelation
// over the lags 48..229, each sum taken over i ascending in double precision.
std::optional<float> plain_pitch(std::span<const float, kVoiceFrameLength> x) {
    double energy = 0.0;
    for (float v : x) energy += static_cast<double>(v) * static_cast<double>(v);
    if (!(energy > 1e-8)) return std::nullopt;
    double best = 0.0;
    std::size_t best_lag = 0;
    for (std::size_t lag = 48; lag <= 229; ++lag) {
        double acc = 0.0;
        for (std::size_t i = 0; i + lag < kVoiceFrameLength; ++i) acc += static_cast<double>(x[i]) * x[i + lag];
        if (acc / energy > best) {
            best = acc / energy;
            best_lag = lag;
        }
    }
    if (best_lag == 0 || best < 0.25) return std::nullopt;
    return 16000.0f / static_cast<float>(best_lag) / 400.0f;
}

TEST(VoiceFeatureBits, PitchMatchesThePlainSumsOnEveryFrame) {
    testing::SynthVoice high = testing::kVoiceLow;
    high.f0 = 290.0;
    const std::vector<std::vector<float>> signals = {
        pulse_voice(),
        testing::synth_voice(testing::kVoiceLow, 2.0, 3),
        testing::synth_voice(high, 2.0, 4),
    };
    std::size_t voiced = 0, frames = 0;
    for (const auto& s : signals) {
        for (std::size_t f = 0; f + kVoiceFrameLength <= s.size(); f += kVoiceFrameHop) {
            const std::span<const float, kVoiceFrameLength> x(s.data() + f, kVoiceFrameLength);
            const auto want = plain_pitch(x);
            const auto got = detail::frame_pitch(x);
            ASSERT_EQ(got.has_value(), want.has_value()) << "frame at " << f;
            if (want) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(*got), std::bit_cast<std::uint32_t>(*want)) << "frame at " << f;
                ++voiced;
            }
            ++frames;
        }
    }
    // Most frames have a pitch, so the comparison covered the lag sums, not only the gate.
    EXPECT_GT(voiced, frames / 2);
}

}  // namespace
}  // namespace kestan::ai
