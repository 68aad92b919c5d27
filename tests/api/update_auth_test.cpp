// Update check against a loopback update server, the login-code hand-off and the callback page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "api/api_token.hpp"
#include "api_test_client.hpp"
#include "fake_ai_server.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;

class UpdateMetaTest : public kestan::testing::TempEnvTest {
protected:
    ApiContext context(const std::string& env) {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.state = testing::make_test_state(env);
        ctx.update.release_base = fake.base_url();
        ctx.update.dev_base = fake.base_url() + "/dev";
        // A loopback port with nothing listening.
        auto fd = bind_loopback_listener(0);
        int port = 0;
        {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            ::close(*fd);
        }
        ctx.update.local_base = fmt::format("http://127.0.0.1:{}", port);
        return ctx;
    }
    fakes::FakeAiServer fake;
};

TEST_F(UpdateMetaTest, RemoteAnswersAndFallbacks) {
    env_.unset("KESTAN_LATEST_VERSION");
    env_.unset("KESTAN_DOWNLOAD_URL");
    struct Case {
        const char* name;
        std::optional<fakes::ScriptedReply> reply;
        std::string expected;
    };
    std::string dl = fake.base_url() + "/download/linux-x64";
    std::vector<Case> cases = {
        {"remote values trimmed",
         fakes::ScriptedReply::json(200,
                                    {{"latest_version", " 2.0.1 "}, {"download_url", "https://x/d"}, {"other", 1}}),
         R"({"download_url":"https://x/d","latest_version":"2.0.1","source":"remote"})"},
        {"empty object stays remote", fakes::ScriptedReply::json(200, nlohmann::json::object()),
         fmt::format(R"({{"download_url":"{}","latest_version":"1.1.4","source":"remote"}})", dl)},
        {"blank strings stay remote", fakes::ScriptedReply::json(200, {{"latest_version", "  "}}),
         fmt::format(R"({{"download_url":"{}","latest_version":"1.1.4","source":"remote"}})", dl)},
        {"server error", fakes::ScriptedReply::json(500, {{"latest_version", "9"}}),
         fmt::format(R"({{"download_url":"{}","latest_version":"1.1.4","source":"local"}})", dl)},
        {"not json", fakes::ScriptedReply::text(200, "<html>"),
         fmt::format(R"({{"download_url":"{}","latest_version":"1.1.4","source":"local"}})", dl)},
        {"dropped", fakes::ScriptedReply::dropped(),
         fmt::format(R"({{"download_url":"{}","latest_version":"1.1.4","source":"local"}})", dl)},
    };
    RunningApi api(context("release"));
    for (const Case& c : cases) {
        fake.clear_requests();
        fake.enqueue("GET", "/api/update/meta", *c.reply);
        Reply r = api.get("/api/update/meta");
        EXPECT_EQ(r.status, 200u) << c.name;
        EXPECT_EQ(r.body, c.expected) << c.name;
        auto reqs = fake.requests_to("/api/update/meta");
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].query, "platform=linux-x64");
    }
}

TEST_F(UpdateMetaTest, StalledServerIsCutByTheTimeout) {
    ApiContext ctx = context("release");
    ctx.update.timeout = std::chrono::milliseconds(200);
    RunningApi api(std::move(ctx));
    fake.enqueue("GET", "/api/update/meta", fakes::ScriptedReply::stalled(std::chrono::seconds(5)));
    Reply r = api.get("/api/update/meta");
    EXPECT_EQ(core::json::parse(r.body)["source"], "local");
}

TEST_F(UpdateMetaTest, LocalEnvironmentAndEnvironmentFallbacks) {
    ApiContext ctx = context("local");
    std::string local = ctx.update.local_base;
    RunningApi api(std::move(ctx));
    env_.set("KESTAN_LATEST_VERSION", "   ");
    env_.unset("KESTAN_DOWNLOAD_URL");
    EXPECT_EQ(
        api.get("/api/update/meta").body,
        fmt::format(R"({{"download_url":"{}/download/linux-x64","latest_version":"1.1.4","source":"local"}})", local));
    env_.set("KESTAN_LATEST_VERSION", " 3.0 ");
    env_.set("KESTAN_DOWNLOAD_URL", " https://mirror/d ");
    EXPECT_EQ(api.get("/api/update/meta").body,
              R"({"download_url":"https://mirror/d","latest_version":"3.0","source":"local"})");
}

// "local" reaches the loopback update server on its fixed port; the HTTP seam stands in for it.
TEST_F(UpdateMetaTest, LocalEnvironmentUsesTheBuiltInLoopbackBase) {
    env_.unset("KESTAN_LATEST_VERSION");
    env_.unset("KESTAN_DOWNLOAD_URL");
    std::mutex mu;
    std::vector<std::string> urls;
    std::optional<platform::HttpResponse> answer;
    ApiContext ctx;
    ctx.data_root = root();
    ctx.state = testing::make_test_state("local");
    ctx.http = [&](const platform::HttpRequest& req) -> platform::HttpResult {
        std::lock_guard g(mu);
        urls.push_back(req.url);
        if (answer) return *answer;
        platform::HttpError e;
        e.message = "Couldn't connect to server";
        return std::unexpected(e);
    };
    RunningApi api(std::move(ctx));
    EXPECT_EQ(
        api.get("/api/update/meta").body,
        R"({"download_url":"http://127.0.0.1:8777/download/linux-x64","latest_version":"1.1.4","source":"local"})");
    {
        std::lock_guard g(mu);
        answer.emplace();
        answer->status = 200;
        answer->body = R"({"latest_version":"1.2.0"})";
    }
    EXPECT_EQ(
        api.get("/api/update/meta").body,
        R"({"download_url":"http://127.0.0.1:8777/download/linux-x64","latest_version":"1.2.0","source":"remote"})");
    std::lock_guard g(mu);
    EXPECT_EQ(urls, (std::vector<std::string>(2, "http://127.0.0.1:8777/api/update/meta?platform=linux-x64")));
}

TEST_F(UpdateMetaTest, UnconfiguredUpdateServerAnswersTheFallbackWithoutARequest) {
    // Without an update server there is no download page either: only a download address of
    // the environment offers anything, and without one the answer is "no update", no link.
    struct Case {
        const char* env;
        std::optional<std::string> latest, download;
        std::string expected;
    };
    const Case cases[] = {
        {"release", std::nullopt, "https://mirror/d",
         R"({"download_url":"https://mirror/d","latest_version":"1.1.4","source":"local"})"},
        {"release", "2.0", "https://mirror/d",
         R"({"download_url":"https://mirror/d","latest_version":"2.0","source":"local"})"},
        {"release", std::nullopt, std::nullopt, R"({"download_url":"","latest_version":"1.1.4","source":"local"})"},
        {"release", "2.0", std::nullopt, R"({"download_url":"","latest_version":"1.1.4","source":"local"})"},
        {"dev", "2.0", "  ", R"({"download_url":"","latest_version":"1.1.4","source":"local"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.latest.value_or("-") + " " + c.download.value_or("-"));
        c.latest ? env_.set("KESTAN_LATEST_VERSION", *c.latest) : env_.unset("KESTAN_LATEST_VERSION");
        c.download ? env_.set("KESTAN_DOWNLOAD_URL", *c.download) : env_.unset("KESTAN_DOWNLOAD_URL");
        ApiContext ctx = context(c.env);
        ctx.update.release_base.clear();
        ctx.update.dev_base.clear();
        RunningApi api(std::move(ctx));
        EXPECT_EQ(api.get("/api/update/meta").body, c.expected);
    }
    EXPECT_EQ(fake.count("/api/update/meta"), 0u);
}

TEST(AuthCode, CallbackStoresAndPickUpTakesOnce) {
    RunningApi api;
    auto take = [&] {
        Reply r = api.get("/api/auth/code");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        return r.body;
    };
    EXPECT_EQ(take(), R"({"code":null})");

    // The callback is open: no token, and a browser navigation may carry any origin.
    Reply page = api.request(http::verb::get, "/auth/callback?code=first", {{"Origin", "https://signin.example"}},
                             std::nullopt, false);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<h1>认证成功</h1><p>请返回 Kestan 应用，此页面可以关闭。</p>"), std::string::npos);
    EXPECT_NE(page.body.find("<script>setTimeout(() => window.close(), 2000);</script>"), std::string::npos);
    EXPECT_EQ(page.body.find("first"), std::string::npos);

    api.request(http::verb::get, "/auth/callback?code=a%20b&code=second%2B", {}, std::nullopt, false);
    EXPECT_EQ(take(), R"({"code":"second+"})");
    EXPECT_EQ(take(), R"({"code":null})");

    api.request(http::verb::get, "/auth/callback?code=", {}, std::nullopt, false);
    Reply other = api.request(http::verb::get, "/auth/callback?state=x", {}, std::nullopt, false);
    EXPECT_NE(other.body.find("<h1>邮箱已确认</h1><p>请返回 Kestan 应用登录，此页面可以关闭。</p>"), std::string::npos);
    EXPECT_EQ(take(), R"({"code":""})");

    // Without a code key, also without any query, a pending code stays pending.
    api.request(http::verb::get, "/auth/callback?code=keep", {}, std::nullopt, false);
    for (const char* target :
         {"/auth/callback", "/auth/callback?", "/auth/callback?Code=x&codes=y", "/auth/callback?&"}) {
        Reply page = api.request(http::verb::get, target, {}, std::nullopt, false);
        EXPECT_EQ(page.status, 200u) << target;
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << target;
        EXPECT_NE(page.body.find("<h1>邮箱已确认</h1><p>请返回 Kestan 应用登录，此页面可以关闭。</p>"),
                  std::string::npos)
            << target;
    }
    EXPECT_EQ(take(), R"({"code":"keep"})");
}

class ApiTokenTest : public kestan::testing::TempEnvTest {};

TEST_F(ApiTokenTest, TokenFileIsPrivateAndReplaced) {
    auto a = generate_api_token();
    auto b = generate_api_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    core::FixedAppDirs dirs(app_dir());
    auto path = write_api_token_file(dirs, *a);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, app_dir() / "api-token");
    ASSERT_TRUE(write_api_token_file(dirs, *b).has_value());
    EXPECT_EQ(kestan::testing::read_text(*path), *b);
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestan::api
