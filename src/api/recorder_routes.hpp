#pragma once
// Recorder status and control, the recorder settings read, the hot-word list and the audio
// and storage diagnostics.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "recording/capture.hpp"

namespace kestan::api {

// What the routes need of the recorder beyond its handle: start-up installs the recorder's
// own listening control, tests a scripted one.
struct RecorderControl {
    std::function<void()> start_listening;
    // Returns only when the recorder and watchdog threads have ended.
    std::function<void()> stop_listening;
    // The device list of the audio diagnostics; none: no devices.
    std::shared_ptr<recording::CaptureHost> capture_host;
    // The cleanup after a retention change, run on a one-shot thread; empty: the recorder's
    // run_retention_change_cleanup.
    std::function<void(std::uint32_t)> retention_cleanup;
    // Free bytes of the recordings' volume, so the status tells whether the disk is low now
    // (a low-disk stop leaves the recorder's flag set until it checks again); empty or none:
    // the recorder's flag as it is.
    std::function<std::optional<std::uint64_t>()> recordings_free_bytes;
};

// One control per application state (there is one state per process; tests make several).
void install_recorder_control(const AppState& state, RecorderControl control);
void remove_recorder_control(const AppState& state);
std::optional<RecorderControl> recorder_control(const AppState& state);

Response get_status(RequestContext& rc);
Response start_listening_route(RequestContext& rc);
Response stop_listening_route(RequestContext& rc);
Response manual_start_route(RequestContext& rc);
Response manual_stop_route(RequestContext& rc);
Response get_config(RequestContext& rc);
Response get_hotwords(RequestContext& rc);
Response set_hotwords(RequestContext& rc);
Response debug_audio(RequestContext& rc);
Response debug_storage(RequestContext& rc);

}  // namespace kestan::api
