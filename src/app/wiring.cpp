#include <cstdio>
#include <thread>

#include "ai/ai_jobs.hpp"
#include "api/recorder_routes.hpp"
#include "kestan_source_revision.h"
#include "platform/sleep_watch.hpp"
#include "api/server.hpp"
#include "app/setup.hpp"
#include "recording/listening.hpp"
#include "recording/session_merge.hpp"
#include "recording/state_machine.hpp"

namespace kestan::app {

SetupOptions default_setup_options() {
    SetupOptions opt;
    // Listening is built before the server; the recorder routes steer the same listener.
    auto recorder_control = std::make_shared<api::RecorderControl>();
    opt.make_listening = [recorder_control](const std::shared_ptr<recording::RecorderHandle>& handle,
                                            const core::DataRoot& root) {
        recording::ListeningServices services;
        services.data_root = root;
        services.host = recording::make_capture_host();
        // A merge that failed for want of space gets its turn once there is space again; a thread
        // that cannot be made leaves it to the next start.
        services.on_disk_space_back = [root] {
            try {
                std::thread([root] { recording::run_failed_merges_as_space_allows(root); }).detach();
            } catch (const std::exception&) {
                std::fputs("[server] failed to spawn the audio merge thread\n", stderr);
            }
        };
        recorder_control->capture_host = services.host;
        auto listener = std::make_shared<recording::Listener>(handle, std::move(services));
        // The input is opened anew at every sleep and wake, for as long as the program runs.
        std::shared_ptr<platform::SleepWatch> sleep_watch =
            platform::watch_system_sleep([weak = std::weak_ptr<recording::RecorderHandle>(handle)](bool) {
                if (auto h = weak.lock()) h->reopen_requested.store(true);
            });
        ListeningControl control{
            [listener, sleep_watch] { recording::start_listening(*listener); },
            [listener] { recording::stop_listening(*listener); },
            [listener](std::chrono::milliseconds bound) { return listener->drain_level_rows(bound); }};
        recorder_control->start_listening = control.start;
        recorder_control->stop_listening = control.stop;
        recorder_control->recordings_free_bytes =
            [save_dir = handle->settings_snapshot().save_dir,
             probe = std::make_shared<recording::StatvfsDiskSpaceProbe>()]() -> std::optional<std::uint64_t> {
            auto free = probe->free_bytes(save_dir);
            if (!free) return std::nullopt;
            return *free;
        };
        return control;
    };
    opt.start_server = [recorder_control](BoundPort bound, const api::AppStateHandle& state, const std::string& token,
                                          const core::DataRoot& root) -> std::expected<void, std::string> {
        api::ApiContext ctx;
        ctx.state = state;
        ctx.recorder_control = *recorder_control;
        ctx.build_git_sha = KESTAN_SOURCE_REVISION;
        ctx.data_root = root;
        // The AI jobs read and write in the same folder.
        auto jobs = std::make_shared<ai::JobContext>();
        jobs->data_root = root;
        ctx.jobs = std::move(jobs);
        ctx.merge_session_audio = [root](std::int64_t id, double start, double end) {
            recording::merge_session_audio(root, id, start, end);
        };
        api::ServerOptions sopts;
        sopts.api_token = token;
        // Serves for the rest of the process; nobody waits for it.
        static std::unique_ptr<api::LocalApiServer> server;
        server = api::start_local_api_or_exit(bound.fd, std::move(ctx), std::move(sopts));
        return {};
    };
    return opt;
}

}  // namespace kestan::app
