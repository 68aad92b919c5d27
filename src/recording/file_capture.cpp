#include "recording/file_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "recording/wav.hpp"

namespace kestan::recording {

namespace {

struct FileAudio {
    std::vector<std::int16_t> samples;  // interleaved
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::atomic<std::size_t> pos{0};  // in samples, shared by every stream
};

std::expected<void, std::string> load(const std::filesystem::path& path, FileAudio& out) {
    auto info = read_wav_info(path);
    if (!info) return std::unexpected(info.error());
    if (info->format == 1 && info->bits_per_sample == 16 && info->channels > 0) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(info->data_offset));
        std::vector<char> bytes(info->data_bytes);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        out.samples.resize(bytes.size() / 2);
        std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * 2);
        out.rate = info->sample_rate;
        out.channels = info->channels;
    } else {
        auto mono = read_wav_mono(path);
        if (!mono) return std::unexpected(mono.error());
        out.samples = std::move(mono->samples);
        out.rate = mono->sample_rate;
        out.channels = 1;
    }
    if (out.rate == 0) return std::unexpected(std::string("WAV file has no sample rate"));
    return {};
}

class FileStream final : public InputStream {
public:
    FileStream(std::shared_ptr<FileAudio> audio, platform::Clock& clock, DataCallback on_data)
        : audio_(std::move(audio)), clock_(clock), on_data_(std::move(on_data)) {}
    ~FileStream() override { stop(); }

    std::expected<void, std::string> play() override {
        if (thread_.joinable()) return {};
        thread_ = std::thread([this] { run(); });
        return {};
    }
    void stop() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        const std::size_t frames = std::max<std::size_t>(audio_->rate / 100, 1);
        const std::size_t n = frames * audio_->channels;
        const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * frames / audio_->rate));
        std::vector<std::int16_t> buf(n);
        auto next = clock_.steady_now();
        while (!stop_.load()) {
            next += period;
            const auto now = clock_.steady_now();
            if (next > now) clock_.sleep_for(next - now);
            if (stop_.load()) break;
            const std::size_t pos = audio_->pos.load();
            const std::size_t take = pos < audio_->samples.size() ? std::min(n, audio_->samples.size() - pos) : 0;
            std::fill(buf.begin(), buf.end(), std::int16_t{0});
            if (take > 0) std::copy_n(audio_->samples.begin() + static_cast<std::ptrdiff_t>(pos), take, buf.begin());
            audio_->pos.store(pos + take);
            on_data_(InputSamples(std::span<const std::int16_t>(buf)));
        }
    }

    std::shared_ptr<FileAudio> audio_;
    platform::Clock& clock_;
    DataCallback on_data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FileDevice final : public InputDevice {
public:
    FileDevice(std::string name, std::shared_ptr<FileAudio> audio, platform::Clock& clock)
        : name_(std::move(name)), audio_(std::move(audio)), clock_(clock) {}

    std::expected<std::string, std::string> name() const override { return name_; }
    std::expected<InputConfig, std::string> default_input_config() const override {
        return InputConfig{audio_->rate, audio_->channels, SampleFormat::I16};
    }
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback) override {
        if (config.sample_rate != audio_->rate || config.channels != audio_->channels ||
            config.format != SampleFormat::I16)
            return std::unexpected(std::string("unsupported stream configuration"));
        return std::unique_ptr<InputStream>(std::make_unique<FileStream>(audio_, clock_, std::move(on_data)));
    }

private:
    std::string name_;
    std::shared_ptr<FileAudio> audio_;
    platform::Clock& clock_;
};

class FileHost final : public CaptureHost {
public:
    explicit FileHost(std::shared_ptr<InputDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<InputDevice> default_input_device() override { return device_; }
    std::vector<std::shared_ptr<InputDevice>> input_devices() override { return {device_}; }

private:
    std::shared_ptr<InputDevice> device_;
};

}  // namespace

std::expected<std::shared_ptr<CaptureHost>, std::string> make_file_capture_host(const std::filesystem::path& path,
                                                                                platform::Clock& clock) {
    auto audio = std::make_shared<FileAudio>();
    if (auto r = load(path, *audio); !r) return std::unexpected(r.error());
    auto device = std::make_shared<FileDevice>("file:" + path.filename().string(), audio, clock);
    return std::shared_ptr<CaptureHost>(std::make_shared<FileHost>(std::move(device)));
}

}  // namespace kestan::recording
