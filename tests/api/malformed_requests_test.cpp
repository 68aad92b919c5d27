// A fixed corpus of broken requests: the server answers or closes, never crashes, and the
// next ordinary request is still served.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api_test_client.hpp"
#include "core/db.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::kToken;
using testing::RunningApi;

class MalformedRequestsTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
    }
};

TEST_F(MalformedRequestsTest, CorpusNeverBreaksTheServer) {
    RunningApi api;
    const std::string host = "Host: " + api.host() + "\r\n";
    const std::string tok = std::string("X-Kestan-Token: ") + kToken + "\r\n";
    auto post = [&](const std::string& path, const std::string& extra, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\n" + host + tok + extra + "\r\n" + body;
    };
    auto json_post = [&](const std::string& path, const std::string& body) {
        return post(path, fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size()), body);
    };
    struct Case {
        std::string name;
        std::string bytes;
        // The status line the answer must start with; empty: answering or closing are both fine.
        std::string expect;
    };
    std::vector<Case> corpus = {
        {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400"},
        {"no version", "GET /api/sessions\r\n\r\n", "HTTP/1.1 400"},
        {"bad version", "GET /api/sessions HTTP/9.x\r\n" + host + "\r\n", "HTTP/1.1 400"},
        {"lower-case method", "get /api/sessions HTTP/1.1\r\n" + host + "\r\n", ""},
        {"unknown method", "BREW /api/sessions HTTP/1.1\r\n" + host + tok + "\r\n", "HTTP/1.1 405"},
        {"space in target", "GET /api/ses sions HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400"},
        {"header without colon", "GET /api/sessions HTTP/1.1\r\n" + host + "Broken header\r\n\r\n", "HTTP/1.1 400"},
        {"huge header", "GET /api/sessions HTTP/1.1\r\n" + host + "X-Big: " + std::string(200000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"many headers",
         "GET /api/sessions HTTP/1.1\r\n" + host +
             [] {
                 std::string h;
                 for (int i = 0; i < 8000; ++i) h += fmt::format("X-H{}: v\r\n", i);
                 return h;
             }() +
             "\r\n",
         "HTTP/1.1 431"},
        {"no host", "GET /api/sessions HTTP/1.1\r\n" + tok + "\r\n", "HTTP/1.1 403"},
        {"non-numeric length", post("/api/sessions", "Content-Type: application/json\r\nContent-Length: abc\r\n", "{}"),
         "HTTP/1.1 400"},
        {"negative length", post("/api/sessions", "Content-Type: application/json\r\nContent-Length: -5\r\n", "{}"),
         "HTTP/1.1 400"},
        {"two lengths",
         post("/api/sessions", "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n", "{}"),
         "HTTP/1.1 400"},
        {"length beyond the limit",
         post("/api/sessions", "Content-Type: application/json\r\nContent-Length: 99999999999\r\n", "{"),
         "HTTP/1.1 413"},
        {"length longer than sent",
         post("/api/sessions", "Content-Type: application/json\r\nContent-Length: 50\r\n", "{}"), ""},
        {"bad chunk",
         post("/api/sessions", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
              "zz\r\n{}\r\n0\r\n\r\n"),
         "HTTP/1.1 400"},
        {"chunked over limit",
         post("/api/sessions", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
              "300000\r\n" + std::string(0x300000, ' ') + "\r\n0\r\n\r\n"),
         "HTTP/1.1 413"},
        {"invalid utf-8 json", json_post("/api/sessions", "{\"name\":\"\xc3\x28\",\"start_time\":1,\"end_time\":2}"),
         "HTTP/1.1 400"},
        {"invalid utf-8 path", "GET /api/sessions/\xff\xfe HTTP/1.1\r\n" + host + tok + "\r\n", ""},
        {"invalid utf-8 header", "GET /api/sessions HTTP/1.1\r\n" + host + tok + "X-A: \xff\xfe\r\n\r\n",
         "HTTP/1.1 200"},
        {"json array", json_post("/api/sessions", "[\"n\",1,2]"), "HTTP/1.1 422"},
        {"json number", json_post("/api/sessions", "12"), "HTTP/1.1 422"},
        {"json nested deep", json_post("/api/sessions", "{\"x\":" + std::string(5000, '[') + "}"), "HTTP/1.1 400"},
        {"json truncated", json_post("/api/sessions", "{\"name\":\"n\",\"start"), "HTTP/1.1 400"},
        {"json wrong member types", json_post("/api/sessions", R"({"name":["n"],"start_time":{},"end_time":true})"),
         "HTTP/1.1 422"},
        {"id overflow", "GET /api/sessions/9223372036854775808 HTTP/1.1\r\n" + host + tok + "\r\n", "HTTP/1.1 400"},
        {"percent junk", "GET /api/sessions/%zz%00 HTTP/1.1\r\n" + host + tok + "\r\n", "HTTP/1.1 400"},
        {"absolute target", "GET http://127.0.0.1/api/sessions HTTP/1.1\r\n" + host + tok + "\r\n", "HTTP/1.1 404"},
        {"only a request line, then silence", "GET /api/sessions HTTP/1.1\r\n", ""},
        {"empty", "", ""},
    };
    const std::string ok = "GET /api/sessions HTTP/1.1\r\n" + host + tok + "Connection: close\r\n\r\n";
    for (const Case& c : corpus) {
        std::string out = api.raw(c.bytes, 200);
        if (!c.expect.empty()) {
            EXPECT_TRUE(out.starts_with(c.expect)) << c.name << ": " << out.substr(0, 120);
        }
        // The server is still there and serves the next request.
        std::string next = api.raw(ok, 2000);
        EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << "after " << c.name << ": " << next.substr(0, 120);
    }
}

}  // namespace
}  // namespace kestan::api
