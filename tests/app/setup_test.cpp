#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/startup_steps.hpp"
#include "core/db.hpp"
#include "core/lifecycle.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;

using kestan::testing::read_text;

// A free loopback port (closed again), for a one-port range.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback port held by a listener, as another program would hold it, whose next port is
// free; the fd is -1 when no such pair was found.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
};

int listen_on(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A port left in TIME_WAIT by the many short connections of other tests is free to listen on.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HeldPort hold_port_before_a_free_one() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::uint16_t p = free_port();
        if (p == 65535) continue;
        int held = listen_on(p);
        if (held < 0) continue;
        if (int next = listen_on(static_cast<std::uint16_t>(p + 1)); next >= 0) {
            ::close(next);
            return {held, p};
        }
        ::close(held);
    }
    return {};
}

class SetupTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        env_.unset("KESTAN_DATA_DIR");
        env_.set("LANG", "en_US.UTF-8");
        env_.set("KESTAN_AI_SERVER_URL", ai.base_url());
        dirs = std::make_unique<core::FixedAppDirs>(app_dir());
        steps.clear();
        rt = AppRuntime{};
        opt = SetupOptions{};
        opt.spawn_threads = false;
        opt.first_port = opt.last_port = free_port();
        opt.on_step = [this](std::string_view s) { steps.emplace_back(s); };
        opt.make_listening = [this](const std::shared_ptr<recording::RecorderHandle>& h, const core::DataRoot&) {
            steps.push_back("(listener made)");
            return ListeningControl{[this, h] {
                                        steps.push_back("(listening started)");
                                        h->set_recorder_state(recording::RecorderState::Listening);
                                    },
                                    [h] { h->set_recorder_state(recording::RecorderState::Stopped); },
                                    {}};
        };
        opt.start_server = [this](BoundPort b, const api::AppStateHandle& s, const std::string& token,
                                  const core::DataRoot&) -> std::expected<void, std::string> {
            steps.push_back("(server took port)");
            server_fd = b.fd;
            EXPECT_EQ(s->port, b.port);
            EXPECT_EQ(token.size(), 64u);
            return {};
        };
    }
    void TearDown() override {
        if (server_fd >= 0) ::close(server_fd);
        TempEnvTest::TearDown();
    }

    fakes::FakeAiServer ai;
    shell::HeadlessShell shell;
    std::unique_ptr<core::FixedAppDirs> dirs;
    SetupOptions opt;
    AppRuntime rt;
    std::vector<std::string> steps;
    int server_fd = -1;
};

TEST_F(SetupTest, StepsRunInOrderAndLeaveTheSteadyState) {
    kestan::testing::write_text(app_dir() / "datas" / "recorder_settings.json",
                                R"({"silence_stop_min_sec":150,"silence_stop_max_sec":5,"voice_guard_enabled":true})");
    ::testing::internal::CaptureStdout();
    auto r = setup_app("release", shell, *dirs, rt, opt);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(steps,
              (std::vector<std::string>{
                  "data_root",          "run_record",     "database",        "interrupted_merges",  "orphan_wavs",
                  "settings",           "port",           "ai_environment",  "app_state",           "managed_state",
                  "ui_language",        "listening",      "(listener made)", "(listening started)", "http_server",
                  "(server took port)", "main_window",    "database_check",  "lifecycle_report",    "level_backfill",
                  "resume_merges",      "menus_and_tray", "tray_refresher",  "daily_cleanup"}));
    EXPECT_NE(out.find("[kestan] data root: " + (app_dir() / "datas").string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[server] bound to port " + std::to_string(opt.first_port) + "\n"), std::string::npos);

    // Shared state.
    ASSERT_TRUE(rt.state);
    EXPECT_EQ(rt.state->app_env, "release");
    EXPECT_EQ(rt.state->port, opt.first_port);
    EXPECT_FALSE(rt.state->ai_env_mismatch);
    EXPECT_FALSE(rt.state->quit_confirmed.load());
    EXPECT_EQ(rt.language->get(), core::UiLanguage::En);
    auto settings = rt.state->recorder->settings_snapshot();
    EXPECT_EQ(settings.silence_stop_min_sec, 10.0);
    EXPECT_EQ(settings.silence_stop_max_sec, 120.0);
    EXPECT_TRUE(settings.voice_guard_enabled);
    EXPECT_EQ(settings.save_dir, app_dir() / "datas" / "recordings");
    EXPECT_TRUE(fs::is_directory(settings.save_dir));
    EXPECT_EQ(rt.state->recorder->get_recorder_state(), recording::RecorderState::Listening);

    // Files: the run record, the database, the private API token.
    auto rec = core::read_lifecycle_state(app_dir() / "app-lifecycle.json");
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->clean_exit);
    EXPECT_EQ(rec->run_id, rt.run.state.run_id);
    EXPECT_TRUE(fs::exists(app_dir() / "datas" / "data.db"));
    auto token_file = app_dir() / "api-token";
    EXPECT_EQ(read_text(token_file), rt.shell_ctx->api_token);
    EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The main window with the port, token and language globals, its menu, and the tray.
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->options.title, "Kestan");
    EXPECT_EQ(main->options.page, "index.html");
    EXPECT_EQ(main->options.width, 1200);
    EXPECT_EQ(main->options.height, 800);
    EXPECT_TRUE(main->options.init_script.starts_with("window.__KESTAN_PORT__ = " + std::to_string(opt.first_port) +
                                                      "; window.__KESTAN_API_TOKEN__ = \"" + rt.shell_ctx->api_token +
                                                      "\"; window.__KESTAN_AI_SERVER_URL__ = \"" + ai.base_url() +
                                                      "\"; window.__KESTAN_LANGUAGE__ = \"en\";"))
        << main->options.init_script;
    ASSERT_TRUE(main->menu);
    EXPECT_TRUE(rt.menus.app["app_toggle_voice_guard"]->checked());
    EXPECT_TRUE(rt.menus.app["app_set_lang_en"]->checked());
    ASSERT_TRUE(shell.tray_by_id("main"));
    EXPECT_EQ(shell.menu_listener_count(), 2u);
    EXPECT_EQ(ai.count("/health"), 1u);
}

TEST_F(SetupTest, ATakenFirstPortHandsTheNextOneToTheStateTheServerAndTheMainWindow) {
    HeldPort held = hold_port_before_a_free_one();
    ASSERT_GE(held.fd, 0) << "no free pair of loopback ports";
    const std::uint16_t next = held.port + 1;
    opt.first_port = held.port;
    opt.last_port = next;
    std::uint16_t served = 0;
    opt.start_server = [this, &served](BoundPort b, const api::AppStateHandle&, const std::string&,
                                       const core::DataRoot&) -> std::expected<void, std::string> {
        server_fd = b.fd;
        served = b.port;
        return {};
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = setup_app("release", shell, *dirs, rt, opt);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ::close(held.fd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(err.find("[server] port " + std::to_string(held.port) + " unavailable: "), std::string::npos) << err;
    EXPECT_NE(out.find("[server] bound to port " + std::to_string(next) + "\n"), std::string::npos) << out;
    EXPECT_EQ(served, next);
    EXPECT_EQ(rt.state->port, next);
    // The pages reach the API through the port their start-up script names.
    auto main = shell.window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->options.init_script.starts_with("window.__KESTAN_PORT__ = " + std::to_string(next) + ";"))
        << main->options.init_script;
}

TEST_F(SetupTest, ARecordingsFolderThatCannotBeMadeDoesNotStopStartUp) {
    kestan::testing::write_text(app_dir() / "datas" / "recordings", "a file where the folder should be");
    ::testing::internal::CaptureStdout();
    auto r = setup_app("release", shell, *dirs, rt, opt);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "daily_cleanup");
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_EQ(rt.state->recorder->get_recorder_state(), recording::RecorderState::Listening);
    // The user's file is left as it was.
    EXPECT_EQ(read_text(app_dir() / "datas" / "recordings"), "a file where the folder should be");
}

TEST_F(SetupTest, AnOrphanWavIsRecoveredAndReportedOnce) {
    fs::create_directories(app_dir() / "datas" / "recordings");
    std::vector<std::int16_t> samples(16000, 100);
    ASSERT_TRUE(recording::write_wav_file(app_dir() / "datas" / "recordings" / "left.wav", samples, 16000));
    ::testing::internal::CaptureStdout();
    auto r = setup_app("release", shell, *dirs, rt, opt);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::exists(app_dir() / "datas" / "recordings" / "left.m4a"));
    const std::string line = "[kestan] recovered 1 orphan WAV file(s)\n";
    auto first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + line.size()), std::string::npos) << out;
}

TEST_F(SetupTest, StartUpErrorsEndTheSequenceAtTheirStep) {
    struct Case {
        const char* name;
        std::function<void(SetupTest&)> arrange;
        const char* last_step;
        std::string error;
    };
    int blocker = -1;
    const Case cases[] = {
        {"data root", [this](SetupTest&) { kestan::testing::write_text(xdg(), "a file where the folder should be"); },
         "data_root", ""},
        {"port",
         [&](SetupTest&) {
             // Hold the one port of the range.
             blocker = ::socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(opt.first_port);
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::listen(blocker, 1);
         },
         "port", "no available port in range {p}-{p}"},
        {"server",
         [this](SetupTest&) {
             opt.start_server = [](BoundPort b, const api::AppStateHandle&, const std::string&,
                                   const core::DataRoot&) -> std::expected<void, std::string> {
                 ::close(b.fd);
                 return std::unexpected("failed to convert listener");
             };
         },
         "http_server", "failed to convert listener"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        ::testing::internal::CaptureStderr();
        auto r = setup_app("release", shell, *dirs, rt, opt);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        std::string expected = c.error;
        if (auto at = expected.find("{p}-{p}"); at != std::string::npos)
            expected.replace(at, 7, std::to_string(opt.first_port) + "-" + std::to_string(opt.first_port));
        if (!expected.empty()) {
            EXPECT_EQ(r.error(), expected);
        }
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.last_step);
        EXPECT_FALSE(shell.has_window("main"));
        if (std::string(c.name) == "port") {
            EXPECT_NE(err.find("[server] port " + std::to_string(opt.first_port) + " unavailable: "), std::string::npos)
                << err;
            // The record of this run stays unclean for the next start to find.
            EXPECT_FALSE(core::read_lifecycle_state(app_dir() / "app-lifecycle.json")->clean_exit);
        }
        if (blocker >= 0) ::close(blocker), blocker = -1;
        fs::remove_all(xdg());
    }
}

TEST_F(SetupTest, AiEnvironmentCheck) {
    struct Case {
        const char* name;
        std::function<void(fakes::FakeAiServer&)> arrange;
        const char* app_env;
        bool mismatch;
    };
    const Case cases[] = {
        {"same, spaced capitals", [](auto& f) { f.set_environment(" RELEASE "); }, "release", false},
        {"other environment", [](auto& f) { f.set_environment("dev"); }, "release", true},
        {"status 500",
         [](auto& f) { f.enqueue("GET", "/health", fakes::ScriptedReply::json(500, {{"environment", "dev"}})); },
         "release", false},
        {"html page",
         [](auto& f) { f.enqueue("GET", "/health", fakes::ScriptedReply::text(200, "<html>", "text/html")); },
         "release", false},
        {"no member", [](auto& f) { f.enqueue("GET", "/health", fakes::ScriptedReply::json(200, {{"ok", 1}})); },
         "release", false},
        {"number member",
         [](auto& f) { f.enqueue("GET", "/health", fakes::ScriptedReply::json(200, {{"environment", 3}})); }, "dev",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ai.set_environment("release");
        c.arrange(ai);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(check_ai_environment(c.app_env, ai.base_url()), c.mismatch);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (c.mismatch) {
            EXPECT_EQ(err, "[kestan] environment mismatch: app_env=release, ai_server_env=dev\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // A server that never answers gives up after the time-out; a refused connection at once.
    ai.enqueue("GET", "/health", fakes::ScriptedReply::stalled(std::chrono::seconds(5)));
    EXPECT_FALSE(check_ai_environment("release", ai.base_url(), std::chrono::milliseconds(200)));
    EXPECT_FALSE(check_ai_environment("release", "http://127.0.0.1:" + std::to_string(free_port())));
}

// The start's reports: with a configured server each refusal is a line of its own; without one
// the loopback fallback's refusal is one plain line, and an answer there says nothing.
TEST_F(SetupTest, StartReportsWithoutAConfiguredServerSayOnePlainLine) {
    struct Sink final : core::AnalyticsSink {
        bool fail = false;
        int posts = 0;
        std::expected<void, std::string> post_event(const core::json&) override {
            ++posts;
            if (fail) return std::unexpected(std::string("Failed to connect to 127.0.0.1 port 8777"));
            return {};
        }
    };
    const core::LifecycleState state{"run-2-1", "t", "1.1.4", false, std::nullopt};
    const core::PreviousRun previous{"run-1-1", "t0", "1.1.3"};
    struct Case {
        const char* name;
        bool configured, fail;
        std::string printed;
    };
    const Case cases[] = {
        {"configured, refused", true, true,
         "[kestan] lifecycle analytics failed: Failed to connect to 127.0.0.1 port 8777\n"
         "[kestan] lifecycle analytics failed: Failed to connect to 127.0.0.1 port 8777\n"},
        {"not configured, refused", false, true,
         "[kestan] no AI server is configured (set KESTAN_AI_SERVER_URL to use one)\n"},
        {"not configured, answered", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        sink.fail = c.fail;
        ::testing::internal::CaptureStderr();
        report_start_events(sink, c.configured, state, previous);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(sink.posts, 2);
    }
}

}  // namespace
}  // namespace kestan::app
