// The answers that can be large: a media file streamed from the disk in pieces, the level
// history thinned in one pass over the rows, and the session list written as text row by row.
// Each must come out exactly as the plain way gives it.
#include <gtest/gtest.h>

#include <array>
#include <future>

#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/session_results.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

class LargeAnswersTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
    }
    core::DbConnection db() { return std::move(*core::open_db(root())); }
};

// Several requests on one kept-alive connection, each answer read in full.
class KeptConnection {
public:
    explicit KeptConnection(const RunningApi& api) : api_(api), sock_(io_) {
        sock_.connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), api.port()));
    }
    Reply send(http::verb method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::request<http::empty_body> req{method, target, 11};
        req.set(http::field::host, api_.host());
        req.set("X-Kestan-Token", testing::kToken);
        for (auto& [k, v] : headers) req.set(k, v);
        req.keep_alive(true);
        http::write(sock_, req);
        return RunningApi::read_reply(sock_, method == http::verb::head);
    }

private:
    const RunningApi& api_;
    boost::asio::io_context io_;
    testing::tcp::socket sock_;
};

TEST_F(LargeAnswersTest, MediaIsStreamedExactlyInPiecesAndTheConnectionGoesOn) {
    // More than four pieces of the server's size, with an odd tail.
    std::string big(2'300'017, '\0');
    std::uint32_t seed = 7;
    for (auto& c : big) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    fs::create_directories(data() / "recordings");
    kestan::testing::write_text(data() / "recordings" / "long.wav", big);
    kestan::testing::write_text(data() / "recordings" / "empty.wav", "");
    RunningApi api;
    KeptConnection conn(api);

    struct Case {
        http::verb method;
        const char* target;
        const char* range;
        unsigned status;
        std::size_t first, length;
        const char* content_range;
    };
    const Case cases[] = {
        {http::verb::get, "/media/recordings/long.wav", nullptr, 200, 0, big.size(), ""},
        // Across the boundaries of the pieces, and the last byte alone.
        {http::verb::get, "/media/recordings/long.wav", "bytes=524000-1600000", 206, 524000, 1076001,
         "bytes 524000-1600000/2300017"},
        {http::verb::get, "/media/recordings/long.wav", "bytes=-1", 206, big.size() - 1, 1,
         "bytes 2300016-2300016/2300017"},
        {http::verb::get, "/media/recordings/empty.wav", nullptr, 200, 0, 0, ""},
        {http::verb::get, "/media/recordings/long.wav", "bytes=2300017-", 416, 0, 0, "bytes */2300017"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) headers.emplace_back("Range", c.range);
        Reply r = conn.send(c.method, c.target, headers);
        EXPECT_EQ(r.status, c.status) << c.target << " " << (c.range ? c.range : "");
        EXPECT_EQ(r.header("content-range"), c.content_range);
        ASSERT_EQ(r.body.size(), c.status == 416 ? 0u : c.length);
        EXPECT_TRUE(r.body == big.substr(c.first, r.body.size()) || c.length == 0) << "body differs";
        if (c.status != 416) {
            EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
            EXPECT_EQ(r.header("content-type"), "audio/wav");
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
        }
    }
    // HEAD names the length and sends nothing of the file.
    Reply head = conn.send(http::verb::head, "/media/recordings/long.wav");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(big.size()));
    EXPECT_TRUE(head.body.empty());
    // The connection still serves the next request after all of them.
    EXPECT_EQ(conn.send(http::verb::get, "/api/status").status, 200u);

    // Several streams at once, each on its own connection, each exact.
    std::vector<std::future<Reply>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::async(std::launch::async, [&] { return api.get("/media/recordings/long.wav"); }));
    for (auto& f : readers) {
        Reply r = f.get();
        EXPECT_EQ(r.status, 200u);
        EXPECT_TRUE(r.body == big) << "a concurrent stream differs";
    }
}

// A file that shrinks while it is sent: the header has promised its length, so the server can
// only end the connection, and does, instead of sending less and waiting.
TEST_F(LargeAnswersTest, AFileCutShortWhileStreamingEndsTheConnection) {
    const fs::path file = data() / "recordings" / "cut.wav";
    fs::create_directories(file.parent_path());
    kestan::testing::write_text(file, std::string(24u << 20, 'c'));
    RunningApi api;
    boost::asio::io_context io;
    testing::tcp::socket sock(io);
    sock.connect(testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), api.port()));
    const std::string request = "GET /media/recordings/cut.wav HTTP/1.1\r\nHost: " + api.host() +
                                "\r\nX-Kestan-Token: " + testing::kToken + "\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(request));
    std::string got;
    std::array<char, 65536> buf;
    while (got.find("\r\n\r\n") == std::string::npos) got.append(buf.data(), sock.read_some(boost::asio::buffer(buf)));
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
    ASSERT_NE(got.find("Content-Length: 25165824"), std::string::npos);
    fs::resize_file(file, 0);
    std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
    boost::system::error_code ec;
    for (;;) {
        const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        body += n;
    }
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_LT(body, std::size_t{24u << 20});
}

// The grouped statement of the level history, asked directly: what the route must answer.
std::string grouped_answer(core::DbConnection& db, double start, double end, std::uint64_t n) {
    const double width = std::max((end - start) / static_cast<double>(n), 0.001);
    core::ordered_json out = core::ordered_json::array();
    auto q = core::query_rows(
        db,
        "SELECT MIN(timestamp), MAX(rms), MAX(is_recording) FROM volume_data WHERE timestamp >= ?1 AND timestamp <= ?2 "
        "GROUP BY CAST((timestamp - ?1) / ?3 AS INTEGER) ORDER BY MIN(timestamp) ASC LIMIT ?4",
        {start, end, width, static_cast<std::int64_t>(n)}, [&](const core::Row& r) {
            core::ordered_json j = core::ordered_json::object();
            j["timestamp"] = r.real(0);
            j["level"] = r.real(1);
            j["is_recording"] = r.int64(2) != 0;
            out.push_back(std::move(j));
        });
    EXPECT_TRUE(q.has_value());
    return core::dump_compact(out);
}

TEST_F(LargeAnswersTest, ThinnedLevelsEqualTheGroupedStatement) {
    auto c = db();
    ASSERT_TRUE(c.exec("BEGIN").has_value());
    std::uint32_t seed = 3;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Uneven times with repeats and gaps, NULL and whole-number levels, flags of 0, 1, -1 and
    // NULL: what a long-lived database may hold.
    double t = 5000.0;
    for (int i = 0; i < 4000; ++i) {
        t += (next() % 7 == 0) ? 0.0 : 0.25 * static_cast<double>(next() % 9);
        const std::uint32_t k = next() % 20;
        core::DbValue level = k == 0   ? core::DbValue()
                              : k == 1 ? core::DbValue(3)
                                       : core::DbValue((next() % 1000) / 997.0);
        core::DbValue flag = k == 2   ? core::DbValue()
                             : k == 3 ? core::DbValue(-1)
                                      : core::DbValue(next() % 5 == 0 ? 1 : 0);
        ASSERT_TRUE(c.exec_bound("INSERT INTO volume_data (timestamp, rms, is_recording) VALUES (?1, ?2, ?3)",
                                 {t, level, flag}));
    }
    // A burst of fifty rows within 10 ms.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(core::insert_volume_row(c, 90000.0 + 0.0002 * i, 0.001 * i, i == 7, std::nullopt));
    ASSERT_TRUE(c.exec("COMMIT").has_value());
    RunningApi api;

    // Every window holds more rows than points, so each is thinned.
    struct Case {
        double start, end;
        std::uint64_t n;
    };
    const Case cases[] = {
        // The last row lies on the end: its bucket is one past the limit.
        {5000, t, 2000},
        {5000, t, 97},
        {5000, t, 1},
        {5123.3, 5200.9, 7},
        {5000, 5010, 3},
        // Buckets held at the floor of 1 ms, and a window reaching far past the rows.
        {90000, 90000.0098, 20},
        {4000, 100000, 13},
    };
    for (const Case& k : cases) {
        const std::string target = fmt::format("/api/volume_data?start={}&end={}&max_points={}", k.start, k.end, k.n);
        Reply r = api.get(target);
        ASSERT_EQ(r.status, 200u) << target;
        EXPECT_EQ(r.body, grouped_answer(c, k.start, k.end, k.n)) << target;
    }

    // A level stored as text and a fractional flag compare the way SQLite compares them.
    ASSERT_TRUE(c.exec_bound("INSERT INTO volume_data (timestamp, rms, is_recording) VALUES (?1, 'x', 0)", {5003.0}));
    ASSERT_TRUE(c.exec_bound("INSERT INTO volume_data (timestamp, rms, is_recording) VALUES (?1, 0.5, 0.5)", {5500.0}));
    for (std::uint64_t n : {50u, 3000u}) {
        Reply r = api.get(fmt::format("/api/volume_data?start=5000&end={}&max_points={}", t, n));
        EXPECT_EQ(r.body, grouped_answer(c, 5000, t, n)) << n;
    }
}

TEST_F(LargeAnswersTest, SessionListTextEqualsTheDocumentOfItsRows) {
    struct Row {
        std::string name;
        double start, end;
        std::optional<std::string> file_path, ai_status, ai_error;
    };
    const std::vector<Row> rows = {
        {"周会 \"重要\" \\ 备份", 1.7e9, 1.7e9 + 0.1, "/data/a.m4a", "done", std::nullopt},
        {std::string("tab\tnew\nline \x01\x1f end"), -0.5, 1e21, std::nullopt, "error", "失败: \"x\""},
        {std::string("broken \xff\xfe utf-8 \xe4\xbc"), 0, 123456789.125, "", std::nullopt, std::string("\x7f")},
        {"🎙️ emoji", 1e-7, 3, std::nullopt, std::nullopt, std::nullopt},
    };
    auto c = db();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) {
        auto id = core::insert_session(c, r.name, r.start, r.end);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(
            c.exec_bound("UPDATE recording_sessions SET file_path = ?1, ai_status = ?2, ai_error = ?3 WHERE id = ?4",
                         {r.file_path, r.ai_status, r.ai_error, *id}));
        ids.push_back(*id);
    }
    // A row whose times cannot be read is left out.
    auto skipped = core::insert_session(c, "skipped", 1, 2);
    ASSERT_TRUE(c.exec_bound("UPDATE recording_sessions SET start_time = x'00' WHERE id = ?1", {*skipped}));
    RunningApi api;
    Reply r = api.get("/api/sessions");
    ASSERT_EQ(r.status, 200u);

    core::ordered_json expected = core::ordered_json::array();
    for (std::size_t i = rows.size(); i-- > 0;) {
        core::ordered_json j = core::ordered_json::object();
        j["id"] = ids[i];
        j["name"] = rows[i].name;
        j["start_time"] = rows[i].start;
        j["end_time"] = rows[i].end;
        j["file_path"] = rows[i].file_path.value_or("");
        j["created_at"] =
            c.query_optional_text("SELECT created_at FROM recording_sessions WHERE id = ?1", {ids[i]}).value().value();
        j["ai_status"] = rows[i].ai_status ? core::ordered_json(*rows[i].ai_status) : core::ordered_json(nullptr);
        j["ai_error"] = rows[i].ai_error ? core::ordered_json(*rows[i].ai_error) : core::ordered_json(nullptr);
        expected.push_back(std::move(j));
    }
    EXPECT_EQ(r.body, core::dump_compact(expected));
}

}  // namespace
}  // namespace kestan::api
