#pragma once
// The audio capture facility: default input device, its name and default configuration, an
// input stream whose callbacks run on the facility's own thread, and the device list. The
// PulseAudio backend and the scripted source for tests both sit behind it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/clock.hpp"

namespace kestan::recording {

enum class SampleFormat : std::uint8_t { I16, I32, F32, Other };

// "i16", "i32", "f32", "other" (the stream-open log line).
const char* sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One delivery of interleaved samples in the stream's format; valid only during the call.
using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>, std::span<const float>>;

// Both run on the facility's thread: they must not block.
using DataCallback = std::function<void(const InputSamples&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. Dropping it (or stop) ends the callbacks before it returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual void stop() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual std::expected<std::string, std::string> name() const = 0;
    virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
    // Uses the facility's default buffer size.
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                        DataCallback on_data,
                                                                                        ErrorCallback on_error) = 0;
};

class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    // None when the system has no input device.
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;
    // Every capture endpoint, in the system's order; empty when enumeration fails.
    virtual std::vector<std::shared_ptr<InputDevice>> input_devices() = 0;
};

// The delivered samples as full-scale floats: 16-bit x 2^-15, 32-bit x 2^-31, float copied.
std::vector<float> input_samples_to_f32(const InputSamples& samples);

// --- scripted source for tests and tools ---

// A device that plays back prepared samples. Without a clock the test pumps buffers itself
// (`ScriptedStream::pump`, on the caller's thread); with a clock a thread of its own delivers
// one buffer per buffer duration, sleeping through the clock.
class ScriptedStream;

class ScriptedDevice final : public InputDevice, public std::enable_shared_from_this<ScriptedDevice> {
public:
    using Samples = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<float>>;

    ScriptedDevice(std::string name, std::uint32_t sample_rate, std::uint16_t channels, Samples samples,
                   std::size_t buffer_frames = 480);
    // A 16-bit WAV file as the device's input (its own rate, mono).
    static std::expected<std::shared_ptr<ScriptedDevice>, std::string> from_wav(const std::filesystem::path& path,
                                                                                std::string name,
                                                                                std::size_t buffer_frames = 480);

    void set_clock(platform::Clock* clock) { clock_ = clock; }
    void set_loop(bool loop) { loop_ = loop; }
    void set_name_error(bool fail) { name_error_ = fail; }
    void set_config_error(std::string error) { config_error_ = std::move(error); }
    void set_build_error(std::string error) { build_error_ = std::move(error); }
    void set_start_error(std::string error) { start_error_ = std::move(error); }
    void rename(std::string name);

    std::expected<std::string, std::string> name() const override;
    std::expected<InputConfig, std::string> default_input_config() const override;
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) override;

    const Samples& samples() const { return samples_; }
    std::size_t buffer_frames() const { return buffer_frames_; }
    std::uint16_t channels() const { return channels_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    platform::Clock* clock() const { return clock_; }
    bool loops() const { return loop_; }
    const std::string& start_error() const { return start_error_; }
    // The stream most recently built on this device and still alive (for pumping in tests).
    ScriptedStream* last_stream() const;

private:
    friend class ScriptedStream;
    mutable std::mutex mu_;
    ScriptedStream* last_stream_ = nullptr;
    std::string name_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    Samples samples_;
    std::size_t buffer_frames_;
    platform::Clock* clock_ = nullptr;
    bool loop_ = false;
    bool name_error_ = false;
    std::string config_error_;
    std::string build_error_;
    std::string start_error_;
};

class ScriptedStream final : public InputStream {
public:
    ScriptedStream(std::shared_ptr<ScriptedDevice> device, DataCallback on_data, ErrorCallback on_error);
    ~ScriptedStream() override;

    std::expected<void, std::string> play() override;
    void stop() override;

    // Delivers up to `buffers` buffers on the caller's thread; returns how many were delivered
    // (fewer at the end of a non-looping script).
    std::size_t pump(std::size_t buffers);
    bool finished() const { return finished_.load(); }
    // Reports an error through the error callback, as a failing device would.
    void raise_error(const std::string& message);

private:
    bool deliver_one();

    std::shared_ptr<ScriptedDevice> device_;
    std::size_t buffer_samples_;
    std::uint32_t sample_rate_;
    std::size_t buffer_frames_;
    platform::Clock* clock_;
    bool loop_;
    std::string start_error_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::size_t pos_ = 0;
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A host with a list of scripted devices; the first one is the default unless set otherwise.
class ScriptedCaptureHost final : public CaptureHost {
public:
    void add_device(std::shared_ptr<ScriptedDevice> device);
    void set_default(std::size_t index);  // index into the list; out of range means "no device"
    void remove_all();

    std::shared_ptr<InputDevice> default_input_device() override;
    std::vector<std::shared_ptr<InputDevice>> input_devices() override;

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<ScriptedDevice>> devices_;
    std::size_t default_index_ = 0;
};

}  // namespace kestan::recording
