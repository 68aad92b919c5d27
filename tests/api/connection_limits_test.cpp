// Clients that hold connections without finishing a request: each is closed within its time
// limit, and beyond the connection cap the oldest one not yet answered a request with the token
// gives way, so a new request is always answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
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

// A request on a kept-alive connection, read up to its answer's body; false when the server
// closed it instead, or nothing came within 20 s.
bool answered_on(int fd, const RunningApi& api) {
    send_text(fd, request_head(api, "\r\n"));
    std::string got;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && got.find(R"({"ok":true})") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find(R"({"ok":true})") != std::string::npos;
}

// A local flood without the token: connections that send one byte, or nothing, and then wait.
// At the cap they give way oldest first, while a client that has been answered a request with
// the token keeps its kept-alive connection between its requests, and a newcomer with the token
// is answered however many such connections come and go.
TEST(ConnectionLimits, AtTheCapTheOldestUnauthenticatedConnectionGoesAndAnAuthenticatedOneStays) {
    auto capped = [] {
        return std::make_unique<RunningApi>(ApiContext{}, plain_router(),
                                            [](ServerOptions& o) { o.max_connections = 4; });
    };
    std::vector<int> held;
    auto flood_one = [&](const RunningApi& api, const char* bytes) {
        int fd = kestan::testing::connect_loopback(api.port());
        EXPECT_GE(fd, 0) << "flood connection " << held.size();
        send_text(fd, bytes);
        held.push_back(fd);
    };
    auto close_held = [&] {
        for (int fd : held) ::close(fd);
        held.clear();
    };

    {
        auto api = capped();
        ASSERT_EQ(api->server->connection_cap(), 4u);
        const int page = kestan::testing::connect_loopback(api->port());
        ASSERT_GE(page, 0);
        ASSERT_TRUE(answered_on(page, *api)) << "the page's first request";
        for (int i = 1; i <= 50; ++i) {
            flood_one(*api, i % 2 ? "G" : "");
            if (i % 10 == 0) {
                EXPECT_TRUE(answered_on(page, *api)) << "the page's request after " << i << " flood connections";
            }
        }
        EXPECT_TRUE(eventually([&] { return api->server->open_connections() == 4; }))
            << api->server->open_connections() << " connections open";
        // The three newest of the flood hold the other places; all before them were closed.
        for (std::size_t i = 0; i + 3 < held.size(); ++i)
            EXPECT_TRUE(closed_by_server(held[i], 20s)) << "flood connection " << i << " was kept";
        for (std::size_t i = held.size() - 3; i < held.size(); ++i)
            EXPECT_TRUE(still_open(held[i])) << "flood connection " << i << " was closed before older ones";
        EXPECT_TRUE(still_open(page));
        ::close(page);
        close_held();
    }

    // The table full of one-byte connections: a newcomer with the token that is slower to send
    // than two more of them are to come is answered, and then stays as the page did.
    auto api = capped();
    for (int i = 0; i < 4; ++i) flood_one(*api, "G");
    EXPECT_TRUE(eventually([&] { return api->server->open_connections() == 4; }))
        << "waited for the table to fill: " << api->server->open_connections() << " connections open";
    const int late = kestan::testing::connect_loopback(api->port());
    ASSERT_GE(late, 0);
    flood_one(*api, "G");
    flood_one(*api, "G");
    // Each of the three newcomers closed the oldest of the flood.
    EXPECT_TRUE(closed_by_server(held[2], 20s)) << "waited for the flood's arrivals to be taken";
    EXPECT_TRUE(answered_on(late, *api)) << "the newcomer with the token was not answered";
    for (int i = 0; i < 10; ++i) flood_one(*api, "G");
    EXPECT_TRUE(answered_on(late, *api)) << "the newcomer's next request after ten more flood connections";
    EXPECT_TRUE(eventually([&] { return api->server->open_connections() <= 4; }))
        << api->server->open_connections() << " connections open";
    ::close(late);
    close_held();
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
