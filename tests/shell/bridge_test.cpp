// The command bridge's dispatch and its nine simple channels, through the shell's command path.
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "core/lifecycle.hpp"
#include "shell/quit.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {
namespace {

using kestan::testing::read_text;
using kestan::testing::write_text;
using recording::RecorderState;

class Bridge : public testing::BridgeTest {
protected:
    core::json prefs() const { return core::load_ui_prefs(app_dir() / "ui-prefs.json"); }
    // The application folder cannot be made: every preference write fails.
    void break_app_dir() {
        std::filesystem::remove_all(app_dir());
        std::filesystem::create_directories(app_dir().parent_path());
        write_text(app_dir(), "not a folder");
    }
};

TEST_F(Bridge, ChannelNamesAreMatchedExactly) {
    for (const std::string channel : {"UI-PREFS:GET", "ui-prefs:get ", " app:exit", "App:Exit", "", "ui-prefs",
                                      "client-logs:append\n", "get_server_port"}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(rejection(channel, {{"entry", "x"}}), "unsupported ipc channel: " + channel);
    }
    EXPECT_FALSE(state->quit_confirmed.load());
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "datas" / "client-errors.ndjson"));
}

TEST_F(Bridge, OnlyTheBridgeCommandIsHandled) {
    EXPECT_FALSE(invoke_handler(*ctx, "ipc_invoke2", {{"channel", "get-server-port"}}).has_value());
    EXPECT_FALSE(invoke_handler(*ctx, "IPC_INVOKE", {{"channel", "get-server-port"}}).has_value());
    auto r = shell.invoke("main", "kestan://localhost/index.html", true, "plugin:event|listen", json::object());
    EXPECT_EQ(r.error(), "command plugin:event|listen not found");
}

TEST_F(Bridge, ChannelArgumentMustBeAText) {
    const std::string prefix = "invalid args `channel` for command `ipc_invoke`: ";
    struct Case {
        json args;
        std::string reason;
    };
    const Case cases[] = {
        {json::object(), "command ipc_invoke missing required key channel"},
        {{{"payload", {{"theme", "red"}}}}, "command ipc_invoke missing required key channel"},
        {json::array({"theme:apply"}), "command ipc_invoke missing required key channel"},
        {{{"channel", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"channel", nullptr}}, "invalid type: null, expected a string"},
        {{{"channel", json::array({"theme:apply"})}, {"payload", {{"theme", "red"}}}},
         "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.args));
        auto r = shell.invoke("main", "kestan://localhost/index.html", true, "ipc_invoke", c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), prefix + c.reason);
    }
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "ui-prefs.json"));
}

TEST_F(Bridge, CallsFromOutsideTheNineWindowsNeverReachAChannel) {
    struct Caller {
        const char* label;
        const char* uri;
        bool top;
    };
    const Caller callers[] = {
        {"stranger", "kestan://localhost/index.html", true},
        {"main", "https://example.com/", true},
        {"main", "kestan://localhost/index.html", false},
    };
    const json args{{"channel", "app:exit"}};
    const json prefs_args{{"channel", "ui-prefs:set"}, {"payload", {{"theme", "red"}}}};
    for (const auto& c : callers) {
        SCOPED_TRACE(std::string(c.label) + " " + c.uri);
        EXPECT_FALSE(shell.invoke(c.label, c.uri, c.top, "ipc_invoke", args).has_value());
        EXPECT_FALSE(shell.invoke(c.label, c.uri, c.top, "ipc_invoke", prefs_args).has_value());
    }
    EXPECT_FALSE(state->quit_confirmed.load());
    EXPECT_EQ(shell.run_pending([](RunEvent&) {}), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "ui-prefs.json"));
    // The same call from a dialog of the nine goes through.
    EXPECT_TRUE(shell.invoke("theme-picker", "kestan://localhost/theme-picker.html", true, "ipc_invoke", prefs_args));
    EXPECT_EQ(prefs()["theme"], "red");
}

TEST_F(Bridge, UiPrefsReadAndMerge) {
    EXPECT_EQ(answer("ui-prefs:get"), json::object());
    write_text(app_dir() / "ui-prefs.json", "[1, 2]");
    EXPECT_EQ(answer("ui-prefs:get", {{"ignored", true}}), json::object());

    write_text(app_dir() / "ui-prefs.json", R"({"theme": "green", "language": "en"})");
    EXPECT_EQ(answer("ui-prefs:set", {{"language", nullptr}, {"sidebar", {{"width", 240}}}}), json({{"ok", true}}));
    const json merged{{"theme", "green"}, {"language", nullptr}, {"sidebar", {{"width", 240}}}};
    EXPECT_EQ(answer("ui-prefs:get"), merged);

    // Anything but an object merges nothing, yet the file is written back as it was.
    for (const json& payload : {json::array({{{"theme", "x"}}}), json("theme"), json(3), json(nullptr)}) {
        SCOPED_TRACE(core::dump_compact(payload));
        std::filesystem::remove(app_dir() / "ui-prefs.json");
        write_text(app_dir() / "ui-prefs.json", core::dump_compact(merged));
        EXPECT_EQ(answer("ui-prefs:set", payload), json({{"ok", true}}));
        EXPECT_EQ(prefs(), merged);
        EXPECT_EQ(read_text(app_dir() / "ui-prefs.json"), core::dump_pretty(merged));
    }
}

TEST_F(Bridge, PreferenceChannelsReportTheFolderFailure) {
    break_app_dir();
    for (const char* channel : {"ui-prefs:get", "ui-prefs:set", "templates:open-window", "theme:apply"}) {
        SCOPED_TRACE(channel);
        EXPECT_FALSE(rejection(channel, {{"theme", "red"}}).empty());
    }
    // Nothing is opened or announced after a failed write.
    EXPECT_TRUE(shell.window_labels().empty());
    EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(Bridge, TemplatesWindowStoresTheIntentThenOpens) {
    EXPECT_EQ(answer("templates:open-window"), json({{"ok", true}}));
    ASSERT_TRUE(prefs().contains("templatesDialogIntent"));
    EXPECT_TRUE(prefs()["templatesDialogIntent"].is_null());
    EXPECT_TRUE(shell.has_window("templates-settings"));

    // Open already: the intent is replaced and the window brought forward, not opened twice.
    const json intent{{"mode", "edit"}, {"templateId", "weekly_sync"}};
    EXPECT_EQ(answer("templates:open-window", intent), json({{"ok", true}}));
    EXPECT_EQ(prefs()["templatesDialogIntent"], intent);
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"templates-settings"});

    // The dialog comes up in the stored language.
    ASSERT_TRUE(shell.close_window("templates-settings"));
    ASSERT_TRUE(core::save_ui_prefs_patch(*dirs, {{"language", "en"}}));
    EXPECT_EQ(answer("templates:open-window", json::array({1})), json({{"ok", true}}));
    EXPECT_EQ(prefs()["templatesDialogIntent"], json::array({1}));
    auto w = shell.window("templates-settings");
    ASSERT_TRUE(w.has_value());
    EXPECT_NE(w->options.init_script.find("\"en\""), std::string::npos) << w->options.init_script;
}

TEST_F(Bridge, ThemeIsStoredAndSentToEveryWindow) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(open_dialog(*ctx, "theme-picker", UiLanguage::Zh));
    struct Case {
        json payload;
        std::string theme;
    };
    const Case cases[] = {
        {{{"theme", "forest"}}, "forest"}, {{{"theme", ""}}, ""},    {{{"theme", 5}}, "blue"},
        {json(nullptr), "blue"},           {json("forest"), "blue"}, {{{"other", "forest"}}, "blue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_compact(c.payload));
        shell.clear_emitted();
        EXPECT_EQ(answer("theme:apply", c.payload), json({{"ok", true}}));
        EXPECT_EQ(prefs()["theme"], c.theme);
        const std::string sent = core::dump_compact(json(c.theme));
        EXPECT_EQ(events_named("set-theme"), (std::vector<std::string>{"main " + sent, "theme-picker " + sent}));
    }
}

TEST_F(Bridge, RecordingsFolderIsTheDataRootItself) {
    EXPECT_EQ(answer("recordings:open-folder", {{"path", "/etc"}}), json({{"ok", true}}));
    EXPECT_EQ(opened_folders, std::vector<std::filesystem::path>{app_dir() / "datas"});
    EXPECT_TRUE(std::filesystem::is_directory(app_dir() / "datas"));

    auto c = std::make_shared<ShellContext>(*ctx);
    c->open_folder = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory"));
    };
    EXPECT_EQ(ipc_invoke(*c, "recordings:open-folder", nullptr).error(), "No such file or directory");

    break_app_dir();
    EXPECT_FALSE(rejection("recordings:open-folder").empty());
    EXPECT_EQ(opened_folders.size(), 1u);
}

TEST_F(Bridge, WindowCloseIsACloseRequest) {
    ASSERT_TRUE(open_main_window(*ctx));
    ASSERT_TRUE(open_dialog(*ctx, "feedback", UiLanguage::Zh));
    // Nothing to close: still a success.
    for (const json& payload : {json(nullptr), json({{"label", 5}}), json({{"label", "nowhere"}}),
                                json::array({"feedback"}), json("feedback")}) {
        SCOPED_TRACE(core::dump_compact(payload));
        EXPECT_EQ(answer("window:close", payload), json({{"ok", true}}));
        EXPECT_EQ(shell.window_labels(), (std::vector<std::string>{"main", "feedback"}));
    }
    EXPECT_EQ(answer("window:close", {{"label", "feedback"}}), json({{"ok", true}}));
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
    // The main window refuses and hides itself.
    EXPECT_EQ(answer("window:close", {{"label", "main"}}), json({{"ok", true}}));
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
}

TEST_F(Bridge, ConfirmedExitGoesThroughEvenWhileRecording) {
    ASSERT_TRUE(core::start_run_record(*dirs, clock));
    recorder->set_recorder_state(RecorderState::Recording);
    EXPECT_EQ(answer("app:exit", {{"force", false}}), json({{"ok", true}}));
    EXPECT_TRUE(state->quit_confirmed.load());
    auto record = core::read_lifecycle_state(app_dir() / "app-lifecycle.json");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->clean_exit);
    // The answer comes before the exit, which the run-event hook lets through.
    RunEventHook hook = [this](RunEvent& ev) { handle_run_event(*ctx, ev); };
    EXPECT_EQ(shell.run_pending(hook), 0);
    EXPECT_TRUE(events_named("confirm-quit").empty());
}

TEST_F(Bridge, ExitAnswersEvenWithoutALifecycleRecord) {
    std::filesystem::create_directories(app_dir() / "app-lifecycle.json");  // unreadable, unwritable
    EXPECT_EQ(answer("app:exit"), json({{"ok", true}}));
    EXPECT_TRUE(state->quit_confirmed.load());
    EXPECT_EQ(shell.run_pending([this](RunEvent& ev) { handle_run_event(*ctx, ev); }), 0);
}

TEST_F(Bridge, ServerPortIsTheBoundOne) {
    EXPECT_EQ(answer("get-server-port", {{"port", 8000}}), json({{"port", 8003}}));
}

TEST_F(Bridge, OpenUrlOnlyForWebAddresses) {
    struct Refused {
        std::string url;
        std::string named;  // the scheme the refusal names; empty: no scheme
    };
    const Refused refused[] = {
        {"mailto:someone@example.com", "\"mailto\""},
        {"file:///etc/passwd", "\"file\""},
        {"javascript:alert(1)", "\"javascript\""},
        {"httpx://example.com", "\"httpx\""},
        {"", ""},
        {"example.com/page", ""},
        {" https://example.com", ""},
        {"-https://example.com", ""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.url);
        const std::string text = rejection("open-url", {{"url", r.url}});
        if (r.named.empty()) {
            EXPECT_NE(text.find("without a scheme"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(r.named), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(opened_urls.empty());

    for (const json& payload : {json(nullptr), json({{"url", 5}}), json({{"href", "https://x"}}),
                                json::array({"https://example.com"}), json("https://example.com")}) {
        SCOPED_TRACE(core::dump_compact(payload));
        EXPECT_EQ(rejection("open-url", payload), "missing url");
    }
    EXPECT_TRUE(opened_urls.empty());

    // Any case of the two web schemes; the URL goes out as one argument, untouched.
    for (const std::string url : {"HTTPS://EXAMPLE.COM/A B?q=1&r=2", "http://127.0.0.1:1420/x", "Http://a"}) {
        EXPECT_EQ(answer("open-url", {{"url", url}}), json({{"status", "ok"}}));
    }
    EXPECT_EQ(opened_urls,
              (std::vector<std::string>{"HTTPS://EXAMPLE.COM/A B?q=1&r=2", "http://127.0.0.1:1420/x", "Http://a"}));

    url_handler_error = "No such file or directory";
    EXPECT_EQ(rejection("open-url", {{"url", "https://example.com"}}), "No such file or directory");
}

}  // namespace
}  // namespace kestan::shell
