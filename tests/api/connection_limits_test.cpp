// Clients that hold connections without finishing a request: each is closed within its time
// limit, and beyond the connection cap the oldest idle one gives way, so a new request is
// always answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api_test_client.hpp"
#include "support/loopback_socket.hpp"

namespace kestan::api {
namespace {

using namespace std::chrono_literals;
using testing::kToken;
using testing::RunningApi;
using Clock = std::chrono::steady_clock;

Router plain_router() {
    Router r;
    r.add({"/api/plain", {get([](RequestContext&) { return json_response(core::json{{"ok", true}}); })}});
    return r;
}

void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Waits until the server ends the connection (end of stream or reset), keeping what it sent;
// `tick` runs every 100 ms meanwhile.
bool closed_by_server(int fd, std::chrono::milliseconds limit, std::string* received = nullptr,
                      const std::function<void()>& tick = {}) {
    const auto deadline = Clock::now() + limit;
    auto next_tick = Clock::now();
    while (Clock::now() < deadline) {
        if (tick && Clock::now() >= next_tick) {
            tick();
            next_tick += 100ms;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n > 0 && received) received->append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// Not ended by the server so far (nothing is read).
bool still_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ok();
}

std::string request_head(const RunningApi& api, const char* extra = "") {
    return "GET /api/plain HTTP/1.1\r\nHost: " + api.host() + "\r\nX-Kestan-Token: " + kToken + "\r\n" + extra;
}

TEST(ConnectionLimits, ClientsThatStallAreClosedByTheLimitOfWhatTheyStalledOn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds header, body, idle;
        // What the client sends before it stalls; `tick` (may be empty) runs while it waits.
        std::function<void(const RunningApi&, int fd, std::function<void()>& tick)> client;
        const char* answer;  // what must have come before the close, if anything
    };
    const auto never = 600s;
    const std::vector<Case> cases = {
        {"sends nothing", never, never, 300ms, [](const RunningApi&, int, std::function<void()>&) {}, nullptr},
        {"kept alive after an answer", never, never, 300ms,
         [](const RunningApi& api, int fd, std::function<void()>&) { send_text(fd, request_head(api, "\r\n")); },
         R"({"ok":true})"},
        // Bytes keep coming, so only a limit on the whole header ends it.
        {"headers trickle in for ever", 400ms, never, never,
         [](const RunningApi& api, int fd, std::function<void()>& tick) {
             send_text(fd, request_head(api));
             tick = [fd] { send_text(fd, "X-Slow: 1\r\n"); };
         },
         nullptr},
        {"body never completes", never, 300ms, never,
         [](const RunningApi& api, int fd, std::function<void()>&) {
             send_text(fd, request_head(api, "Content-Length: 100\r\n\r\n") + "0123456789");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        RunningApi api(ApiContext{}, plain_router(), [&](ServerOptions& o) {
            o.header_timeout = c.header;
            o.body_timeout = c.body;
            o.idle_timeout = c.idle;
        });
        int fd = kestan::testing::connect_loopback(api.port());
        ASSERT_GE(fd, 0) << c.name;
        std::function<void()> tick;
        c.client(api, fd, tick);
        std::string received;
        EXPECT_TRUE(closed_by_server(fd, 20s, &received, tick)) << c.name << ": still open after 20 s";
        if (c.answer) {
            EXPECT_NE(received.find(c.answer), std::string::npos) << c.name << ": " << received;
        }
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return api.server->open_connections() == 0; }))
            << c.name << ": " << api.server->open_connections() << " connections left";
    }
}

TEST(ConnectionLimits, BeyondTheCapTheOldestIdleConnectionGoesAndNewRequestsAreAnswered) {
    RunningApi api(ApiContext{}, plain_router(), [](ServerOptions& o) { o.max_connections = 4; });
    ASSERT_EQ(api.server->connection_cap(), 4u);
    std::vector<int> held;
    auto open_one = [&](const std::string& first_bytes) {
        int fd = kestan::testing::connect_loopback(api.port());
        EXPECT_GE(fd, 0);
        if (!first_bytes.empty()) send_text(fd, first_bytes);
        held.push_back(fd);
        const std::size_t n = held.size();
        EXPECT_TRUE(eventually([&] { return api.server->open_connections() == std::min<std::size_t>(n, 4); }))
            << "waited for connection " << n << " to be taken";
        return fd;
    };
    // The oldest one is half-way through a request, so it goes only after every idle one.
    const int receiving = open_one(request_head(api));
    const int idle1 = open_one("");
    const int idle2 = open_one("");
    (void)open_one("");
    ASSERT_EQ(api.server->open_connections(), 4u);

    (void)open_one("");
    EXPECT_TRUE(closed_by_server(idle1, 20s)) << "the oldest idle connection was kept";
    EXPECT_TRUE(still_open(receiving));
    EXPECT_TRUE(still_open(idle2));

    // A flood of silent connections: the count stays at the cap, and a request is answered
    // while every one of them is still held by the client.
    for (int i = 0; i < 40; ++i) {
        int fd = kestan::testing::connect_loopback(api.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    testing::Reply r = api.get("/api/plain");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(eventually([&] { return api.server->open_connections() <= 4; }))
        << api.server->open_connections() << " connections open";
    for (int fd : held) ::close(fd);
}

// Connections whose requests are being answered are never closed for a newcomer: with all of
// them busy the new one is refused, and the busy ones get their answers.
TEST(ConnectionLimits, WithEveryConnectionBusyANewOneIsRefusedAndTheBusyOnesAreAnswered) {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> waiting{0};
    Router r = plain_router();
    r.add({"/api/hold", {pooled(get([gate, &waiting](RequestContext&) {
               ++waiting;
               gate.wait();
               return json_response(core::json{{"held", true}});
           }))}});
    RunningApi api(ApiContext{}, std::move(r), [](ServerOptions& o) { o.max_connections = 2; });
    const std::string hold = "GET /api/hold HTTP/1.1\r\nHost: " + api.host() + "\r\nX-Kestan-Token: " + kToken +
                             "\r\nConnection: close\r\n\r\n";
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(kestan::testing::connect_loopback(api.port()));
        send_text(busy.back(), hold);
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == 2; })) << "waited for both requests to reach the handler";

    const int late = kestan::testing::connect_loopback(api.port());
    std::string late_got;
    EXPECT_TRUE(closed_by_server(late, 20s, &late_got)) << "a connection beyond the cap was kept";
    EXPECT_TRUE(late_got.empty()) << late_got;
    ::close(late);

    open.set_value();
    for (int fd : busy) {
        std::string got;
        EXPECT_TRUE(closed_by_server(fd, 20s, &got));
        EXPECT_NE(got.find(R"({"held":true})"), std::string::npos) << got;
        ::close(fd);
    }
    EXPECT_EQ(api.get("/api/plain").status, 200u);
}

}  // namespace
}  // namespace kestan::api
