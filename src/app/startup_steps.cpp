#include "app/startup_steps.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"

namespace kestan::app {

namespace {

std::expected<int, std::string> listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of the previous run in TIME_WAIT must not push a restart off its port; a
    // port another program listens on is still refused.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(platform::errno_text(err));
    }
    return fd;
}

}  // namespace

std::expected<BoundPort, std::string> bind_local_port(std::uint16_t first, std::uint16_t last) {
    for (unsigned port = first; port <= last; ++port) {
        auto fd = listen_on(static_cast<std::uint16_t>(port));
        if (!fd) {
            std::fprintf(stderr, "[server] port %u unavailable: %s\n", port, fd.error().c_str());
            continue;
        }
        int flags = ::fcntl(*fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            int err = errno;
            ::close(*fd);
            return std::unexpected("set_nonblocking: " + platform::errno_text(err));
        }
        std::printf("[server] bound to port %u\n", port);
        std::fflush(stdout);
        return BoundPort{*fd, static_cast<std::uint16_t>(port)};
    }
    return std::unexpected(fmt::format("no available port in range {}-{}", first, last));
}

bool check_ai_environment(const std::string& app_env, const std::string& base_url, std::chrono::milliseconds timeout) {
    auto reply = platform::http_get(base_url + "/health", timeout);
    if (!reply || reply->body_truncated) return false;
    auto j = core::parse_lenient(reply->body);
    if (!j || !j->is_object()) return false;
    auto it = j->find("environment");
    if (it == j->end() || !it->is_string()) return false;
    const auto& raw = it->get_ref<const std::string&>();
    std::string server_env = core::to_lower_ascii(core::trim(raw));
    if (server_env == app_env) return false;
    std::fprintf(stderr, "[kestan] environment mismatch: app_env=%s, ai_server_env=%s\n", app_env.c_str(),
                 server_env.c_str());
    return true;
}

std::expected<void, std::string> HttpAnalyticsSink::post_event(const core::json& event) {
    auto r = platform::http_post(url_, core::dump_compact(event), "application/json", std::chrono::seconds(5));
    if (!r) return std::unexpected(r.error().message);
    return {};
}

void report_start_events(core::AnalyticsSink& sink, bool ai_configured, const core::LifecycleState& state,
                         const std::optional<core::PreviousRun>& previous) {
    if (ai_configured) {
        core::report_lifecycle_events(sink, state, previous);
        return;
    }
    bool refused = false;
    core::report_lifecycle_events(sink, state, previous, platform::system_clock(),
                                  [&refused](const std::string&) { refused = true; });
    if (refused) std::fputs("[kestan] no AI server is configured (set KESTAN_AI_SERVER_URL to use one)\n", stderr);
}

}  // namespace kestan::app
