#pragma once
// Start-up steps that belong to no other subsystem: the local port probe, the AI server's
// environment check, the per-run API token, and the analytics sink of the lifecycle events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/lifecycle.hpp"
#include "core/paths.hpp"

namespace kestan::app {

inline constexpr std::uint16_t kFirstPort = 8000;
inline constexpr std::uint16_t kLastPort = 8019;

struct BoundPort {
    int fd = -1;  // listening, non-blocking; the HTTP server takes it over
    std::uint16_t port = 0;
};

// The first port of [first, last] on 127.0.0.1 that binds; each refusal prints a line.
std::expected<BoundPort, std::string> bind_local_port(std::uint16_t first = kFirstPort, std::uint16_t last = kLastPort);

// GET {base}/health (5 s): true only when the server names another environment.
bool check_ai_environment(const std::string& app_env, const std::string& base_url,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Posts lifecycle events to the AI server's analytics endpoint (5 s, no authorisation).
class HttpAnalyticsSink final : public core::AnalyticsSink {
public:
    explicit HttpAnalyticsSink(std::string base_url) : url_(core::lifecycle_analytics_url(base_url)) {}
    std::expected<void, std::string> post_event(const core::json& event) override;

private:
    std::string url_;
};

// This start's lifecycle events. Without a configured AI server they still go to the loopback
// fallback, but its refusal is one plain line saying that no server is configured, not a fault
// for each event.
void report_start_events(core::AnalyticsSink& sink, bool ai_configured, const core::LifecycleState& state,
                         const std::optional<core::PreviousRun>& previous);

}  // namespace kestan::app
