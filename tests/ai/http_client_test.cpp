// The blocking HTTP client against the loopback fake.
#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "fake_ai_server.hpp"

namespace kestan::platform {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAiServer;
using fakes::ScriptedReply;
using ::testing::HasSubstr;

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheReply) {
    FakeAiServer fake;
    ScriptedReply r = ScriptedReply::text(201, "made", "text/plain");
    r.headers.emplace_back("X-Trace", "t-9");
    fake.enqueue("PUT", "/thing", r);
    HttpRequest req;
    req.method = "PUT";
    req.url = fake.base_url() + "/thing?x=1";
    req.headers = {{"Content-Type", "application/octet-stream"}, {"X-Request-ID", "desktop-1"}};
    req.body = std::string("a\0b", 3);
    auto reply = http_request(req);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "made");
    EXPECT_EQ(reply->header("x-trace"), "t-9");

    auto got = fake.requests().at(0);
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.target, "/thing?x=1");
    EXPECT_EQ(got.body, std::string("a\0b", 3));
    EXPECT_EQ(got.header("X-Request-ID"), "desktop-1");
    EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(got.header("Expect"));
}

TEST(HttpClient, StatusErrorsCarryTheReply) {
    FakeAiServer fake;
    fake.enqueue("GET", "/x", ScriptedReply::json(418, {{"detail", "teapot"}}));
    auto r = http_get(fake.base_url() + "/x", 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_status());
    EXPECT_EQ(r.error().message, "HTTP 418");
    EXPECT_EQ(r.error().reply.status, 418);
    EXPECT_EQ(r.error().reply.body, R"({"detail":"teapot"})");
    // 399 is still a success.
    fake.enqueue("GET", "/x", ScriptedReply::text(399, "fine"));
    EXPECT_EQ(http_get(fake.base_url() + "/x", 2s).value().status, 399);
}

TEST(HttpClient, TimeoutBoundsTheWholeExchange) {
    FakeAiServer fake;
    fake.enqueue("GET", "/slow", ScriptedReply::stalled(5s));
    auto t0 = std::chrono::steady_clock::now();
    auto r = http_get(fake.base_url() + "/slow", 150ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_status());
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(r.error().reply.status, 0);
    EXPECT_LT(took, 3s);
}

TEST(HttpClient, LongBodyIsCutAndMarked) {
    FakeAiServer fake;
    fake.enqueue("GET", "/big", ScriptedReply::text(200, std::string(100'000, 'a')));
    fake.enqueue("GET", "/big", ScriptedReply::text(500, std::string(100'000, 'b')));
    HttpRequest req;
    req.url = fake.base_url() + "/big";
    req.max_body_bytes = 1000;
    auto ok = http_request(req);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->body_truncated);
    EXPECT_LE(ok->body.size(), 1000u);
    EXPECT_THAT(ok->body_error, HasSubstr("1000"));
    auto err = http_request(req);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().is_status());
    EXPECT_TRUE(err.error().reply.body_truncated);
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
    FakeAiServer fake;
    HttpRequest req;
    req.url = fake.base_url() + "/x";
    for (auto bad : {HttpHeaders{{"X-A", "v\r\nX-Injected: 1"}}, HttpHeaders{{"X A", "v"}}, HttpHeaders{{"", "v"}}}) {
        req.headers = bad;
        EXPECT_FALSE(http_request(req));
    }
    req.headers.clear();
    req.bearer_token = "tok\r\nX-Injected: 1";
    EXPECT_FALSE(http_request(req));
    EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, RedirectIsNotFollowed) {
    FakeAiServer fake;
    ScriptedReply moved = ScriptedReply::text(307, "");
    moved.headers.emplace_back("Location", fake.base_url() + "/there");
    fake.enqueue("POST", "/here", moved);
    HttpRequest req;
    req.method = "POST";
    req.url = fake.base_url() + "/here";
    req.bearer_token = "secret";
    auto r = http_request(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(fake.count("/there"), 0u);
}

TEST(HttpClient, ManyThreadsAtOnce) {
    FakeAiServer fake;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto r = http_post(fake.base_url() + "/api/v1/analytics/track",
                                   fmt::format(R"({{"t":{},"i":{}}})", t, i), "application/json", 5s);
                if (r && r->status == 200) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 80);
    EXPECT_EQ(fake.count("/api/v1/analytics/track"), 80u);
}

TEST(HttpClient, BearerOnlyOverHttpsOrLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://ai.example.test/api", true},
        {"HTTPS://ai.example.test", true},
        {"http://127.0.0.1:8777/x", true},
        {"http://127.8.9.10/x", true},
        {"http://localhost:1/x", true},
        {"http://[::1]:80/x", true},
        {"http://ai.example.test/x", false},
        {"http://192.168.1.5:8777/x", false},
        {"http://127.0.0.1.example.test/x", false},
        {"http://128.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_allows_bearer(c.url), c.allowed) << c.url;
}

TEST(HttpClient, PercentEncodingKeepsOneSegment) {
    EXPECT_EQ(percent_encode_path_segment("task-1_A.b~"), "task-1_A.b~");
    EXPECT_EQ(percent_encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(percent_encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(percent_encode_path_segment("."), "%2E");
    EXPECT_EQ(percent_encode_path_segment("任"), "%E4%BB%BB");
}

}  // namespace
}  // namespace kestan::platform
