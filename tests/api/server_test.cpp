// The server's framework behaviour over real HTTP: routing, methods, cross-origin headers,
// the refusals before any handler, and the body rejections in their order.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/bodies.hpp"
#include "api_test_client.hpp"

namespace kestan::api {
namespace {

using testing::kToken;
using testing::Reply;
using testing::RunningApi;
using verb = http::verb;

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// A router with one route of each kind, so the framework is checked on its own.
Router probe_router(std::atomic<int>* handler_runs) {
    Router r;
    r.add({"/api/probe/:session_id",
           {get([](RequestContext& rc) {
                core::json j = {{"id", rc.session_id()}};
                return json_response(j);
            }),
            post_json([handler_runs](RequestContext& rc) {
                ++*handler_runs;
                auto body = parse_session_create(rc.body());
                if (!body) return text_response(body.error().status, body.error().text);
                core::json j = {{"name", body->name}, {"bytes", rc.body().size()}};
                return json_response(j);
            })}});
    r.add({"/api/probe/:session_id/items/:item",
           {get([](RequestContext& rc) { return json_response(core::json{{"item", *rc.params.get("item")}}); })}});
    r.add({"/media/*path",
           {get([](RequestContext& rc) { return json_response(core::json{{"path", *rc.params.get("path")}}); })}});
    r.add({"/api/plain", {get([](RequestContext&) {
               Response res = json_response(core::json{{"ok", true}});
               res.set(http::field::vary, "accept-encoding");
               return res;
           })}});
    return r;
}

class ServerTest : public ::testing::Test {
protected:
    std::atomic<int> runs{0};
    RunningApi api{ApiContext{}, probe_router(&runs)};
};

TEST_F(ServerTest, RoutesNamedSegmentsAndCatchAll) {
    Reply r = api.get("/api/probe/42");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"id":42})");
    EXPECT_EQ(r.header("content-type"), "application/json");

    r = api.get("/api/probe/-7/items/a%20b");
    EXPECT_EQ(r.body, R"({"item":"a b"})");

    r = api.get("/media/Sessions/x%2Fy/a.m4a?t=1");
    EXPECT_EQ(r.body, R"({"path":"Sessions/x/y/a.m4a"})");
}

TEST_F(ServerTest, UnknownPathIs404WithCorsHeaders) {
    for (const char* target : {"/api/nothing", "/api/probe", "/api/probe/1/", "/elsewhere", "/"}) {
        Reply r = api.get(target);
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_EQ(r.body, "") << target;
        EXPECT_EQ(r.header("access-control-allow-origin"), "kestan://localhost") << target;
        EXPECT_EQ(r.header("vary"), kVary) << target;
    }
}

TEST_F(ServerTest, WrongMethodIs405WithAllow) {
    Reply r = api.request(verb::delete_, "/api/plain");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_EQ(r.body, "");

    r = api.request(verb::put, "/api/probe/1");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
    Reply get = api.get("/api/plain");
    Reply head = api.request(verb::head, "/api/plain");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // A Vary of the handler is kept and the cross-origin names follow it.
    EXPECT_EQ(get.header("vary"), std::string("accept-encoding, ") + kVary);
}

TEST_F(ServerTest, OptionsIsAPreflightOnAnyPathWithoutToken) {
    for (const char* target : {"/api/plain", "/api/nothing", "/media/a.m4a", "/auth/callback"}) {
        for (bool with_request_method : {false, true}) {
            std::vector<std::pair<std::string, std::string>> h = {{"Origin", "kestan://localhost"}};
            if (with_request_method) h.push_back({"Access-Control-Request-Method", "POST"});
            Reply r = api.request(verb::options, target, h, std::nullopt, /*with_token=*/false);
            EXPECT_EQ(r.status, 200u) << target;
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
            EXPECT_EQ(r.header("access-control-allow-headers"), "*");
            EXPECT_EQ(r.header("access-control-max-age"), "86400");
            EXPECT_EQ(r.header("access-control-allow-origin"), "kestan://localhost");
            EXPECT_EQ(r.header("vary"), kVary);
        }
    }
}

TEST_F(ServerTest, RefusesForeignHostOriginAndMissingToken) {
    struct Case {
        const char* name;
        verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        bool token;
        unsigned status;
        const char* detail;
    };
    std::string own = api.host();
    std::string other_port = "127.0.0.1:" + std::to_string(api.port() + 1);
    std::vector<Case> cases = {
        {"rebinding host",
         verb::get,
         "/api/plain",
         {{"Host", "evil.example:" + std::to_string(api.port())}},
         true,
         403,
         "Forbidden: unknown host"},
        {"other port", verb::get, "/api/plain", {{"Host", other_port}}, true, 403, "Forbidden: unknown host"},
        {"host without port", verb::get, "/api/plain", {{"Host", "127.0.0.1"}}, true, 403, "Forbidden: unknown host"},
        {"host on preflight",
         verb::options,
         "/api/plain",
         {{"Host", "evil.example"}},
         false,
         403,
         "Forbidden: unknown host"},
        {"localhost name",
         verb::get,
         "/api/plain",
         {{"Host", "localhost:" + std::to_string(api.port())}},
         true,
         200,
         nullptr},
        {"foreign origin",
         verb::get,
         "/api/plain",
         {{"Origin", "http://evil.example"}},
         true,
         403,
         "Forbidden: origin not allowed"},
        {"null origin", verb::get, "/api/plain", {{"Origin", "null"}}, true, 403, "Forbidden: origin not allowed"},
        {"foreign origin preflight",
         verb::options,
         "/api/plain",
         {{"Origin", "http://evil.example"}},
         false,
         403,
         "Forbidden: origin not allowed"},
        {"own origin", verb::get, "/api/plain", {{"Origin", "kestan://localhost"}}, true, 200, nullptr},
        {"no token", verb::get, "/api/plain", {}, false, 403, "Forbidden: missing or invalid API token"},
        {"no token on unknown api path",
         verb::get,
         "/api/nothing",
         {},
         false,
         403,
         "Forbidden: missing or invalid API token"},
        {"wrong token",
         verb::get,
         "/api/plain",
         {{"X-Kestan-Token", "0123456789abcdef0123456789abcdeX"}},
         false,
         403,
         "Forbidden: missing or invalid API token"},
        {"short token",
         verb::get,
         "/api/plain",
         {{"X-Kestan-Token", "0123"}},
         false,
         403,
         "Forbidden: missing or invalid API token"},
        {"media without token", verb::get, "/media/a.m4a", {}, false, 403, "Forbidden: missing or invalid API token"},
        {"media token in query", verb::get, std::string("/media/a.m4a?t=1&token=") + kToken, {}, false, 200, nullptr},
        {"media wrong query token",
         verb::get,
         "/media/a.m4a?token=nope",
         {},
         false,
         403,
         "Forbidden: missing or invalid API token"},
        {"query token is not enough on api",
         verb::get,
         std::string("/api/plain?token=") + kToken,
         {},
         false,
         403,
         "Forbidden: missing or invalid API token"},
        {"outside api needs no token", verb::get, "/elsewhere", {}, false, 404, nullptr},
    };
    for (const Case& c : cases) {
        Reply r = api.request(c.method, c.target, c.headers, std::nullopt, c.token);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.detail) {
            EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
            EXPECT_EQ(r.body, core::ordered_json({{"detail", c.detail}}).dump()) << c.name;
            EXPECT_EQ(r.header("access-control-allow-origin"), "kestan://localhost") << c.name;
        }
    }
}

// The checks read the first Host, Origin and token; a request that carries two of one is
// refused whatever the first says, before any handler.
TEST_F(ServerTest, RefusesARepeatedHostOriginOrToken) {
    const std::string host = "Host: " + api.host() + "\r\n";
    const std::string token = std::string("X-Kestan-Token: ") + kToken + "\r\n";
    const std::string own_origin = "Origin: kestan://localhost\r\n";
    struct Case {
        const char* name;
        std::string target, headers;
        const char* detail;  // none: served
    };
    const std::vector<Case> cases = {
        {"one of each", "/api/plain", host + token + own_origin, nullptr},
        {"own host then another", "/api/plain", host + "Host: evil.example\r\n" + token,
         "Forbidden: repeated Host header"},
        {"own host twice", "/api/plain", host + host + token, "Forbidden: repeated Host header"},
        {"right token then a wrong one", "/api/plain", host + token + "X-Kestan-Token: nope\r\n",
         "Forbidden: repeated API token"},
        {"right token twice, other spelling", "/api/plain", host + token + "x-kestan-token: " + kToken + "\r\n",
         "Forbidden: repeated API token"},
        {"two tokens on media", "/media/a.m4a", host + token + token, "Forbidden: repeated API token"},
        {"own origin then another", "/api/plain", host + token + own_origin + "Origin: http://evil.example\r\n",
         "Forbidden: repeated Origin header"},
    };
    for (const Case& c : cases) {
        std::string out = api.raw("GET " + c.target + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        if (!c.detail) {
            EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << c.name << ": " << out;
            continue;
        }
        EXPECT_TRUE(out.starts_with("HTTP/1.1 403")) << c.name << ": " << out;
        EXPECT_TRUE(out.ends_with("\r\n\r\n" + core::ordered_json({{"detail", c.detail}}).dump()))
            << c.name << ": " << out;
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ServerTest, PathParameterRejection) {
    Reply r = api.get("/api/probe/abc");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `abc` to a `i64`");

    r = api.get("/api/probe/99999999999999999999");
    EXPECT_EQ(r.status, 400u);

    // A leading "+" is an integer's sign like "-"; alone or doubled it is no integer.
    EXPECT_EQ(api.get("/api/probe/%2B5").body, R"({"id":5})");
    for (const char* bad : {"/api/probe/%2B", "/api/probe/%2B-5", "/api/probe/%2B%2B5", "/api/probe/-"})
        EXPECT_EQ(api.get(bad).status, 400u) << bad;

    r = api.get("/api/probe/x1/items/a");
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse value at index 0 with value `x1` to a `i64`");
}

TEST_F(ServerTest, BodyRejectionsComeInTheirOrder) {
    const std::string good = R"({"name":"n","start_time":1,"end_time":2})";
    std::string big(3 * 1024 * 1024, ' ');
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> content_type;
        std::string body;
        unsigned status;
        std::string text_prefix;
    };
    std::vector<Case> cases = {
        // The path is checked first, then the content type, then the size, then the JSON.
        {"bad id before content type", "/api/probe/abc", "text/plain", good, 400, "Invalid URL: "},
        {"content type before size", "/api/probe/1", "text/plain", big, 415,
         "Expected request with `Content-Type: application/json`"},
        {"no content type", "/api/probe/1", std::nullopt, good, 415,
         "Expected request with `Content-Type: application/json`"},
        {"size before syntax", "/api/probe/1", "application/json", big, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"empty body", "/api/probe/1", "application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"not json", "/api/probe/1", "application/json", "{name", 400, "Failed to parse the request body as JSON: "},
        {"wrong shape", "/api/probe/1", "application/json", "[1]", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"charset parameter", "/api/probe/1", "application/json; charset=utf-8", good, 200, ""},
        {"capital letters", "/api/probe/1", "APPLICATION/JSON", good, 200, ""},
        {"+json subtype", "/api/probe/1", "application/vnd.kestan+json", good, 200, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (c.content_type) h.push_back({"Content-Type", *c.content_type});
        Reply r = api.request(verb::post, c.target, h, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.body.starts_with(c.text_prefix)) << c.name << ": " << r.body.substr(0, 200);
        if (c.status != 200) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

TEST_F(ServerTest, BodyOfExactlyTheLimitIsRead) {
    std::string json = R"({"name":"n","start_time":1,"end_time":2})";
    std::string body = json + std::string(kBodyLimit - json.size(), ' ');
    ASSERT_EQ(body.size(), 2'097'152u);
    Reply r = api.post_json("/api/probe/1", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"bytes":2097152,"name":"n"})");

    r = api.post_json("/api/probe/1", body + " ");
    EXPECT_EQ(r.status, 413u);
}

TEST_F(ServerTest, RefusedBodyNeverRunsTheHandler) {
    runs = 0;
    api.request(verb::post, "/api/probe/1", {{"Content-Type", "text/plain"}}, R"({"name":"n"})");
    api.post_json("/api/probe/1", std::string(kBodyLimit + 10, ' '));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string h = "Host: " + api.host() + "\r\nX-Kestan-Token: " + kToken + "\r\n";
    std::string two =
        "GET /api/plain HTTP/1.1\r\n" + h + "\r\n" + "GET /api/probe/5 HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n";
    std::string out = api.raw(two);
    EXPECT_NE(out.find(R"({"ok":true})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":5})"), std::string::npos) << out;
}

// Every descriptor below a lowered limit taken, for one scope; all given back afterwards.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 2;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::atoi(e.path().filename().c_str());
            highest = std::max(highest, fd);
        }
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

TEST(AcceptLoop, BacksOffWhileOutOfDescriptorsAndServesOnceThereAreSome) {
    RunningApi api;
    // The client's socket is made first: connecting needs no new descriptor, accepting does.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(api.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint64_t attempts = 0;
    {
        DescriptorsExhausted none;
        ASSERT_TRUE(none.exhausted());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The connection waits in the backlog and every accept fails with EMFILE; in a second,
        // a loop that retried at once would try many thousand times.
        const std::uint64_t before = api.server->accept_attempts();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        attempts = api.server->accept_attempts() - before;
    }
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 10u);

    // With descriptors back, the waiting connection is taken and served.
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /api/status HTTP/1.1\r\nHost: " + api.host() + "\r\nX-Kestan-Token: " + kToken +
                            "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[64] = {};
    ssize_t n = ::recv(client, buf, sizeof buf - 1, 0);
    ::close(client);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 200")) << buf;
}

TEST(ApiError, ErrorBodyEscapesOnlyWhatJsonNeeds) {
    Response r = error_response(ApiError{"bad \"x\"\nline 会话/路径", 404});
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    EXPECT_EQ(r.body(), "{\"detail\":\"bad \\\"x\\\"\\nline 会话/路径\"}");
    EXPECT_EQ(error_response(ApiError{"Session not found", 404}).body(), R"({"detail":"Session not found"})");
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace kestan::api
