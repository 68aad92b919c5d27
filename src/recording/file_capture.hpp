#pragma once
// A capture host that plays one WAV file in real time, once, then silence: machines without a
// microphone and end-to-end runs listen through it. Its one device is named "file:<file name>".
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "recording/capture.hpp"

namespace kestan::recording {

// 16-bit PCM at the file's own rate and channel count. Buffers of 10 ms, paced by `clock`;
// the play position survives a reopen, so the file is heard once.
std::expected<std::shared_ptr<CaptureHost>, std::string> make_file_capture_host(
    const std::filesystem::path& path, platform::Clock& clock = platform::system_clock());

}  // namespace kestan::recording
