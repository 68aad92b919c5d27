#pragma once
// The capture facility on the PulseAudio client library (PipeWire answers it too): the
// default source with its name and sample format, the list of sources, and record streams whose
// callbacks run on the library's threaded main loop.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording/capture.hpp"

namespace kestan::recording {

class PulseCaptureHost final : public CaptureHost {
public:
    explicit PulseCaptureHost(std::string app_name = "kestan");
    ~PulseCaptureHost() override;
    PulseCaptureHost(const PulseCaptureHost&) = delete;
    PulseCaptureHost& operator=(const PulseCaptureHost&) = delete;

    // Connects now (the device calls connect on demand); the error text when no sound
    // server answers. The server is never spawned.
    std::expected<void, std::string> connect();

    // None when no server answers or it has no default source.
    std::shared_ptr<InputDevice> default_input_device() override;
    std::vector<std::shared_ptr<InputDevice>> input_devices() override;

    struct Connection;

private:
    std::expected<std::shared_ptr<Connection>, std::string> connection();

    std::string app_name_;
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
};

}  // namespace kestan::recording
