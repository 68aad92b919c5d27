#include <cstdio>

#include "api/server.hpp"
#include "app/setup.hpp"
#include "recording/listening.hpp"
#include "recording/session_merge.hpp"

namespace kestan::app {

SetupOptions default_setup_options() {
    SetupOptions opt;
    opt.make_listening = [](const std::shared_ptr<recording::RecorderHandle>& handle) {
        recording::ListeningServices services;
        services.host = recording::make_capture_host();
        auto listener = std::make_shared<recording::Listener>(handle, std::move(services));
        return ListeningControl{[listener] { recording::start_listening(*listener); },
                                [listener] { recording::stop_listening(*listener); }};
    };
    opt.start_server = [](BoundPort bound, const api::AppStateHandle& state,
                          const std::string& token) -> std::expected<void, std::string> {
        api::ApiContext ctx;
        ctx.state = state;
        ctx.merge_session_audio = [](std::int64_t id, double start, double end) {
            recording::merge_session_audio(id, start, end);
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
