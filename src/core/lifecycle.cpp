#include "core/lifecycle.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/time_format.hpp"
#include "platform/fs.hpp"

namespace kestan::core {

namespace {

void print_error(const char* what, const std::string& err) {
    std::fprintf(stderr, "[kestan] %s: %s\n", what, err.c_str());
}

}  // namespace

std::optional<LifecycleState> read_lifecycle_state(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    auto j = parse_lenient(*text);
    if (!j || !j->is_object()) return std::nullopt;
    auto text_field = [&](const char* k) -> const std::string* {
        auto it = j->find(k);
        if (it == j->end() || !it->is_string()) return nullptr;
        return &it->get_ref<const std::string&>();
    };
    const std::string* run_id = text_field("run_id");
    const std::string* started_at = text_field("started_at");
    const std::string* version = text_field("app_version");
    auto clean = j->find("clean_exit");
    if (!run_id || !started_at || !version || clean == j->end() || !clean->is_boolean()) return std::nullopt;
    LifecycleState s{*run_id, *started_at, *version, clean->get<bool>(), std::nullopt};
    if (auto ex = j->find("exited_at"); ex != j->end() && !ex->is_null()) {
        if (!ex->is_string()) return std::nullopt;
        s.exited_at = ex->get<std::string>();
    }
    return s;
}

std::string serialize_lifecycle_state(const LifecycleState& s) {
    ordered_json j;
    j["run_id"] = s.run_id;
    j["started_at"] = s.started_at;
    j["app_version"] = s.app_version;
    j["clean_exit"] = s.clean_exit;
    if (s.exited_at) j["exited_at"] = *s.exited_at;
    return dump_pretty(j);
}

std::expected<void, std::string> write_lifecycle_state(const fs::path& path, const LifecycleState& state) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return platform::atomic_write_file(path, serialize_lifecycle_state(state));
}

std::string now_rfc3339(const platform::Clock& clock) { return rfc3339_millis_z(clock.now()); }

std::string make_run_id(const platform::Clock& clock, long pid) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    if (ms < 0) ms = 0;
    return fmt::format("run-{}-{}", ms, pid);
}

std::expected<RunStart, std::string> start_run_record(const AppDirs& app, const platform::Clock& clock) {
    auto path = lifecycle_state_path(app);
    if (!path) return std::unexpected(path.error());
    std::lock_guard g(platform::file_mutex(*path));
    RunStart out;
    if (auto prev = read_lifecycle_state(*path); prev && !prev->clean_exit) {
        out.previous = PreviousRun{prev->run_id, prev->started_at, prev->app_version};
    }
    out.state.run_id = make_run_id(clock, static_cast<long>(::getpid()));
    out.state.started_at = now_rfc3339(clock);
    out.state.app_version = kAppVersion;
    out.state.clean_exit = false;
    if (auto w = write_lifecycle_state(*path, out.state); !w) return std::unexpected(w.error());
    return out;
}

void mark_clean_exit(const AppDirs& app, const platform::Clock& clock) {
    auto path = lifecycle_state_path(app);
    if (!path) return;
    // One writer at a time: the bridge thread and the main thread may both mark.
    std::lock_guard g(platform::file_mutex(*path));
    auto state = read_lifecycle_state(*path);
    if (!state) {
        print_error("failed to mark lifecycle clean exit", "missing lifecycle state");
        return;
    }
    state->clean_exit = true;
    state->exited_at = now_rfc3339(clock);
    if (auto w = write_lifecycle_state(*path, *state); !w)
        print_error("failed to mark lifecycle clean exit", w.error());
}

std::string lifecycle_analytics_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + "/api/v1/analytics/track";
}

json build_lifecycle_event(const std::string& event_name, const std::string& event_id, const std::string& app_version,
                           const std::string& session_id, const json& props, const std::string& event_time) {
    return json{{"app_version", app_version}, {"event_id", event_id},  {"event_name", event_name},
                {"event_time", event_time},   {"platform", "desktop"}, {"props", props},
                {"session_id", session_id},   {"user_id", nullptr}};
}

void report_lifecycle_events(AnalyticsSink& sink, const LifecycleState& current,
                             const std::optional<PreviousRun>& previous, const platform::Clock& clock,
                             const std::function<void(const std::string&)>& on_failure) {
    auto send = [&](const std::string& name, const std::string& id_run, const json& props) {
        auto ev = build_lifecycle_event(name, name + "-" + id_run, current.app_version, current.run_id, props,
                                        now_rfc3339(clock));
        if (auto r = sink.post_event(ev); !r) {
            if (on_failure)
                on_failure(r.error());
            else
                print_error("lifecycle analytics failed", r.error());
        }
    };
    if (previous) {
        send("desktop_previous_exit_unclean", previous->run_id,
             json{{"previous_run_id", previous->run_id},
                  {"previous_started_at", previous->started_at},
                  {"previous_app_version", previous->app_version},
                  {"reason", "unclean_exit_detected_on_next_launch"}});
    }
    send("desktop_app_opened", current.run_id,
         json{{"run_id", current.run_id}, {"started_at", current.started_at}, {"source", "desktop_startup"}});
}

}  // namespace kestan::core
