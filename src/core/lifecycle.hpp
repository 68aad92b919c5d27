#pragma once
// app-lifecycle.json: the record of the current run, clean-exit tracking, and the lifecycle
// analytics events that report every start and an unclean end of the previous run.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"

namespace kestan::core {

inline constexpr const char* kAppVersion = "1.1.4";

struct LifecycleState {
    std::string run_id;
    std::string started_at;
    std::string app_version;
    bool clean_exit = false;
    std::optional<std::string> exited_at;
    bool operator==(const LifecycleState&) const = default;
};

// The record found at start-up, kept only when that run did not end cleanly.
struct PreviousRun {
    std::string run_id;
    std::string started_at;
    std::string app_version;
    bool operator==(const PreviousRun&) const = default;
};

struct RunStart {
    LifecycleState state;
    std::optional<PreviousRun> previous;
};

// Any failure (missing, unreadable, invalid, missing or mistyped field) reads as no record.
std::optional<LifecycleState> read_lifecycle_state(const fs::path& path);
// Creates the folder and replaces the file atomically (pretty, no final line end).
std::expected<void, std::string> write_lifecycle_state(const fs::path& path, const LifecycleState& state);
std::string serialize_lifecycle_state(const LifecycleState& state);

std::string now_rfc3339(const platform::Clock& clock = platform::system_clock());
// "run-{unix ms}-{pid}"; a clock before 1970 gives 0 ms.
std::string make_run_id(const platform::Clock& clock, long pid);

// Reads the previous record and writes this run's (clean_exit false).
std::expected<RunStart, std::string> start_run_record(const AppDirs& app,
                                                      const platform::Clock& clock = platform::system_clock());
// Sets clean_exit and exited_at; errors are printed, never returned.
void mark_clean_exit(const AppDirs& app, const platform::Clock& clock = platform::system_clock());

// --- lifecycle analytics events ---

// Sends one analytics event object to the AI server's analytics endpoint. The AI client
// satisfies it; tests record the events.
class AnalyticsSink {
public:
    virtual ~AnalyticsSink() = default;
    virtual std::expected<void, std::string> post_event(const json& event) = 0;
};

// The AI server's analytics address: the base without trailing "/" + "/api/v1/analytics/track".
std::string lifecycle_analytics_url(std::string_view base_url);

json build_lifecycle_event(const std::string& event_name, const std::string& event_id, const std::string& app_version,
                           const std::string& session_id, const json& props, const std::string& event_time);

// Posts "desktop_previous_exit_unclean" (when there is a previous run), then "desktop_app_opened";
// a failure prints one line (or, given on_failure, goes to it with the error text) and the next
// event is still sent.
void report_lifecycle_events(AnalyticsSink& sink, const LifecycleState& current,
                             const std::optional<PreviousRun>& previous,
                             const platform::Clock& clock = platform::system_clock(),
                             const std::function<void(const std::string&)>& on_failure = {});

}  // namespace kestan::core
