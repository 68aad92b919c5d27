#pragma once
// What the handlers reach: the shared application state and the seams of the routes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/app_state.hpp"
#include "api/blocking_pool.hpp"
#include "core/session_store.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"

namespace kestan::api {

struct UpdateCheckConfig {
    // Build settings: the update server's hosts per app environment.
    std::string dev_base = "https://update-dev.kestan.app";
    std::string release_base = "https://update.kestan.app";
    std::string local_base = "http://127.0.0.1:8777";
    std::chrono::milliseconds timeout{10'000};
};

struct ApiContext {
    AppStateHandle state;
    // The session-audio merge job (session id, start, end); start-up wires the recorder's.
    std::function<void(std::int64_t, double, double)> merge_session_audio;
    // The global analysis templates (the AI layer's unhinted load); empty: none.
    core::TemplatesLoader load_templates;
    UpdateCheckConfig update;
    std::function<platform::HttpResult(const platform::HttpRequest&)> http = platform::http_request;
    const platform::Clock* clock = &platform::system_clock();
    // Set by the server to its own pool before the first request.
    BlockingPool* pool = nullptr;
};

}  // namespace kestan::api
