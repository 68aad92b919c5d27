#pragma once
// The loopback HTTP server: Boost.Beast on an Asio io_context run by a few worker threads,
// one asynchronous connection object per client, handlers run inline on the workers and
// long work goes to the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "api/router.hpp"

namespace kestan::api {

inline constexpr const char* kOwnOrigin = "kestan://localhost";

struct ServerOptions {
    // The per-run token every /api/ and /media/ request must carry.
    std::string api_token;
    std::vector<std::string> allowed_origins{kOwnOrigin};
    unsigned io_threads = 0;        // 0: two
    unsigned blocking_threads = 0;  // long work (merges, identification); 0: one per core, at least 4
    unsigned read_threads = 0;      // file reads of the media route; 0: two
    bool print_listening = true;
    // A client that sends nothing, or a request slowly, must not hold a descriptor for ever:
    // headers are due within header_timeout of the request's first byte, the body within
    // body_timeout of the headers; a connection with no request under way is closed after
    // idle_timeout, and an answer the client does not take for write_timeout is given up.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{30'000};
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds write_timeout{60'000};
    // Connections held at once, at most a quarter of the open-file limit, so the recorder's
    // files always find descriptors. A new one beyond it closes the oldest connection that has
    // not yet been answered a request with the valid token (idle or sending); one that has is
    // closed only by its own limits. With none to close the new one is refused.
    std::size_t max_connections = 256;
};

class LocalApiServer {
public:
    // Takes over a bound, listening loopback socket (it owns the descriptor afterwards) and
    // starts serving. The error text begins "failed to convert listener" or "local_addr".
    static std::expected<std::unique_ptr<LocalApiServer>, std::string> start(int listen_fd, ApiContext ctx,
                                                                             ServerOptions opts);
    // As start(), with another route list (the real table is build_router()).
    static std::expected<std::unique_ptr<LocalApiServer>, std::string> start(int listen_fd, ApiContext ctx,
                                                                             ServerOptions opts, Router router);
    ~LocalApiServer();
    LocalApiServer(const LocalApiServer&) = delete;
    LocalApiServer& operator=(const LocalApiServer&) = delete;

    std::uint16_t port() const;
    BlockingPool& pool();
    // Accept operations completed so far, failed ones included.
    std::uint64_t accept_attempts() const;
    // Connections open now, and the most allowed at once.
    std::size_t open_connections() const;
    std::size_t connection_cap() const;
    // Stops accepting and serving, joins the workers (the blocking pool finishes its queue).
    void stop();

    struct Impl;

private:
    explicit LocalApiServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Start-up's form: serves until the process ends; a failure to take the listener over ends
// the process with the message.
std::unique_ptr<LocalApiServer> start_local_api_or_exit(int listen_fd, ApiContext ctx, ServerOptions opts);

// A non-blocking TCP listener bound to 127.0.0.1:port (0 picks a free port).
std::expected<int, std::string> bind_loopback_listener(std::uint16_t port);

// Compares without an early exit, so the time taken does not tell how much matched.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestan::api
