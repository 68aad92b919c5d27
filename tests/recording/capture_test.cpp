#include "recording/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::recording {
namespace {

TEST(CaptureSamples, ConversionFactorsPerFormat) {
    std::vector<std::int16_t> i16{16384, -32768};
    std::vector<std::int32_t> i32{1 << 30, INT32_MIN};
    std::vector<float> f32{0.25f, -1.5f};
    EXPECT_EQ(input_samples_to_f32(std::span<const std::int16_t>(i16)), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(input_samples_to_f32(std::span<const std::int32_t>(i32)), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(input_samples_to_f32(std::span<const float>(f32)), f32);
}

TEST(ScriptedCapture, PumpsBuffersInOrderAndReportsErrors) {
    std::vector<std::int16_t> samples(10 * 2);  // 10 stereo frames
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
    auto device = std::make_shared<ScriptedDevice>("Mic", 44100, 2, samples, 4);
    ScriptedCaptureHost host;
    EXPECT_EQ(host.default_input_device(), nullptr);
    host.add_device(device);
    auto dev = host.default_input_device();
    ASSERT_TRUE(dev);
    auto config = dev->default_input_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_rate, 44100u);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->format, SampleFormat::I16);

    std::vector<std::size_t> sizes;
    std::vector<std::int16_t> seen;
    std::string error;
    auto stream = dev->build_input_stream(
        *config,
        [&](const InputSamples& s) {
            auto span = std::get<std::span<const std::int16_t>>(s);
            sizes.push_back(span.size());
            seen.insert(seen.end(), span.begin(), span.end());
        },
        [&](const std::string& e) { error = e; });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    ScriptedStream* scripted = device->last_stream();
    ASSERT_NE(scripted, nullptr);
    EXPECT_EQ(scripted->pump(10), 3u);  // 4 + 4 + 2 frames, then the script ends
    EXPECT_TRUE(scripted->finished());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
    EXPECT_EQ(seen, samples);
    scripted->raise_error("device unplugged");
    EXPECT_EQ(error, "device unplugged");

    device->rename("USB");
    EXPECT_EQ(*dev->name(), "USB");
    device->set_name_error(true);
    EXPECT_FALSE(dev->name());
    stream->reset();
    EXPECT_EQ(device->last_stream(), nullptr);
}

TEST(ScriptedCapture, WavFileSourcePacedByTheClock) {
    kestan::testing::TempDir tmp;
    std::vector<std::int16_t> samples(16000, 1000);
    ASSERT_TRUE(write_wav_file(tmp.path() / "voice.wav", samples, 16000));
    auto device = ScriptedDevice::from_wav(tmp.path() / "voice.wav", "File", 1600);
    ASSERT_TRUE(device);
    platform::ManualClock clock;
    (*device)->set_clock(&clock);
    std::atomic<std::size_t> got{0};
    auto stream = (*device)->build_input_stream(
        *(*device)->default_input_config(),
        [&](const InputSamples& s) { got += std::visit([](auto& v) { return v.size(); }, s); },
        [](const std::string&) {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    while (!(*device)->last_stream()->finished()) std::this_thread::yield();
    (*stream)->stop();
    EXPECT_EQ(got.load(), samples.size());
    // Ten 100 ms buffers plus the sleep before the end was noticed.
    EXPECT_GE(clock.steady_now().time_since_epoch(), std::chrono::seconds(1));

    ScriptedCaptureHost host;
    EXPECT_TRUE(host.input_devices().empty());
    auto bad = std::make_shared<ScriptedDevice>("Bad", 48000, 1, std::vector<float>{});
    bad->set_config_error("no config");
    bad->set_start_error("busy");
    host.add_device(bad);
    EXPECT_FALSE(host.default_input_device()->default_input_config());
    auto s =
        bad->build_input_stream({48000, 1, SampleFormat::F32}, [](const InputSamples&) {}, [](const std::string&) {});
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->play());
}

}  // namespace
}  // namespace kestan::recording
