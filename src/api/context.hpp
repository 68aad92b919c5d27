#pragma once
// What the handlers reach: the shared application state and the seams of the routes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ai/templates.hpp"
#include "api/app_state.hpp"
#include "api/blocking_pool.hpp"
#include "core/paths.hpp"
#include "core/session_results.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"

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
    // Hands an AI job over; empty: the process-wide job pool. Tests hold a job back here.
    std::function<bool(std::function<void()>)> spawn_job;
};

// The context's templates: its own loader, else the file in its data root.
inline core::TemplatesLoader templates_loader(const ApiContext& api) {
    if (api.load_templates) return api.load_templates;
    return [root = api.data_root] { return ai::load_templates_unhinted(root); };
}

}  // namespace kestan::api
