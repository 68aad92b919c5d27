#pragma once
// What the handlers reach: the shared application state and the seams of the routes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai_jobs.hpp"
#include "ai/templates.hpp"
#include "api/app_state.hpp"
#include "api/blocking_pool.hpp"
#include "core/paths.hpp"
#include "core/session_results.hpp"
#include "core/session_store.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "recording/capture.hpp"

namespace kestan::api {

#ifndef KESTAN_UPDATE_DEV_URL
#define KESTAN_UPDATE_DEV_URL ""
#endif
#ifndef KESTAN_UPDATE_RELEASE_URL
#define KESTAN_UPDATE_RELEASE_URL ""
#endif

struct UpdateCheckConfig {
    // Build settings: the update server's base address per app environment. Empty: no update
    // server is configured, and the check answers its local fallback without a request.
    std::string dev_base = KESTAN_UPDATE_DEV_URL;
    std::string release_base = KESTAN_UPDATE_RELEASE_URL;
    std::string local_base = "http://127.0.0.1:8777";
    std::chrono::milliseconds timeout{10'000};
};

// What the routes need of the recorder beyond its handle: start-up hands over the
// recorder's own listening control, tests a scripted one.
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

struct ApiContext {
    AppStateHandle state;
    // The session-audio merge job (session id, start, end); start-up wires the recorder's.
    std::function<void(std::int64_t, double, double)> merge_session_audio;
    // The data folder every route reads and writes; start-up passes the one it fixed.
    core::DataRoot data_root;
    // The global analysis templates; empty: the templates file in the data root (see
    // templates_loader). Tests put their own list here.
    core::TemplatesLoader load_templates;
    UpdateCheckConfig update;
    std::function<platform::HttpResult(const platform::HttpRequest&)> http = platform::http_request;
    const platform::Clock* clock = &platform::system_clock();
    // The source revision the program was built from (the one About shows), passed in by
    // start-up; empty when the build knows none.
    std::string build_git_sha;
    // Set by the server to its own pool before the first request.
    BlockingPool* pool = nullptr;
    // Renames a file without replacing one (0 or the errno); tests refuse it as a move across
    // file systems would be.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename_file =
        platform::rename_no_replace;
    // Tests: called at the moments of a session delete's store operation (to stop the process).
    std::function<void(core::StoreStep)> on_store_step;
    // Hands an AI job over; empty: the process-wide job pool. Tests hold a job back here.
    std::function<bool(std::function<void()>)> spawn_job;
    // The listening control the recorder routes steer; empty members: not available.
    RecorderControl recorder_control;
    // What the AI jobs are handed (their data folder, clock, process runner, client options);
    // none: the defaults with this context's data folder (see job_context).
    std::shared_ptr<const ai::JobContext> jobs;
};

// The context a job started by these routes is handed.
inline std::shared_ptr<const ai::JobContext> job_context(const ApiContext& api) {
    if (api.jobs) return api.jobs;
    auto ctx = std::make_shared<ai::JobContext>();
    ctx->data_root = api.data_root;
    return ctx;
}

// The context's templates: its own loader, else the file in its data root.
inline core::TemplatesLoader templates_loader(const ApiContext& api) {
    if (api.load_templates) return api.load_templates;
    return [root = api.data_root] { return ai::load_templates_unhinted(root); };
}

}  // namespace kestan::api
