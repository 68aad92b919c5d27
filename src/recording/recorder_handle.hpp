#pragma once
// The recorder's shared state: everything the rest of the program uses to watch and steer the
// always-on recorder. Each lock guards one part and is held alone for one short read or write.
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/settings.hpp"

namespace kestan::recording {

enum class RecorderState : std::uint8_t { Stopped = 0, Listening = 1, Recording = 2 };

// "idle", "listening", "recording" (how the status route shows the state).
const char* recorder_state_name(RecorderState state);

inline constexpr const char* kErrRecordingWriteFailed = "recording_write_failed";
inline constexpr const char* kErrM4aConversionFailed = "m4a_conversion_failed";
inline constexpr const char* kErrDiskFull = "disk_full";
// Not handed out once like the others: the status route reports it while the device is missing.
inline constexpr const char* kErrNoInputDevice = "no_input_device";

struct RecorderStatus {
    std::optional<std::string> last_error;
    bool disk_low = false;
    // The capture loop found no input device at its last look and is waiting for one.
    bool no_input_device = false;
    // A low-disk stop holds the recorder off until the space is back (the watchdog looks).
    bool waiting_for_disk_space = false;
};

// An f64 kept as its bit pattern in a 64-bit atomic; plain relaxed loads and stores.
class AtomicF64 {
public:
    double load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
    void store(double v) { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> bits_{0};
};

// A thread handle slot; the start and stop paths hold `mu` while they check, spawn or join.
struct ThreadSlot {
    std::mutex mu;
    std::optional<std::thread> thread;
};

// Shared by every thread through a std::shared_ptr<RecorderHandle>.
class RecorderHandle {
public:
    explicit RecorderHandle(core::RecorderSettings settings);
    RecorderHandle(const RecorderHandle&) = delete;
    RecorderHandle& operator=(const RecorderHandle&) = delete;
    ~RecorderHandle();

    // --- settings (one lock) ---
    core::RecorderSettings settings_snapshot() const;
    // The start ratio for the selected sensitivity; 3.0 when the map has no entry for it.
    double selected_start_ratio() const;
    bool get_voice_guard_enabled() const;
    void set_voice_guard_enabled(bool enabled);
    double get_silence_stop_min() const;
    double get_silence_stop_max() const;
    // Both limited to [10, 120]; the smaller becomes the minimum.
    void set_silence_range(double a, double b);
    // Replaces the map whole (the caller has normalised it).
    void set_sensitivity_ratios(core::SensitivityRatios ratios);
    // One of "low", "medium", "high"; anything else is refused (false) and changes nothing.
    bool set_sensitivity(std::string_view level);
    // Either or both under one hold, so no reader sees the new ratios with the old level.
    void update_sensitivity(std::optional<core::SensitivityRatios> ratios, std::optional<std::string> level);

    // --- state (one lock) ---
    RecorderState get_recorder_state() const;
    void set_recorder_state(RecorderState state);
    // The recorder thread's own transitions: refused (false) once a stop has been requested, so
    // a decision taken on a state read before the stop never starts a fragment after it nor
    // overwrites the stop's Stopped. The stop sets its flag before it writes Stopped.
    bool set_recorder_state_unless_stopping(RecorderState state);

    // --- live values (atomic cells) ---
    double live_input_level() const { return live_input_level_.load(); }
    void set_live_input_level(double v) { live_input_level_.store(v); }
    double live_noise_floor() const { return live_noise_floor_.load(); }
    void set_live_noise_floor(double v) { live_noise_floor_.store(v); }

    // --- flags (atomic; the capture loop consumes the two requests with an exchange) ---
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> thread_alive{false};
    std::atomic<bool> manual_start_requested{false};
    std::atomic<bool> manual_stop_requested{false};
    // The machine is going to sleep or has woken: the capture loop ends its stream (an open
    // fragment is finished) and opens a new one, as the sound server's may not outlive a sleep.
    std::atomic<bool> reopen_requested{false};

    // Consumes a pending request: true when one was set (it is now clear).
    bool take_manual_start() { return manual_start_requested.exchange(false); }
    bool take_manual_stop() { return manual_stop_requested.exchange(false); }

    // --- status (one lock) ---
    RecorderStatus status_snapshot() const;
    // Hands the last error out once (the status route).
    std::optional<std::string> take_last_error();
    // The status with its error taken out, under one hold (so the pair belongs together).
    RecorderStatus take_status();
    // A new error replaces the earlier one.
    void set_last_error(std::string code);
    bool disk_low() const;
    void set_disk_low(bool low);
    // Low-disk stop: disk_low, "disk_full" and the wait for space together, under the one lock.
    void mark_disk_full();
    bool waiting_for_disk_space() const;
    // A stop by the user ends the wait: the recorder stays off for another reason.
    void end_disk_space_wait();
    void set_no_input_device(bool missing);
    // disk_low false and no error (a fresh start of listening).
    void clear_status();

    // --- thread slots (their locks belong to the start and stop paths) ---
    ThreadSlot recorder_thread;
    ThreadSlot watchdog_thread;

private:
    mutable std::mutex settings_mu_;
    core::RecorderSettings settings_;
    mutable std::mutex state_mu_;
    RecorderState state_ = RecorderState::Stopped;
    AtomicF64 live_input_level_;
    AtomicF64 live_noise_floor_;
    mutable std::mutex status_mu_;
    RecorderStatus status_;
};

// The start ratio a settings record selects; 3.0 when the map has no entry for it.
double start_ratio_for(const core::RecorderSettings& settings);

}  // namespace kestan::recording
