#pragma once
// Synthetic voices for the voice tests: a harmonic source with vibrato, shaped by three
// formants and cut into syllables. Voices differ in pitch and formants; the same voice with
// another seed is the same speaker saying something else.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kestan::testing {

struct SynthVoice {
    double f0 = 120.0;
    std::array<std::array<double, 2>, 3> formants{{{650.0, 100.0}, {1100.0, 120.0}, {2400.0, 200.0}}};
    double level = 0.25;
};

inline const SynthVoice kVoiceLow{115.0, {{{650.0, 100.0}, {1100.0, 120.0}, {2400.0, 200.0}}}, 0.25};
inline const SynthVoice kVoiceHigh{215.0, {{{350.0, 80.0}, {2000.0, 150.0}, {2900.0, 200.0}}}, 0.25};

inline std::vector<float> synth_voice(const SynthVoice& v, double seconds, std::uint32_t seed) {
    const double rate = 16000.0;
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    std::uint32_t state = seed * 2654435761u + 1u;
    auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    };
    // Syllable rate and vibrato phase vary with the seed, so two takes are not the same signal.
    const double syllable_hz = 3.5 + 0.1 * static_cast<double>(seed % 5);
    const double vib_phase = 0.7 * static_cast<double>(seed % 7);
    double phase = 0.0;
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 =
            v.f0 * (1.0 + 0.03 * std::sin(two_pi * 5.0 * t + vib_phase) + 0.02 * std::sin(two_pi * 0.7 * t));
        phase += two_pi * f0 / rate;
        double s = 0.0;
        for (int h = 1; h * f0 < 3900.0; ++h) {
            const double fh = h * f0;
            double amp = 0.0;
            for (const auto& [centre, width] : v.formants) {
                const double d = (fh - centre) / width;
                amp += 1.0 / (1.0 + d * d);
            }
            s += amp * std::sin(h * phase) / std::sqrt(static_cast<double>(h));
        }
        const double syllable = 0.55 - 0.45 * std::cos(two_pi * syllable_hz * t);
        out[i] = static_cast<float>(v.level * 0.35 * syllable * s + 0.002 * noise());
    }
    return out;
}

}  // namespace kestan::testing
