// Loopback load on the real server with a keep-alive client: the session routes with 10,000
// sessions in the database, a day of level rows (86,400) thinned to 2,000 points, and a 50 MB
// media file. Prints requests per second and the p99 latency (and for the media file its rate).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "api/server.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

using namespace kestan;
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kToken = "bench-token";
constexpr int kSessions = 10'000;
constexpr double kDayStart = 1.7e9;
constexpr int kDayRows = 86'400;
constexpr std::size_t kMediaBytes = 50u * 1000 * 1000;

struct World {
    std::filesystem::path dir;
    std::unique_ptr<api::LocalApiServer> server;
    std::int64_t some_id = 0;

    World() {
        dir = *platform::make_private_temp_dir("kestan-api-bench-");
        ::setenv("KESTAN_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        if (!core::prepare_database(core::data_root_from_environment())) std::abort();
        auto db = core::open_db(core::data_root_from_environment());
        (void)db->exec("BEGIN");
        for (int i = 0; i < kSessions; ++i) {
            auto id = core::insert_session(*db, fmt::format("会议 {}", i), 1.7e9 + i * 60.0, 1.7e9 + i * 60.0 + 45.5);
            if (i == kSessions / 2) some_id = *id;
        }
        (void)db->exec("COMMIT");
        (void)db->exec("BEGIN");
        for (int i = 0; i < kDayRows; ++i) {
            double level = 0.01 + 0.3 * static_cast<double>((i * 7919) % 1000) / 1000.0;
            if (!core::insert_volume_row(*db, kDayStart + i, level, i % 600 < 60, std::nullopt)) std::abort();
        }
        (void)db->exec("COMMIT");
        std::filesystem::create_directories(dir / "data" / "recordings");
        {
            std::ofstream f(dir / "data" / "recordings" / "big.wav", std::ios::binary);
            std::string chunk(1 << 20, '\x5a');
            for (std::size_t left = kMediaBytes; left > 0;) {
                std::size_t n = std::min(left, chunk.size());
                f.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        api::ApiContext ctx;
        ctx.data_root = core::data_root_from_environment();
        ctx.state = api::make_app_state(
            "release", std::make_shared<recording::RecorderHandle>(core::RecorderSettings{}), 0, false);
        api::ServerOptions opts;
        opts.api_token = kToken;
        opts.print_listening = false;
        platform::keep_freed_memory_for_reuse();  // as the program does at start-up
        server = std::move(*api::LocalApiServer::start(*api::bind_loopback_listener(0), std::move(ctx), opts));
    }
    ~World() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
};

World& world() {
    static World w;
    return w;
}

// One kept-alive connection to the server, asking for one target again and again.
struct KeepAliveClient {
    explicit KeepAliveClient(const std::string& target) : sock(io) {
        const auto port = world().server->port();
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        req = {beast::http::verb::get, target, 11};
        req.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
        req.set("X-Kestan-Token", kToken);
        req.keep_alive(true);
    }
    struct Head {
        unsigned status = 0;
        std::uint64_t length = 0;  // of the body; what of it came with the head is in `buf`
    };
    // Sends the request and reads the answer's head; the caller reads the body from the socket.
    Head ask() {
        beast::http::write(sock, req);
        beast::http::response_parser<beast::http::empty_body> parser;
        parser.skip(true);
        beast::http::read_header(sock, buf, parser);
        return {parser.get().result_int(), parser.content_length().value_or(0)};
    }

    asio::io_context io;
    tcp::socket sock;
    beast::http::request<beast::http::empty_body> req;
    beast::flat_buffer buf;
};

double micros_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The 99th percentile of the times (sorts them).
double p99_of(std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The body is read straight from the socket into a buffer the client keeps, so the client's
// own work stays small and the same whatever the server does.
void run_load(benchmark::State& state, const std::string& target, std::size_t expected_bytes = 0,
              std::function<bool(const std::string&)> check = {}) {
    KeepAliveClient client(target);
    std::string body;
    std::vector<double> micros;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto head = client.ask();
        if (head.status != 200) state.SkipWithError("status not 200");
        bytes = static_cast<std::size_t>(head.length);
        if (body.size() < bytes) body.resize(bytes);
        const std::size_t early = std::min(bytes, client.buf.size());
        asio::buffer_copy(asio::buffer(body.data(), early), client.buf.data());
        client.buf.consume(early);
        asio::read(client.sock, asio::buffer(body.data() + early, bytes - early));
        if (expected_bytes && bytes != expected_bytes) state.SkipWithError("unexpected body size");
        if (check && micros.empty() && !check(body.substr(0, bytes))) state.SkipWithError("unexpected body");
        micros.push_back(micros_since(t0));
    }
    double total = 0;
    for (double m : micros) total += m;
    const double p99 = p99_of(micros);
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
    // Per thread, averaged over the client threads.
    state.counters["mean_ms"] = benchmark::Counter(
        micros.empty() ? 0 : total / static_cast<double>(micros.size()) / 1000.0, benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] = benchmark::Counter(p99 / 1000.0, benchmark::Counter::kAvgThreads);
    state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

void BM_SessionList10k(benchmark::State& state) { run_load(state, "/api/sessions?_=1"); }
BENCHMARK(BM_SessionList10k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionList10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4)->MinTime(2.0);

void BM_SessionDetail(benchmark::State& state) { run_load(state, fmt::format("/api/sessions/{}", world().some_id)); }
BENCHMARK(BM_SessionDetail)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionDetail)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4)->MinTime(2.0);

void BM_VolumeDayTo2000Points(benchmark::State& state) {
    run_load(state,
             fmt::format("/api/volume_data?start={}&end={}&max_points=2000", kDayStart, kDayStart + kDayRows - 1), 0,
             [](const std::string& body) {
                 auto n = nlohmann::json::parse(body).size();
                 return n > 1000 && n <= 2000;
             });
}
BENCHMARK(BM_VolumeDayTo2000Points)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The process's resident memory in MB (Linux: /proc/self/statm).
double resident_mb() {
    std::ifstream f("/proc/self/statm");
    double size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The highest resident memory seen while it runs, sampled every millisecond.
class PeakResident {
public:
    PeakResident()
        : base_(resident_mb()), thread_([this] {
              while (!stop_.load()) {
                  double now = resident_mb(), seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~PeakResident() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    double growth_mb() const { return std::max(0.0, peak_.load() - base_); }

private:
    double base_;
    std::atomic<double> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client takes the body straight from the socket in pieces of 1 MB and keeps none of it,
// so the figures are the server's: "MB_per_s" the rate of the answer, "peak_rss_growth_mb" how
// far the process's resident memory rose while answering (a server holding the whole answer
// shows here).
void BM_Media50MB(benchmark::State& state) {
    KeepAliveClient client("/media/recordings/big.wav");
    std::vector<char> piece(1 << 20);
    std::vector<double> micros;
    PeakResident peak;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto head = client.ask();
        if (head.status != 200) state.SkipWithError("status not 200");
        if (head.length != kMediaBytes) state.SkipWithError("unexpected body size");
        std::uint64_t left = head.length - std::min<std::uint64_t>(head.length, client.buf.size());
        client.buf.consume(client.buf.size());
        while (left > 0) {
            beast::error_code ec;
            const std::size_t n =
                client.sock.read_some(asio::buffer(piece.data(), std::min<std::uint64_t>(left, piece.size())), ec);
            if (ec) {
                state.SkipWithError(ec.message().c_str());
                break;
            }
            left -= n;
        }
        micros.push_back(micros_since(t0));
    }
    double total = 0;
    for (double m : micros) total += m;
    state.counters["MB_per_s"] = micros.empty() ? 0 : static_cast<double>(kMediaBytes) * micros.size() / total;
    state.counters["p99_ms"] = p99_of(micros) / 1000.0;
    peak.stop();
    state.counters["peak_rss_growth_mb"] = peak.growth_mb();
}
BENCHMARK(BM_Media50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
