#pragma once
// A running local API on 127.0.0.1:<free port> and a plain HTTP client for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/app_state.hpp"
#include "api/routes.hpp"
#include "api/server.hpp"
#include "recording/recorder_handle.hpp"

namespace kestan::api::testing {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline AppStateHandle make_test_state(std::string env = "release") {
    return make_app_state(std::move(env), std::make_shared<recording::RecorderHandle>(core::RecorderSettings{}), 0,
                          false);
}

class RunningApi {
public:
    explicit RunningApi(ApiContext ctx = {}, std::optional<Router> router = std::nullopt,
                        const std::function<void(ServerOptions&)>& tune = {}) {
        if (!ctx.state) ctx.state = make_test_state();
        // A test that names no data folder serves the one its environment names.
        if (ctx.data_root.empty()) ctx.data_root = core::data_root_from_environment();
        state = ctx.state;
        auto fd = bind_loopback_listener(0);
        EXPECT_TRUE(fd.has_value());
        ServerOptions opts;
        opts.api_token = kToken;
        opts.print_listening = false;
        opts.io_threads = 2;
        opts.blocking_threads = 2;
        if (tune) tune(opts);
        auto s = router ? LocalApiServer::start(*fd, std::move(ctx), opts, std::move(*router))
                        : LocalApiServer::start(*fd, std::move(ctx), opts);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        server = std::move(*s);
    }

    std::uint16_t port() const { return server->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // One request on a new connection. Host and the token are added unless given.
    Reply request(beast::http::verb method, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::optional<std::string> body = std::nullopt, bool with_token = true) const {
        asio::io_context io;
        tcp::socket sock(io);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        beast::http::request<beast::http::string_body> req{method, target, 11};
        bool host_given = false;
        for (auto& [k, v] : headers) {
            if (beast::iequals(k, "host")) host_given = true;
        }
        if (!host_given) req.set(beast::http::field::host, host());
        if (with_token) req.set("X-Kestan-Token", kToken);
        for (auto& [k, v] : headers) req.set(k, v);
        if (body) {
            req.body() = *body;
            req.prepare_payload();
        }
        req.keep_alive(false);
        // The server may answer and stop reading before the whole body is sent.
        beast::error_code ignored;
        beast::http::write(sock, req, ignored);
        return read_reply(sock, method == beast::http::verb::head);
    }

    Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        return request(beast::http::verb::get, target, std::move(headers));
    }
    Reply post_json(const std::string& target, std::string body,
                    beast::http::verb method = beast::http::verb::post) const {
        return request(method, target, {{"Content-Type", "application/json"}}, std::move(body));
    }

    static Reply read_reply(tcp::socket& sock, bool head) {
        beast::flat_buffer buf;
        beast::http::response_parser<beast::http::string_body> parser;
        parser.body_limit(64u << 20);
        parser.skip(head);
        beast::http::read(sock, buf, parser);
        Reply r;
        auto& res = parser.get();
        r.status = res.result_int();
        for (auto& f : res) r.headers[to_lower(std::string(f.name_string()))] = std::string(f.value());
        r.body = res.body();
        return r;
    }

    static std::string to_lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Sends raw bytes, half-closes nothing, and reads whatever comes until the server closes
    // or a short quiet period passes.
    std::string raw(const std::string& bytes, int quiet_ms = 300) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "<connect failed>";
        }
        timeval tv{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    AppStateHandle state;
    std::unique_ptr<LocalApiServer> server;
};

}  // namespace kestan::api::testing
