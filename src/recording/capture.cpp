#include "recording/capture.hpp"

#include <chrono>

#include "recording/wav.hpp"

namespace kestan::recording {

const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::F32: return "f32";
        case SampleFormat::Other: break;
    }
    return "other";
}

std::vector<float> input_samples_to_f32(const InputSamples& samples) {
    return std::visit(
        [](const auto& span) -> std::vector<float> {
            using T = typename std::decay_t<decltype(span)>::element_type;
            if constexpr (std::is_same_v<T, const std::int16_t>) {
                return samples_i16_to_f32(span);
            } else if constexpr (std::is_same_v<T, const std::int32_t>) {
                return samples_i32_to_f32(span);
            } else {
                return {span.begin(), span.end()};
            }
        },
        samples);
}

// --- ScriptedDevice ---

ScriptedDevice::ScriptedDevice(std::string name, std::uint32_t sample_rate, std::uint16_t channels, Samples samples,
                               std::size_t buffer_frames)
    : name_(std::move(name)),
      sample_rate_(sample_rate),
      channels_(channels),
      samples_(std::move(samples)),
      buffer_frames_(buffer_frames == 0 ? 1 : buffer_frames) {}

std::expected<std::shared_ptr<ScriptedDevice>, std::string> ScriptedDevice::from_wav(const std::filesystem::path& path,
                                                                                     std::string name,
                                                                                     std::size_t buffer_frames) {
    auto audio = read_wav_mono(path);
    if (!audio) return std::unexpected(audio.error());
    return std::make_shared<ScriptedDevice>(std::move(name), audio->sample_rate, 1, std::move(audio->samples),
                                            buffer_frames);
}

void ScriptedDevice::rename(std::string name) {
    std::lock_guard g(mu_);
    name_ = std::move(name);
}

std::expected<std::string, std::string> ScriptedDevice::name() const {
    std::lock_guard g(mu_);
    if (name_error_) return std::unexpected(std::string("device name unavailable"));
    return name_;
}

std::expected<InputConfig, std::string> ScriptedDevice::default_input_config() const {
    std::lock_guard g(mu_);
    if (!config_error_.empty()) return std::unexpected(config_error_);
    InputConfig c;
    c.sample_rate = sample_rate_;
    c.channels = channels_;
    c.format = std::holds_alternative<std::vector<std::int16_t>>(samples_)   ? SampleFormat::I16
               : std::holds_alternative<std::vector<std::int32_t>>(samples_) ? SampleFormat::I32
                                                                             : SampleFormat::F32;
    return c;
}

std::expected<std::unique_ptr<InputStream>, std::string> ScriptedDevice::build_input_stream(const InputConfig& config,
                                                                                            DataCallback on_data,
                                                                                            ErrorCallback on_error) {
    {
        std::lock_guard g(mu_);
        if (!build_error_.empty()) return std::unexpected(build_error_);
    }
    if (config.channels != channels_ || config.sample_rate != sample_rate_)
        return std::unexpected(std::string("unsupported stream configuration"));
    auto stream = std::make_unique<ScriptedStream>(shared_from_this(), std::move(on_data), std::move(on_error));
    std::lock_guard g(mu_);
    last_stream_ = stream.get();
    return std::unique_ptr<InputStream>(std::move(stream));
}

ScriptedStream* ScriptedDevice::last_stream() const {
    std::lock_guard g(mu_);
    return last_stream_;
}

// --- ScriptedStream ---

ScriptedStream::ScriptedStream(std::shared_ptr<ScriptedDevice> device, DataCallback on_data, ErrorCallback on_error)
    : device_(std::move(device)),
      buffer_samples_(device_->buffer_frames() * device_->channels()),
      sample_rate_(device_->sample_rate()),
      buffer_frames_(device_->buffer_frames()),
      clock_(device_->clock()),
      loop_(device_->loops()),
      start_error_(device_->start_error()),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)) {}

ScriptedStream::~ScriptedStream() {
    stop();
    std::lock_guard g(device_->mu_);
    if (device_->last_stream_ == this) device_->last_stream_ = nullptr;
}

std::expected<void, std::string> ScriptedStream::play() {
    if (!start_error_.empty()) return std::unexpected(start_error_);
    if (clock_ && !thread_.joinable()) {
        thread_ = std::thread([this] {
            const auto period = std::chrono::nanoseconds(
                static_cast<std::int64_t>(1e9 * static_cast<double>(buffer_frames_) / sample_rate_));
            while (!stop_.load()) {
                clock_->sleep_for(period);
                if (stop_.load() || !deliver_one()) break;
            }
        });
    }
    return {};
}

void ScriptedStream::stop() {
    stop_.store(true);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t ScriptedStream::pump(std::size_t buffers) {
    std::size_t n = 0;
    while (n < buffers && !stop_.load() && deliver_one()) ++n;
    return n;
}

void ScriptedStream::raise_error(const std::string& message) {
    if (on_error_) on_error_(message);
}

bool ScriptedStream::deliver_one() {
    return std::visit(
        [&](const auto& all) -> bool {
            using T = typename std::decay_t<decltype(all)>::value_type;
            if (all.empty()) {
                finished_.store(true);
                return false;
            }
            if (pos_ >= all.size()) {
                if (!loop_) {
                    finished_.store(true);
                    return false;
                }
                pos_ = 0;
            }
            const std::size_t n = std::min(buffer_samples_, all.size() - pos_);
            InputSamples span = std::span<const T>(all.data() + pos_, n);
            pos_ += n;
            if (on_data_) on_data_(span);
            return true;
        },
        device_->samples());
}

// --- ScriptedCaptureHost ---

void ScriptedCaptureHost::add_device(std::shared_ptr<ScriptedDevice> device) {
    std::lock_guard g(mu_);
    devices_.push_back(std::move(device));
}

void ScriptedCaptureHost::set_default(std::size_t index) {
    std::lock_guard g(mu_);
    default_index_ = index;
}

void ScriptedCaptureHost::remove_all() {
    std::lock_guard g(mu_);
    devices_.clear();
}

std::shared_ptr<InputDevice> ScriptedCaptureHost::default_input_device() {
    std::lock_guard g(mu_);
    if (default_index_ >= devices_.size()) return nullptr;
    return devices_[default_index_];
}

std::vector<std::shared_ptr<InputDevice>> ScriptedCaptureHost::input_devices() {
    std::lock_guard g(mu_);
    return {devices_.begin(), devices_.end()};
}

}  // namespace kestan::recording
