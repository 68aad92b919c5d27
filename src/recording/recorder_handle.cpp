#include "recording/recorder_handle.hpp"

#include <utility>

namespace kestan::recording {

const char* recorder_state_name(RecorderState state) {
    switch (state) {
        case RecorderState::Stopped: return "idle";
        case RecorderState::Listening: return "listening";
        case RecorderState::Recording: return "recording";
    }
    return "idle";
}

double start_ratio_for(const core::RecorderSettings& settings) {
    auto it = settings.sensitivity_ratios.find(settings.sensitivity);
    return it != settings.sensitivity_ratios.end() ? it->second : 3.0;
}

RecorderHandle::RecorderHandle(core::RecorderSettings settings) : settings_(std::move(settings)) {}

RecorderHandle::~RecorderHandle() {
    // Threads hold their own reference, so the last one may drop the handle from inside its
    // own thread; joining there would wait for itself.
    for (ThreadSlot* slot : {&recorder_thread, &watchdog_thread}) {
        if (slot->thread && slot->thread->joinable()) slot->thread->detach();
    }
}

core::RecorderSettings RecorderHandle::settings_snapshot() const {
    std::lock_guard g(settings_mu_);
    return settings_;
}

double RecorderHandle::selected_start_ratio() const {
    std::lock_guard g(settings_mu_);
    return start_ratio_for(settings_);
}

bool RecorderHandle::get_voice_guard_enabled() const {
    std::lock_guard g(settings_mu_);
    return settings_.voice_guard_enabled;
}

void RecorderHandle::set_voice_guard_enabled(bool enabled) {
    std::lock_guard g(settings_mu_);
    settings_.voice_guard_enabled = enabled;
}

double RecorderHandle::get_silence_stop_min() const {
    std::lock_guard g(settings_mu_);
    return settings_.silence_stop_min_sec;
}

double RecorderHandle::get_silence_stop_max() const {
    std::lock_guard g(settings_mu_);
    return settings_.silence_stop_max_sec;
}

void RecorderHandle::set_silence_range(double a, double b) {
    auto [lo, hi] = core::clamp_silence_range(a, b);
    std::lock_guard g(settings_mu_);
    settings_.silence_stop_min_sec = lo;
    settings_.silence_stop_max_sec = hi;
}

void RecorderHandle::set_sensitivity_ratios(core::SensitivityRatios ratios) {
    std::lock_guard g(settings_mu_);
    settings_.sensitivity_ratios = std::move(ratios);
}

bool RecorderHandle::set_sensitivity(std::string_view level) {
    if (level != "low" && level != "medium" && level != "high") return false;
    std::lock_guard g(settings_mu_);
    settings_.sensitivity = std::string(level);
    return true;
}

void RecorderHandle::update_sensitivity(std::optional<core::SensitivityRatios> ratios,
                                        std::optional<std::string> level) {
    if (level && *level != "low" && *level != "medium" && *level != "high") level.reset();
    std::lock_guard g(settings_mu_);
    if (ratios) settings_.sensitivity_ratios = std::move(*ratios);
    if (level) settings_.sensitivity = std::move(*level);
}

RecorderState RecorderHandle::get_recorder_state() const {
    std::lock_guard g(state_mu_);
    return state_;
}

void RecorderHandle::set_recorder_state(RecorderState state) {
    std::lock_guard g(state_mu_);
    state_ = state;
}

bool RecorderHandle::set_recorder_state_unless_stopping(RecorderState state) {
    std::lock_guard g(state_mu_);
    if (stop_requested.load()) return false;
    state_ = state;
    return true;
}

RecorderStatus RecorderHandle::status_snapshot() const {
    std::lock_guard g(status_mu_);
    return status_;
}

std::optional<std::string> RecorderHandle::take_last_error() {
    std::lock_guard g(status_mu_);
    return std::exchange(status_.last_error, std::nullopt);
}

RecorderStatus RecorderHandle::take_status() {
    std::lock_guard g(status_mu_);
    RecorderStatus out = status_;
    status_.last_error.reset();
    return out;
}

void RecorderHandle::set_last_error(std::string code) {
    std::lock_guard g(status_mu_);
    status_.last_error = std::move(code);
}

bool RecorderHandle::disk_low() const {
    std::lock_guard g(status_mu_);
    return status_.disk_low;
}

void RecorderHandle::set_disk_low(bool low) {
    std::lock_guard g(status_mu_);
    status_.disk_low = low;
}

void RecorderHandle::set_no_input_device(bool missing) {
    std::lock_guard g(status_mu_);
    status_.no_input_device = missing;
}

void RecorderHandle::mark_disk_full() {
    std::lock_guard g(status_mu_);
    status_.disk_low = true;
    status_.last_error = kErrDiskFull;
    status_.waiting_for_disk_space = true;
}

bool RecorderHandle::waiting_for_disk_space() const {
    std::lock_guard g(status_mu_);
    return status_.waiting_for_disk_space;
}

void RecorderHandle::end_disk_space_wait() {
    std::lock_guard g(status_mu_);
    status_.waiting_for_disk_space = false;
}

void RecorderHandle::clear_status() {
    std::lock_guard g(status_mu_);
    status_ = RecorderStatus{};
}

}  // namespace kestan::recording
