// Raw bytes on a connection to the real loopback server (its parser, limits, host, origin and
// token checks, router and body readers) with stub handlers. "$P" in the input stands for the
// server's port, so seeds can name a valid Host. Every connection must end with an answer or a
// close, never a hang, and every answer carries the cross-origin header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/server.hpp"
#include "stub_handlers.hpp"

using namespace kestan;

namespace {

api::LocalApiServer* server = nullptr;

[[noreturn]] void fail(const char* what, const std::string& sent, const std::string& got) {
    std::fprintf(stderr, "%s\n--- sent ---\n%s\n--- got ---\n%s\n", what, sent.c_str(), got.substr(0, 2000).c_str());
    std::abort();
}

std::string exchange(const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(fuzz::server_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The fuzzer's own timer signal may interrupt the connect; it then goes on by itself.
        int err = errno;
        if (err == EINTR) {
            pollfd w{fd, POLLOUT, 0};
            while (::poll(&w, 1, 5000) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err != 0) fail(("cannot connect: " + std::string(std::strerror(err))).c_str(), request, "");
    }
    for (std::size_t off = 0; off < request.size();) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early (a refused request)
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail("the server neither answered nor closed", request, got);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Closed with a reset: a run makes tens of thousands of connections, and each one left in
    // TIME_WAIT would hold a local port until the range runs out.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto fd = api::bind_loopback_listener(0);
    if (!fd) std::abort();
    api::ServerOptions opts;
    opts.api_token = fuzz::api_token;
    opts.io_threads = 2;
    opts.blocking_threads = 2;
    opts.read_threads = 1;
    opts.print_listening = false;
    auto s = api::LocalApiServer::start(*fd, api::ApiContext{}, opts);
    if (!s) std::abort();
    server = s->release();
    fuzz::server_port = server->port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string request(reinterpret_cast<const char*>(data), size);
    const std::string port = std::to_string(fuzz::server_port);
    for (auto at = request.find("$P"); at != std::string::npos; at = request.find("$P", at + port.size()))
        request.replace(at, 2, port);
    std::string got = exchange(request);
    if (got.empty()) return 0;  // closed without an answer: the client sent nothing complete
    // The answers follow each other whole: a head with the cross-origin header, then as many
    // body bytes as it announces (none after a HEAD request's head).
    for (std::size_t at = 0; at < got.size();) {
        if (got.compare(at, 7, "HTTP/1.") != 0) fail("bytes where an answer should begin", request, got);
        auto end = got.find("\r\n\r\n", at);
        if (end == std::string::npos) fail("an answer's head does not end", request, got);
        std::string head = got.substr(at, end - at);
        if (head.find("\r\nAccess-Control-Allow-Origin: kestan://localhost\r\n") == std::string::npos &&
            !head.ends_with("\r\nAccess-Control-Allow-Origin: kestan://localhost"))
            fail("an answer without the cross-origin header", request, got);
        std::size_t length = 0;
        if (auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos)
            length = std::strtoull(head.c_str() + cl + 18, nullptr, 10);
        const std::size_t body = end + 4;
        auto head_at = [&](std::size_t p) {
            return p == got.size() || (p < got.size() && got.compare(p, 7, "HTTP/1.") == 0);
        };
        if (head_at(body + length)) {
            at = body + length;
        } else if (head_at(body)) {
            at = body;  // the answer to a HEAD request
        } else {
            fail("an answer's body does not match its length", request, got);
        }
    }
    return 0;
}
