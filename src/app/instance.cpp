#include "app/instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"

namespace kestan::app {

namespace fs = std::filesystem;

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShowAnswer[] = "ok\n";

// The one place for the lock and its socket: a copy started without a session's variables
// (cron, su) must still find the lock of the copy that runs.
std::expected<fs::path, std::string> instance_dir() {
    auto dir = core::XdgAppDirs().app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    return *dir;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof a.sun_path) return std::unexpected("socket path too long: " + p);
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    return a;
}

// Reads up to `want` bytes or until the peer stops, within `timeout_ms`.
std::string read_some(int fd, std::size_t want, int timeout_ms) {
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        char buf[16];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

std::string app_env_from(const std::optional<std::string>& raw) {
    std::string v;
    if (raw && core::is_valid_utf8(*raw)) v = core::to_lower_ascii(core::trim(*raw));
    if (v == "dev" || v == "local") return v;
    return "release";
}

std::string read_app_env() { return app_env_from(platform::get_env("KESTAN_APP_ENV")); }

std::expected<fs::path, std::string> instance_lock_path(const std::string& env) {
    auto dir = instance_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / ("kestan-shell-" + env + ".lock");
}

std::expected<fs::path, std::string> instance_socket_path(const std::string& env) {
    auto dir = instance_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / ("kestan-shell-" + env + ".sock");
}

InstanceLock acquire_instance_lock(const std::string& env) {
    auto path = instance_lock_path(env);
    auto r = path ? platform::FileLock::try_acquire(*path)
                  : std::expected<std::optional<platform::FileLock>, std::string>(std::unexpected(path.error()));
    if (!r) {
        std::fprintf(stderr, "[kestan] could not create lock file: %s\n", r.error().c_str());
        return {InstanceGuard::Unguarded, std::nullopt};
    }
    if (!*r) return {InstanceGuard::AlreadyRunning, std::nullopt};
    return {InstanceGuard::Held, std::move(*r)};
}

struct InstanceListener::State {
    int fd = -1;
    fs::path path;
    std::function<void()> on_show;
    std::thread thread;
};

std::expected<InstanceListener, std::string> InstanceListener::open(const std::string& env,
                                                                    std::function<void()> on_show) {
    auto path = instance_socket_path(env);
    if (!path) return std::unexpected(path.error());
    auto addr = socket_address(*path);
    if (!addr) return std::unexpected(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Only the lock's holder gets here: a socket file left by a killed run is ours to replace.
    ::unlink(path->c_str());
    // The mode keeps other users out; the peer check below holds even where it does not.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::chmod(path->c_str(), 0600) != 0 ||
        ::listen(fd, 4) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        return std::unexpected(why);
    }
    auto* s = new State{fd, *path, std::move(on_show), {}};
    s->thread = std::thread([s] {
        for (;;) {
            int c = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // closed
            }
            if (same_user(c) && read_some(c, sizeof kShowRequest - 1, 1000) == kShowRequest) {
                if (s->on_show) s->on_show();
                (void)::send(c, kShowAnswer, sizeof kShowAnswer - 1, MSG_NOSIGNAL);
            }
            ::close(c);
        }
    });
    return InstanceListener(s);
}

InstanceListener::InstanceListener(InstanceListener&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }

InstanceListener::~InstanceListener() {
    if (!state_) return;
    ::shutdown(state_->fd, SHUT_RDWR);
    state_->thread.join();
    ::close(state_->fd);
    ::unlink(state_->path.c_str());
    delete state_;
}

bool ask_running_copy_to_show(const std::string& env, int timeout_ms) {
    auto path = instance_socket_path(env);
    if (!path) return false;
    auto addr = socket_address(*path);
    if (!addr) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
              ::send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(sizeof kShowRequest - 1) &&
              read_some(fd, sizeof kShowAnswer - 1, timeout_ms) == kShowAnswer;
    ::close(fd);
    return ok;
}

}  // namespace kestan::app
