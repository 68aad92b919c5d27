#pragma once
// Shared pieces of the capture loop tests: prepared signals, in-memory level rows, a fragment
// collector and a disk-space probe the test sets.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/fragment_encoder.hpp"
#include "recording/level_sink.hpp"
#include "recording/state_machine.hpp"

namespace kestan::testing {

struct LevelRow {
    double timestamp;
    double rms;
    bool is_recording;
    std::optional<std::string> file_path;
};

class MemoryLevelSink final : public recording::LevelRowSink {
public:
    void store_volume_sample(double timestamp, double rms, bool is_recording,
                             const std::optional<std::string>& file_path) override {
        std::lock_guard g(mu_);
        rows_.push_back({timestamp, rms, is_recording, file_path});
    }
    std::vector<LevelRow> rows() const {
        std::lock_guard g(mu_);
        return rows_;
    }

private:
    mutable std::mutex mu_;
    std::vector<LevelRow> rows_;
};

class CollectingFinisher final : public recording::FragmentFinisher {
public:
    void submit(recording::ClosedFragment f) override {
        std::lock_guard g(mu_);
        fragments_.push_back(std::move(f));
    }
    void drain() override {}
    std::vector<recording::ClosedFragment> fragments() const {
        std::lock_guard g(mu_);
        return fragments_;
    }

private:
    mutable std::mutex mu_;
    std::vector<recording::ClosedFragment> fragments_;
};

class FakeDisk final : public recording::DiskSpaceProbe {
public:
    std::expected<std::uint64_t, std::string> free_bytes(const std::filesystem::path&) override {
        if (fail.load()) return std::unexpected(std::string("probe failed"));
        return bytes.load();
    }
    std::atomic<std::uint64_t> bytes{10ull << 30};
    std::atomic<bool> fail{false};
};

// 16 kHz mono float signals, in whole 2,048-sample blocks.
struct Signal {
    std::vector<float> samples;
    std::uint32_t seed = 12345;

    float noise() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>((seed >> 8) & 0xFFFF) / 32768.0f - 1.0f;
    }
    // Room noise around 0.0012 RMS.
    Signal& quiet(double seconds) {
        const auto n = blocks(seconds) * 2048;
        for (std::size_t i = 0; i < n; ++i) samples.push_back(0.002f * noise());
        return *this;
    }
    // A 400 Hz tone at 0.2: loud and voice-like.
    Signal& speech(double seconds) {
        const auto n = blocks(seconds) * 2048;
        const std::size_t start = samples.size();
        for (std::size_t i = 0; i < n; ++i)
            samples.push_back(0.2f * static_cast<float>(std::sin(2.0 * M_PI * 400.0 * double(start + i) / 16000.0)) +
                              0.002f * noise());
        return *this;
    }
    static std::size_t blocks(double seconds) { return static_cast<std::size_t>(std::ceil(seconds / 0.128)); }
    std::size_t block_count() const { return samples.size() / 2048; }
};

}  // namespace kestan::testing
