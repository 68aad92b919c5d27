// The feedback and analytics relays over real HTTP, forwarding to the loopback fake AI server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ai/ai_client.hpp"
#include "api_test_client.hpp"
#include "fake_ai_server.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using core::json;
using fakes::FakeAiServer;
using fakes::ScriptedReply;
using testing::Reply;
using testing::RunningApi;
using verb = http::verb;

// A loopback port with nobody listening.
std::string dead_server() {
    auto fd = bind_loopback_listener(0);
    EXPECT_TRUE(fd.has_value());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(*fd);
    return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

class RelayRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        env_.set("KESTAN_AI_SERVER_URL", fake.base_url() + "/");
        ctx.clock = &clock;
    }

    Reply send(const RunningApi& api, const std::string& path, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return api.request(verb::post, path, std::move(headers), body);
    }

    std::string detail(const Reply& r) { return json::parse(r.body).value("detail", "<none>"); }

    FakeAiServer fake;
    platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1797328800123))};
    ApiContext ctx;
};

TEST_F(RelayRoutesTest, FeedbackIsRelayedWithItsRequestId) {
    RunningApi api(ctx);
    fake.enqueue("POST", "/api/v1/feedback/submit",
                 ScriptedReply::json(200, {{"id", 7}, {"request_id", "server-own"}}));
    Reply r = send(api, "/api/feedback/submit", R"({"body":"  很好用 ","platform":"linux"})",
                   {{"Authorization", "Bearer   tok-1  "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"id":7,"request_id":"desktop-1797328800123"})");
    auto sent = fake.requests_to("/api/v1/feedback/submit");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"app_version":null,"body":"  很好用 ","client_error_summary":null,"client_locale":null,)"
        R"("client_log_ref":null,"client_request_id":null,"contact_email":null,"platform":"linux","source":null})");
    EXPECT_EQ(sent[0].header("X-Request-ID"), "desktop-1797328800123");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");

    // A scheme word in lower case is no bearer token: relayed without one.
    fake.clear_requests();
    EXPECT_EQ(send(api, "/api/feedback/submit", R"({"body":"x"})", {{"Authorization", "bearer tok"}}).status, 200u);
    sent = fake.requests_to("/api/v1/feedback/submit");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    // Only the required member given: every optional key still goes out, as null.
    EXPECT_EQ(sent[0].body,
              R"({"app_version":null,"body":"x","client_error_summary":null,"client_locale":null,)"
              R"("client_log_ref":null,"client_request_id":null,"contact_email":null,"platform":null,"source":null})");
}

// The feedback relay names its own service once, not the AI service's name on top.
TEST_F(RelayRoutesTest, AnUnreadableFeedbackReplyNamesTheFeedbackServiceOnly) {
    RunningApi api(ctx);
    fake.enqueue("POST", "/api/v1/feedback/submit", ScriptedReply::text(200, "<html>"));
    Reply r = send(api, "/api/feedback/submit", R"({"body":"x"})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(detail(r).starts_with("反馈服务响应无效: Failed to read JSON: ")) << detail(r);
    EXPECT_EQ(detail(r).find("AI 服务"), std::string::npos) << detail(r);
}

TEST_F(RelayRoutesTest, FeedbackRepliesAndFailures) {
    RunningApi api(ctx);
    struct Case {
        const char* name;
        ScriptedReply reply;
        unsigned status;
        std::string answer;  // the whole body on 200, the detail otherwise
    } cases[] = {
        {"array", ScriptedReply::json(200, json::array({1, 2})), 200,
         R"({"ok":true,"request_id":"desktop-1797328800123"})"},
        {"string", ScriptedReply::json(200, "fine"), 200, R"({"ok":true,"request_id":"desktop-1797328800123"})"},
        {"401 detail", ScriptedReply::json(401, {{"detail", "登录已过期"}}), 401, "登录已过期"},
        {"message", ScriptedReply::json(400, {{"message", "太长了"}}), 400, "太长了"},
        {"422 detail array", ScriptedReply::text(422, R"(  {"detail":[{"loc":["body"]}]}  )", "application/json"), 422,
         R"({"detail":[{"loc":["body"]}]})"},
        {"503 empty", ScriptedReply::text(503, ""), 503, "反馈服务请求失败 (503)"},
        {"500 text", ScriptedReply::text(500, "\n upstream down \n"), 500, "upstream down"},
    };
    for (const auto& c : cases) {
        fake.enqueue("POST", "/api/v1/feedback/submit", c.reply);
        Reply r = send(api, "/api/feedback/submit", R"({"body":"x"})");
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(c.status == 200 ? r.body : detail(r), c.answer) << c.name;
    }
    // A success reply that breaks off is an unreadable reply, not a lost connection.
    fake.enqueue("POST", "/api/v1/feedback/submit", ScriptedReply::cut(200, R"({"ok":true,"id":"f-1"})"));
    Reply cut = send(api, "/api/feedback/submit", R"({"body":"x"})");
    EXPECT_EQ(cut.status, 502u);
    EXPECT_TRUE(detail(cut).starts_with("反馈服务响应无效: ")) << detail(cut);

    // 204 without a body is no JSON value.
    fake.enqueue("POST", "/api/v1/feedback/submit", ScriptedReply::text(204, ""));
    Reply r = send(api, "/api/feedback/submit", R"({"body":"x"})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(detail(r).starts_with("反馈服务响应无效: ")) << detail(r);

    // Body refusals are the reader's, and nothing goes out.
    fake.clear_requests();
    EXPECT_EQ(send(api, "/api/feedback/submit", R"({"contact_email":"a@b"})").status, 422u);
    EXPECT_EQ(send(api, "/api/feedback/submit", R"({"body":)").status, 400u);
    EXPECT_EQ(fake.requests().size(), 0u);

    env_.set("KESTAN_AI_SERVER_URL", dead_server());
    r = send(api, "/api/feedback/submit", R"({"body":"x"})");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(detail(r).starts_with("反馈服务连接失败: ")) << detail(r);
}

TEST_F(RelayRoutesTest, AnalyticsChecksInOrder) {
    RunningApi api(ctx);
    const std::string big_props = fmt::format(R"({{"k":"{}"}})", std::string(2048 - 8, 'a'));  // 2048 bytes
    struct Case {
        std::string body;
        unsigned status;
        std::string detail;
    } cases[] = {
        {R"({"event_id":"","event_name":"  ","event_time":"","platform":"web"})", 400, "event_name 不能为空"},
        {R"({"event_id":" ","event_name":"a","event_time":"","platform":"web"})", 400, "event_id 不能为空"},
        {R"({"event_id":"1","event_name":"a","event_time":"\t","platform":"web"})", 400, "event_time 不能为空"},
        {R"({"event_id":"1","event_name":"a","event_time":"t","platform":"Web"})", 400, "platform 仅支持 desktop/web"},
        {R"({"event_id":"1","event_name":"a","event_time":"t","platform":"desktop "})", 400,
         "platform 仅支持 desktop/web"},
        {R"({"event_id":"1","event_name":"a","event_time":"t","platform":"web","props":)" + big_props + "}", 200, ""},
        {R"({"event_id":"1","event_name":"a","event_time":"t","platform":"web","props":{"k":")" +
             std::string(2041, 'a') + R"("}})",
         400, "props 过大"},
        // Multi-byte characters count in UTF-8 bytes: 683 three-byte characters + 8 = 2057.
        {R"({"event_id":"1","event_name":"a","event_time":"t","platform":"web","props":{"k":")" +
             [] {
                 std::string s;
                 for (int i = 0; i < 683; ++i) s += "字";
                 return s;
             }() +
             R"("}})",
         400, "props 过大"},
    };
    for (const auto& c : cases) {
        Reply r = send(api, "/api/analytics/track", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 90);
        if (c.status == 400) {
            EXPECT_EQ(detail(r), c.detail) << c.body.substr(0, 90);
        }
    }
    EXPECT_EQ(fake.count("/api/v1/analytics/track"), 1u);
    EXPECT_EQ(send(api, "/api/analytics/track", R"({"event_id":"1","event_name":"a","platform":"web"})").status, 422u);
}

TEST_F(RelayRoutesTest, AnalyticsForwardingAndItsFailures) {
    RunningApi api(ctx);
    Reply r = send(api, "/api/analytics/track",
                   R"({"event_id":" e1 ","event_name":" opened ","event_time":" 2026-12-15T10:00:00+00:00 ",)"
                   R"("platform":"desktop","user_id":" u ","app_version":" 1.1.4 ","props":null})",
                   {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(r.body, R"({"ok":true})");
    auto sent = fake.requests_to("/api/v1/analytics/track");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"app_version":" 1.1.4 ","event_id":"e1","event_name":"opened","event_time":"2026-12-15T10:00:00+00:00",)"
        R"("platform":"desktop","props":{},"session_id":null,"user_id":" u "})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("X-Request-ID"), std::nullopt);

    const std::string event = R"({"event_id":"1","event_name":"a","event_time":"t","platform":"web","props":{"n":1}})";
    fake.enqueue("POST", "/api/v1/analytics/track", ScriptedReply::json(500, {{"detail", "down"}}));
    EXPECT_EQ(send(api, "/api/analytics/track", event).body, R"({"ok":false})");
    // The reply's body is never read: a success that breaks off still counts.
    fake.enqueue("POST", "/api/v1/analytics/track", ScriptedReply::cut(200, R"({"accepted":true})"));
    EXPECT_EQ(send(api, "/api/analytics/track", event).body, R"({"ok":true})");
    EXPECT_EQ(fake.requests_to("/api/v1/analytics/track").back().json()["props"], json({{"n", 1}}));

    env_.set("KESTAN_AI_SERVER_URL", dead_server());
    ::testing::internal::CaptureStderr();
    r = send(api, "/api/analytics/track", event);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":false})");
    EXPECT_NE(log.find("analytics track failed: "), std::string::npos) << log;
}

TEST_F(RelayRoutesTest, AnalyticsWithoutAConfiguredServerFailsQuietly) {
    env_.unset("KESTAN_AI_SERVER_URL");
    if (ai::ai_server_configured()) GTEST_SKIP() << "this build names a default AI server";
    // Holding the loopback fallback's port without listening makes every connection to it refused.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8777);
    const bool port_held = ::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;

    RunningApi api(ctx);
    ::testing::internal::CaptureStderr();
    Reply r = send(api, "/api/analytics/track",
                   R"({"event_id":"1","event_name":"opened","event_time":"t","platform":"desktop"})");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ::close(held);
    EXPECT_EQ(r.status, 200u);
    // Whatever else may listen there answers for itself; a refused fallback is {"ok": false}.
    if (port_held) {
        EXPECT_EQ(r.body, R"({"ok":false})");
    }
    EXPECT_EQ(log.find("analytics"), std::string::npos) << log;
    // The checks still answer as always.
    EXPECT_EQ(detail(send(api, "/api/analytics/track",
                          R"({"event_id":"1","event_name":" ","event_time":"t",)"
                          R"("platform":"desktop"})")),
              "event_name 不能为空");
}

TEST_F(RelayRoutesTest, AnalyticsPropsAreMeasuredAsCompactUtf8) {
    RunningApi api(ctx);
    auto repeat = [](const std::string& unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string head = R"({"event_id":"1","event_name":"a","event_time":"t","platform":"web")";
    // {"k":"..."} is 8 bytes around the string's own bytes.
    struct Case {
        const char* name;
        std::string props;    // as sent
        std::string compact;  // what the relay must forward
        unsigned status;
    } cases[] = {
        {"680 three-byte characters: 2048", R"({"k":")" + repeat("字", 680) + R"("})",
         R"({"k":")" + repeat("字", 680) + R"("})", 200},
        {"one byte more: 2049", R"({"k":")" + repeat("字", 680) + R"(a"})", "", 400},
        {"1020 two-byte characters: 2048", R"({"k":")" + repeat("é", 1020) + R"("})",
         R"({"k":")" + repeat("é", 1020) + R"("})", 200},
        {"blanks of the body do not count", R"({ "k" :   ")" + std::string(2040, 'a') + R"("  })",
         R"({"k":")" + std::string(2040, 'a') + R"("})", 200},
        {"escapes count as written", R"({"k":")" + repeat("\\n", 1020) + R"(x"})", "", 400},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        Reply r = send(api, "/api/analytics/track", head + R"(,"props":)" + c.props + "}");
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r.body, R"({"ok":true})") << c.name;
            auto sent = fake.requests_to("/api/v1/analytics/track");
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].json()["props"].dump(), c.compact) << c.name;
        } else {
            EXPECT_EQ(detail(r), "props 过大") << c.name;
            EXPECT_EQ(fake.count("/api/v1/analytics/track"), 0u) << c.name;
        }
    }

    // No props at all: the event carries an empty object.
    fake.clear_requests();
    EXPECT_EQ(send(api, "/api/analytics/track", head + "}").body, R"({"ok":true})");
    auto sent = fake.requests_to("/api/v1/analytics/track");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"app_version":null,"event_id":"1","event_name":"a","event_time":"t",)"
                            R"("platform":"web","props":{},"session_id":null,"user_id":null})");
}

}  // namespace
}  // namespace kestan::api
