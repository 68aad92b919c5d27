#include "ai/voice_features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestan::ai {

namespace {

constexpr std::size_t kBands = 64;
constexpr std::size_t kCepstra = 32;
constexpr std::size_t kMinLag = 48;
constexpr std::size_t kMaxLag = 229;

struct Tables {
    std::array<float, kVoiceFrameLength> window{};
    std::array<float, kBands> centres{};
    std::array<float, kBands> goertzel{};  // 2 cos(2 pi f / 16000)
    // cos(pi j (k + 0.5) / 64) of cepstrum j and band k, at [k][j - 1]
    std::array<std::array<double, kCepstra>, kBands> dct_by_band{};

    Tables() {
        for (std::size_t i = 0; i < kVoiceFrameLength; ++i) {
            window[i] =
                static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 399.0));
        }
        const float two_pi = 2.0f * std::numbers::pi_v<float>;
        for (std::size_t k = 0; k < kBands; ++k) {
            const float mel = 121.95607f + 1975.1011f * static_cast<float>(k) / 63.0f;
            centres[k] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
            goertzel[k] = 2.0f * std::cos(two_pi * centres[k] / 16000.0f);
        }
        for (std::size_t j = 1; j <= kCepstra; ++j) {
            for (std::size_t k = 0; k < kBands; ++k) {
                const double angle =
                    ((static_cast<double>(k) + 0.5) * (static_cast<double>(j) * std::numbers::pi)) * 0.015625;
                dct_by_band[k][j - 1] = std::cos(angle);
            }
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

using Frame = std::span<const float, kVoiceFrameLength>;

Frame frame_at(std::span<const float> samples, std::size_t start) {
    return Frame(samples.data() + start, kVoiceFrameLength);
}

// The three sums that cost the most run with vector lanes across lags, bands and cepstra,
// never along a sum: each lane runs one sum of the plain loop, with the same operations in
// the same order, so every value comes out bit for bit as before (stored profiles are
// compared with vectors computed later). They are built twice, for the base instruction set
// and for AVX2 (without fused multiply-add, which would round differently), and the
// processor's own is picked once.
typedef float F4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef double D4 __attribute__((vector_size(32)));

constexpr std::size_t kLagLanes = 16;   // lags in one pass over the frame
constexpr std::size_t kBandLanes = 32;  // bands in one pass over the frame

// acc[lag] = sum of x[i] x[i + lag] over i ascending, for every lag of the pitch search.
template <class D>
[[gnu::always_inline]] inline void lag_sums(const double* x, double* acc) {
    constexpr std::size_t kN = sizeof(D) / sizeof(double);
    constexpr std::size_t kVectors = kLagLanes / kN;
    for (std::size_t first = kMinLag; first <= kMaxLag; first += kLagLanes) {
        D a[kVectors] = {};
        // While every lane's term lies inside the frame (the largest lag of the pass bounds it).
        const std::size_t common = kVoiceFrameLength - (first + kLagLanes - 1);
        for (std::size_t i = 0; i < common; ++i) {
            const double xi = x[i];
#pragma GCC unroll 16
            for (std::size_t v = 0; v < kVectors; ++v) {
                D w;  // any element boundary
                __builtin_memcpy(&w, x + i + first + kN * v, sizeof w);
                a[v] += xi * w;
            }
        }
        for (std::size_t k = 0; k < kLagLanes; ++k) {
            const std::size_t lag = first + k;
            double sum = a[k / kN][k % kN];
            for (std::size_t i = common; i + lag < kVoiceFrameLength; ++i) sum += x[i] * x[i + lag];
            acc[lag] = sum;
        }
    }
}

// The Goertzel state (s1, s2) of every band after the windowed frame y.
template <class F>
[[gnu::always_inline]] inline void band_states(const float* y, const float* coeff, float* s1, float* s2) {
    constexpr std::size_t kN = sizeof(F) / sizeof(float);
    constexpr std::size_t kVectors = kBandLanes / kN;
    for (std::size_t first = 0; first < kBands; first += kBandLanes) {
        F c[kVectors], a1[kVectors] = {}, a2[kVectors] = {};
        for (std::size_t b = 0; b < kVectors; ++b) __builtin_memcpy(&c[b], coeff + first + kN * b, sizeof(F));
        for (std::size_t i = 0; i < kVoiceFrameLength; ++i) {
            const float v = y[i];
#pragma GCC unroll 16
            for (std::size_t b = 0; b < kVectors; ++b) {
                const F s = c[b] * a1[b] + v - a2[b];
                a2[b] = a1[b];
                a1[b] = s;
            }
        }
        for (std::size_t b = 0; b < kVectors; ++b) {
            __builtin_memcpy(s1 + first + kN * b, &a1[b], sizeof(F));
            __builtin_memcpy(s2 + first + kN * b, &a2[b], sizeof(F));
        }
    }
}

// out[j] = sum of log_energy[k] times the cosine of cepstrum j and band k, k ascending.
template <class D>
[[gnu::always_inline]] inline void cepstrum_sums(const float* log_energy, const Tables& t, double* out) {
    constexpr std::size_t kN = sizeof(D) / sizeof(double);
    constexpr std::size_t kVectors = kCepstra / kN;
    D acc[kVectors] = {};
    for (std::size_t k = 0; k < kBands; ++k) {
        const double e = log_energy[k];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kVectors; ++j) {
            D w;
            __builtin_memcpy(&w, t.dct_by_band[k].data() + kN * j, sizeof w);
            acc[j] += e * w;
        }
    }
    for (std::size_t j = 0; j < kVectors; ++j) __builtin_memcpy(out + kN * j, &acc[j], sizeof(D));
}

struct Kernels {
    void (*lag_sums)(const double*, double*);
    void (*band_states)(const float*, const float*, float*, float*);
    void (*cepstrum_sums)(const float*, const Tables&, double*);
};

void lag_sums_base(const double* x, double* acc) { lag_sums<D2>(x, acc); }
void band_states_base(const float* y, const float* c, float* s1, float* s2) { band_states<F4>(y, c, s1, s2); }
void cepstrum_sums_base(const float* e, const Tables& t, double* out) { cepstrum_sums<D2>(e, t, out); }

[[gnu::target("avx2")]] void lag_sums_avx2(const double* x, double* acc) { lag_sums<D4>(x, acc); }
[[gnu::target("avx2")]] void band_states_avx2(const float* y, const float* c, float* s1, float* s2) {
    band_states<F8>(y, c, s1, s2);
}
[[gnu::target("avx2")]] void cepstrum_sums_avx2(const float* e, const Tables& t, double* out) {
    cepstrum_sums<D4>(e, t, out);
}

const Kernels& kernels() {
    static const Kernels k = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Kernels{lag_sums_avx2, band_states_avx2, cepstrum_sums_avx2};
        return Kernels{lag_sums_base, band_states_base, cepstrum_sums_base};
    }();
    return k;
}

}  // namespace

double running_std_dev(const RunningMoments& m) {
    if (m.count < 2) return 0.0;
    const double n = static_cast<double>(m.count);
    const double mean = m.sum / n;
    return std::sqrt(std::max(m.sum_sq / n - mean * mean, 0.0));
}

std::size_t voice_frame_count(std::size_t n) {
    return n < kVoiceFrameLength ? 0 : (n - kVoiceFrameLength) / kVoiceFrameHop + 1;
}

float frame_rms(std::span<const float> samples, std::size_t start) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + kVoiceFrameLength; ++i) {
        const double v = samples[i];
        sum += v * v;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(kVoiceFrameLength)));
}

std::vector<float> frame_rms_list(std::span<const float> samples) {
    const std::size_t frames = voice_frame_count(samples.size());
    std::vector<float> levels;
    levels.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) levels.push_back(frame_rms(samples, f * kVoiceFrameHop));
    return levels;
}

float energy_gate(std::span<const float> levels) {
    if (levels.empty()) return 0.01f;
    std::vector<float> sorted(levels.begin(), levels.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t count = sorted.size();
    const float kf = std::ceil(0.2f * static_cast<float>(count));
    std::size_t k = kf < 1.0f ? 1 : static_cast<std::size_t>(kf);
    k = std::clamp<std::size_t>(k, 1, count);
    double low_sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) low_sum += sorted[i];
    const float low_mean = static_cast<float>(low_sum / static_cast<double>(k));
    const float loudest = std::max(sorted.back(), 0.0f);
    return std::min(std::max(2.4f * low_mean, 0.01f), std::max(0.72f * loudest, 0.01f));
}

VoiceSampleQuality compute_sample_quality(std::span<const float> samples) {
    VoiceSampleQuality q;
    if (samples.empty()) return q;
    const auto levels = frame_rms_list(samples);
    const float gate = energy_gate(levels);
    const auto voiced = std::count_if(levels.begin(), levels.end(), [gate](float l) { return l >= gate; });

    float peak = 0.0f;
    std::size_t clipped = 0;
    double sum_sq = 0.0;
    for (float s : samples) {
        const float a = std::fabs(s);
        peak = std::max(peak, a);
        if (a >= kVoiceClipLevel) ++clipped;
        const double d = s;
        sum_sq += d * d;
    }
    const double n = static_cast<double>(samples.size());
    q.sample_duration_sec = n / static_cast<double>(kVoiceSampleRate);
    q.rms = std::sqrt(sum_sq / n);
    q.peak = peak;
    q.voiced_ratio = levels.empty() ? 0.0 : static_cast<double>(voiced) / static_cast<double>(levels.size());
    q.clipping_ratio = static_cast<double>(clipped) / n;
    return q;
}

namespace detail {

float frame_zero_crossing_rate(Frame x) {
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < kVoiceFrameLength; ++i) {
        if ((x[i - 1] >= 0.0f) != (x[i] >= 0.0f)) ++crossings;
    }
    return static_cast<float>(crossings) / 399.0f;
}

std::optional<float> frame_pitch(Frame x) {
    double energy = 0.0;
    for (float v : x) energy += static_cast<double>(v) * static_cast<double>(v);
    if (!(energy > 1e-8)) return std::nullopt;
    std::array<double, kVoiceFrameLength> xd;
    for (std::size_t i = 0; i < kVoiceFrameLength; ++i) xd[i] = x[i];
    std::array<double, kMaxLag + kLagLanes> acc;
    kernels().lag_sums(xd.data(), acc.data());

    double best = 0.0;
    std::size_t best_lag = 0;
    for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        const double r = acc[lag] / energy;
        if (r > best) {
            best = r;
            best_lag = lag;
        }
    }
    if (best_lag == 0 || best < 0.25) return std::nullopt;
    return 16000.0f / static_cast<float>(best_lag) / 400.0f;
}

const std::array<float, 64>& band_centres() { return tables().centres; }
const std::array<float, kVoiceFrameLength>& hamming_window() { return tables().window; }

void normalise_embedding(std::span<float> v) {
    double sum_sq = 0.0;
    for (float e : v) sum_sq += static_cast<double>(e) * static_cast<double>(e);
    const float norm = static_cast<float>(std::sqrt(sum_sq));
    if (norm > 1e-6f) {
        for (float& e : v) e /= norm;
    }
}

}  // namespace detail

std::optional<VoiceEmbedding> compute_voice_embedding(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n < kVoiceMinEmbeddingSamples) return std::nullopt;
    const Tables& t = tables();
    const Kernels& kern = kernels();
    const auto levels = frame_rms_list(samples);
    const float gate = energy_gate(levels);

    std::array<RunningMoments, kCepstra> cepstra{};
    RunningMoments pitch;
    RunningMoments zcr;
    std::size_t voiced = 0;

    std::array<float, kVoiceFrameLength> y{};
    std::array<float, kBands> power{};
    for (std::size_t f = 0; f < levels.size(); ++f) {
        if (levels[f] < gate) continue;
        const Frame x = frame_at(samples, f * kVoiceFrameHop);

        const float rate = detail::frame_zero_crossing_rate(x);
        if (auto p = detail::frame_pitch(x)) pitch.add(*p);
        ++voiced;
        zcr.add(rate);

        for (std::size_t i = 0; i < kVoiceFrameLength; ++i) y[i] = x[i] * t.window[i];

        std::array<float, kBands> s1, s2;
        kern.band_states(y.data(), t.goertzel.data(), s1.data(), s2.data());
        float total = 0.0f;
        for (std::size_t k = 0; k < kBands; ++k) {
            const float c = t.goertzel[k];
            const float b1 = s1[k];
            const float b2 = s2[k];
            float p = b1 * b1 + b2 * b2 - c * b1 * b2;
            if (p < 0.0f) p = 0.0f;
            p = std::max(p, 1e-12f);
            power[k] = p;
            total += p;
        }
        total = std::max(total, 1e-12f);

        std::array<float, kBands> log_energy{};
        for (std::size_t k = 0; k < kBands; ++k) log_energy[k] = std::log(std::max(power[k] / total, 1e-9f));

        std::array<double, kCepstra> sums;
        kern.cepstrum_sums(log_energy.data(), t, sums.data());
        for (std::size_t j = 0; j < kCepstra; ++j) cepstra[j].add(static_cast<float>(sums[j]));
    }
    if (voiced < kVoiceMinVoicedFrames) return std::nullopt;

    VoiceEmbedding v(kVoiceEmbeddingSize, 0.0f);
    for (std::size_t j = 0; j < kCepstra; ++j) {
        v[j] = static_cast<float>(cepstra[j].mean());
        v[kCepstra + j] = static_cast<float>(running_std_dev(cepstra[j]));
    }
    v[64] = static_cast<float>(std::min(pitch.mean(), 1.5));
    v[65] = static_cast<float>(std::min(running_std_dev(pitch), 1.0));
    v[66] = static_cast<float>(zcr.mean());
    v[67] = static_cast<float>(running_std_dev(zcr));
    v[68] = static_cast<float>(std::min(static_cast<double>(voiced) / 500.0, 1.0));

    detail::normalise_embedding(v);
    return v;
}

std::optional<double> pearson_correlation(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    const double n = static_cast<double>(a.size());
    double sum_a = 0.0;
    double sum_b = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum_a += a[i];
        sum_b += b[i];
    }
    const double mean_a = sum_a / n;
    const double mean_b = sum_b / n;
    double cov = 0.0;
    double ssa = 0.0;
    double ssb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double da = static_cast<double>(a[i]) - mean_a;
        const double db = static_cast<double>(b[i]) - mean_b;
        cov += da * db;
        ssa += da * da;
        ssb += db * db;
    }
    if (ssa <= 1e-8 || ssb <= 1e-8) return std::nullopt;
    return cov / (std::sqrt(ssb) * std::sqrt(ssa));
}

}  // namespace kestan::ai
