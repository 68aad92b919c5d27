// The conventions of the server on the real route table: method refusals with their Allow
// lists, HEAD, unknown paths, preflights, path rejections before any database work, and the
// bearer rule of the one route that answers 401 for it.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "ai/ai_jobs.hpp"
#include "ai/job_pool.hpp"
#include "api/json_body.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/paths.hpp"
#include "core/session_results.hpp"
#include "fake_ai_server.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
using verb = http::verb;
namespace fs = std::filesystem;

constexpr const char* kOwn = "kestan://localhost";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

std::string detail_of(const Reply& r) {
    auto j = core::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>()
                                                                            : "<" + r.body + ">";
}

class RouteTableTest : public kestan::testing::TempEnvTest {};

TEST_F(RouteTableTest, WrongMethodListsTheRegisteredMethods) {
    RunningApi api;
    struct Case {
        verb method;
        const char* target;
        const char* allow;
    };
    const Case cases[] = {
        {verb::delete_, "/api/status", "GET,HEAD"},
        {verb::post, "/api/status", "GET,HEAD"},
        {verb::get, "/api/start", "POST"},
        {verb::put, "/api/config", "GET,HEAD,POST"},
        {verb::delete_, "/api/analysis-templates", "GET,HEAD,PUT"},
        {verb::post, "/api/sessions/1", "GET,HEAD,PATCH,DELETE"},
        {verb::get, "/api/sessions/1/analysis-templates/x", "DELETE"},
        {verb::get, "/api/sessions/1/analysis-templates/add", "POST"},
        {verb::post, "/media/a.m4a", "GET,HEAD"},
    };
    for (const Case& c : cases) {
        Reply r = api.request(c.method, c.target);
        EXPECT_EQ(r.status, 405u) << c.target;
        EXPECT_EQ(r.header("allow"), c.allow) << c.target;
        EXPECT_EQ(r.body, "") << c.target;
        EXPECT_EQ(r.header("access-control-allow-origin"), kOwn) << c.target;
        EXPECT_EQ(r.header("vary"), kVary) << c.target;
    }
}

TEST_F(RouteTableTest, HeadOnStatusAnswersLikeGetWithoutBody) {
    RunningApi api;
    Reply get = api.get("/api/status");
    Reply head = api.request(verb::head, "/api/status");
    ASSERT_EQ(get.status, 200u) << get.body;
    ASSERT_FALSE(get.body.empty());
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    // Every header, the length of the GET body and the no-cache pair included.
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(head.header("pragma"), "no-cache");
}

TEST_F(RouteTableTest, UnknownPathsAre404WithCrossOriginHeaders) {
    RunningApi api;
    for (const char* target : {"/api/nothing", "/api/sessions/", "/api/sessions/1/nothing", "/api/status/x", "/media",
                               "/media/", "/", "/index.html"}) {
        for (bool with_origin : {false, true}) {
            std::vector<std::pair<std::string, std::string>> h;
            if (with_origin) h.push_back({"Origin", kOwn});
            Reply r = api.get(target, h);
            EXPECT_EQ(r.status, 404u) << target;
            EXPECT_EQ(r.body, "") << target;
            EXPECT_EQ(r.header("access-control-allow-origin"), kOwn) << target;
            EXPECT_EQ(r.header("vary"), kVary) << target;
        }
    }
}

TEST_F(RouteTableTest, PreflightNeedsNoTokenAndNeverReachesARoute) {
    RunningApi api;
    // Paths with and without a route, a path whose id would be refused, and one whose method
    // has no registration: a preflight is answered before all of that.
    for (const char* target :
         {"/api/status", "/api/sessions/abc", "/api/start", "/api/nothing", "/media/a.m4a", "/auth/callback"}) {
        for (int variant = 0; variant < 4; ++variant) {
            const bool with_origin = variant & 1, with_request_method = variant & 2;
            std::vector<std::pair<std::string, std::string>> h;
            if (with_origin) h.push_back({"Origin", kOwn});
            if (with_request_method) h.push_back({"Access-Control-Request-Method", "DELETE"});
            Reply r = api.request(verb::options, target, h, std::nullopt, /*with_token=*/false);
            const std::string what =
                fmt::format("{} origin={} request-method={}", target, with_origin, with_request_method);
            EXPECT_EQ(r.status, 200u) << what;
            EXPECT_EQ(r.body, "") << what;
            EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS") << what;
            EXPECT_EQ(r.header("access-control-allow-headers"), "*") << what;
            EXPECT_EQ(r.header("access-control-max-age"), "86400") << what;
            EXPECT_EQ(r.header("access-control-allow-origin"), kOwn) << what;
            EXPECT_EQ(r.header("vary"), kVary) << what;
            EXPECT_FALSE(r.has("allow")) << what;
        }
    }
}

TEST_F(RouteTableTest, BadSessionIdIsRefusedBeforeAnyDatabaseWork) {
    RunningApi api;
    const fs::path db_file = root().database();
    ASSERT_FALSE(fs::exists(db_file));
    struct Case {
        verb method;
        const char* target;
        const char* text;
    };
    const Case cases[] = {
        {verb::get, "/api/sessions/abc", "Invalid URL: Cannot parse `abc` to a `i64`"},
        {verb::delete_, "/api/sessions/abc", "Invalid URL: Cannot parse `abc` to a `i64`"},
        {verb::get, "/api/sessions/1.5/transcription", "Invalid URL: Cannot parse `1.5` to a `i64`"},
        {verb::post, "/api/sessions/x/ai/run", "Invalid URL: Cannot parse `x` to a `i64`"},
        {verb::post, "/api/sessions/x/analysis-templates/t/sync",
         "Invalid URL: Cannot parse value at index 0 with value `x` to a `i64`"},
        {verb::delete_, "/api/sessions/9223372036854775808/analysis-templates/t",
         "Invalid URL: Cannot parse value at index 0 with value `9223372036854775808` to a `i64`"},
    };
    for (const Case& c : cases) {
        Reply r = api.request(c.method, c.target);
        EXPECT_EQ(r.status, 400u) << c.target;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
        EXPECT_EQ(r.body, c.text) << c.target;
        EXPECT_EQ(r.header("access-control-allow-origin"), kOwn) << c.target;
    }
    EXPECT_FALSE(fs::exists(db_file)) << "a refused path parameter reached the database";

    // The same route with a good id does open the database (and fails on its missing tables),
    // so the check above can see it.
    Reply ok = api.get("/api/sessions/1");
    EXPECT_EQ(ok.status, 500u) << ok.body;
    EXPECT_TRUE(fs::exists(db_file));
}

// The body limit on a real JSON route: the limit itself is read, one byte more is refused
// without creating anything.
class SessionListBodyTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
    }
    static std::size_t session_count(const RunningApi& api) {
        Reply r = api.get("/api/sessions");
        EXPECT_EQ(r.status, 200u) << r.body;
        auto j = core::json::parse(r.body, nullptr, false);
        return j.is_array() ? j.size() : 0;
    }
};

TEST_F(SessionListBodyTest, BodyLimitOnCreate) {
    RunningApi api;
    const std::string json = R"({"name":"长会议","start_time":1700000000,"end_time":1700000060})";
    const std::string at_limit = json + std::string(kBodyLimit - json.size(), ' ');
    ASSERT_EQ(at_limit.size(), 2'097'152u);
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string text;  // the plain-text refusal, for a refused body
    };
    const Case cases[] = {
        {"three MiB", json + std::string(3u << 20, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"one byte over", at_limit + " ", 413, "Failed to buffer the request body: length limit exceeded"},
        {"exactly the limit", at_limit, 200, ""},
    };
    std::size_t expected_rows = 0;
    for (const Case& c : cases) {
        Reply r = api.post_json("/api/sessions", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
        if (c.status == 200) {
            ++expected_rows;
            EXPECT_EQ(core::json::parse(r.body, nullptr, false).value("name", ""), "长会议") << c.name;
        } else {
            EXPECT_EQ(r.body, c.text) << c.name;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(r.header("access-control-allow-origin"), kOwn) << c.name;
        }
        EXPECT_EQ(session_count(api), expected_rows) << c.name;
    }
}

// The bearer rule as the template addition with run_now applies it: the 401 comes after the
// added entries are saved; a good token reaches the AI server.
class BearerRuleTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        env_.set("KESTAN_AI_SERVER_URL", fake.base_url());
    }
    void TearDown() override {
        EXPECT_TRUE(ai::job_pool().wait_idle(std::chrono::seconds(60)));
        TempEnvTest::TearDown();
    }
    fakes::FakeAiServer fake;
};

TEST_F(BearerRuleTest, AuthorizationValues) {
    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        unsigned status;
        std::string detail;               // for a 401
        std::optional<std::string> sent;  // what the AI server sees for a 200
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, 401, "缺少登录凭证", {}},
        {"non-visible byte",
         std::string("Bearer ab\xff"
                     "c"),
         401,
         "缺少登录凭证",
         {}},
        {"non-ascii text", std::string("Bearer 令牌"), 401, "缺少登录凭证", {}},
        {"scheme alone", "Bearer", 401, "无效的登录凭证", {}},
        {"scheme and blanks", "Bearer    ", 401, "无效的登录凭证", {}},
        {"scheme and tabs", "Bearer \t \t", 401, "无效的登录凭证", {}},
        {"lower-case scheme", "bearer abc", 401, "无效的登录凭证", {}},
        {"capital scheme", "BEARER abc", 401, "无效的登录凭证", {}},
        {"no blank", "Bearerabc", 401, "无效的登录凭证", {}},
        {"tab for the blank", "Bearer\tabc", 401, "无效的登录凭证", {}},
        {"other scheme", "Basic YTpi", 401, "无效的登录凭证", {}},
        {"good", "Bearer abc", 200, "", "Bearer abc"},
        {"padded", "Bearer   abc  ", 200, "", "Bearer abc"},
    };

    std::vector<core::AnalysisTemplate> library;
    for (std::size_t i = 0; i < cases.size(); ++i)
        library.push_back({fmt::format("t{}", i), fmt::format("模板{}", i), fmt::format("任务{}", i)});
    ApiContext ctx;
    ctx.data_root = root();
    ctx.load_templates = [library]() -> std::expected<std::vector<core::AnalysisTemplate>, std::string> {
        return library;
    };
    RunningApi api(std::move(ctx));
    std::int64_t id = 0;
    {
        auto c = core::open_db(root()).value();
        id = core::insert_session(c, "会议", 1700000000.0, 1700000060.0).value();
        ASSERT_TRUE(core::update_session_text_column(c, id, "transcription_text", std::string("内容")).has_value());
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        fake.clear_requests();
        std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
        if (c.authorization) h.push_back({"Authorization", *c.authorization});
        const std::string tid = fmt::format("t{}", i);
        Reply r = api.request(verb::post, fmt::format("/api/sessions/{}/analysis-templates/add", id), h,
                              fmt::format(R"({{"template_ids":["{}"],"run_now":true}})", tid));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 401) {
            EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
            EXPECT_EQ(detail_of(r), c.detail) << c.name;
        } else {
            EXPECT_EQ(
                r.body,
                fmt::format(
                    R"({{"added_session_template_ids":["stpl_{}_{}"],"status":"started","transcription_ready":true}})",
                    i, tid))
                << c.name;
            ASSERT_TRUE(ai::job_pool().wait_idle(std::chrono::seconds(60)));
            auto analyses = fake.requests_to("/api/v1/analyze");
            ASSERT_EQ(analyses.size(), 1u) << c.name;
            EXPECT_EQ(analyses[0].header("Authorization"), c.sent) << c.name;
        }
        // Refused or not, the entry was added and saved.
        auto c2 = core::open_db(root()).value();
        auto list = core::load_session_templates(c2, id).value();
        ASSERT_EQ(list.size(), i + 1) << c.name;
        EXPECT_EQ(list.back().source_template_id, tid) << c.name;
    }
}

}  // namespace
}  // namespace kestan::api
